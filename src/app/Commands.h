#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zb::app {

// Each group of sub-commands registers itself on the program's command line.
// A sub-command's callback stores its exit code in `exitCode` (0 success,
// 1 the work failed); errors that escape as exceptions are reported by main
// with exit code 1.
struct TCommandContext {
  int ExitCode = 0;
};

// A failure a command reports in its own words, ending it with its exit code: the
// message goes to standard error as it is (Plain), after "zenorbiscape: " (Prefixed),
// or not at all (Silent: the command printed what went wrong already).
class ECommandFailed : public std::runtime_error {
 public:
  enum class TReport { Silent, Plain, Prefixed };
  ECommandFailed(const std::string& message, int exitCode, TReport report = TReport::Prefixed)
      : std::runtime_error(message), FExitCode(exitCode), FReport(report) {}
  int ExitCode() const { return FExitCode; }
  TReport Report() const { return FReport; }

 private:
  int FExitCode;
  TReport FReport;
};

// Writes to standard output. Throws std::runtime_error "Could not write to the
// standard output".
void WriteOut(std::string_view text);

// Runs a sub-command's body and stores the exit code it returns in `context`, after
// flushing standard output (a failed flush is a failure). An ECommandFailed is
// reported as it asks with its exit code; any other exception as
// "zenorbiscape: MESSAGE" on standard error with exit code 1. Standard output is
// flushed before anything goes to standard error.
void RunCommand(TCommandContext& context, const std::function<int()>& body);

// entries, show, add, delete: the entry files of formula and parameter libraries.
void RegisterEntryCommands(CLI::App& app, TCommandContext& context);
void RegisterCheckCommand(CLI::App& app, TCommandContext& context);
void RegisterEvalCommand(CLI::App& app, TCommandContext& context);
// locate: pixels to complex coordinates, corners to locations.
void RegisterLocateCommand(CLI::App& app, TCommandContext& context);
// gradient: the colours of a gradient entry.
void RegisterGradientCommand(CLI::App& app, TCommandContext& context);
// render, jobs: render jobs and their queue.
void RegisterRenderCommands(CLI::App& app, TCommandContext& context);
// params: reads, edits, prints and saves parameter sets.
void RegisterParamsCommand(CLI::App& app, TCommandContext& context);
// import: Fractint parameter entries to parameter sets.
void RegisterImportCommand(CLI::App& app, TCommandContext& context);

}  // namespace zb::app
