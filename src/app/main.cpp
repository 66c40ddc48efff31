// The zenorbiscape executable: parses the command line and runs one sub-command.

#include <cstdio>
#include <exception>
#include <string>

#include <CLI/CLI.hpp>

#include "app/BuildVersion.h"
#include "app/Commands.h"
#include "shell/CommonClasses.h"
#include "shell/GenSetup.h"

// The project version of the build and the program's own version must agree.
static_assert(ZB_VERSION_MAJOR == zb::kProgramMajorVersion && ZB_VERSION_MINOR == zb::kProgramMinorVersion &&
                  ZB_VERSION_RELEASE == zb::kProgramRelease,
              "CMake's project version differs from the program version in shell/CommonClasses.h");

int main(int argc, char** argv) {
  CLI::App app{"Zenorbiscape, a fractal image generator", "zenorbiscape"};
  app.set_version_flag("--version", zb::ProgramVersion().Text());
  // Zero or one sub-command is accepted; the zero case is handled after parsing by printing help.
  app.require_subcommand(0, 1);
  // Every registration receives this one context, and main returns its ExitCode once a sub-command
  // has run.
  zb::app::TCommandContext context;
  zb::app::RegisterEntryCommands(app, context);
  zb::app::RegisterCheckCommand(app, context);
  zb::app::RegisterEvalCommand(app, context);
  zb::app::RegisterLocateCommand(app, context);
  zb::app::RegisterGradientCommand(app, context);
  zb::app::RegisterRenderCommands(app, context);
  zb::app::RegisterParamsCommand(app, context);
  zb::app::RegisterImportCommand(app, context);

  try {
    // The user's preferences; a missing or damaged file leaves the defaults.
    zb::ConfigManager().LoadAll();
    // CLI11 runs the chosen sub-command's callback during parse, so an exception from a command
    // reaches the std::exception handler and gives exit code 1.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::printf("%s", app.help().c_str());
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    std::printf("%s", app.help("", CLI::AppFormatMode::All).c_str());
    return 0;
  } catch (const CLI::CallForVersion&) {
    std::printf("%s\n", app.version().c_str());
    return 0;
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "zenorbiscape: %s\n", e.what());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zenorbiscape: %s\n", e.what());
    return 1;
  }
  // No sub-command was given, which require_subcommand(0, 1) allows, so help is printed and the
  // run succeeds.
  if (app.get_subcommands().empty()) {
    std::printf("%s", app.help().c_str());
    return 0;
  }
  return context.ExitCode;
}
