// The search order of library files named by a parameter set, and the seeding of the
// user's folders from the program's data folder.
#include "library/CompFileManager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "library/LibraryTestSupport.h"
#include "shell/GenSetup.h"

namespace zb {
namespace {

namespace fs = std::filesystem;

// Folders "par" (the parameter file's), "user" (the configured formula folder, created
// unless a test removes it) and "elsewhere"; restores the configured folders.
class LibrarySearchTest : public testing::TTempFolderTest {
 protected:
  void SetUp() override {
    TTempFolderTest::SetUp();
    FSavedFormula = ConfigManager().Folder.Formula;
    FSavedGradient = ConfigManager().Folder.Gradient;
    for (const char* folder : {"par", "par/sub", "user", "user/sub", "elsewhere"})
      fs::create_directories(FFolder / folder);
    ConfigManager().Folder.Formula = PathOf("user");
    ConfigManager().Folder.Gradient = PathOf("gradients");
  }
  void TearDown() override {
    ConfigManager().Folder.Formula = FSavedFormula;
    ConfigManager().Folder.Gradient = FSavedGradient;
    TTempFolderTest::TearDown();
  }
  std::string Formula(const std::string& path, const std::string& entry) {
    return WriteFile(path, entry + " {\n  z = 1\n}\n");
  }

  std::string FSavedFormula, FSavedGradient;
};

TEST_F(LibrarySearchTest, FollowsTheOrderOfTheFolders) {
  Formula("par/a.zfm", "InPar");
  Formula("par/both.zfm", "Both");
  Formula("user/both.zfm", "Both");
  Formula("user/b.zfm", "InUser");
  Formula("user/sub/deep.zfm", "Deep");
  Formula("par/sub/below.zfm", "Below");
  Formula("user/Mixed.ZFM", "Mixed");
  const std::string given = Formula("elsewhere/both.zfm", "Both");
  const std::string data = ProgramDataFolder();
  ASSERT_FALSE(data.empty()) << "the program's data folder is not found";

  struct TCase {
    const char* Name;
    std::string File;
    const char* Entry;
    std::string Expected;
  };
  const TCase cases[] = {
      {"a folder that holds the entry wins", given, "Both", given},
      {"a folder that is gone falls back to the name", PathOf("gone/both.zfm"), "Both",
       PathOf("par/both.zfm")},
      {"the parameter file's folder before the user's", "both.zfm", "Both", PathOf("par/both.zfm")},
      {"the parameter file's folder", "a.zfm", "InPar", PathOf("par/a.zfm")},
      {"the user's folder", "/other/machine/b.zfm", "InUser", PathOf("user/b.zfm")},
      {"subfolders of the user's folder", "deep.zfm", "Deep", PathOf("user/sub/deep.zfm")},
      {"no subfolders of the parameter file's folder", "below.zfm", "Below", "below.zfm"},
      {"names that differ in case", "mixed.zfm", "Mixed", PathOf("user/Mixed.ZFM")},
      {"the program's data folder last", "Standard.zfm", "Mandelbrot",
       (fs::path(data) / "Standard.zfm").string()},
      {"an entry the file lacks is looked for further", "both.zfm", "Missing", "both.zfm"},
      {"nowhere: unchanged", "none.zfm", "X", "none.zfm"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(LocateLibraryFile(c.File, c.Entry, PathOf("par")), c.Expected);
  }
  // Without a parameter folder the user's folder comes first.
  EXPECT_EQ(LocateLibraryFile("both.zfm", "Both", ""), PathOf("user/both.zfm"));
}

TEST_F(LibrarySearchTest, SeedsAMissingUserFolderFromTheDataFolder) {
  fs::remove_all(FFolder / "user");
  const std::string data = ProgramDataFolder();
  ASSERT_FALSE(data.empty());
  EXPECT_EQ(UserLibraryFolder("x.zfm"), PathOf("user"));
  for (const char* name : {"Standard.zfm", "Standard.zcl", "Standard.zxf"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ReadFile(PathOf(std::string("user/") + name)), ReadFile((fs::path(data) / name).string()));
  }
  EXPECT_FALSE(fs::exists(FFolder / "user" / "Standard.html"));
  // Found there from now on, and a user's own edit is never overwritten.
  EXPECT_EQ(LocateLibraryFile("Standard.zfm", "Mandelbrot", ""), PathOf("user/Standard.zfm"));
  WriteFile("user/Standard.zfm", "Mine {\n}\n");
  UserLibraryFolder("x.zfm");
  EXPECT_EQ(ReadFile(PathOf("user/Standard.zfm")), "Mine {\n}\n");
  // Gradient files have their own folder, seeded with gradient files only.
  EXPECT_EQ(UserLibraryFolder("colors.ZGR"), PathOf("gradients"));
  EXPECT_TRUE(fs::is_directory(FFolder / "gradients"));
  EXPECT_FALSE(fs::exists(FFolder / "gradients" / "Standard.zfm"));
}

TEST_F(LibrarySearchTest, VirtualFilesKeepTheirOriginalName) {
  TVirtualAccount& account = FileManager().NewAccount();
  TVirtualEntryFile& file = account.GetFile("/somewhere/my formulas.zfm");
  EXPECT_EQ(FileManager().OriginalFileName(file.FileName()), "/somewhere/my formulas.zfm");
  EXPECT_EQ(FileManager().OriginalFileName("/plain/name.zfm"), "/plain/name.zfm");
  EXPECT_EQ(FileManager().OriginalFileName("::FFFFFFFF:0"), "::FFFFFFFF:0");
  // a virtual name is never searched for on disk
  EXPECT_EQ(LocateLibraryFile(file.FileName(), "X", PathOf("par")), file.FileName());
  FileManager().FreeAccount(account);
}

}  // namespace
}  // namespace zb
