#pragma once

#include <CLI/CLI.hpp>

namespace zb::app {

// Each group of sub-commands registers itself on the program's command line.
// A sub-command's callback stores its exit code in `exitCode` (0 success,
// 1 the work failed); errors that escape as exceptions are reported by main
// with exit code 1.
struct TCommandContext {
  int ExitCode = 0;
};

// entries, show, add, delete: the entry files of formula and parameter libraries.
void RegisterEntryCommands(CLI::App& app, TCommandContext& context);
void RegisterCheckCommand(CLI::App& app, TCommandContext& context);
void RegisterEvalCommand(CLI::App& app, TCommandContext& context);
// locate: pixels to complex coordinates, corners to locations.
void RegisterLocateCommand(CLI::App& app, TCommandContext& context);
// gradient: the colours of a gradient entry.
void RegisterGradientCommand(CLI::App& app, TCommandContext& context);

}  // namespace zb::app
