// The settings a compiled formula object owns (title, caption, help, extra digits,
// render) and where its help opens.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "FormulaHarness.h"
#include "shell/GenSetup.h"

namespace zb::test {
namespace {

namespace fs = std::filesystem;

// The trailing newline lets a default section be appended directly.
const std::string kMandel = "init:\n  z = 0\nloop:\n  z = sqr(z) + #pixel\nbailout:\n  |z| < 4\n";

TEST(FormulaSettings, DefaultSectionSetsTheObjectsSettings) {
  struct TCase {
    std::string Defaults;
    std::string Title;
    int ExtraDigits;
    bool Render;
  };
  // An empty section gives "F", the entry name that Compile writes. Precision 12 gives 12 extra
  // digits, while -5 and 0 both give 0. Render is true unless it is set to false, and the caption
  // equals the title in every row.
  const std::vector<TCase> cases = {
      {"", "F", 0, true},  // no title: the entry name
      {"default:\n  title = \"Mandelbrot set\"\n  precision = 12\n", "Mandelbrot set", 12, true},
      {"default:\n  precision = -5\n  render = false\n", "F", 0, false},
      {"default:\n  render = true\n  precision = 0\n", "F", 0, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Defaults);
    TFormulaHarness harness(TestName());
    ASSERT_EQ(harness.Compile(kMandel + c.Defaults), "");
    const TFormulaCode& formula = *harness.Formula;
    EXPECT_EQ(formula.Title(), c.Title);
    EXPECT_EQ(formula.Caption(), c.Title);
    EXPECT_EQ(formula.ExtraDigits(), c.ExtraDigits);
    EXPECT_EQ(formula.RenderEnabled(), c.Render);
    EXPECT_FALSE(formula.HasHelp());
  }
}

TEST(FormulaSettings, RenderMustBeABooleanLiteral) {
  TFormulaHarness harness(TestName());
  // The expected result is exactly the first error text, "Incompatible types.".
  EXPECT_EQ(harness.Compile(kMandel + "default:\n  render = 3\n"), "Incompatible types.");
}

// Help files are looked for next to the program ("*" standing for the major
// version), next to the formula file, then in the configured help folder.
class FormulaHelp : public ::testing::Test {
 protected:
  // Points the configured formula help folder at a fresh folder for each test, saving the old
  // value first.
  void SetUp() override {
    FHelpFolder = fs::temp_directory_path() / ("zb-help-" + TestName());
    fs::remove_all(FHelpFolder);
    fs::create_directories(FHelpFolder);
    FSavedHelpFolder = ConfigManager().Folder.FormulaHelp;
    ConfigManager().Folder.FormulaHelp = FHelpFolder.string();
  }
  void TearDown() override {
    ConfigManager().Folder.FormulaHelp = FSavedHelpFolder;
    std::error_code error;
    fs::remove_all(FHelpFolder, error);
    // Files made by Touch may lie next to the program or the formula, outside the help folder, so
    // each is removed by path.
    for (const fs::path& path : FRemove) fs::remove(path, error);
  }

  // Compiles the formula with a help file and topic; answers its target.
  TAbstractFormula::THelpTarget Target(TFormulaHarness& harness, const std::string& file,
                                       const std::string& topic = {}) {
    // The names are inserted between quotes unchanged, so a file or topic containing a quote would
    // break the section.
    std::string defaults = "default:\n  helpfile = \"" + file + "\"\n";
    if (!topic.empty()) defaults += "  helptopic = \"" + topic + "\"\n";
    EXPECT_EQ(harness.Compile(kMandel + defaults), "");
    EXPECT_TRUE(harness.Formula->HasHelp());
    return harness.Formula->HelpTarget();
  }
  static fs::path FormulaFolder(TFormulaHarness& harness) {
    // Writes a throwaway entry only to learn the harness folder, the one that also holds f.zfm.
    return fs::path(harness.WriteEntry("other.zfm", "X", "")).parent_path();
  }
  void Touch(const fs::path& path) {
    std::ofstream(path) << "help\n";
    FRemove.push_back(path);
  }
  // Reads /proc/self/exe, so this lookup works only on Linux.
  static fs::path ProgramFolder() { return fs::read_symlink("/proc/self/exe").parent_path(); }

  fs::path FHelpFolder;
  std::string FSavedHelpFolder;
  std::vector<fs::path> FRemove;
};

using V = TAbstractFormula::THelpViewer;

TEST_F(FormulaHelp, WebAddressesOpenUnchanged) {
  TFormulaHarness harness(TestName());
  // The upper-case scheme still counts as a web address, and the topic is not appended to it.
  const auto help = Target(harness, "HTTP://example.org/help.html", "topic");
  EXPECT_EQ(help.Viewer, V::Browser);
  EXPECT_EQ(help.Target, "HTTP://example.org/help.html");
  const auto secure = Target(harness, "https://example.org/help.pdf");
  EXPECT_EQ(secure.Viewer, V::Browser);
  EXPECT_EQ(secure.Target, "https://example.org/help.pdf");
}

TEST_F(FormulaHelp, FilesAreLookedForInOrder) {
  TFormulaHarness harness(TestName());
  // The process id in the name keeps these help files apart from those of other processes.
  const std::string name = "zb-help-" + std::to_string(::getpid());
  // none exists: the last candidate, the configured folder
  auto help = Target(harness, name + ".html", "sec2");
  EXPECT_EQ(help.Viewer, V::Browser);
  EXPECT_EQ(help.Target, (FHelpFolder / (name + ".html")).string() + "#sec2");

  // next to the formula file wins over the help folder
  Touch(FHelpFolder / (name + ".txt"));
  Touch(FormulaFolder(harness) / (name + ".txt"));
  // A .txt target carries no topic.
  help = Target(harness, name + ".txt", "ignored");
  EXPECT_EQ(help.Viewer, V::DefaultProgram);
  EXPECT_EQ(help.Target, (FormulaFolder(harness) / (name + ".txt")).string());

  // next to the program, with the major version for "*", wins over both
  const std::string versioned = name + "-v" + std::to_string(ProgramVersion().Major) + ".PDF";
  Touch(ProgramFolder() / versioned);
  Touch(FormulaFolder(harness) / (name + "-v*.PDF"));
  help = Target(harness, name + "-v*.PDF");
  EXPECT_EQ(help.Viewer, V::DefaultProgram);
  EXPECT_EQ(help.Target, (ProgramFolder() / versioned).string());
}

TEST_F(FormulaHelp, ExtensionsChooseTheViewer) {
  struct TCase {
    std::string File;
    std::string Topic;
    V Viewer;
    std::string Target;  // after the folder
    std::string HelpTopic;
  };
  // No candidate exists, so every target lies in the help folder. Extensions match regardless of
  // case. A chm topic goes to Topic unchanged, an hlp topic is wrapped in JumpID, and rtf or no
  // extension gives no viewer while a target is still formed.
  const std::vector<TCase> cases = {
      {"a.htm", "", V::Browser, "a.htm", ""},
      {"a.HTML", "t", V::Browser, "a.HTML#t", ""},
      {"a.chm", "page.htm", V::CompiledHelp, "a.chm", "page.htm"},
      {"a.hlp", "intro", V::OldHelp, "a.hlp", "JumpID(\"\", \"intro\")"},
      {"a.doc", "", V::DefaultProgram, "a.doc", ""},
      {"a.Txt", "", V::DefaultProgram, "a.Txt", ""},
      {"a.rtf", "", V::None, "a.rtf", ""},
      {"noextension", "", V::None, "noextension", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.File);
    TFormulaHarness harness(TestName());
    const auto help = Target(harness, c.File, c.Topic);
    EXPECT_EQ(help.Viewer, c.Viewer);
    EXPECT_EQ(help.Target, (FHelpFolder / c.Target).string());
    EXPECT_EQ(help.Topic, c.HelpTopic);
  }
}

TEST_F(FormulaHelp, NoHelpFileNoTarget) {
  TFormulaHarness harness(TestName());
  ASSERT_EQ(harness.Compile(kMandel), "");
  EXPECT_FALSE(harness.Formula->HasHelp());
  // Without a helpfile the target has no viewer.
  EXPECT_EQ(harness.Formula->HelpTarget().Viewer, V::None);
  harness.Formula->OpenHelp();  // nothing to open, nothing started
}

}  // namespace
}  // namespace zb::test
