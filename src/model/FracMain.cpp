#include "model/FracMain.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>

#include "persistence/FracDocumentParams.h"
#include "persistence/FracParameters.h"
#include "shell/CommonClasses.h"
#include "shell/GenSetup.h"

namespace zb {

// ---------------------------------------------------------------- dates

namespace {

// Days from 1970-01-01 of a civil date (proleptic Gregorian).
long long DaysFromCivil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

constexpr long long kSerialEpoch = -25569;  // 1899-12-30 in days from 1970-01-01

bool ValidDate(int year, int month, int day) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

std::optional<int> ReadInt(std::string_view text) {
  int value = 0;
  if (text.empty()) return std::nullopt;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string Trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

double DateSerial(int year, int month, int day) {
  return static_cast<double>(DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) -
                             kSerialEpoch);
}

std::string DateText(double serial) {
  long long z = static_cast<long long>(std::floor(serial)) + kSerialEpoch + 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long y = static_cast<long long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return std::to_string(m) + "/" + std::to_string(d) + "/" + std::to_string(y + (m <= 2));
}

std::optional<double> ReadDateText(std::string_view text) {
  const std::string trimmed = Trim(text);
  const auto first = trimmed.find('/');
  const auto second = first == std::string::npos ? first : trimmed.find('/', first + 1);
  if (second == std::string::npos) return std::nullopt;
  const auto m = ReadInt(std::string_view(trimmed).substr(0, first));
  const auto d = ReadInt(std::string_view(trimmed).substr(first + 1, second - first - 1));
  const auto y = ReadInt(std::string_view(trimmed).substr(second + 1));
  if (!m || !d || !y || !ValidDate(*y, *m, *d)) return std::nullopt;
  return DateSerial(*y, *m, *d);
}

std::optional<double> ReadMonthNameDate(std::string_view text) {
  static constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                            "July",    "August",   "September", "October", "November", "December"};
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (c == ' ' || c == ',' || c == '\t') {
      if (!word.empty()) words.push_back(std::move(word)), word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(word);
  if (words.size() != 3) return std::nullopt;
  int month = 0;
  for (int i = 0; i < 12; ++i)
    if (NamesEqual(words[0], kMonths[i])) month = i + 1;
  const auto d = ReadInt(words[1]);
  const auto y = ReadInt(words[2]);
  if (month == 0 || !d || !y || !ValidDate(*y, month, *d)) return std::nullopt;
  return DateSerial(*y, month, *d);
}

// ---------------------------------------------------------------- TCustomFractal

TCustomFractal::TCustomFractal() : TAnimationContainer(&FAnimation, nullptr) {
  FLayers.OnChanged = [this](std::string_view caption) { LayerListChanged(caption); };
  FLayers.OnBeforeChange = [this] { LayerListChanging(); };
  FAnimation.OnChange = [this](TAnimationChangeCode code, const std::string& caption) {
    AnimationChanged(code, caption);
  };
  BeginUpdate();
  AddLayer("Background");
  EndUpdate();
  FPendingChange = false;
  FPendingKind = 0;
}

TCustomFractal::TCustomFractal(const TConfigManager& configuration) : TCustomFractal() {
  FComments = configuration.Fractal.DefaultComments;
  FUserName = configuration.General.Owner;
}

TCustomFractal::~TCustomFractal() {
  StopCalculations();
  FAnimation.OnChange = nullptr;
  FLayers.OnChanged = nullptr;
  FLayers.OnBeforeChange = nullptr;
  while (FLayers.Count() > 0) FLayers.Delete(FLayers.Count() - 1);
}

void TCustomFractal::BeginUpdate() {
  ++FUpdateCount;
  for (int i = 0; i < FLayers.Count(); ++i) FLayers.Items(i).BeginUpdate();
}

void TCustomFractal::EndUpdate(std::string_view caption) {
  if (FUpdateCount == 0) return;
  if (!caption.empty()) FPendingCaption = caption;
  // The layers deliver while the document still collects; then the document.
  for (int i = 0; i < FLayers.Count(); ++i) FLayers.Items(i).EndUpdate(caption);
  if (--FUpdateCount == 0) Deliver();
}

void TCustomFractal::BeginGroup() {
  if (FGroupCount++ == 0) FGroupChanged = false;
}

void TCustomFractal::EndGroup() {
  if (FGroupCount > 0) --FGroupCount;
}

void TCustomFractal::NotifyChange(int kind, std::string_view caption) {
  if (kind >= FPendingKind || FPendingCaption.empty()) {
    if (kind > FPendingKind) FPendingKind = kind;
    FPendingCaption = caption;
  }
  FPendingChange = true;
  if (FUpdateCount == 0) Deliver();
}

void TCustomFractal::Deliver() {
  if (!FPendingChange) return;
  int kind = FPendingKind;
  const std::string caption = FPendingCaption;
  FPendingChange = false;
  FPendingKind = 0;
  FPendingCaption.clear();
  if (FGroupCount > 0 && kind == 2) {
    if (FGroupChanged) kind = 1;
    FGroupChanged = true;
  }
  CreditsChanged();
  RecordHistory(kind, caption);
  DocumentChanged(kind, caption);
}

void TCustomFractal::LayerChanged(TLayerEngine& layer, unsigned flags, std::string_view caption) {
  const bool newStep = (flags & kLayerChangeNewStep) != 0 ||
                       ((flags & kLayerChangeAmend) != 0 && &layer != FLastChangedLayer);
  const int kind = newStep ? 2 : 1;
  if (flags & kLayerChangeRestart) BeforeRecalculation(FGroupCount > 0 && FGroupChanged ? 1 : kind, layer);
  NotifyChange(kind, caption);
  if (kind != 1 && !(flags & kLayerChangeFrame)) FLastChangedLayer = &layer;
}

std::unique_ptr<TLayer> TCustomFractal::CreateLayer() {
  auto layer = std::make_unique<TLayer>(this, &FAnimation, this);
  layer->Resize(FWidth, FHeight);
  if (FCalculation) layer->SetCalculation(FCalculation->CreateLayerCalculation(*layer));
  for (int i = 0; i < FUpdateCount; ++i) layer->BeginUpdate();
  return layer;
}

TLayer& TCustomFractal::AddLayer(std::string_view caption) {
  if (FLayers.Count() == 0) {
    auto layer = CreateLayer();
    layer->SetCaption(std::string(caption), false);
    TLayer& result = *layer;
    FActiveIndex = 0;
    FLayers.Insert(0, std::move(layer));
    return result;
  }
  BeginUpdate();
  auto copy = DuplicateLayer(*ActiveLayer());
  copy->SetCaption(std::string(caption), false);
  TLayer& result = *copy;
  FLayers.Insert(FActiveIndex, std::move(copy));
  EndUpdate("Duplicate Layer");
  return result;
}

std::unique_ptr<TLayer> TCustomFractal::DuplicateLayer(TLayer& layer) {
  auto copy = CreateLayer();
  copy->BeginUpdate();
  copy->AssignSettings(layer);
  copy->EndUpdate();
  return copy;
}

void TCustomFractal::DeleteLayer(int index) {
  if (index >= 0 && index < FLayers.Count()) FLayers.Items(index).StopCalculation();
  if (&FLayers.Items(index) == FLastChangedLayer) FLastChangedLayer = nullptr;
  FLayers.Delete(index);
}

void TCustomFractal::MoveLayer(int from, int to) { FLayers.Move(from, to); }

void TCustomFractal::InsertLayer(int index, std::unique_ptr<TLayer> layer) { FLayers.Insert(index, std::move(layer)); }

void TCustomFractal::LayerListChanged(std::string_view caption) {
  FActiveIndex = std::clamp(FActiveIndex, 0, std::max(FLayers.Count() - 1, 0));
  InvalidateImage();
  NotifyChange(2, caption);
}

void TCustomFractal::SetActiveLayer(int index) {
  if (index == FActiveIndex || index < 0 || index >= FLayers.Count()) return;
  BeginUpdate();
  FActiveIndex = index;
  TLayer& layer = FLayers.Items(index);
  layer.SetVisible(true);
  if (!layer.Editable()) {
    for (int i = 0; i < FLayers.Count(); ++i) FLayers.Items(i).SetEditable(i == index);
  }
  NotifyChange(1, "Active Layer");
  EndUpdate();
}

void TCustomFractal::ResizeLayers(int width, int height) {
  for (int i = 0; i < FLayers.Count(); ++i) FLayers.Items(i).Resize(width, height);
}

void TCustomFractal::SetImageSize(int width, int height) {
  if (width == FWidth && height == FHeight) return;
  if (width <= 0 || height <= 0) throw EMappingError(FormatText(kInvalidImageSizeText, width, height));
  StopCalculations();
  BeginUpdate();
  FWidth = width;
  FHeight = height;
  ResizeLayers(width, height);
  EndUpdate("Image Size");
}

void TCustomFractal::ResetLocation() {
  BeginUpdate();
  for (int i = 0; i < FLayers.Count(); ++i) {
    TLayer& layer = FLayers.Items(i);
    TLocation defaults = layer.Formula().FormulaDefaults();
    if (layer.Formula().BuiltIn() >= 0) defaults = TLocation{};
    layer.Mapping().ResetLocation(defaults);
  }
  EndUpdate("Reset Location");
}

void TCustomFractal::SetTitle(std::string title) {
  if (title == FTitle) return;
  FTitle = std::move(title);
  NotifyChange(1, "Title");
}

void TCustomFractal::SetComments(std::string comments) {
  if (comments == FComments) return;
  FComments = std::move(comments);
  NotifyChange(1, "Comments");
}

void TCustomFractal::SetAuthor(std::string name) {
  if (FCredits.size() == 1) {
    FCredits[0].Author = std::move(name);
  } else {
    FCredits.assign(1, TFractalCredit{std::move(name), Today(), {}});
  }
  NotifyChange(1, "Author");
}

void TCustomFractal::SetCreated(std::string_view dateText) {
  const auto date = ReadMonthNameDate(dateText);
  if (!date) return;
  if (FCredits.size() == 1)
    FCredits[0].Date = *date;
  else
    FCredits.assign(1, TFractalCredit{FUserName, *date, {}});
  NotifyChange(1, "Created");
}

void TCustomFractal::SetCredits(std::string_view text) {
  std::vector<std::string> items;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t semicolon = text.find(';', start);
    if (semicolon == std::string_view::npos) semicolon = text.size();
    items.emplace_back(text.substr(start, semicolon - start));
    start = semicolon + 1;
  }
  std::vector<TFractalCredit> credits;
  for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
    const auto date = ReadDateText(items[i + 1]);
    if (!date) continue;  // a pair whose date does not read is skipped
    credits.push_back(TFractalCredit{Trim(items[i]), *date, {}});
  }
  FCredits = std::move(credits);
  NotifyChange(1, "Credits");
}

std::string TCustomFractal::GetCreditsText() const {
  std::string text;
  for (const TFractalCredit& credit : FCredits) {
    if (!text.empty()) text += ';';
    text += credit.Author + ';' + DateText(credit.Date);
  }
  return text;
}

void TCustomFractal::ResetSettings(int flags) {
  BeginUpdate();
  if (flags & kResetResolution) FResolution.SetText("300");
  if (flags & kResetGamma) FGamma.SetText("2.5");
  if (!Restoring()) {
    if (FCredits.empty()) FCredits.push_back(TFractalCredit{});
    FCredits[0].Author = FUserName;
    FCredits[0].Date = Today();
  }
  NotifyChange(1, "Reset Settings");
  EndUpdate();
}

std::string TCustomFractal::CreditText() {
  TParWriter writer;
  WriteDocument(writer, *this, kParWriteNoCredits);
  return writer.Text();
}

void TCustomFractal::CreditsChanged() {
  const bool track = FTrackCredits && !Restoring();
  if ((!track && FCredits.empty()) || FWritingCredits) return;
  FWritingCredits = true;
  std::string text;
  try {
    text = CreditText();
  } catch (...) {
    FWritingCredits = false;
    throw;
  }
  FWritingCredits = false;
  if (track) {
    // Back to a state a credit was taken in: the credits taken since are dropped.
    const auto match = std::find_if(FCredits.rbegin(), FCredits.rend(),
                                    [&](const TFractalCredit& credit) { return NamesEqual(credit.Text, text); });
    if (match != FCredits.rend()) {
      FCredits.erase(FCredits.begin(), std::prev(match.base()));
    } else {
      if (FCredits.empty() || !NamesEqual(FCredits[0].Author, FUserName))
        FCredits.insert(FCredits.begin(), TFractalCredit{FUserName, Today(), {}});
      FCredits[0].Author = FUserName;
      FCredits[0].Date = Today();
    }
  }
  if (!FCredits.empty()) FCredits[0].Text = std::move(text);
}

double TCustomFractal::Today() const {
  const auto days = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  return static_cast<double>(days.time_since_epoch().count() - kSerialEpoch);
}

void TCustomFractal::SetCalculation(std::unique_ptr<IDocumentCalculation> calculation) {
  for (int i = 0; i < FLayers.Count(); ++i) FLayers.Items(i).SetCalculation(nullptr);
  FCalculation = std::move(calculation);
  if (!FCalculation) return;
  for (int i = 0; i < FLayers.Count(); ++i) {
    TLayer& layer = FLayers.Items(i);
    layer.SetCalculation(FCalculation->CreateLayerCalculation(layer));
  }
}

void TCustomFractal::StopCalculations() {
  for (int i = 0; i < FLayers.Count(); ++i) FLayers.Items(i).StopCalculation();
}

bool TCustomFractal::IsCalculating() const {
  for (int i = 0; i < FLayers.Count(); ++i)
    if (FLayers.Items(i).Calculating()) return true;
  return false;
}

bool TCustomFractal::AllLayersReady() const {
  for (int i = 0; i < FLayers.Count(); ++i)
    if (!FLayers.Items(i).Ready()) return false;
  return true;
}

void TCustomFractal::ApplyBackgroundColor(std::uint32_t color) {
  for (int i = 0; i < FLayers.Count(); ++i) FLayers.Items(i).SetBackgroundColor(color & 0x00FFFFFFu);
  InvalidateImage();
}

void TCustomFractal::AnimationChanged(TAnimationChangeCode code, const std::string& caption) {
  if (code == TAnimationChangeCode::None) return;
  for (int i = 0; i < FLayers.Count(); ++i) FLayers.Items(i).Gradient().RebuildTable();
  if (code == TAnimationChangeCode::Plain) {
    NotifyChange(1, caption);
    return;
  }
  const bool isNew = code == TAnimationChangeCode::Keys || !FAnimationNotified;
  FAnimationNotified = true;
  for (int i = 0; i < FLayers.Count(); ++i) FLayers.Items(i).ConvertPendingLevel(isNew);
  NotifyChange(isNew ? 2 : 1, caption);
}

// ---------------------------------------------------------------- TFractalManager

void TFractalManager::Subscribe(unsigned kinds, int id, TCallback callback) {
  FSubscribers.push_back(TSubscriber{kinds, id, std::move(callback)});
}

void TFractalManager::Unsubscribe(int id) {
  const auto it = std::find_if(FSubscribers.begin(), FSubscribers.end(),
                               [id](const TSubscriber& s) { return s.Id == id; });
  if (it != FSubscribers.end()) FSubscribers.erase(it);
}

void TFractalManager::SetKinds(unsigned kinds, int id) {
  const auto it = std::find_if(FSubscribers.begin(), FSubscribers.end(),
                               [id](const TSubscriber& s) { return s.Id == id; });
  if (it != FSubscribers.end()) it->Kinds = kinds;
}

void TFractalManager::Notify(int kind) {
  FCurrentKind = kind;
  if (kind < 0 || kind > 7) return;
  const std::vector<TSubscriber> subscribers = FSubscribers;
  for (const TSubscriber& s : subscribers)
    if (s.Kinds & (1u << kind)) s.Callback(kind);
}

void TFractalManager::SetActive(void* window) {
  if (window == FActive) return;
  FActive = window;
  Notify(1);
  Notify(0);
}

}  // namespace zb
