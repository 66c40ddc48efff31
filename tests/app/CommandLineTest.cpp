/*
 * Runs the program with top-level options and with unknown options or commands, and checks each
 * exit code and stream. Help and version print on standard output with code 0, and wrong usage
 * prints on standard error with code 2.
 */
#include <gtest/gtest.h>

#include "app/ProgramRunner.h"
#include "shell/CommonClasses.h"

namespace zb::testing {
namespace {

// One run and the text its two streams must contain. An empty expectation matches any output,
// because find of an empty string returns 0.
struct TUsageCase {
  const char* Name;
  std::vector<std::string> Args;
  int ExitCode;
  const char* OutContains;
  const char* ErrContains;
};

TEST(CommandLine, HelpVersionAndWrongUsage) {
  const TUsageCase cases[] = {
      {"help", {"--help"}, 0, "Usage", ""},
      {"version", {"--version"}, 0, "1.00", ""},
      {"unknown option", {"--no-such-option"}, 2, "", "no-such-option"},
      {"unknown command", {"no-such-command"}, 2, "", "no-such-command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TProgramResult r = RunProgram(c.Args);
    EXPECT_EQ(r.ExitCode, c.ExitCode);
    EXPECT_NE(r.Out.find(c.OutContains), std::string::npos) << r.Out;
    EXPECT_NE(r.Err.find(c.ErrContains), std::string::npos) << r.Err;
  }
}

TEST(CommandLine, VersionIsTheProgramVersionText) {
  TProgramResult r = RunProgram({"--version"});
  EXPECT_EQ(r.ExitCode, 0);
  // The printed version is exactly the version text plus one newline, and nothing else.
  EXPECT_EQ(r.Out, zb::ProgramVersion().Text() + "\n");
  // Pins the text itself, so a changed version number fails here as well as in the help case
  // above.
  EXPECT_EQ(zb::ProgramVersion().Text(), "1.00");
}

}  // namespace
}  // namespace zb::testing
