// The params sub-command through the executable: round trips, --set, saving with the
// formulas and reopening on a "machine" without them, the error reports; and the
// parameter value texts of eval --param.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/ProgramRunner.h"

namespace zb::testing {
namespace {

namespace fs = std::filesystem;

const char* const kFormula =
    "Frac {\ninit:\n  z = 0\nloop:\n  z = sqr(z) + #pixel\nbailout:\n  |z| < @limit\ndefault:\n"
    "  float param limit\n    default = 4\n  endparam\n}\n"
    "Fn {\ninit:\n  z = @seed\nloop:\n  z = @fn(z)\n  if (@grow)\n    z = z + 1\n  endif\n"
    "bailout:\n  |z| < 100\ndefault:\n  param seed\n    default = (0.5, 0)\n  endparam\n"
    "  bool param grow\n  endparam\n  func fn\n    default = ident()\n  endfunc\n}\n";

// A temporary folder that stands for the user's data and configuration folders
// (XDG_DATA_HOME, ZENORBISCAPE_CONFIG_DIR), with "formulas/my.zfm".
class ParamsCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FFolder = fs::temp_directory_path() / ("zb-params-cmd-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(FFolder);
    fs::create_directories(FFolder / "formulas");
    Write("formulas/my.zfm", kFormula);
    UseDataFolder("data");
    ::setenv("ZENORBISCAPE_CONFIG_DIR", (FFolder / "config").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("ZENORBISCAPE_CONFIG_DIR");
    std::error_code error;
    fs::remove_all(FFolder, error);
  }
  void UseDataFolder(const std::string& name) { ::setenv("XDG_DATA_HOME", Path(name).c_str(), 1); }
  std::string Path(const std::string& name) const { return (FFolder / name).string(); }
  std::string Write(const std::string& name, const std::string& text) const {
    std::ofstream(Path(name), std::ios::binary | std::ios::trunc) << text;
    return Path(name);
  }
  // The command's output stored as the only entry of a parameter file.
  std::string AsFile(const std::string& name, const std::string& text) const {
    return Write(name, "Doc {\r\n" + text + "}\r\n");
  }

  fs::path FFolder;
};

// Two layers: the user's formula with a parameter, the standard library's formula and
// coloring (found through the search order), a transformation-free mapping each.
const char* const kTwoLayers =
    "Two {\r\n"
    "fractal:\r\n  title=\"Two layers\" width=120 height=80 layers=2\r\n"
    "layer:\r\n  caption=\"Top\" opacity=60 mergemode=multiply\r\n"
    "mapping:\r\n  center=-0.75/0.1 magn=4\r\n"
    "formula:\r\n  maxiter=250 filename=\"my.zfm\" entry=\"Frac\" p_limit=16\r\n"
    "layer:\r\n  caption=\"Bottom\" opacity=100\r\n"
    "mapping:\r\n  center=0/0 magn=1\r\n"
    "formula:\r\n  filename=\"Standard.zfm\" entry=\"Mandelbrot\"\r\n"
    "outside:\r\n  filename=\"Standard.zcl\" entry=\"Smooth\"\r\n"
    "}\r\n";

TEST_F(ParamsCommandTest, PrintedTextReadsBackToTheSameText) {
  fs::copy_file(Path("formulas/my.zfm"), Path("my.zfm"));
  const std::string file = Write("two.zpr", kTwoLayers);
  const TProgramResult first = RunProgram({"params", file});
  ASSERT_EQ(first.ExitCode, 0) << first.Err;
  EXPECT_EQ(first.Err, "");
  EXPECT_NE(first.Out.find("layers=2"), std::string::npos);
  EXPECT_NE(first.Out.find("p_limit=16"), std::string::npos);
  EXPECT_NE(first.Out.find("entry=\"Smooth\""), std::string::npos) << first.Out;
  const TProgramResult second = RunProgram({"params", AsFile("again.zpr", first.Out)});
  ASSERT_EQ(second.ExitCode, 0) << second.Err;
  EXPECT_EQ(second.Out, first.Out);

  // A one-layer document built from formulas, too.
  const TProgramResult built = RunProgram({"params", "--formula", Path("formulas/my.zfm") + ":Frac",
                                           "--outside", "Standard.zcl:Smooth", "--set", "formula.p_limit=9"});
  ASSERT_EQ(built.ExitCode, 0) << built.Err;
  EXPECT_NE(built.Out.find("layers=1"), std::string::npos);
  EXPECT_NE(built.Out.find("p_limit=9"), std::string::npos);
  // Saved without folders: found beside the parameter file, and only a warning where
  // the search order does not find it.
  fs::remove(Path("my.zfm"));
  const TProgramResult rebuilt = RunProgram({"params", AsFile("built.zpr", built.Out)});
  EXPECT_EQ(rebuilt.ExitCode, 0);
  EXPECT_EQ(rebuilt.Err, "Error compiling 'Frac' in 'my.zfm'.\n");
  fs::copy_file(Path("formulas/my.zfm"), Path("my.zfm"));
  const TProgramResult found = RunProgram({"params", Path("built.zpr")});
  EXPECT_EQ(found.Err, "");
  EXPECT_EQ(found.Out, built.Out);
}

TEST_F(ParamsCommandTest, SetChangesItemsOfTheAddressedLayers) {
  fs::copy_file(Path("formulas/my.zfm"), Path("my.zfm"));
  const std::string file = Write("two.zpr", kTwoLayers);
  const TProgramResult result =
      RunProgram({"params", file, "Two", "--set", "fractal.width=800", "--set", "formula.maxiter=5000",
                  "--set", "formula.p_limit=2.5", "--set", "layer2.mapping.center=1/2", "--set",
                  "layer2.outside.transfer=sqrt", "--set", "layer2.opacity=30", "--set", "mapping.angle=45"});
  ASSERT_EQ(result.ExitCode, 0) << result.Err;
  const std::string& out = result.Out;
  const std::size_t second = out.find("caption=\"Bottom\"");
  ASSERT_NE(second, std::string::npos) << out;
  struct TCase {
    const char* Text;
    bool InFirstLayer;
  };
  for (const TCase& c :
       {TCase{"maxiter=5000", true}, TCase{"p_limit=2.5", true}, TCase{"angle=45", true},
        TCase{"center=1/2", false}, TCase{"transfer=sqrt", false}, TCase{"opacity=30", false}}) {
    SCOPED_TRACE(c.Text);
    const std::size_t at = out.find(c.Text);
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(at < second, c.InFirstLayer);
  }
  EXPECT_NE(out.find("width=800 height=80"), std::string::npos);
  EXPECT_NE(out.find("center=-0.75/0.1"), std::string::npos);
}

TEST_F(ParamsCommandTest, SavedWithFormulasOpensWithAnEmptyFormulaFolder) {
  const TProgramResult saved =
      RunProgram({"params", "--formula", Path("formulas/my.zfm") + ":Frac", "--set", "formula.p_limit=7",
                  "--save", Path("out/saved.zpr"), "--name", "Kept {Title}", "--with-formulas"});
  EXPECT_EQ(saved.ExitCode, 1) << "the folder of the parameter file does not exist";
  fs::create_directories(FFolder / "out");
  const TProgramResult again =
      RunProgram({"params", "--formula", Path("formulas/my.zfm") + ":Frac", "--set", "formula.p_limit=7",
                  "--save", Path("out/saved.zpr"), "--name", "Kept {Title}", "--with-formulas"});
  ASSERT_EQ(again.ExitCode, 0) << again.Err;
  EXPECT_EQ(again.Out, "KeptTitle\n");
  const TProgramResult printed = RunProgram({"params", Path("out/saved.zpr"), "KeptTitle"});
  ASSERT_EQ(printed.ExitCode, 0) << printed.Err;

  fs::remove_all(FFolder / "formulas");
  UseDataFolder("empty");
  const TProgramResult reopened = RunProgram({"params", Path("out/saved.zpr"), "KeptTitle"});
  ASSERT_EQ(reopened.ExitCode, 0) << reopened.Err;
  EXPECT_EQ(reopened.Err, "");
  EXPECT_EQ(reopened.Out, printed.Out);
  EXPECT_NE(reopened.Out.find("title=\"Kept Title\""), std::string::npos);
  EXPECT_NE(reopened.Out.find("p_limit=7"), std::string::npos);

  // The same title again is refused unless replaced.
  const std::vector<std::string> save = {"params", Path("out/saved.zpr"), "KeptTitle", "--save",
                                         Path("out/saved.zpr")};
  EXPECT_EQ(RunProgram(save).ExitCode, 1);
  std::vector<std::string> replace = save;
  replace.push_back("--replace");
  const TProgramResult replaced = RunProgram(replace);
  EXPECT_EQ(replaced.ExitCode, 0) << replaced.Err;
  EXPECT_EQ(replaced.Out, "KeptTitle\n");
}

TEST_F(ParamsCommandTest, ReportsErrorsAndWarnings) {
  fs::copy_file(Path("formulas/my.zfm"), Path("my.zfm"));
  const std::string bad =
      Write("bad.zpr",
            "Bad {\r\nfractal:\r\n  layers=1\r\nlayer:\r\nmapping:\r\n  center=1/x\r\n}\r\n"
            "Warn {\r\nfractal:\r\n  layers=1\r\nlayer:\r\nformula:\r\n  filename=\"my.zfm\" entry=\"Frac\" "
            "p_nothere=1\r\ninside:\r\n  filename=\"my.zfm\" entry=\"Gone\"\r\n}\r\n"
            "Foreign {\r\n  reset type=lorenz\r\n}\r\n");
  struct TCase {
    std::vector<std::string> Args;
    int ExitCode;
    std::string Err;  // the start of standard error
  };
  const TCase cases[] = {
      {{"params", bad, "Bad"},
       1,
       bad +
           ":7:1: error: Invalid parameter set. The first error was encountered at position (7:1). [Bad]\n"},
      {{"params", bad, "Warn"},
       0,
       "Error compiling 'Gone' in 'my.zfm'.\nCould not locate parameter 'nothere' in 'Frac' in 'my.zfm'.\n"},
      {{"params", bad, "Foreign"},
       1,
       "zenorbiscape: Fractint type 'lorenz' is an orbit or attractor, not a per-pixel fractal: entry "
       "skipped\n"},
      {{"params", bad, "Missing"}, 1, "zenorbiscape: Could not open 'Missing' in '" + bad + "'\n"},
      {{"params", bad}, 2, "zenorbiscape: '" + bad + "' holds 3 entries; name one of Bad, Warn, Foreign\n"},
      {{"params", Path("none.zpr")}, 1, "zenorbiscape: Could not open '" + Path("none.zpr") + "'\n"},
      {{"params", bad, "Warn", "--set", "widthonly"}, 2, "zenorbiscape: --set expects SECTION.KEY=VALUE"},
      {{"params", bad, "Warn", "--set", "layer2.mapping.magn=2"},
       2,
       "zenorbiscape: --set 'layer2.mapping.magn'"},
      {{"params", bad, "Warn", "--set", "mapping.magn=1e99999"},
       1,
       "zenorbiscape: the parameter set does not read with the --set values given"},
      {{"params", bad, "Bad", "--set", "fractal.width=9"}, 1, bad + ":7:1: error: "},
      {{"params", bad, "--formula", "x.zfm:F"}, 2, "zenorbiscape: give either FILE [ENTRY] or --formula"},
      {{"params"}, 2, "zenorbiscape: FILE [ENTRY] or --formula FILE:ENTRY is required\n"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Args.size() > 2 ? c.Args[2] : c.Args.back());
    const TProgramResult result = RunProgram(c.Args);
    EXPECT_EQ(result.ExitCode, c.ExitCode) << result.Err;
    EXPECT_EQ(result.Err.substr(0, c.Err.size()), c.Err);
    if (c.ExitCode == 0) {
      EXPECT_NE(result.Out.find("fractal:"), std::string::npos);
    }
  }
}

TEST_F(ParamsCommandTest, EvalReadsParameterValuesAsParameterFilesDo) {
  struct TCase {
    std::vector<std::string> Params;
    const char* Iterations;  // or the error text
  };
  const TCase cases[] = {
      {{}, "iterations 10"},
      {{"seed=3/0"}, "iterations 10"},              // ident keeps 3
      {{"seed=3/0", "fn=sqr"}, "iterations 2"},     // 9, 81
      {{"seed=3/0", "fn=SQR"}, "iterations 2"},     // function names ignore case
      {{"seed=3/0", "grow=yes"}, "iterations 7"},   // 4, 5, ... 10
      {{"seed=3,0", "grow=true"}, "iterations 7"},  // the older forms
      {{"fn=nonsense"}, "zenorbiscape: 'nonsense' is not a valid value for parameter 'fn'"},
      {{"grow=maybe"}, "zenorbiscape: 'maybe' is not a valid value for parameter 'grow'"},
  };
  for (const TCase& c : cases) {
    std::vector<std::string> args = {"eval", Path("formulas/my.zfm"), "Fn", "--at", "0,0", "--maxiter", "10"};
    std::string trace;
    for (const std::string& p : c.Params) {
      args.push_back("--param");
      args.push_back(p);
      trace += p + " ";
    }
    SCOPED_TRACE(trace);
    const TProgramResult result = RunProgram(args);
    const std::string& text = result.ExitCode == 0 ? result.Out : result.Err;
    EXPECT_EQ(text.substr(0, text.find('\n')), c.Iterations);
  }
}

}  // namespace
}  // namespace zb::testing
