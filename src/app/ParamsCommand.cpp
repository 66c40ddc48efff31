// The params sub-command: reads a parameter set (or builds a one-layer document from
// formulas, see DocumentOptions.h), applies the --set items and prints the document's
// parameter text as a parameter file would store it (CR LF lines). Warnings of the
// read ("Error compiling ...", "Could not locate parameter ...") go to standard error.
// With --save FILE the document is added to that parameter file instead, as an entry
// named from its title (--name replaces the title; --with-formulas stores the
// formulas it uses in the same file; --replace replaces an entry of the same title,
// which otherwise makes the save fail), and the entry name is printed.

#include <cstdio>
#include <memory>
#include <string>

#include "app/Commands.h"
#include "app/DocumentOptions.h"
#include "library/CompEntries.h"
#include "model/FracMain.h"
#include "persistence/FracParReaders.h"
#include "shell/GenSetup.h"

namespace zb::app {
namespace {

struct TParamsOptions {
  TDocumentOptions Document;
  std::string Save;
  std::string Name;
  bool WithFormulas = false;
  bool Replace = false;
};

std::string Save(TCustomFractal& fractal, const TParamsOptions& options) {
  TEntryCollection* collection = nullptr;
  try {
    collection = &FileManager().Open(options.Save, true);
  } catch (const EEntryError& error) {
    throw ECommandFailed(error.what(), 1);
  }
  struct TRelease {
    TEntryCollection& Collection;
    ~TRelease() { FileManager().Release(Collection); }
  } release{*collection};
  TParSaveOptions save;
  save.WithFormulas = options.WithFormulas;
  save.Replace = options.Replace;
  save.Compress = ConfigManager().Fractal.CompressParameters;
  try {
    return SaveParameterSet(*collection, fractal, save);
  } catch (const EEntryError& error) {
    throw ECommandFailed(error.what(), 1);
  }
}

void RunParams(TCommandContext& context, const TParamsOptions& options) {
  RunCommand(context, [&] {
    TCustomFractal fractal;
    BuildDocument(options.Document, fractal, [](const std::string& warning) {
      std::fflush(stdout);
      std::fprintf(stderr, "%s\n", warning.c_str());
    });
    if (!options.Name.empty()) fractal.SetTitle(options.Name);
    if (!options.Save.empty())
      WriteOut(Save(fractal, options) + "\n");
    else
      WriteOut(ParameterSetText(fractal));
    return 0;
  });
}

}  // namespace

void RegisterParamsCommand(CLI::App& app, TCommandContext& context) {
  auto options = std::make_shared<TParamsOptions>();
  CLI::App* command = app.add_subcommand("params", "Read a parameter set and print it as it would be saved");
  AddDocumentOptions(*command, options->Document);
  CLI::Option* save = command->add_option("--save", options->Save,
                                          "Add the document to this parameter file instead of printing it");
  command->add_option("--name", options->Name, "The title to save under (the entry name is made from it)");
  command->add_flag("--with-formulas", options->WithFormulas, "Store the formulas the document uses with it")
      ->needs(save);
  command->add_flag("--replace", options->Replace, "Replace an entry of the same title")->needs(save);
  command->callback([&context, options] { RunParams(context, *options); });
}

}  // namespace zb::app
