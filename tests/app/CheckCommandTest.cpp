/*
 * Runs the "check" command on formula libraries written into a per-test temporary folder and
 * compares stdout, stderr and the exit code. Each message carries file:line:column and the entry
 * name, and a summary line counting entries, entries with errors and warnings always ends the
 * output. The exit code is 1 when any entry has errors or a file cannot be opened, 2 when the kind
 * of the file cannot be decided, and 0 otherwise, warnings included. The kind comes from the file
 * extension or from --kind.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "CorpusSupport.h"
#include "app/ProgramRunner.h"

namespace zb::testing {
namespace {

namespace fs = std::filesystem;

// Good compiles, the comment entry is skipped, Warn has a warning and Bad an error
// in a line that starts with a tab (a tab is one column).
const char kFormulas[] =
    "Good {\n"
    "z = 0:\n"
    "  z = z*z + pixel\n"
    "  |z| < 4\n"
    "}\n"
    "comment {\n"
    "  anything ? goes here\n"
    "}\n"
    "Warn {\n"
    "  z = y\n"
    "}\n"
    "Bad {\n"
    "  z = 1\n"
    "\tx = real(z) + rgb(1, 1, 1)\n"
    "}\n";

class CheckCommandTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX in place with a unique name, so each test gets its own folder.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zb-check-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    FFolder = pattern;
  }
  void TearDown() override {
    std::error_code error;
    // The error_code overload keeps cleanup from throwing inside TearDown.
    fs::remove_all(FFolder, error);
  }
  std::string WriteFile(const std::string& name, const std::string& content) const {
    const std::string path = (FFolder / name).string();
    // The temporary stream writes the bytes exactly and is closed at the end of the statement,
    // before the program reads the file.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path;
  }
  fs::path FFolder;
};

TEST_F(CheckCommandTest, PrintsEveryMessageWithFilePositionAndASummary) {
  const std::string file = WriteFile("lib.zfm", kFormulas);
  const TProgramResult result = RunProgram({"check", file});
  EXPECT_EQ(result.Out, file + ":10:7: warning: Variable has not been declared. [Warn]\n" + file +
                            ":14:16: error: Incompatible types. [Bad]\n"
                            "3 entries, 1 with errors, 1 warnings\n");
  EXPECT_EQ(result.ExitCode, 1);
  EXPECT_EQ(result.Err, "");
}

TEST_F(CheckCommandTest, NamedEntriesQuietAndTree) {
  const std::string file = WriteFile("lib.frm", kFormulas);
  // Entry names match regardless of case, and the message tag repeats the name as it was given
  // ("warn"). A warning alone leaves the exit code at 0.
  TProgramResult result = RunProgram({"check", file, "Good", "warn"});
  EXPECT_EQ(result.Out, file +
                            ":10:7: warning: Variable has not been declared. [warn]\n"
                            "2 entries, 0 with errors, 1 warnings\n");
  EXPECT_EQ(result.ExitCode, 0);

  result = RunProgram({"check", "--quiet", file});
  EXPECT_EQ(result.Out, "3 entries, 1 with errors, 1 warnings\n");
  EXPECT_EQ(result.ExitCode, 1);

  // --tree prints each checked entry's parsed sections before the summary.
  result = RunProgram({"check", "--tree", file, "Good"});
  EXPECT_EQ(result.Out,
            "Good {\ninit:\n  (#Z = TOCOMPLEX(0))\nloop:\n  (#Z = ((#Z * #Z) + #PIXEL))\nbailout:\n"
            "  (|#Z| < TOFLOAT(4))\n}\n1 entries, 0 with errors, 0 warnings\n");
  EXPECT_EQ(result.ExitCode, 0);
}

TEST_F(CheckCommandTest, KindFromExtensionOrOption) {
  // As a coloring the lone colon is refused.
  const std::string coloring = WriteFile("lib.zcl", kFormulas);
  TProgramResult result = RunProgram({"check", coloring, "Good"});
  EXPECT_EQ(result.Out, coloring +
                            ":2:6: error: Label only consisting of a colon is not allowed. [Good]\n"
                            "1 entries, 1 with errors, 0 warnings\n");
  EXPECT_EQ(result.ExitCode, 1);
  // --kind overrides the extension, even when it follows the entry names.
  result = RunProgram({"check", coloring, "Good", "--kind", "formula"});
  EXPECT_EQ(result.Out, "1 entries, 0 with errors, 0 warnings\n");
  EXPECT_EQ(result.ExitCode, 0);

  const std::string transform = WriteFile("t.zxf", "Move {\n  #pixel = #pixel + 1\n}\nBad {\n  z = #z\n}\n");
  result = RunProgram({"check", transform});
  EXPECT_EQ(result.Out, transform +
                            ":5:7: error: Predefined symbol is not readable. [Bad]\n"
                            "2 entries, 1 with errors, 0 warnings\n");

  const std::string unknown = WriteFile("lib.txt", kFormulas);
  result = RunProgram({"check", unknown});
  // A .txt extension decides no kind, so the program exits with 2 and stderr mentions --kind; an
  // unknown --kind value does the same.
  EXPECT_EQ(result.ExitCode, 2);
  EXPECT_NE(result.Err.find("--kind"), std::string::npos);
  result = RunProgram({"check", unknown, "--kind", "sound"});
  EXPECT_EQ(result.ExitCode, 2);
}

TEST_F(CheckCommandTest, MissingFileOrEntry) {
  TProgramResult result = RunProgram({"check", (FFolder / "none.zfm").string()});
  EXPECT_EQ(result.ExitCode, 1);
  EXPECT_NE(result.Err.find("Could not open"), std::string::npos);

  const std::string file = WriteFile("lib.zfm", kFormulas);
  // A missing entry is reported as an entry with an error, and the named entries that exist are
  // still checked.
  result = RunProgram({"check", file, "Nope", "Good"});
  EXPECT_EQ(result.Out, file + ": error: Could not open 'Nope' in '" + file +
                            "' [Nope]\n2 entries, 1 with errors, 0 warnings\n");
  EXPECT_EQ(result.ExitCode, 1);
}

// The Fractint formula files compile, or fail only for what the language refuses:
// functions it does not know (or Fractint's two-argument complex "exp(1., 0.)"),
// symbols a fractal formula may not read or write, assignments to function results.
TEST_F(CheckCommandTest, FractintCorpus) {
  const fs::path corpus = test::FractintCorpus();
  ZB_SKIP_WITHOUT_CORPUS(corpus);
  const std::set<std::string> allowed{
      "Invalid function.", "Invalid number of function arguments.", "Predefined symbol is not readable.",
      "Predefined symbol is not writeable.", "Left side cannot be assigned to."};
  int files = 0;
  for (const auto& item : fs::directory_iterator(corpus)) {
    if (item.path().extension() != ".frm") continue;
    ++files;
    SCOPED_TRACE(item.path().string());
    const TProgramResult result = RunProgram({"check", item.path().string()});
    // Exit code 2 would mean a usage error, not a result of the check.
    ASSERT_TRUE(result.ExitCode == 0 || result.ExitCode == 1) << result.Err;
    EXPECT_EQ(result.Err, "");
    std::istringstream lines(result.Out);
    std::string line;
    int errors = 0;
    std::string summary;
    while (std::getline(lines, line)) {
      const std::size_t at = line.find(": error: ");
      if (at == std::string::npos) {
        // A line that is neither an error nor a warning is kept as the summary.
        if (line.find(": warning: ") == std::string::npos) summary = line;
        continue;
      }
      ++errors;
      // The message lies between ": error: " (9 characters) and the last " [" that opens the entry
      // tag.
      const std::string text = line.substr(at + 9, line.rfind(" [") - at - 9);
      EXPECT_TRUE(allowed.count(text)) << line;
    }
    EXPECT_EQ(result.ExitCode, errors > 0 ? 1 : 0);
    // The summary's error count must match the number of error lines, which assumes one error line
    // per failing entry.
    EXPECT_NE(summary.find(", " + std::to_string(errors) + " with errors,"), std::string::npos) << summary;
  }
  EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace zb::testing
