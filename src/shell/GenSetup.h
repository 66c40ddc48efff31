#pragma once

// The configuration store: the setting-serializer interface, its reader and writer
// over the per-user file config.ini, the default reader, the eight configuration
// groups and the one program-wide configuration manager.
//
// config.ini lives in $ZENORBISCAPE_CONFIG_DIR when that is set, otherwise in
// $XDG_CONFIG_HOME/zenorbiscape/<major>.<minor>/ (default ~/.config/...). Groups are
// "[Section/Sub]" paths; keys, values and group names are escaped so that any text
// round-trips. A damaged file never stops the program: unreadable lines are skipped,
// bad values read as defaults and the clamps repair the rest.

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "shell/CommonClasses.h"

namespace zb {

class TSettingSerializer;
using TSerializeCallback = std::function<void(TSettingSerializer&)>;
using TSerializeElementCallback = std::function<void(TSettingSerializer&, int index)>;

// One object for both directions: each call names a value, passes the current value
// and a default, and returns the value to keep. A reader returns the stored value (the
// default when none or when it is malformed), a writer stores the current value and
// returns it, the default reader returns the default and touches no store.
class TSettingSerializer {
 public:
  TSettingSerializer() = default;
  TSettingSerializer(const TSettingSerializer&) = delete;
  TSettingSerializer& operator=(const TSettingSerializer&) = delete;
  virtual ~TSettingSerializer() = default;

  // Floats travel as text with "." as the decimal separator (through StringValue).
  virtual double FloatValue(const std::string& name, double current, double defaultValue);
  // Booleans travel as 0 or 1; any nonzero stored value reads as true.
  virtual int IntegerValue(const std::string& name, int current, int defaultValue) = 0;
  // `value` holds the current value on entry and the value to keep on return.
  virtual void StringValue(const std::string& name, std::string& value, const std::string& defaultValue) = 0;
  // Serializes the sub-group `name` through a nested serializer.
  virtual void Group(const std::string& name, const TSerializeCallback& callback) = 0;

  virtual bool IsWriter() const { return false; }
  // Names of the values stored directly in this group, in file order (none for the
  // default reader).
  virtual std::vector<std::string> ValueNames() { return {}; }
  // Removes a stored value (writers only).
  virtual void DeleteValue(const std::string& /*name*/) {}

  bool BoolValue(const std::string& name, bool current, bool defaultValue) {
    return IntegerValue(name, current ? 1 : 0, defaultValue ? 1 : 0) != 0;
  }

  // Field forms: serialize a field in place.
  void Value(const std::string& name, int& field, int defaultValue) {
    field = IntegerValue(name, field, defaultValue);
  }
  void Value(const std::string& name, bool& field, bool defaultValue) {
    field = BoolValue(name, field, defaultValue);
  }
  void Value(const std::string& name, double& field, double defaultValue) {
    field = FloatValue(name, field, defaultValue);
  }
  void Value(const std::string& name, std::string& field, const std::string& defaultValue) {
    StringValue(name, field, defaultValue);
  }

  // A list of groups under the numbered keys "%s_%.3d" of `name`. Writing stores
  // `count` elements (a single one under the plain key `name`) and deletes stale
  // keys; reading calls `element` for index 0, 1, ... until the first missing key
  // (element 0 may come from the plain key). Returns the number of elements
  // serialized. The default reader serializes none: a list's default is empty.
  int GroupList(const std::string& name, int count, const TSerializeElementCallback& element);

  static std::string NumberedKey(const std::string& name, int index);

 protected:
  virtual bool HasGroup(const std::string& /*name*/) { return false; }
  virtual void DeleteGroup(const std::string& /*name*/) {}
};

// Returns the default for every value; resets objects to their defaults.
class TDefaultReader : public TSettingSerializer {
 public:
  double FloatValue(const std::string& name, double current, double defaultValue) override;
  int IntegerValue(const std::string& name, int current, int defaultValue) override;
  void StringValue(const std::string& name, std::string& value, const std::string& defaultValue) override;
  void Group(const std::string& name, const TSerializeCallback& callback) override;
};

// ---------------------------------------------------------------- the ini store

// The parsed contents of an ini file: a tree of groups, each with ordered values.
// Names compare without regard to ASCII case, as registry names do.
struct TIniGroup {
  std::vector<std::pair<std::string, std::string>> Values;
  std::vector<std::pair<std::string, std::unique_ptr<TIniGroup>>> Groups;

  const std::string* FindValue(const std::string& name) const;
  void SetValue(const std::string& name, const std::string& value);
  void DeleteValue(const std::string& name);
  TIniGroup* FindGroup(const std::string& name) const;
  TIniGroup& AddGroup(const std::string& name);  // returns the existing group when present
  void DeleteGroup(const std::string& name);
};

class TIniFile {
 public:
  TIniFile() = default;

  // Parses ini text; lines that cannot be understood are skipped.
  void Parse(const std::string& text);
  std::string Text() const;

  // Loads a file; a missing or unreadable file gives an empty store.
  void Load(const std::string& fileName);
  // Writes the file atomically (creating its folder; a new file gets mode 0600, an
  // existing one keeps its mode). Throws EFileError.
  void Save(const std::string& fileName) const;

  TIniGroup& Root() { return FRoot; }
  const TIniGroup& Root() const { return FRoot; }

 private:
  TIniGroup FRoot;
};

// Reads values from a group of an ini store. The store must outlive the reader.
class TSettingReader : public TSettingSerializer {
 public:
  explicit TSettingReader(const TIniGroup* group) : FGroup(group) {}

  int IntegerValue(const std::string& name, int current, int defaultValue) override;
  void StringValue(const std::string& name, std::string& value, const std::string& defaultValue) override;
  void Group(const std::string& name, const TSerializeCallback& callback) override;
  std::vector<std::string> ValueNames() override;

 protected:
  bool HasGroup(const std::string& name) override;

 private:
  const TIniGroup* FGroup;  // null: nothing stored
};

// Stores values into a group of an ini store (values of other keys are kept). The
// store must outlive the writer.
class TSettingWriter : public TSettingSerializer {
 public:
  explicit TSettingWriter(TIniGroup& group) : FGroup(group) {}

  int IntegerValue(const std::string& name, int current, int defaultValue) override;
  void StringValue(const std::string& name, std::string& value, const std::string& defaultValue) override;
  void Group(const std::string& name, const TSerializeCallback& callback) override;
  bool IsWriter() const override { return true; }
  std::vector<std::string> ValueNames() override;
  void DeleteValue(const std::string& name) override;

 protected:
  bool HasGroup(const std::string& name) override;
  void DeleteGroup(const std::string& name) override;

 private:
  TIniGroup& FGroup;
};

// ---------------------------------------------------------------- configuration groups

struct TFontSetting {
  std::string Name;
  int Size = 8;
  bool operator==(const TFontSetting&) const = default;
};

// Serializes a font as a small group with "Name" and "Size".
void SerializeFont(TSettingSerializer& serializer, const std::string& name, TFontSetting& font,
                   const TFontSetting& defaultFont);

// The default font of the program's dialogs and lists.
inline constexpr const char* kDefaultDialogFont = "Sans";

// The mouse click kinds of the fractal windows, in stored order.
enum class TClickKind { Click, ShiftClick, CtrlClick, AltClick, ShiftCtrlClick, CtrlAltClick, Count };
inline constexpr std::array<const char*, 6> kClickKindNames = {"Click",     "ShiftClick",     "CtrlClick",
                                                               "AltClick",  "ShiftCtrlClick", "CtrlAltClick"};
// Mouse actions: 0 "(nothing)", 1 "Select", 2 "Drag", 3 "Zoom", 4 "Rotate", 5 "Stretch", 6 "Skew", 7 "Popup menu".
inline constexpr std::array<const char*, 8> kMouseActionNames = {"(nothing)", "Select",  "Drag", "Zoom",
                                                                 "Rotate",    "Stretch", "Skew", "Popup menu"};

// Bits of TFractalConfiguration::SwitchOptions.
enum : int {
  kSwitchToNewWindow = 1,     // switch to a new window rather than the same one
  kSwitchUseSize = 2,         // use the size of the window switched from
  kSwitchUseGradient = 4,     // use its gradient
  kSwitchUseColoring = 8,     // use its coloring settings
};

// Each group: public fields named after the keys, initialised to the defaults;
// Serialize reads or writes every key and then applies the clamps.
class TConfigurationGroup {
 public:
  virtual ~TConfigurationGroup() = default;
  virtual const char* GroupName() const = 0;
  virtual void Serialize(TSettingSerializer& serializer) = 0;
};

class TFractalConfiguration : public TConfigurationGroup {
 public:
  const char* GroupName() const override { return "Fractal"; }
  void Serialize(TSettingSerializer& s) override;

  int Animation = 1;
  int AnimationDuration = 1000;
  bool AnimationLimitSize = true;
  int AnimationMaxHeight = 768;
  int AnimationMaxWidth = 1024;
  int ArbitraryPrecision = 1;
  int BackgroundColor = 0;
  int ColorCyclingSpeed = 2;
  bool CompressParameters = true;
  bool CrosshairCursor = false;
  std::string DefaultComments;
  std::string DefaultCopyright = "Copyright";
  std::string DefaultEntry;
  std::string DefaultFile;
  double DefaultGamma = 2.5;
  int DefaultHeight = 480;
  double DefaultResolution = 300;
  int DefaultWidth = 640;
  int MaxHeight = 2400;
  int MaxThreads = 4;
  int MaxWidth = 3200;
  int MinThreads = 1;
  std::array<int, 6> MouseLeft = {1, 3, 2, 4, 5, 6};   // indexed by TClickKind
  std::array<int, 6> MouseRight = {7, 0, 0, 0, 0, 0};
  int NewAction = 0;
  double PreviewFramesPerSecond = 10;
  bool SaveWhenClosing = true;
  int SelectMode = 0;
  bool SoundEnabled = false;
  std::string SoundFile;
  int SwitchOptions = 15;
  bool UseParameterAspect = true;
  bool UseParameterGamma = true;
  bool UseParameterResolution = true;
  bool UseParameterSize = true;
  int ZoomDestination = 0;
  int ZoomFactor = 0;
  int ZoomShiftFactor = 2;
};

class TGradientConfiguration : public TConfigurationGroup {
 public:
  const char* GroupName() const override { return "Gradient"; }
  void Serialize(TSettingSerializer& s) override;

  bool CommentsBar = false;
  bool ControlBar = true;
  std::string DefaultEntry;
  std::string DefaultFile;
  int Height = 367;
  bool HSLColorBar = false;
  bool OpacityBar = false;
  bool PreviewEnabled = true;
  bool RGBColorBar = true;
  int Width = 446;
};

// One entry of the render queue restored at start-up.
struct TRenderJobSetting {
  bool Calculating = false;
  int Id = 0;
  bool operator==(const TRenderJobSetting&) const = default;
};

class TRenderConfiguration : public TConfigurationGroup {
 public:
  const char* GroupName() const override { return "Render"; }
  void Serialize(TSettingSerializer& s) override;

  // Stored as "JobCount" and the pairs "JobCalculating%d", "JobId%d" (from 0).
  std::vector<TRenderJobSetting> Jobs;
  bool SoundEnabled = false;
  std::string SoundFile;
  // Raised at each start-up and set to 0 ninety seconds later and at a normal end:
  // 2 or more at start-up means the previous runs broke off early.
  int LoadAttempts = 0;

  static constexpr int kMaxJobs = 10000;  // guards against a damaged JobCount
};

class TEditorConfiguration : public TConfigurationGroup {
 public:
  const char* GroupName() const override { return "Editor"; }
  void Serialize(TSettingSerializer& s) override;

  // The highlighter's attributes, kept as an opaque key/value group "Syntax".
  std::vector<std::pair<std::string, std::string>> Syntax;
  bool AutoIndent = true;
  int FindLeft = -1;
  int FindTop = -1;
  int ReplaceLeft = -1;
  int ReplaceTop = -1;
  TFontSetting Font{"Courier New", 10};
  bool LineNumbers = false;
  bool SmartHome = false;
  bool SmartTab = true;
  bool TabCharacters = false;
  int TabSize = 2;
};

// The entry kinds the browser remembers files for.
inline constexpr std::array<const char*, 5> kBrowserLastKinds = {"Parameters", "Gradient", "Transform", "Formula",
                                                                 "Coloring"};
inline constexpr std::array<const char*, 3> kBrowserPreviewKinds = {"Transform", "Formula", "Coloring"};

class TBrowserConfiguration : public TConfigurationGroup {
 public:
  const char* GroupName() const override { return "Browser"; }
  void Serialize(TSettingSerializer& s) override;

  TFontSetting EntryFont{kDefaultDialogFont, 8};
  std::array<std::string, 5> LastFileName;  // "Last%sFileName", indexed like kBrowserLastKinds
  std::string LastLocation;
  std::array<std::string, 3> PreviewEntry;     // "%sPreviewEntry", indexed like kBrowserPreviewKinds
  std::array<std::string, 3> PreviewFileName;  // "%sPreviewFileName"
  int PreviewCacheSize = 128;
  int PreviewHeight = 90;
  int PreviewWidth = 120;
};

class TGeneralConfiguration : public TConfigurationGroup {
 public:
  const char* GroupName() const override { return "General"; }
  void Serialize(TSettingSerializer& s) override;

  int CheckAssocAtStartup = 2;
  int ExportFormat = 2;
  bool ExportLayers = false;
  int ExportQuality = 90;
  bool ExportTransparency = false;
  int FileHistorySize = 4;
  TFontSetting Font{kDefaultDialogFont, 8};
  bool GenerateWarnings = true;
  bool HideMsgUponSuccess = true;
  double LastFormulaUpdate = 0;  // a date (days since 1899-12-30); kept when not stored
  int OpenFormat = 0;
  std::string Owner;
  int RunTimeMessageCount = 100;
  bool RunTimeMessagePosition = true;
  bool ShowAnimationBar = true;
  bool ShowHints = true;
  bool ShowToolbar = true;
  bool ShowStatusBar = true;
  int StartupAction = 4;
  bool StartupWelcome = true;
  int ToolInputDelay = 500;
  int WallpaperColors = 0;
  int WallpaperMode = 0;
  std::string WallpaperFile;
  bool WindowBar = true;
};

// Folders keep their current values when nothing is stored; they start as the
// program's default document folders.
class TFolderConfiguration : public TConfigurationGroup {
 public:
  TFolderConfiguration();
  const char* GroupName() const override { return "Folder"; }
  void Serialize(TSettingSerializer& s) override;

  std::string Export;
  std::string Formula;
  std::string FormulaHelp;
  std::string FormulaPublic;
  std::string Fractal;
  std::string Gradient;
  std::string Open;
  std::string Parameter;
  std::string SearchPaths;
  std::string System;
  bool RememberExportFolder = true;
  bool RememberFractalFolder = true;
  bool RememberOpenFolder = true;
};

class TServerConfiguration : public TConfigurationGroup {
 public:
  TServerConfiguration();
  const char* GroupName() const override { return "Server"; }
  void Serialize(TSettingSerializer& s) override;

  bool FilterEnabled = false;
  bool LogEnabled = true;
  std::string LogFileName;  // default: "Server.log" in the program's data folder
  std::string Password;
  bool PasswordRequired = false;
  int Port = 8691;
  int Priority = 2;
};

// Window placement of one form ("Forms/<name>").
struct TFormPlacement {
  int Left = 0;
  int Top = 0;
  int Width = 0;
  int Height = 0;
  bool Maximized = false;
  bool operator==(const TFormPlacement&) const = default;
};

// Placement of one docked tool bar ("Tools/<name>").
struct TToolBarPlacement {
  int Index = 0;
  int Height = 0;
  int Opacity = 255;
  int FloatingLeft = 0;
  int FloatingTop = 0;
  int FloatingRight = 0;
  int FloatingBottom = 0;
  bool Visible = true;
  bool Docked = true;
  bool operator==(const TToolBarPlacement&) const = default;
};

// ---------------------------------------------------------------- folders

// The folder of config.ini (see the top of this file).
std::string ConfigFolder();
std::string ConfigFileName();
// $XDG_DATA_HOME/zenorbiscape (default ~/.local/share/zenorbiscape).
std::string DataFolder();
// $XDG_STATE_HOME/zenorbiscape (default ~/.local/state/zenorbiscape).
std::string StateFolder();
// Creates a folder and its parents. Returns false when it cannot.
bool ForceFolders(const std::string& folder);

// ---------------------------------------------------------------- the manager

// The program's preferences. Owns the eight groups for its whole lifetime; observers
// registered with Add are told of changes by Changed. The group fields are plain
// values: they are loaded at start-up and changed from the main thread; other
// threads only read them. LoadAll, SaveAll and the other store operations are
// serialised by the manager's lock (taken through LockList/UnlockList).
class TConfigManager : public TLockedNotificationManager {
 public:
  TConfigManager();

  TFractalConfiguration Fractal;
  TGradientConfiguration Gradient;
  TRenderConfiguration Render;
  TEditorConfiguration Editor;
  TBrowserConfiguration Browser;
  TGeneralConfiguration General;
  TFolderConfiguration Folder;
  TServerConfiguration Server;

  // The store's file; empty means ConfigFileName() at the time of each call.
  void SetFileName(std::string fileName) { FFileName = std::move(fileName); }
  std::string FileName() const;
  // The root group text of the registry form, "\Software\Zenorbiscape\<major>.<minor>\".
  const std::string& RootKey() const { return FRootKey; }

  bool ServerMode() const { return FServerMode; }
  void SetServerMode(bool serverMode) { FServerMode = serverMode; }

  // Reads every group from the file (a missing file leaves the defaults).
  void LoadAll();
  // Writes the groups (only "Server" in server mode), keeping other groups of the
  // file. Throws EFileError when the file cannot be written.
  void SaveAll();
  // Resets every group to its defaults (the default reader).
  void ResetAll();
  // Runs one serializer pass over every group.
  void SerializeAll(TSettingSerializer& serializer);

  // Reads or writes groups of other parts, positioned at the root of the store.
  void Load(const TSerializeCallback& callback);
  void Save(const TSerializeCallback& callback);

  // Missing values keep the placement's current values.
  void LoadFormPlacement(const std::string& formName, TFormPlacement& placement);
  void SaveFormPlacement(const std::string& formName, const TFormPlacement& placement);
  void LoadToolBarPlacement(const std::string& barName, TToolBarPlacement& placement);
  void SaveToolBarPlacement(const std::string& barName, const TToolBarPlacement& placement);

  // Tells the observers that preferences changed.
  void Changed() { Notify(); }

  std::array<TConfigurationGroup*, 8> Groups();

 private:
  std::string FFileName;
  std::string FRootKey;
  bool FServerMode = false;
};

// The program's one configuration manager, created with the defaults on first use
// (thread-safe); nothing is read until LoadAll.
TConfigManager& ConfigManager();

}  // namespace zb
