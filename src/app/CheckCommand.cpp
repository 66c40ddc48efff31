// The check sub-command: compiles the entries of a formula, coloring or
// transformation file through the front end (tokenizer, parser, settings,
// checker) and prints every message as FILE:LINE:COLUMN: error|warning: TEXT
// [ENTRY] with 1-based line and column in the file, then a summary line.

#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/Commands.h"
#include "app/CurrentFormula.h"
#include "compiler/CompHosts.h"
#include "library/CompEntries.h"
#include "shell/CommonClasses.h"
#include "shell/GenSetup.h"

namespace zb::app {
namespace {

struct TCheckOptions {
  std::string File;
  std::vector<std::string> Entries;
  std::string Kind;
  bool Quiet = false;
  bool Tree = false;
};

// The names of the file's entries in file order, without "comment" entries.
std::vector<std::string> EntryNames(const std::string& fileName) {
  TEntryCollection& collection = FileManager().Open(fileName);
  struct TRelease {
    TEntryCollection& Collection;
    ~TRelease() { FileManager().Release(Collection); }
  } release{collection};
  TScopedLock lock(collection.CriticalSection());
  std::vector<std::string> names;
  for (int i = 0; i < collection.Count(); ++i) {
    const std::string& name = collection.Items(i).Name;
    if (!NamesEqual(name, "comment")) names.push_back(name);
  }
  return names;
}

struct TCheckTotals {
  int Entries = 0;
  int WithErrors = 0;
  int Warnings = 0;
};

void CheckEntry(const TCheckOptions& options, TFormulaKind kind, const std::string& entry,
                TCheckTotals& totals) {
  ++totals.Entries;
  TCheckedFormula formula(kind);
  std::vector<TCompilerMessage> messages;
  bool failed = false;
  {
    TCurrentFormula current(formula);
    try {
      formula.SelectEntry(options.File, entry);
      messages = ErrorManager().Messages();
    } catch (const EEntryError& error) {
      // No position: the entry is not there.
      ++totals.WithErrors;
      if (!options.Quiet) WriteOut(options.File + ": error: " + error.what() + " [" + entry + "]\n");
      return;
    }
  }
  for (const TCompilerMessage& message : messages) {
    const bool isError = message.MessageKind != TMessageKind::Warning;
    if (isError)
      failed = true;
    else
      ++totals.Warnings;
    if (options.Quiet) continue;
    WriteOut(options.File + ":" + std::to_string(message.Line + 1) + ":" +
             std::to_string(message.Column + 1) + ": " + (isError ? "error" : "warning") + ": " +
             message.Text + " [" + entry + "]\n");
  }
  if (failed) ++totals.WithErrors;
  if (options.Tree && !options.Quiet && !failed) {
    WriteOut(entry + " {\n");
    for (TExpressionNode* node = formula.Expressions().Head(); node; node = node->Next()) {
      if (!node->Expression()) continue;
      const bool label = node->Expression()->Kind() == TExpressionKind::Label;
      WriteOut((label ? "" : "  ") + DumpExpression(*node->Expression()) + "\n");
    }
    WriteOut("}\n");
  }
}

void RunCheck(TCommandContext& context, const TCheckOptions& options) {
  RunCommand(context, [&] {
    std::optional<TFormulaKind> kind;
    if (options.Kind.empty()) {
      kind = FormulaKindOfFile(options.File);
      if (!kind) {
        throw ECommandFailed("cannot tell the kind of '" + options.File +
                                 "' from its extension; use --kind formula|coloring|transformation",
                             2);
      }
    } else if (options.Kind == "formula") {
      kind = TFormulaKind::Formula;
    } else if (options.Kind == "coloring") {
      kind = TFormulaKind::Coloring;
    } else {
      kind = TFormulaKind::Transformation;
    }
    // The command is asked for every message, whatever the editor's preference,
    // and columns count characters (a tab is one), as editors jump to them.
    ConfigManager().General.GenerateWarnings = true;
    ConfigManager().Editor.TabSize = 1;
    const std::vector<std::string> entries =
        options.Entries.empty() ? EntryNames(options.File) : options.Entries;
    TCheckTotals totals;
    for (const std::string& entry : entries) {
      if (NamesEqual(entry, "comment")) continue;
      CheckEntry(options, *kind, entry, totals);
    }
    // A fixed form that scripts can read, whatever the counts.
    WriteOut(std::to_string(totals.Entries) + " entries, " + std::to_string(totals.WithErrors) +
             " with errors, " + std::to_string(totals.Warnings) + " warnings\n");
    return totals.WithErrors > 0 ? 1 : 0;
  });
}

}  // namespace

void RegisterCheckCommand(CLI::App& app, TCommandContext& context) {
  auto options = std::make_shared<TCheckOptions>();
  CLI::App* check = app.add_subcommand(
      "check", "Check the entries of a formula (.zfm, .frm), coloring (.zcl) or transformation (.zxf) file");
  check->add_option("FILE", options->File, "Formula library file")->required();
  check->add_option("ENTRY", options->Entries, "Entries to check (default: all)");
  check->add_option("--kind", options->Kind, "Check as this kind instead of the file's")
      ->check(CLI::IsMember({"formula", "coloring", "transformation"}));
  check->add_flag("--quiet", options->Quiet, "Print only the summary line");
  check->add_flag("--tree", options->Tree, "Print the checked tree of every entry without errors");
  check->callback([&context, options] { RunCheck(context, *options); });
}

}  // namespace zb::app
