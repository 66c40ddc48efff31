#include "shell/GenSetup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "shell/CommonText.h"

namespace zb {

// ---------------------------------------------------------------- serializer

double TSettingSerializer::FloatValue(const std::string& name, double current, double defaultValue) {
  std::string text = FormatFloat(current);
  StringValue(name, text, FormatFloat(defaultValue));
  double value = 0;
  if (!ParseFloat(text, value)) return defaultValue;
  return value;
}

std::string TSettingSerializer::NumberedKey(const std::string& name, int index) {
  return FormatText("%s_%.3d", name.c_str(), index);
}

int TSettingSerializer::GroupList(const std::string& name, int count,
                                  const TSerializeElementCallback& element) {
  if (IsWriter()) {
    count = std::max(count, 0);
    for (int i = 0; i < count; ++i) {
      Group(count == 1 ? name : NumberedKey(name, i), [&](TSettingSerializer& s) { element(s, i); });
    }
    if (count == 1) {
      DeleteGroup(NumberedKey(name, 0));
    } else {
      DeleteGroup(name);
    }
    // Stale elements of a longer list; a single element also clears _001 and up,
    // which a reader would otherwise append after the plain key.
    for (int i = count; HasGroup(NumberedKey(name, i)); ++i) DeleteGroup(NumberedKey(name, i));
    return count;
  }
  int index = 0;
  for (;;) {
    std::string key = NumberedKey(name, index);
    if (index == 0 && HasGroup(name)) {
      key = name;
    } else if (!HasGroup(key)) {
      break;
    }
    Group(key, [&](TSettingSerializer& s) { element(s, index); });
    ++index;
  }
  return index;
}

double TDefaultReader::FloatValue(const std::string&, double, double defaultValue) { return defaultValue; }

int TDefaultReader::IntegerValue(const std::string&, int, int defaultValue) { return defaultValue; }

void TDefaultReader::StringValue(const std::string&, std::string& value, const std::string& defaultValue) {
  value = defaultValue;
}

void TDefaultReader::Group(const std::string&, const TSerializeCallback& callback) {
  TDefaultReader nested;
  callback(nested);
}

// ---------------------------------------------------------------- escaping

namespace {

// Characters escaped in group names and keys besides the ones escaped everywhere.
constexpr std::string_view kNameSpecials = "=[]/;#";

std::string Escape(std::string_view text, bool isName) {
  std::string result;
  result.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool edge = i == 0 || i + 1 == text.size();
    if (c == '\\') {
      result += "\\\\";
    } else if (c == '\n') {
      result += "\\n";
    } else if (c == '\r') {
      result += "\\r";
    } else if (c == '\t') {
      result += "\\t";
    } else if (c < 0x20 || c == 0x7f || (c == ' ' && edge)) {
      result += FormatText("\\x%.2x", c);
    } else if (isName && kNameSpecials.find(static_cast<char>(c)) != std::string_view::npos) {
      result += '\\';
      result += static_cast<char>(c);
    } else {
      result += static_cast<char>(c);
    }
  }
  return result;
}

std::string Unescape(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\\' || i + 1 == text.size()) {
      result += c;
      continue;
    }
    char next = text[++i];
    switch (next) {
      case 'n':
        result += '\n';
        break;
      case 'r':
        result += '\r';
        break;
      case 't':
        result += '\t';
        break;
      case 'x':
        if (i + 2 < text.size() + 0 && HexDigitValue(text[i + 1]) >= 0 && HexDigitValue(text[i + 2]) >= 0) {
          result += static_cast<char>(HexDigitValue(text[i + 1]) * 16 + HexDigitValue(text[i + 2]));
          i += 2;
        } else {
          result += 'x';
        }
        break;
      default:
        result += next;
        break;
    }
  }
  return result;
}

// Position of the first unescaped `what` in text, or npos.
std::size_t FindUnescaped(std::string_view text, char what, std::size_t from = 0) {
  for (std::size_t i = from; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == what) {
      return i;
    }
  }
  return std::string_view::npos;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    // A blank after a lone backslash belongs to the escape.
    std::size_t backslashes = 0;
    for (std::size_t i = text.size() - 1; i > 0 && text[i - 1] == '\\'; --i) ++backslashes;
    if (backslashes % 2 == 1) break;
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

// ---------------------------------------------------------------- ini store
// Names compare as the registry compares them: without regard to ASCII case.

const std::string* TIniGroup::FindValue(const std::string& name) const {
  for (const auto& [key, value] : Values)
    if (NamesEqual(key, name)) return &value;
  return nullptr;
}

void TIniGroup::SetValue(const std::string& name, const std::string& value) {
  for (auto& [key, stored] : Values) {
    if (NamesEqual(key, name)) {
      key = name;
      stored = value;
      return;
    }
  }
  Values.emplace_back(name, value);
}

void TIniGroup::DeleteValue(const std::string& name) {
  Values.erase(
      std::remove_if(Values.begin(), Values.end(), [&](const auto& v) { return NamesEqual(v.first, name); }),
      Values.end());
}

TIniGroup* TIniGroup::FindGroup(const std::string& name) const {
  for (const auto& [key, group] : Groups)
    if (NamesEqual(key, name)) return group.get();
  return nullptr;
}

TIniGroup& TIniGroup::AddGroup(const std::string& name) {
  if (TIniGroup* found = FindGroup(name)) return *found;
  Groups.emplace_back(name, std::make_unique<TIniGroup>());
  return *Groups.back().second;
}

void TIniGroup::DeleteGroup(const std::string& name) {
  Groups.erase(
      std::remove_if(Groups.begin(), Groups.end(), [&](const auto& g) { return NamesEqual(g.first, name); }),
      Groups.end());
}

void TIniFile::Parse(const std::string& text) {
  FRoot = TIniGroup();
  TIniGroup* current = &FRoot;
  std::size_t start = 0;
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) start = 3;  // a byte order mark from an editor
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = Trim(line);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      std::size_t close = FindUnescaped(line, ']', 1);
      if (close == std::string_view::npos || !Trim(line.substr(close + 1)).empty()) {
        current = nullptr;  // a damaged header: its values go nowhere rather than elsewhere
        continue;
      }
      std::string_view path = line.substr(1, close - 1);
      current = &FRoot;
      std::size_t from = 0;
      while (!path.empty()) {
        std::size_t slash = FindUnescaped(path, '/', from);
        std::string_view part = path.substr(0, slash);
        std::string name = Unescape(Trim(part));
        if (name.empty()) {
          current = nullptr;
          break;
        }
        current = &current->AddGroup(name);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
      }
      continue;
    }
    std::size_t equal = FindUnescaped(line, '=');
    if (equal == std::string_view::npos || current == nullptr) continue;
    std::string key = Unescape(Trim(line.substr(0, equal)));
    if (key.empty()) continue;
    current->SetValue(key, Unescape(Trim(line.substr(equal + 1))));
  }
}

namespace {

void WriteGroup(std::string& out, const TIniGroup& group, const std::string& path) {
  if (!path.empty()) out += "\r\n[" + path + "]\r\n";
  for (const auto& [key, value] : group.Values)
    out += Escape(key, true) + "=" + Escape(value, false) + "\r\n";
  for (const auto& [name, child] : group.Groups) {
    WriteGroup(out, *child, path.empty() ? Escape(name, true) : path + "/" + Escape(name, true));
  }
}

}  // namespace

std::string TIniFile::Text() const {
  std::string out = "; Zenorbiscape settings\r\n";
  WriteGroup(out, FRoot, "");
  return out;
}

void TIniFile::Load(const std::string& fileName) {
  std::string text;
  try {
    text = ReadWholeFile(fileName);
  } catch (const EFileError&) {
    text.clear();
  }
  Parse(text);
}

void TIniFile::Save(const std::string& fileName) const {
  std::size_t slash = fileName.rfind('/');
  if (slash != std::string::npos && slash > 0) ForceFolders(fileName.substr(0, slash));
  // The file holds the server password: a new file is readable by its owner only.
  TSafeFileStream stream(fileName, TSafeFileStream::TMode::Create, 0600);
  std::string text = Text();
  stream.Write(text.data(), text.size());
  stream.Close();
}

// ---------------------------------------------------------------- reader and writer

int TSettingReader::IntegerValue(const std::string& name, int, int defaultValue) {
  const std::string* text = FGroup ? FGroup->FindValue(name) : nullptr;
  if (text == nullptr) return defaultValue;
  int value = 0;
  if (ParseInteger(*text, value)) return value;
  // Hand-edited booleans.
  const std::string_view word = Trim(*text);
  for (const char* yes : {"true", "yes", "on"})
    if (NamesEqual(word, yes)) return 1;
  for (const char* no : {"false", "no", "off"})
    if (NamesEqual(word, no)) return 0;
  return defaultValue;
}

void TSettingReader::StringValue(const std::string& name, std::string& value,
                                 const std::string& defaultValue) {
  const std::string* text = FGroup ? FGroup->FindValue(name) : nullptr;
  value = text ? *text : defaultValue;
}

void TSettingReader::Group(const std::string& name, const TSerializeCallback& callback) {
  TSettingReader nested(FGroup ? FGroup->FindGroup(name) : nullptr);
  callback(nested);
}

std::vector<std::string> TSettingReader::ValueNames() {
  std::vector<std::string> names;
  if (FGroup)
    for (const auto& value : FGroup->Values) names.push_back(value.first);
  return names;
}

bool TSettingReader::HasGroup(const std::string& name) { return FGroup && FGroup->FindGroup(name); }

int TSettingWriter::IntegerValue(const std::string& name, int current, int) {
  FGroup.SetValue(name, std::to_string(current));
  return current;
}

void TSettingWriter::StringValue(const std::string& name, std::string& value, const std::string&) {
  FGroup.SetValue(name, value);
}

void TSettingWriter::Group(const std::string& name, const TSerializeCallback& callback) {
  TSettingWriter nested(FGroup.AddGroup(name));
  callback(nested);
}

std::vector<std::string> TSettingWriter::ValueNames() {
  std::vector<std::string> names;
  for (const auto& value : FGroup.Values) names.push_back(value.first);
  return names;
}

void TSettingWriter::DeleteValue(const std::string& name) { FGroup.DeleteValue(name); }

bool TSettingWriter::HasGroup(const std::string& name) { return FGroup.FindGroup(name) != nullptr; }

void TSettingWriter::DeleteGroup(const std::string& name) { FGroup.DeleteGroup(name); }

// ---------------------------------------------------------------- groups

namespace {

int ClampInt(int value, int low, int high) { return std::clamp(value, low, high); }

double ClampFloat(double value, double low, double high, double defaultValue) {
  if (std::isnan(value)) return defaultValue;
  return std::clamp(value, low, high);
}

}  // namespace

void SerializeFont(TSettingSerializer& serializer, const std::string& name, TFontSetting& font,
                   const TFontSetting& defaultFont) {
  serializer.Group(name, [&](TSettingSerializer& s) {
    s.Value("Name", font.Name, defaultFont.Name);
    s.Value("Size", font.Size, defaultFont.Size);
  });
  if (font.Name.empty()) font.Name = defaultFont.Name;
  if (font.Size < 1 || font.Size > 200) font.Size = defaultFont.Size;
}

void TFractalConfiguration::Serialize(TSettingSerializer& s) {
  s.Value("Animation", Animation, 1);
  s.Value("AnimationDuration", AnimationDuration, 1000);
  s.Value("AnimationLimitSize", AnimationLimitSize, true);
  s.Value("AnimationMaxHeight", AnimationMaxHeight, 768);
  s.Value("AnimationMaxWidth", AnimationMaxWidth, 1024);
  s.Value("ArbitraryPrecision", ArbitraryPrecision, 1);
  s.Value("BackgroundColor", BackgroundColor, 0);
  s.Value("ColorCyclingSpeed", ColorCyclingSpeed, 2);
  s.Value("CompressParameters", CompressParameters, true);
  s.Value("CrosshairCursor", CrosshairCursor, false);
  s.Value("DefaultComments", DefaultComments, "");
  s.Value("DefaultCopyright", DefaultCopyright, "Copyright");
  s.Value("DefaultEntry", DefaultEntry, "");
  s.Value("DefaultFile", DefaultFile, "");
  s.Value("DefaultGamma", DefaultGamma, 2.5);
  s.Value("DefaultHeight", DefaultHeight, 480);
  s.Value("DefaultResolution", DefaultResolution, 300);
  s.Value("DefaultWidth", DefaultWidth, 640);
  s.Value("MaxHeight", MaxHeight, 2400);
  s.Value("MaxThreads", MaxThreads, 4);
  s.Value("MaxWidth", MaxWidth, 3200);
  s.Value("MinThreads", MinThreads, 1);
  static constexpr std::array<int, 6> kLeftDefaults = {1, 3, 2, 4, 5, 6};
  static constexpr std::array<int, 6> kRightDefaults = {7, 0, 0, 0, 0, 0};
  for (std::size_t i = 0; i < kClickKindNames.size(); ++i) {
    s.Value(std::string("MouseLeft") + kClickKindNames[i], MouseLeft[i], kLeftDefaults[i]);
    s.Value(std::string("MouseRight") + kClickKindNames[i], MouseRight[i], kRightDefaults[i]);
    MouseLeft[i] = ClampInt(MouseLeft[i], 0, 7);
    MouseRight[i] = ClampInt(MouseRight[i], 0, 7);
  }
  s.Value("NewAction", NewAction, 0);
  s.Value("PreviewFramesPerSecond", PreviewFramesPerSecond, 10);
  s.Value("SaveWhenClosing", SaveWhenClosing, true);
  s.Value("SelectMode", SelectMode, 0);
  s.Value("SoundEnabled", SoundEnabled, false);
  s.Value("SoundFile", SoundFile, "");
  s.Value("SwitchOptions", SwitchOptions, 15);
  s.Value("UseParameterAspect", UseParameterAspect, true);
  s.Value("UseParameterGamma", UseParameterGamma, true);
  s.Value("UseParameterResolution", UseParameterResolution, true);
  s.Value("UseParameterSize", UseParameterSize, true);
  s.Value("ZoomDestination", ZoomDestination, 0);
  s.Value("ZoomFactor", ZoomFactor, 0);
  s.Value("ZoomShiftFactor", ZoomShiftFactor, 2);

  Animation = ClampInt(Animation, 0, 2);
  AnimationDuration = ClampInt(AnimationDuration, 100, 10000);
  AnimationMaxHeight = std::max(AnimationMaxHeight, 120);
  AnimationMaxWidth = std::max(AnimationMaxWidth, 160);
  ArbitraryPrecision = ClampInt(ArbitraryPrecision, 0, 2);
  BackgroundColor &= 0xFFFFFF;
  ColorCyclingSpeed = ClampInt(ColorCyclingSpeed, 1, 400);
  DefaultGamma = ClampFloat(DefaultGamma, 0.1, 10, 2.5);
  DefaultHeight = std::max(DefaultHeight, 30);
  DefaultResolution = ClampFloat(DefaultResolution, 1, 10000, 300);
  DefaultWidth = std::max(DefaultWidth, 40);
  MaxHeight = std::max(MaxHeight, 120);
  MaxThreads = std::max(MaxThreads, 1);
  MaxWidth = std::max(MaxWidth, 160);
  MinThreads = std::max(MinThreads, 1);
  PreviewFramesPerSecond = ClampFloat(PreviewFramesPerSecond, 1, 50, 10);
  SelectMode = ClampInt(SelectMode, 0, 1);
  ZoomDestination = ClampInt(ZoomDestination, 0, 1);
  ZoomFactor = ClampInt(ZoomFactor, 0, 4);
  ZoomShiftFactor = ClampInt(ZoomShiftFactor, 0, 4);
}

void TGradientConfiguration::Serialize(TSettingSerializer& s) {
  s.Value("CommentsBar", CommentsBar, false);
  s.Value("ControlBar", ControlBar, true);
  s.Value("DefaultEntry", DefaultEntry, "");
  s.Value("DefaultFile", DefaultFile, "");
  s.Value("Height", Height, 367);
  s.Value("HSLColorBar", HSLColorBar, false);
  s.Value("OpacityBar", OpacityBar, false);
  s.Value("PreviewEnabled", PreviewEnabled, true);
  s.Value("RGBColorBar", RGBColorBar, true);
  s.Value("Width", Width, 446);
}

void TRenderConfiguration::Serialize(TSettingSerializer& s) {
  int count = s.IntegerValue("JobCount", static_cast<int>(Jobs.size()), 0);
  count = ClampInt(count, 0, kMaxJobs);
  std::vector<TRenderJobSetting> jobs(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    TRenderJobSetting current =
        i < static_cast<int>(Jobs.size()) ? Jobs[static_cast<std::size_t>(i)] : TRenderJobSetting();
    TRenderJobSetting& job = jobs[static_cast<std::size_t>(i)];
    job.Calculating = s.BoolValue(FormatText("JobCalculating%d", i), current.Calculating, false);
    job.Id = s.IntegerValue(FormatText("JobId%d", i), current.Id, 0);
  }
  Jobs = std::move(jobs);
  if (s.IsWriter()) {
    // Pairs of a longer queue written before would only confuse a reader of the file.
    for (int i = count;; ++i) {
      std::vector<std::string> names = s.ValueNames();
      std::string calculating = FormatText("JobCalculating%d", i), id = FormatText("JobId%d", i);
      if (std::find(names.begin(), names.end(), calculating) == names.end() &&
          std::find(names.begin(), names.end(), id) == names.end())
        break;
      s.DeleteValue(calculating);
      s.DeleteValue(id);
    }
  }
  s.Value("SoundEnabled", SoundEnabled, false);
  s.Value("SoundFile", SoundFile, "");
  s.Value("LoadAttempts", LoadAttempts, 0);
  if (LoadAttempts < 0) LoadAttempts = 0;
}

void TEditorConfiguration::Serialize(TSettingSerializer& s) {
  s.Group("Syntax", [&](TSettingSerializer& g) {
    if (g.IsWriter()) {
      // Written wholesale: attributes no longer present must not come back.
      for (const std::string& key : g.ValueNames()) {
        bool kept = std::any_of(Syntax.begin(), Syntax.end(), [&](const auto& a) { return a.first == key; });
        if (!kept) g.DeleteValue(key);
      }
      for (auto& [key, value] : Syntax) g.StringValue(key, value, "");
    } else {
      std::vector<std::pair<std::string, std::string>> attributes;
      for (const std::string& key : g.ValueNames()) {
        std::string value;
        g.StringValue(key, value, "");
        attributes.emplace_back(key, std::move(value));
      }
      Syntax = std::move(attributes);
    }
  });
  s.Value("AutoIndent", AutoIndent, true);
  s.Value("FindLeft", FindLeft, -1);
  s.Value("FindTop", FindTop, -1);
  s.Value("ReplaceLeft", ReplaceLeft, -1);
  s.Value("ReplaceTop", ReplaceTop, -1);
  SerializeFont(s, "Font", Font, {"Courier New", 10});
  s.Value("LineNumbers", LineNumbers, false);
  s.Value("SmartHome", SmartHome, false);
  s.Value("SmartTab", SmartTab, true);
  s.Value("TabCharacters", TabCharacters, false);
  s.Value("TabSize", TabSize, 2);
  TabSize = ClampInt(TabSize, 1, 16);
}

void TBrowserConfiguration::Serialize(TSettingSerializer& s) {
  SerializeFont(s, "EntryFont", EntryFont, {kDefaultDialogFont, 8});
  for (std::size_t i = 0; i < kBrowserLastKinds.size(); ++i)
    s.Value(FormatText("Last%sFileName", kBrowserLastKinds[i]), LastFileName[i], "");
  s.Value("LastLocation", LastLocation, "");
  for (std::size_t i = 0; i < kBrowserPreviewKinds.size(); ++i) {
    s.Value(FormatText("%sPreviewEntry", kBrowserPreviewKinds[i]), PreviewEntry[i], "");
    s.Value(FormatText("%sPreviewFileName", kBrowserPreviewKinds[i]), PreviewFileName[i], "");
  }
  s.Value("PreviewCacheSize", PreviewCacheSize, 128);
  s.Value("PreviewHeight", PreviewHeight, 90);
  s.Value("PreviewWidth", PreviewWidth, 120);
}

void TGeneralConfiguration::Serialize(TSettingSerializer& s) {
  s.Value("CheckAssocAtStartup", CheckAssocAtStartup, 2);
  s.Value("ExportFormat", ExportFormat, 2);
  s.Value("ExportLayers", ExportLayers, false);
  s.Value("ExportQuality", ExportQuality, 90);
  s.Value("ExportTransparency", ExportTransparency, false);
  s.Value("FileHistorySize", FileHistorySize, 4);
  SerializeFont(s, "Font", Font, {kDefaultDialogFont, 8});
  s.Value("GenerateWarnings", GenerateWarnings, true);
  s.Value("HideMsgUponSuccess", HideMsgUponSuccess, true);
  s.Value("LastFormulaUpdate", LastFormulaUpdate, LastFormulaUpdate);
  s.Value("OpenFormat", OpenFormat, 0);
  s.Value("Owner", Owner, "");
  s.Value("RunTimeMessageCount", RunTimeMessageCount, 100);
  s.Value("RunTimeMessagePosition", RunTimeMessagePosition, true);
  s.Value("ShowAnimationBar", ShowAnimationBar, true);
  s.Value("ShowHints", ShowHints, true);
  s.Value("ShowToolbar", ShowToolbar, true);
  s.Value("ShowStatusBar", ShowStatusBar, true);
  s.Value("StartupAction", StartupAction, 4);
  s.Value("StartupWelcome", StartupWelcome, true);
  s.Value("ToolInputDelay", ToolInputDelay, 500);
  s.Value("WallpaperColors", WallpaperColors, 0);
  s.Value("WallpaperMode", WallpaperMode, 0);
  s.Value("WallpaperFile", WallpaperFile, "");
  s.Value("WindowBar", WindowBar, true);

  ExportFormat = ClampInt(ExportFormat, 0, 6);
  ExportQuality = ClampInt(ExportQuality, 1, 100);
  FileHistorySize = ClampInt(FileHistorySize, 0, 9);
  if (!std::isfinite(LastFormulaUpdate)) LastFormulaUpdate = 0;
  RunTimeMessageCount = ClampInt(RunTimeMessageCount, 10, 10000);
  StartupAction = ClampInt(StartupAction, 0, 4);
  WallpaperColors = ClampInt(WallpaperColors, 0, 1);
  WallpaperMode = ClampInt(WallpaperMode, 0, 2);
}

TFolderConfiguration::TFolderConfiguration() {
  std::string data = DataFolder();
  Formula = data + "/Formulas";
  FormulaPublic = data + "/Formulas/Public";
  FormulaHelp = data + "/FormulaHelp";
  Fractal = data + "/Fractals";
  Gradient = data + "/Gradients";
  Parameter = data + "/Parameters";
  System = StateFolder();
}

void TFolderConfiguration::Serialize(TSettingSerializer& s) {
  s.Value("Export", Export, Export);
  s.Value("Formula", Formula, Formula);
  s.Value("FormulaHelp", FormulaHelp, FormulaHelp);
  s.Value("FormulaPublic", FormulaPublic, FormulaPublic);
  s.Value("Fractal", Fractal, Fractal);
  s.Value("Gradient", Gradient, Gradient);
  s.Value("Open", Open, Open);
  s.Value("Parameter", Parameter, Parameter);
  s.Value("SearchPaths", SearchPaths, SearchPaths);
  s.Value("System", System, System);
  s.Value("RememberExportFolder", RememberExportFolder, true);
  s.Value("RememberFractalFolder", RememberFractalFolder, true);
  s.Value("RememberOpenFolder", RememberOpenFolder, true);
}

TServerConfiguration::TServerConfiguration() : LogFileName(DataFolder() + "/Server.log") {}

void TServerConfiguration::Serialize(TSettingSerializer& s) {
  s.Value("FilterEnabled", FilterEnabled, false);
  s.Value("LogEnabled", LogEnabled, true);
  s.Value("LogFileName", LogFileName, DataFolder() + "/Server.log");
  s.Value("Password", Password, "");
  s.Value("PasswordRequired", PasswordRequired, false);
  s.Value("Port", Port, 8691);
  s.Value("Priority", Priority, 2);
  Priority = ClampInt(Priority, 0, 3);
}

// ---------------------------------------------------------------- folders

namespace {

std::string EnvironmentFolder(const char* variable, const char* homeRelative) {
  const char* value = std::getenv(variable);
  if (value != nullptr && value[0] == '/') return value;  // relative XDG values are invalid and ignored
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr && home[0] != '\0' ? home : ".") + homeRelative;
}

}  // namespace

std::string ConfigFolder() {
  const char* overridden = std::getenv("ZENORBISCAPE_CONFIG_DIR");
  if (overridden != nullptr && overridden[0] != '\0') return overridden;
  return EnvironmentFolder("XDG_CONFIG_HOME", "/.config") +
         FormatText("/zenorbiscape/%d.%d", kProgramMajorVersion, kProgramMinorVersion);
}

std::string ConfigFileName() { return ConfigFolder() + "/config.ini"; }

std::string DataFolder() { return EnvironmentFolder("XDG_DATA_HOME", "/.local/share") + "/zenorbiscape"; }

std::string StateFolder() { return EnvironmentFolder("XDG_STATE_HOME", "/.local/state") + "/zenorbiscape"; }

bool ForceFolders(const std::string& folder) {
  if (folder.empty()) return false;
  struct stat info;
  if (stat(folder.c_str(), &info) == 0) return S_ISDIR(info.st_mode);
  std::size_t slash = folder.rfind('/');
  if (slash != std::string::npos && slash > 0 && !ForceFolders(folder.substr(0, slash))) return false;
  return mkdir(folder.c_str(), 0777) == 0 || errno == EEXIST;
}

// ---------------------------------------------------------------- manager

TConfigManager::TConfigManager()
    : FRootKey(FormatText("\\Software\\Zenorbiscape\\%d.%d\\", kProgramMajorVersion, kProgramMinorVersion)) {}

std::string TConfigManager::FileName() const { return FFileName.empty() ? ConfigFileName() : FFileName; }

std::array<TConfigurationGroup*, 8> TConfigManager::Groups() {
  return {&Fractal, &Gradient, &Render, &Editor, &Browser, &General, &Folder, &Server};
}

void TConfigManager::SerializeAll(TSettingSerializer& serializer) {
  for (TConfigurationGroup* group : Groups())
    serializer.Group(group->GroupName(), [group](TSettingSerializer& s) { group->Serialize(s); });
}

void TConfigManager::LoadAll() {
  Load([this](TSettingSerializer& s) { SerializeAll(s); });
}

void TConfigManager::SaveAll() {
  Save([this](TSettingSerializer& s) {
    if (FServerMode) {
      s.Group(Server.GroupName(), [this](TSettingSerializer& g) { Server.Serialize(g); });
      return;
    }
    for (TConfigurationGroup* group : Groups()) {
      if (group == &Server) continue;
      s.Group(group->GroupName(), [group](TSettingSerializer& g) { group->Serialize(g); });
    }
  });
}

void TConfigManager::ResetAll() {
  LockList();
  try {
    TDefaultReader reader;
    SerializeAll(reader);
  } catch (...) {
    UnlockList();
    throw;
  }
  UnlockList();
}

void TConfigManager::Load(const TSerializeCallback& callback) {
  LockList();
  try {
    TIniFile file;
    file.Load(FileName());
    TSettingReader reader(&file.Root());
    callback(reader);
  } catch (...) {
    UnlockList();
    throw;
  }
  UnlockList();
}

void TConfigManager::Save(const TSerializeCallback& callback) {
  LockList();
  try {
    std::string fileName = FileName();
    TIniFile file;
    file.Load(fileName);
    TSettingWriter writer(file.Root());
    callback(writer);
    file.Save(fileName);
  } catch (...) {
    UnlockList();
    throw;
  }
  UnlockList();
}

namespace {

void SerializeForm(TSettingSerializer& s, TFormPlacement& p) {
  s.Value("Left", p.Left, p.Left);
  s.Value("Top", p.Top, p.Top);
  s.Value("Width", p.Width, p.Width);
  s.Value("Height", p.Height, p.Height);
  s.Value("Maximized", p.Maximized, p.Maximized);
}

void SerializeToolBar(TSettingSerializer& s, TToolBarPlacement& p) {
  s.Value("Index", p.Index, p.Index);
  s.Value("Height", p.Height, p.Height);
  s.Value("Opacity", p.Opacity, p.Opacity);
  s.Value("FloatingLeft", p.FloatingLeft, p.FloatingLeft);
  s.Value("FloatingTop", p.FloatingTop, p.FloatingTop);
  s.Value("FloatingRight", p.FloatingRight, p.FloatingRight);
  s.Value("FloatingBottom", p.FloatingBottom, p.FloatingBottom);
  s.Value("Visible", p.Visible, p.Visible);
  s.Value("Docked", p.Docked, p.Docked);
}

}  // namespace

void TConfigManager::LoadFormPlacement(const std::string& formName, TFormPlacement& placement) {
  Load([&](TSettingSerializer& s) {
    s.Group("Forms", [&](TSettingSerializer& f) {
      f.Group(formName, [&](TSettingSerializer& g) { SerializeForm(g, placement); });
    });
  });
}

void TConfigManager::SaveFormPlacement(const std::string& formName, const TFormPlacement& placement) {
  TFormPlacement copy = placement;
  Save([&](TSettingSerializer& s) {
    s.Group("Forms", [&](TSettingSerializer& f) {
      f.Group(formName, [&](TSettingSerializer& g) { SerializeForm(g, copy); });
    });
  });
}

void TConfigManager::LoadToolBarPlacement(const std::string& barName, TToolBarPlacement& placement) {
  Load([&](TSettingSerializer& s) {
    s.Group("Tools", [&](TSettingSerializer& t) {
      t.Group(barName, [&](TSettingSerializer& g) { SerializeToolBar(g, placement); });
    });
  });
}

void TConfigManager::SaveToolBarPlacement(const std::string& barName, const TToolBarPlacement& placement) {
  TToolBarPlacement copy = placement;
  Save([&](TSettingSerializer& s) {
    s.Group("Tools", [&](TSettingSerializer& t) {
      t.Group(barName, [&](TSettingSerializer& g) { SerializeToolBar(g, copy); });
    });
  });
}

TConfigManager& ConfigManager() {
  static TConfigManager manager;
  return manager;
}

}  // namespace zb
