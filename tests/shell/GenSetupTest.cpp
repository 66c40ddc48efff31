#include "shell/GenSetup.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <clocale>
#include <cstdlib>
#include <string>

#include "ShellTestSupport.h"

namespace zb {
namespace {

using testing::FileExists;
using testing::TScopedEnvironment;
using testing::TTempFolder;

// A configuration folder of its own per test, through ZENORBISCAPE_CONFIG_DIR.
class ConfigTest : public ::testing::Test {
 protected:
  TTempFolder FFolder;
  TScopedEnvironment FConfigDir{"ZENORBISCAPE_CONFIG_DIR", FFolder / "config"};
  std::string FFile = FFolder / "config/config.ini";

  void WriteConfig(const std::string& text) {
    ForceFolders(FFolder / "config");
    WriteWholeFile(FFile, text);
  }
  TIniFile ReadConfig() {
    TIniFile file;
    file.Parse(ReadWholeFile(FFile));
    return file;
  }
  // The text a writer produces for every group of a manager: compares whole states.
  static std::string StateText(TConfigManager& manager) {
    TIniFile file;
    TSettingWriter writer(file.Root());
    manager.SerializeAll(writer);
    return file.Text();
  }
};

TEST(ConfigManager, TheProgramWideManagerStartsWithTheDefaults) {
  TConfigManager& manager = ConfigManager();
  EXPECT_EQ(&manager, &ConfigManager());
  EXPECT_EQ(manager.Editor.TabSize, 2);
  EXPECT_TRUE(manager.General.GenerateWarnings);
  EXPECT_EQ(manager.General.RunTimeMessageCount, 100);
  EXPECT_EQ(manager.Fractal.MaxThreads, 4);
  EXPECT_EQ(manager.RootKey(), "\\Software\\Zenorbiscape\\1.0\\");
}

TEST(ConfigFolder, FollowsTheOverrideAndTheXdgFolders) {
  TScopedEnvironment xdg("XDG_CONFIG_HOME", "/xdg/config");
  {
    TScopedEnvironment none("ZENORBISCAPE_CONFIG_DIR", "");
    EXPECT_EQ(ConfigFolder(), "/xdg/config/zenorbiscape/1.0");
  }
  TScopedEnvironment own("ZENORBISCAPE_CONFIG_DIR", "/somewhere/else");
  EXPECT_EQ(ConfigFileName(), "/somewhere/else/config.ini");
}

TEST_F(ConfigTest, AMissingFileLoadsTheDefaults) {
  TConfigManager manager;
  TConfigManager fresh;
  manager.LoadAll();
  EXPECT_EQ(StateText(manager), StateText(fresh));
  EXPECT_FALSE(FileExists(FFile));  // loading never creates it
}

TEST_F(ConfigTest, EveryGroupRoundTripsThroughTheFile) {
  TConfigManager manager;
  manager.Fractal.Animation = 2;
  manager.Fractal.DefaultComments = "line one\nline two";
  manager.Fractal.DefaultGamma = 1.8;
  manager.Fractal.DefaultResolution = 72.5;
  manager.Fractal.MouseLeft[int(TClickKind::ShiftClick)] = 6;
  manager.Fractal.MouseRight[int(TClickKind::CtrlAltClick)] = 7;
  manager.Fractal.SwitchOptions = 5;
  manager.Gradient.Width = 500;
  manager.Gradient.HSLColorBar = true;
  manager.Render.Jobs = {{true, 17}, {false, 4}};
  manager.Render.SoundFile = "/sounds/done.wav";
  manager.Editor.Syntax = {{"Comment", "clGreen,italic"}, {"Key=word", "[bold]"}};
  manager.Editor.Font = {"DejaVu Sans Mono", 12};
  manager.Editor.TabSize = 4;
  manager.Editor.FindLeft = 20;
  manager.Browser.LastFileName[3] = "/home/u/Formulas/Standard.zfm";
  manager.Browser.PreviewEntry[2] = "Gradient (smooth)";
  manager.Browser.EntryFont = {"Noto Sans", 9};
  manager.General.Owner = "Grüße = [Ünïcödé] ; not a comment \\ ";
  manager.General.LastFormulaUpdate = 45291.75;
  manager.General.RunTimeMessageCount = 250;
  manager.General.GenerateWarnings = false;
  manager.Folder.Formula = "/data/My Formulas";
  manager.Folder.RememberOpenFolder = false;
  manager.Server.Port = 9000;
  manager.Server.Password = " secret ";
  manager.SaveAll();
  manager.Server.Port = 8691;
  manager.Server.Password.clear();
  {
    // Only "Server" is left out of a normal save; server mode writes it.
    TConfigManager server;
    server.SetServerMode(true);
    server.Server.Port = 9000;
    server.Server.Password = " secret ";
    server.SaveAll();
  }
  manager.Server.Port = 9000;
  manager.Server.Password = " secret ";

  TConfigManager loaded;
  loaded.LoadAll();
  EXPECT_EQ(StateText(loaded), StateText(manager));
  EXPECT_EQ(loaded.General.Owner, manager.General.Owner);
  EXPECT_EQ(loaded.Editor.Syntax, manager.Editor.Syntax);
  EXPECT_EQ(loaded.Render.Jobs, manager.Render.Jobs);
  EXPECT_EQ(loaded.Fractal.DefaultGamma, 1.8);
  EXPECT_EQ(loaded.Server.Password, " secret ");

  // The keys carry the names other tools and older files use.
  TIniFile file = ReadConfig();
  const TIniGroup* fractal = file.Root().FindGroup("Fractal");
  ASSERT_NE(fractal, nullptr);
  EXPECT_EQ(*fractal->FindValue("MouseLeftShiftClick"), "6");
  EXPECT_EQ(*fractal->FindValue("DefaultGamma"), "1.8");
  EXPECT_EQ(*file.Root().FindGroup("Render")->FindValue("JobId1"), "4");
  EXPECT_EQ(*file.Root().FindGroup("Browser")->FindValue("LastFormulaFileName"), "/home/u/Formulas/Standard.zfm");
  EXPECT_EQ(*file.Root().FindGroup("Editor")->FindGroup("Font")->FindValue("Size"), "12");
}

TEST_F(ConfigTest, ServerModeSavesOnlyTheServerGroupAndOtherGroupsSurvive) {
  WriteConfig("[Editor]\nTabSize=5\n[FileHistory/Item_000]\nFileName=/a.zpr\n");
  TConfigManager manager;
  manager.SetServerMode(true);
  manager.LoadAll();
  EXPECT_EQ(manager.Editor.TabSize, 5);
  manager.Editor.TabSize = 7;
  manager.Server.Port = 1234;
  manager.SaveAll();
  TIniFile file = ReadConfig();
  EXPECT_EQ(*file.Root().FindGroup("Editor")->FindValue("TabSize"), "5");
  EXPECT_EQ(*file.Root().FindGroup("Server")->FindValue("Port"), "1234");
  EXPECT_EQ(*file.Root().FindGroup("FileHistory")->FindGroup("Item_000")->FindValue("FileName"), "/a.zpr");
  EXPECT_EQ(file.Root().FindGroup("Fractal"), nullptr);
}

struct TClampCase {
  const char* Line;  // "Group/Key=value"
  std::function<double(TConfigManager&)> Field;
  double Expected;
};

TEST_F(ConfigTest, ReadValuesAreClampedAndMalformedOnesReadAsDefaults) {
  const TClampCase cases[] = {
      {"Editor/TabSize=40", [](TConfigManager& m) { return m.Editor.TabSize; }, 16},
      {"Editor/TabSize=0", [](TConfigManager& m) { return m.Editor.TabSize; }, 1},
      {"Editor/TabSize=four", [](TConfigManager& m) { return m.Editor.TabSize; }, 2},
      {"Fractal/MaxThreads=0", [](TConfigManager& m) { return m.Fractal.MaxThreads; }, 1},
      {"Fractal/MaxThreads=99999999999", [](TConfigManager& m) { return m.Fractal.MaxThreads; }, 4},
      {"Fractal/MinThreads=-3", [](TConfigManager& m) { return m.Fractal.MinThreads; }, 1},
      {"Fractal/AnimationDuration=5", [](TConfigManager& m) { return m.Fractal.AnimationDuration; }, 100},
      {"Fractal/AnimationMaxWidth=10", [](TConfigManager& m) { return m.Fractal.AnimationMaxWidth; }, 160},
      {"Fractal/BackgroundColor=305419896", [](TConfigManager& m) { return m.Fractal.BackgroundColor; },
       0x345678},
      {"Fractal/DefaultGamma=50", [](TConfigManager& m) { return m.Fractal.DefaultGamma; }, 10},
      {"Fractal/DefaultGamma=2,2", [](TConfigManager& m) { return m.Fractal.DefaultGamma; }, 2.5},
      {"Fractal/DefaultGamma=nan", [](TConfigManager& m) { return m.Fractal.DefaultGamma; }, 2.5},
      {"Fractal/DefaultGamma= 1.25 ", [](TConfigManager& m) { return m.Fractal.DefaultGamma; }, 1.25},
      {"Fractal/MouseRightClick=9", [](TConfigManager& m) { return m.Fractal.MouseRight[0]; }, 7},
      {"Fractal/ZoomShiftFactor=-1", [](TConfigManager& m) { return m.Fractal.ZoomShiftFactor; }, 0},
      {"Fractal/PreviewFramesPerSecond=0.5", [](TConfigManager& m) { return m.Fractal.PreviewFramesPerSecond; },
       1},
      {"General/ExportQuality=0", [](TConfigManager& m) { return m.General.ExportQuality; }, 1},
      {"General/FileHistorySize=12", [](TConfigManager& m) { return m.General.FileHistorySize; }, 9},
      {"General/RunTimeMessageCount=5", [](TConfigManager& m) { return m.General.RunTimeMessageCount; }, 10},
      {"General/StartupAction=7", [](TConfigManager& m) { return m.General.StartupAction; }, 4},
      {"General/GenerateWarnings=2", [](TConfigManager& m) { return m.General.GenerateWarnings; }, 1},
      {"General/GenerateWarnings=false", [](TConfigManager& m) { return m.General.GenerateWarnings; }, 0},
      {"Server/Priority=8", [](TConfigManager& m) { return m.Server.Priority; }, 3},
      {"Render/JobCount=-5", [](TConfigManager& m) { return double(m.Render.Jobs.size()); }, 0},
      {"Render/JobCount=2000000000", [](TConfigManager& m) { return double(m.Render.Jobs.size()); },
       TRenderConfiguration::kMaxJobs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Line);
    std::string line = c.Line;
    std::size_t slash = line.find('/');
    WriteConfig("[" + line.substr(0, slash) + "]\n" + line.substr(slash + 1) + "\n");
    TConfigManager manager;
    manager.LoadAll();
    EXPECT_EQ(c.Field(manager), c.Expected);
  }
}

TEST_F(ConfigTest, NamesCompareWithoutCaseAndANewFileIsPrivate) {
  WriteConfig("[editor]\ntabsize=7\n[FRACTAL]\nMAXTHREADS=3\n");
  TConfigManager manager;
  manager.LoadAll();
  EXPECT_EQ(manager.Editor.TabSize, 7);
  EXPECT_EQ(manager.Fractal.MaxThreads, 3);
  std::string fresh = FFolder / "fresh/config.ini";
  manager.SetFileName(fresh);
  manager.SaveAll();
  struct stat info;
  ASSERT_EQ(stat(fresh.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 077, 0u);  // it holds the server password
}

TEST_F(ConfigTest, LastFormulaUpdateKeepsItsValueWhenNotStored) {
  WriteConfig("[General]\nOwner=me\n");
  TConfigManager manager;
  manager.General.LastFormulaUpdate = 45000.5;
  manager.LoadAll();
  EXPECT_EQ(manager.General.LastFormulaUpdate, 45000.5);
  EXPECT_EQ(manager.General.Owner, "me");
  WriteConfig("[General]\nLastFormulaUpdate=46000.25\n");
  manager.LoadAll();
  EXPECT_EQ(manager.General.LastFormulaUpdate, 46000.25);
}

TEST_F(ConfigTest, TheDefaultReaderResetsEveryValue) {
  TConfigManager manager;
  TConfigManager fresh;
  WriteConfig(
      "[Fractal]\nAnimation=0\nDefaultGamma=1.5\nMouseLeftAltClick=0\nSoundFile=x.wav\n"
      "[Editor]\nTabSize=8\n[Editor/Syntax]\nComment=bold\n[Editor/Font]\nName=Mono\nSize=20\n"
      "[Render]\nJobCount=1\nJobId0=5\n[Browser]\nPreviewWidth=300\nLastGradientFileName=g.zgr\n"
      "[General]\nOwner=someone\nShowHints=0\n[Gradient]\nWidth=10\n"
      "[Server]\nPort=1\nLogFileName=/tmp/x.log\n[Folder]\nRememberExportFolder=0\n");
  manager.LoadAll();
  ASSERT_NE(StateText(manager), StateText(fresh));
  manager.ResetAll();
  EXPECT_EQ(StateText(manager), StateText(fresh));
}

TEST_F(ConfigTest, ADamagedFileStillLoadsWithDefaults) {
  std::string garbage = "\xEF\xBB\xBF";  // an editor's byte order mark
  garbage += std::string("\x00\x01\xff\xfe binary", 12);
  garbage +=
      "\n[Editor\nTabSize=9\n"           // a broken header: its values go nowhere
      "[Fractal]\n"
      "no equal sign here\n"
      "=value without key\n"
      "MaxThreads = 6 \r\n"              // blanks and a CR are tolerated
      "MaxWidth=\n"
      "; a comment\n# another\n"
      "[]]]\n[/]\nMaxHeight=130\n"
      "[General]\nGenerateWarnings=maybe\n";
  WriteConfig(garbage);
  TConfigManager manager;
  EXPECT_NO_THROW(manager.LoadAll());
  EXPECT_EQ(manager.Editor.TabSize, 2);
  EXPECT_EQ(manager.Fractal.MaxThreads, 6);
  EXPECT_EQ(manager.Fractal.MaxWidth, 3200);
  EXPECT_EQ(manager.Fractal.MaxHeight, 2400);
  EXPECT_TRUE(manager.General.GenerateWarnings);
  // Saving over it gives a clean file that reads back the same.
  manager.SaveAll();
  TConfigManager again;
  again.LoadAll();
  EXPECT_EQ(StateText(again), StateText(manager));
}

TEST(IniFile, AnyKeyValueAndGroupNameRoundTrips) {
  const std::string texts[] = {
      "plain",     "a=b=c",   "[section]", "line\nbreak\r\n", "back\\slash\\", " lead",     "trail ",
      "; semi",    "# hash",  "tab\there", "ctl\x01\x7f",     "Grüße ünï",    "a/b]c",     "\\x41",
      "",          " ",       "\\",        "=",
  };
  TIniFile file;
  TIniGroup& group = file.Root().AddGroup("Odd");
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    group.SetValue(FormatText("value%d", int(i)), texts[i]);
    if (!texts[i].empty()) {
      group.SetValue(texts[i], "key");
      group.AddGroup(texts[i]).SetValue("k", texts[i]);
    }
  }
  TIniFile back;
  back.Parse(file.Text());
  const TIniGroup* odd = back.Root().FindGroup("Odd");
  ASSERT_NE(odd, nullptr);
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    SCOPED_TRACE(texts[i]);
    const std::string* value = odd->FindValue(FormatText("value%d", int(i)));
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(*value, texts[i]);
    if (!texts[i].empty()) {
      ASSERT_NE(odd->FindValue(texts[i]), nullptr);
      const TIniGroup* sub = odd->FindGroup(texts[i]);
      ASSERT_NE(sub, nullptr);
      EXPECT_EQ(*sub->FindValue("k"), texts[i]);
    }
  }
  EXPECT_EQ(back.Text(), file.Text());
}

// ---------------------------------------------------------------- lists of groups

class GroupListTest : public ::testing::Test {
 protected:
  TIniFile FFile;

  void WriteList(const std::vector<std::string>& items) {
    TSettingWriter writer(FFile.Root());
    writer.GroupList("Item", int(items.size()), [&](TSettingSerializer& s, int i) {
      std::string value = items[std::size_t(i)];
      s.Value("FileName", value, "");
    });
  }
  std::vector<std::string> ReadList() {
    std::vector<std::string> items;
    TSettingReader reader(&FFile.Root());
    int count = reader.GroupList("Item", 0, [&](TSettingSerializer& s, int i) {
      EXPECT_EQ(i, int(items.size()));
      std::string value;
      s.Value("FileName", value, "");
      items.push_back(value);
    });
    EXPECT_EQ(count, int(items.size()));
    return items;
  }
  std::vector<std::string> GroupNames() {
    std::vector<std::string> names;
    for (const auto& group : FFile.Root().Groups) names.push_back(group.first);
    return names;
  }
};

TEST_F(GroupListTest, OneElementGoesToThePlainKeyAndStaleNumberedKeysGo) {
  WriteList({"a", "b", "c"});
  WriteList({"only"});
  EXPECT_EQ(GroupNames(), (std::vector<std::string>{"Item"}));
  EXPECT_EQ(ReadList(), (std::vector<std::string>{"only"}));
}

TEST_F(GroupListTest, ShrinkingFromFiveToTwoLeavesOnlyTheirNumberedKeys) {
  WriteList({"1", "2", "3", "4", "5"});
  EXPECT_EQ(GroupNames(), (std::vector<std::string>{"Item_000", "Item_001", "Item_002", "Item_003", "Item_004"}));
  WriteList({"x"});
  WriteList({"1", "2", "3", "4", "5"});
  EXPECT_EQ(GroupNames(), (std::vector<std::string>{"Item_000", "Item_001", "Item_002", "Item_003", "Item_004"}));
  WriteList({"a", "b"});
  EXPECT_EQ(GroupNames(), (std::vector<std::string>{"Item_000", "Item_001"}));
  EXPECT_EQ(ReadList(), (std::vector<std::string>{"a", "b"}));
  WriteList({});
  EXPECT_TRUE(GroupNames().empty());
  EXPECT_TRUE(ReadList().empty());
}

TEST_F(GroupListTest, ReadingPrefersThePlainKeyAndStopsAtTheFirstGap) {
  FFile.Parse("[Item]\nFileName=plain\n[Item_000]\nFileName=zero\n[Item_001]\nFileName=one\n"
              "[Item_003]\nFileName=three\n");
  EXPECT_EQ(ReadList(), (std::vector<std::string>{"plain", "one"}));
  FFile.Parse("[Item_000]\nFileName=zero\n[Item_001]\nFileName=one\n");
  EXPECT_EQ(ReadList(), (std::vector<std::string>{"zero", "one"}));
  TDefaultReader defaults;
  EXPECT_EQ(defaults.GroupList("Item", 3, [](TSettingSerializer&, int) { FAIL(); }), 0);
}

// ---------------------------------------------------------------- placement

TEST_F(ConfigTest, FormAndToolBarPlacementsRoundTripAndMissingValuesKeepTheCurrentOnes) {
  TConfigManager manager;
  TFormPlacement form{10, 20, 800, 600, true};
  manager.SaveFormPlacement("MainForm", form);
  TToolBarPlacement bar;
  bar.Index = 2;
  bar.FloatingRight = 300;
  bar.Docked = false;
  manager.SaveToolBarPlacement("LayerBar", bar);

  TFormPlacement loaded{1, 2, 3, 4, false};
  manager.LoadFormPlacement("MainForm", loaded);
  EXPECT_EQ(loaded, form);
  TFormPlacement other{1, 2, 3, 4, false};
  manager.LoadFormPlacement("NoSuchForm", other);
  EXPECT_EQ(other, (TFormPlacement{1, 2, 3, 4, false}));
  TToolBarPlacement loadedBar;
  manager.LoadToolBarPlacement("LayerBar", loadedBar);
  EXPECT_EQ(loadedBar, bar);
  EXPECT_NE(ReadConfig().Root().FindGroup("Forms")->FindGroup("MainForm"), nullptr);
}

TEST_F(ConfigTest, OtherPartsKeepTheirGroupsThroughSaveAll) {
  TConfigManager manager;
  manager.Save([](TSettingSerializer& s) {
    s.Group("Network", [](TSettingSerializer& n) {
      n.GroupList("Connection", 2, [](TSettingSerializer& c, int i) {
        std::string host = FormatText("host%d", i);
        c.Value("Host", host, "");
      });
    });
  });
  manager.SaveAll();
  std::vector<std::string> hosts;
  manager.Load([&](TSettingSerializer& s) {
    s.Group("Network", [&](TSettingSerializer& n) {
      n.GroupList("Connection", 0, [&](TSettingSerializer& c, int) {
        std::string host;
        c.Value("Host", host, "");
        hosts.push_back(host);
      });
    });
  });
  EXPECT_EQ(hosts, (std::vector<std::string>{"host0", "host1"}));
}

TEST_F(ConfigTest, RemovedSyntaxAttributesAndRenderJobsDoNotComeBack) {
  TConfigManager manager;
  manager.Editor.Syntax = {{"Comment", "italic"}, {"String", "bold"}};
  manager.Render.Jobs = {{false, 1}, {true, 2}, {false, 3}};
  manager.SaveAll();
  manager.Editor.Syntax = {{"String", "underline"}};
  manager.Render.Jobs = {{false, 9}};
  manager.SaveAll();
  TConfigManager loaded;
  loaded.LoadAll();
  EXPECT_EQ(loaded.Editor.Syntax, manager.Editor.Syntax);
  EXPECT_EQ(loaded.Render.Jobs, manager.Render.Jobs);
  TIniFile file = ReadConfig();
  const TIniGroup* render = file.Root().FindGroup("Render");
  ASSERT_NE(render, nullptr);
  EXPECT_EQ(render->FindValue("JobId1"), nullptr);
  EXPECT_EQ(render->FindValue("JobCalculating2"), nullptr);
}

// ---------------------------------------------------------------- locale

// Switches the C library's number formatting to one with "," as the decimal
// separator: an installed German locale, or a small one compiled with localedef into
// the test's folder.
class TCommaLocale {
 public:
  explicit TCommaLocale(const TTempFolder& folder) {
    const char* old = std::setlocale(LC_ALL, nullptr);
    FOld = old ? old : "C";
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE"}) {
      if (std::setlocale(LC_ALL, name) != nullptr) return;
    }
    WriteWholeFile(folder / "comma.src",
                   "LC_NUMERIC\ndecimal_point \"<U002C>\"\nthousands_sep \"<U002E>\"\ngrouping 3;3\n"
                   "END LC_NUMERIC\n");
    std::string command = "localedef -c -i '" + folder.Path() + "/comma.src' -f ANSI_X3.4-1968 '" +
                          folder.Path() + "/zb_comma' >/dev/null 2>&1";
    if (std::system(command.c_str()) == -1) return;
    FLocPath = std::make_unique<TScopedEnvironment>("LOCPATH", folder.Path());
    std::setlocale(LC_NUMERIC, "zb_comma");
  }
  ~TCommaLocale() { std::setlocale(LC_ALL, FOld.c_str()); }
  bool Active() const { return std::localeconv()->decimal_point[0] == ','; }

 private:
  std::string FOld;
  std::unique_ptr<TScopedEnvironment> FLocPath;
};

TEST_F(ConfigTest, NumbersUseThePointWhateverTheLocale) {
  TCommaLocale locale(FFolder);
  if (!locale.Active()) GTEST_SKIP() << "no locale with a decimal comma is available";
  TConfigManager manager;
  manager.Fractal.DefaultGamma = 2.25;
  manager.SaveAll();
  EXPECT_EQ(*ReadConfig().Root().FindGroup("Fractal")->FindValue("DefaultGamma"), "2.25");
  WriteConfig("[Fractal]\nDefaultGamma=7.5\nDefaultResolution=1,5\n");
  manager.LoadAll();
  EXPECT_EQ(manager.Fractal.DefaultGamma, 7.5);
  EXPECT_EQ(manager.Fractal.DefaultResolution, 300);
}

}  // namespace
}  // namespace zb
