// The import sub-command: Fractint parameter entries (".par") to our parameter sets.
//
//   zenorbiscape import FILE.par [ENTRY...] [-o OUT.zpr]
//
// Every entry of the file (those named, or all but the "FRM:" formula entries) is
// read; a Fractint entry goes through the importer, an entry that is already one
// of our parameter sets is read as it is. One line per entry reports what happened:
//
//   NAME: imported (TYPE from FILE:ENTRY)     and "  warning: ..." lines after it
//   NAME: skipped: REASON                      a type that is not imported
//   NAME: error: FILE:LINE:COLUMN: TEXT        a value that does not read
//
// With -o the imported documents are written as entries of OUT.zpr (replacing
// entries of the same names) and the report goes to standard output; without it
// the entries' text goes to standard output and the report to standard error.
// Exit code 0 when at least one entry was imported, 1 otherwise.

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/Commands.h"
#include "library/CompEntries.h"
#include "library/CompEntryCollection.h"
#include "library/CompEntryStream.h"
#include "library/CompFileManager.h"
#include "model/FracMain.h"
#include "persistence/FracDocumentParams.h"
#include "persistence/FracImport.h"
#include "persistence/FracParameters.h"
#include "shell/CommonLocks.h"
#include "shell/CommonText.h"
#include "shell/GenSetup.h"

namespace zb::app {
namespace {

struct TImportOptions {
  std::string File;
  std::vector<std::string> Entries;
  std::string Output;
};

// The message on one line.
std::string OneLine(const std::string& text) {
  std::string result;
  for (const char c : text) {
    if (c == '\r' || c == '\n') {
      if (!result.empty() && result.back() != ' ') result += ' ';
    } else if (!(c == ' ' && !result.empty() && result.back() == ' ')) {
      result += c;
    }
  }
  return result;
}

std::vector<std::string> EntryNames(const std::string& file) {
  std::vector<std::string> names;
  TEntryCollection& collection = FileManager().Open(file);
  {
    TScopedLock lock(collection.CriticalSection());
    for (int i = 0; i < collection.Count(); ++i) {
      const std::string& name = collection.Items(i).Name;
      if (!NamesEqual(std::string_view(name).substr(0, 4), "FRM:")) names.push_back(name);
    }
  }
  FileManager().Release(collection);
  return names;
}

void WriteEntry(const std::string& file, const std::string& name, const std::string& text) {
  TEntryCollection& collection = FileManager().Open(file, true);
  try {
    const int existing = collection.IndexOf(name);
    if (existing >= 0) collection.DeleteEntry(existing);
    collection.AddEntry(text, name, TEntryStoreMode::Plain, {});
  } catch (...) {
    FileManager().Release(collection);
    throw;
  }
  FileManager().Release(collection);
}

void RunImport(TCommandContext& context, const TImportOptions& options) {
  RunCommand(context, [&] {
    std::error_code error;
    if (!std::filesystem::is_regular_file(options.File, error))
      throw ECommandFailed(FormatText("Could not open '%s'", options.File.c_str()), 1);
    const std::vector<std::string> names =
        options.Entries.empty() ? EntryNames(options.File) : options.Entries;
    TFractintImportSettings settings;
    settings.ParameterFolder = std::filesystem::path(options.File).parent_path().string();
    settings.DefaultWidth = ConfigManager().Fractal.DefaultWidth;
    settings.DefaultHeight = ConfigManager().Fractal.DefaultHeight;
    std::string report;
    std::string texts;
    int imported = 0;
    for (const std::string& name : names) {
      TCustomFractal fractal;
      try {
        TParReader reader{TEntryStream(options.File, name)};
        std::string line = name + ": imported";
        std::vector<std::string> warnings;
        if (ReadDocument(reader, fractal, kParReadImageSize)) {
          line += " (already a parameter set)";
        } else {
          const TFractintImportResult result = TFractintImporter(fractal, true, settings).Import(reader);
          line += " (" + result.Type + " from " + result.FormulaFile + ":" + result.FormulaName + ")";
          warnings = result.Warnings;
        }
        TParWriter writer;
        WriteDocument(writer, fractal, kParWriteFileFlags);
        if (options.Output.empty())
          texts += name + " {\r\n" + writer.Text() + "}\r\n\r\n";
        else
          WriteEntry(options.Output, name, writer.Text());
        ++imported;
        report += line + "\n";
        for (const std::string& warning : warnings) report += "  warning: " + warning + "\n";
      } catch (const EImportSkipped& skipped) {
        report += name + ": skipped: " + skipped.what() + "\n";
      } catch (const EInvalidParFile& invalid) {
        report += name + ": error: " + options.File + ":" + std::to_string(invalid.Line()) + ":" +
                  std::to_string(invalid.Column()) + ": " + OneLine(invalid.what()) + "\n";
      } catch (const EEntryError& missing) {
        report += name + ": error: " + OneLine(missing.what()) + "\n";
      }
    }
    report += std::to_string(imported) + " of " + std::to_string(names.size()) + " entries imported\n";
    if (options.Output.empty()) {
      WriteOut(texts);
      std::fflush(stdout);
      std::fputs(report.c_str(), stderr);
    } else {
      WriteOut(report);
    }
    return imported > 0 ? 0 : 1;
  });
}

}  // namespace

void RegisterImportCommand(CLI::App& app, TCommandContext& context) {
  auto options = std::make_shared<TImportOptions>();
  CLI::App* command = app.add_subcommand("import", "Import the entries of a Fractint parameter file (.par)");
  command->add_option("FILE", options->File, "Fractint parameter file")->required();
  command->add_option("ENTRY", options->Entries, "Entries to import (default: all)");
  command->add_option("-o,--output", options->Output,
                      "Parameter file (.zpr) to write the imported entries to");
  command->callback([&context, options] { RunImport(context, *options); });
}

}  // namespace zb::app
