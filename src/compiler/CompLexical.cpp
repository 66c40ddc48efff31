/*
 * Implements the common base of the compiler chain: the message texts, a process-wide error
 * manager that keeps the messages of the one formula object marked current, a process-wide list of
 * compiled objects, file age stamps, and TLexical's change batching and compile cycle. Change
 * requests raise a pending level, and FireChange runs once the update count is back to zero. A
 * recompile either copies the products of an equal object from the list (same type, file, entry
 * and age) or tokenizes the entry from source. PostCompile then builds code under the list's lock.
 * Only error-free objects are added to the list, so failed products are never shared.
 */
#include "compiler/CompLexical.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <system_error>
#include <typeinfo>
#include <utility>

#include "animation/AnimClasses.h"
#include "library/CompEntries.h"
#include "shell/GenSetup.h"

namespace zb {

// ---------------------------------------------------------------- message tables

std::string_view CompileErrorText(TCompileErrorCode code) {
  // Codes count from 1. Code 0 and codes past the table give empty text; for example, code 1 reads
  // kCompileErrorTexts[0].
  const auto index = static_cast<std::size_t>(code);
  if (index == 0 || index > kCompileErrorTexts.size()) return {};
  return kCompileErrorTexts[index - 1];
}

std::string_view WarningText(TWarningCode code) {
  const auto index = static_cast<std::size_t>(code);
  if (index == 0 || index > kWarningTexts.size()) return {};
  return kWarningTexts[index - 1];
}

namespace {
// The message is the code's text, followed by ": detail" only when a detail is given.
std::string CompileErrorMessage(TCompileErrorCode code, std::string_view detail) {
  std::string text(CompileErrorText(code));
  if (!detail.empty()) {
    text += ": ";
    text += detail;
  }
  return text;
}
}  // namespace

ECompileError::ECompileError(TCompileErrorCode code, TSourcePosition position, std::string_view detail)
    : std::runtime_error(CompileErrorMessage(code, detail)), FCode(code), FPosition(position) {}

// ---------------------------------------------------------------- TErrorManager

void TErrorManager::SetCurrent(const TLexical* formula) {
  // Switching to another formula drops every message and the run-time count. Calling it again with
  // the same formula keeps the messages and sends no notification.
  TScopedLock lock(FLock);
  if (FCurrent == formula) return;
  FMessages.clear();
  FRunTimeCounter = 0;
  FCurrent = formula;
  Notify();
}

const TLexical* TErrorManager::Current() {
  TScopedLock lock(FLock);
  return FCurrent;
}

void TErrorManager::Clear() {
  TScopedLock lock(FLock);
  FMessages.clear();
  FRunTimeCounter = 0;
  Notify();
}

void TErrorManager::ClearRunTime() {
  TScopedLock lock(FLock);
  // Only run-time messages go. Compile errors and warnings stay.
  std::erase_if(FMessages, [](const TCompilerMessage& m) { return m.MessageKind == TMessageKind::RunTime; });
  FRunTimeCounter = 0;
  Notify();
}

int TErrorManager::Count() {
  TScopedLock lock(FLock);
  return static_cast<int>(FMessages.size());
}

TCompilerMessage TErrorManager::Items(int index) {
  TScopedLock lock(FLock);
  // An index out of range throws instead of returning an empty message.
  if (index < 0 || std::size_t(index) >= FMessages.size())
    throw std::out_of_range(FormatText("List index out of bounds (%d)", index));
  return FMessages[std::size_t(index)];
}

std::vector<TCompilerMessage> TErrorManager::Messages() {
  TScopedLock lock(FLock);
  // Returns a copy taken under the lock, so the caller can walk it while other threads add
  // messages.
  return FMessages;
}

int TErrorManager::RunTimeCounter() {
  TScopedLock lock(FLock);
  return FRunTimeCounter;
}

void TErrorManager::AddError(const TLexical* formula, int code, std::string_view text, TSourcePosition position) {
  TScopedLock lock(FLock);
  // Messages from any formula other than the current one are dropped without notice.
  if (formula == nullptr || formula != FCurrent) return;
  FMessages.push_back(
      TCompilerMessage{TMessageKind::Error, code, position.Line, position.Column, std::string(text), {}, {}});
  Notify();
}

void TErrorManager::AddWarning(const TLexical* formula, int code, std::string_view text, TSourcePosition position) {
  TScopedLock lock(FLock);
  if (formula == nullptr || formula != FCurrent) return;
  // Warnings are kept in source order: each goes before the first message at the same or a later
  // position. With messages at (3,1) and (5,2), a warning at (5,2) lands at index 1. Errors are
  // simply appended.
  const auto at = std::find_if(FMessages.begin(), FMessages.end(), [&](const TCompilerMessage& m) {
    return m.Line > position.Line || (m.Line == position.Line && m.Column >= position.Column);
  });
  FMessages.insert(at, TCompilerMessage{TMessageKind::Warning, code, position.Line, position.Column,
                                        std::string(text), {}, {}});
}

void TErrorManager::AddRunTimeMessage(const TLexical* formula, TSourcePosition position, int code,
                                      std::string_view text, std::string_view entryName,
                                      std::string_view fileName) {
  TScopedLock lock(FLock);
  // A counter of -1 means the cap was reached, and further run-time messages are dropped until a
  // reset sets it back to 0.
  if (formula == nullptr || formula != FCurrent || FRunTimeCounter == -1) return;
  // With a configured count of 2, the counter goes 0, 1 and 2 as three messages are added. At 3
  // the next message is replaced by the too-many text and the counter becomes -1.
  if (FRunTimeCounter > ConfigManager().General.RunTimeMessageCount) {
    FMessages.push_back(TCompilerMessage{TMessageKind::RunTime, int(TRunTimeCode::Print), position.Line,
                                         position.Column, std::string(kTooManyMessagesText),
                                         std::string(entryName), std::string(fileName)});
    FRunTimeCounter = -1;
  } else {
    FMessages.push_back(TCompilerMessage{TMessageKind::RunTime, code, position.Line, position.Column,
                                         std::string(text), std::string(entryName), std::string(fileName)});
    ++FRunTimeCounter;
  }
  Notify();
}

void TErrorManager::BeginCompile(const TLexical* formula) {
  TScopedLock lock(FLock);
  // Clears without notifying. EndCompile notifies once, so listeners see the finished result
  // rather than an empty list.
  if (formula == nullptr || formula != FCurrent) return;
  FMessages.clear();
  FRunTimeCounter = 0;
}

void TErrorManager::EndCompile(const TLexical* formula) {
  TScopedLock lock(FLock);
  if (formula == nullptr || formula != FCurrent) return;
  Notify();
}

void TErrorManager::FormulaDestroyed(const TLexical* formula) {
  TScopedLock lock(FLock);
  // Only the current formula's destruction clears the shown messages.
  if (formula == nullptr || formula != FCurrent) return;
  FCurrent = nullptr;
  FMessages.clear();
  FRunTimeCounter = 0;
  Notify();
}

TErrorManager& ErrorManager() {
  // A function-local static: one manager per process, built on first use.
  static TErrorManager manager;
  return manager;
}

// ---------------------------------------------------------------- TCompiledList

void TCompiledList::Add(TLexical* formula) {
  TScopedLock lock(FLock);
  // Adding an object twice still leaves one entry.
  if (std::find(FItems.begin(), FItems.end(), formula) == FItems.end()) FItems.push_back(formula);
}

void TCompiledList::Remove(TLexical* formula) {
  TScopedLock lock(FLock);
  std::erase(FItems, formula);
}

bool TCompiledList::Contains(const TLexical* formula) {
  TScopedLock lock(FLock);
  return std::find(FItems.begin(), FItems.end(), formula) != FItems.end();
}

int TCompiledList::Count() {
  TScopedLock lock(FLock);
  return static_cast<int>(FItems.size());
}

TLexical* TCompiledList::Find(std::string_view fileName, std::string_view entryName, std::int64_t fileAge,
                              const TLexical* except) {
  // Takes no lock of its own. Callers hold the list's critical section, as CompileShared does, so
  // identities cannot change while it runs.
  for (TLexical* item : FItems) {
    // Skips the asking object itself and objects of another dynamic type. When except is null,
    // every type matches.
    if (item == except || (except && typeid(*item) != typeid(*except))) continue;
    // A match needs the same path, the entry name compared by NamesEqual, and the same file age.
    if (item->FileName() == fileName && NamesEqual(item->EntryName(), entryName) && item->FileAge() == fileAge)
      return item;
  }
  return nullptr;
}

TCompiledList& CompiledList() {
  static TCompiledList list;
  return list;
}

// ---------------------------------------------------------------- file ages

namespace {

std::uint64_t Mix(std::uint64_t hash, std::uint64_t value) {
  // Folds one value into the running hash. The result depends on the order of the Mix calls.
  hash ^= value + 0x9E3779B97F4A7C15ULL + (hash << 6) + (hash >> 2);
  return hash;
}

// Clearing the top bit keeps a stamp from being negative, so it never equals -1, the value that
// means "unknown age".
std::int64_t StampValue(std::uint64_t hash) { return static_cast<std::int64_t>(hash & 0x7FFFFFFFFFFFFFFFULL); }

// Releases a collection opened through the file manager.
struct TOpenedCollection {
  TEntryCollection* Collection = nullptr;
  // Opening acquires the collection from the file manager. The destructor releases it even when an
  // exception leaves the scope.
  explicit TOpenedCollection(const std::string& fileName) : Collection(&FileManager().Open(fileName)) {}
  ~TOpenedCollection() { FileManager().Release(*Collection); }
  TOpenedCollection(const TOpenedCollection&) = delete;
  TOpenedCollection& operator=(const TOpenedCollection&) = delete;
};

// Names that start with "::" are collections held by the file manager, not files on disk.
bool IsVirtualFileName(const std::string& fileName) { return fileName.size() >= 2 && fileName.compare(0, 2, "::") == 0; }

[[noreturn]] void ThrowEntryMissing(const std::string& entryName, const std::string& fileName) {
  throw EEntryError(FormatText("Could not open '%s' in '%s'", entryName.c_str(), fileName.c_str()));
}

}  // namespace

std::int64_t FormulaFileAge(const std::string& fileName) {
  if (IsVirtualFileName(fileName)) {
    try {
      TOpenedCollection opened(fileName);
      auto* file = dynamic_cast<TVirtualEntryFile*>(opened.Collection);
      if (file == nullptr) return -1;
      // A virtual file's age is the hash of its text, so editing the text gives a new age. A
      // collection of another type, or one that fails to open, gives -1.
      return StampValue(std::hash<std::string>{}(file->Text()));
    } catch (const EEntryError&) {
      return -1;
    }
  }
  struct stat info {};
  // An empty name, a stat failure or a path that is not a regular file gives -1.
  if (fileName.empty() || ::stat(fileName.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return -1;
  std::uint64_t hash = 0;
  // Modification time to the nanosecond, size and inode are all mixed in, so rewriting or
  // replacing the file normally changes the stamp.
  hash = Mix(hash, static_cast<std::uint64_t>(info.st_mtim.tv_sec));
  hash = Mix(hash, static_cast<std::uint64_t>(info.st_mtim.tv_nsec));
  hash = Mix(hash, static_cast<std::uint64_t>(info.st_size));
  hash = Mix(hash, static_cast<std::uint64_t>(info.st_ino));
  return StampValue(hash);
}

// ---------------------------------------------------------------- TLexical

TLexical::TLexical(TAnimationContainer* parent) : TAnimationContainer(nullptr, parent) {
  // The hooks are virtual calls made when tokenizing runs, not in this constructor, so the
  // overrides of derived stages such as TFormulaHost answer them.
  FTokenizer.OnCustomFunction = [this](const std::string& name) { return IsCustomFunction(name); };
  FTokenizer.OnPredefinedName = [this](const std::string& name) { return GetPredefinedName(name); };
  FTokenizer.OnColonLabel = [this] { return GetColonLabel(); };
  FTokenizer.OnBailoutLabel = [this] { return GetBailoutLabel(); };
  FTokenizer.OnInitialLabel = [this] { return GetInitialLabel(); };
  FTokenizer.OnFirstLabel = [this](const std::string& label) { return GetLabelBefore(label); };
  FTokenizer.OnLabel = [this](const std::string& name, TSourcePosition position) { StartLabel(name, position); };
  FTokenizer.OnStatement = [this](TToken& first) { ParseStatement(first); };
}

// Removes the object from the shared list and from the error manager so neither keeps its pointer.
// A second call finds nothing to remove.
TLexical::~TLexical() { WithdrawFromSharing(); }

void TLexical::WithdrawFromSharing() {
  CompiledList().Remove(this);
  ErrorManager().FormulaDestroyed(this);
}

// ------------------------------------------------------------ source selection

void TLexical::SelectEntry(const std::string& fileName, const std::string& entryName) {
  const std::int64_t age = FormulaFileAge(fileName);
  // A known, unchanged age for the same file and entry does nothing. An age of -1 always forces a
  // reload.
  if (age != -1 && fileName == FFileName && NamesEqual(entryName, FEntryName) && age == FFileAge) return;
  // The entry is checked before the identity changes, so a missing entry leaves the object as it
  // was.
  if (!FileHoldsEntry(fileName, entryName)) ThrowEntryMissing(entryName, fileName);
  SetIdentity(fileName, entryName, age);
  Recompile(kSelectFormulaCaption);
}

void TLexical::FindEntry(const std::vector<std::string>& folders, const std::string& fileName,
                         const std::string& entryName) {
  namespace fs = std::filesystem;
  // Compares only the file name, not its folder. A stored file whose age is unchanged counts as
  // current even if the search would find the name elsewhere.
  if (!FFileName.empty() && FFileAge != -1 && NamesEqual(entryName, FEntryName) &&
      fs::path(FFileName).filename().string() == fs::path(fileName).filename().string() &&
      FormulaFileAge(FFileName) == FFileAge)
    return;
  const std::string found = FindEntryFile(folders, fileName, entryName);
  if (found.empty()) ThrowEntryMissing(entryName, fileName);
  SelectEntry(found, entryName);
}

// Another thread may be reading the identity of an object in the shared list
// (TCompiledList::Find), so it changes under the list's lock.
void TLexical::SetIdentity(std::string fileName, std::string entryName, std::int64_t fileAge) {
  TScopedLock lock(CompiledList().CriticalSection());
  FFileName = std::move(fileName);
  FEntryName = std::move(entryName);
  FFileAge = fileAge;
}

void TLexical::Reload() {
  if (FEmpty) return;
  // Setting the age to -1 defeats SelectEntry's shortcut, so the entry is read again. FKeepValues
  // makes Compile copy the old parameter values across.
  SetIdentity(FFileName, FEntryName, -1);
  FKeepValues = true;
  SelectEntry(FFileName, FEntryName);
}

void TLexical::ClearFormula() {
  if (FEmpty) return;
  // Compile sees this flag and empties the object. A later Recompile clears it, so selecting an
  // entry cancels the pending clear.
  FClearPending = true;
  SetPending(kRecompile, {}, false);
  if (FUpdateCount == 0) FireChange();
}

void TLexical::ResetParameters() {
  BeginUpdate();
  // The update count is restored and the change fired even when resetting throws.
  try {
    ResetParameterValues();
  } catch (...) {
    EndUpdate(kResetParametersCaption);
    throw;
  }
  EndUpdate(kResetParametersCaption);
}

// ------------------------------------------------------------ change batching

void TLexical::SetPending(int level, std::string_view caption, bool storeCaption) {
  // Levels only rise, and the caption is stored only when the level rises. After Changed and then
  // ChangedUndoable("x"), the level is undoable with caption "x", and a later Changed keeps both.
  if (level > FPendingLevel) {
    FPendingLevel = level;
    if (storeCaption) FPendingCaption = std::string(caption);
  }
}

void TLexical::BeginUpdate() { ++FUpdateCount; }

void TLexical::EndUpdate(std::string_view caption) {
  // An EndUpdate without a matching BeginUpdate is ignored.
  if (FUpdateCount <= 0) return;
  // A non-empty caption given here replaces the pending caption whenever something is pending.
  if (!caption.empty() && FPendingLevel > kNoChange) FPendingCaption = std::string(caption);
  if (--FUpdateCount == 0 && FPendingLevel > kNoChange) FireChange();
}

void TLexical::Changed() {
  SetPending(kChanged, {}, false);
  if (FUpdateCount == 0) FireChange();
}

void TLexical::ChangedUndoable(std::string_view caption) {
  SetPending(kUndoableChange, caption, true);
  if (FUpdateCount == 0) FireChange();
}

void TLexical::Recheck(std::string_view caption) {
  SetPending(kRecheck, caption, true);
  if (FUpdateCount == 0) FireChange();
}

void TLexical::Recompile(std::string_view caption) {
  // Sets the level directly rather than through SetPending, so its caption always replaces an
  // earlier one.
  FPendingLevel = kRecompile;
  FPendingCaption = std::string(caption);
  FClearPending = false;
  if (FUpdateCount == 0) FireChange();
}

void TLexical::ParameterChanged(std::string_view caption) {
  // While a compile runs, parameter changes it causes itself do not request a recheck.
  if (FBusyCount > 0) return;
  Recheck(caption);
}

void TLexical::FireChange() {
  const int level = FPendingLevel;
  // The pending state is cleared before handlers run, so any change a handler requests starts a
  // fresh batch.
  const std::string caption = std::move(FPendingCaption);
  FPendingLevel = kNoChange;
  FPendingCaption.clear();
  switch (level) {
    case kChanged:
      if (OnChange) OnChange();
      break;
    case kUndoableChange:
      if (OnUndoableChange) OnUndoableChange(caption);
      break;
    case kRecheck:
    case kRecompile:
      if (OnBeforeCompile) OnBeforeCompile();
      // A recheck only rebuilds code from the existing products. A recompile parses the entry
      // again first.
      if (level == kRecheck)
        PostCompile();
      else
        Compile();
      if (OnUndoableChange) OnUndoableChange(caption);
      if (OnAfterCompile) OnAfterCompile();
      break;
    default:
      break;
  }
}

// ------------------------------------------------------------ compiling

namespace {

// Locks the controller and suppresses key changes for the life of the guard.
class TControllerGuard {
 public:
  explicit TControllerGuard(IAnimationController& controller) : FController(controller) {
    FController.Lock();
    FController.SuppressKeyChanges();
  }
  ~TControllerGuard() {
    FController.EndSuppressKeyChanges();
    FController.Unlock();
  }
  TControllerGuard(const TControllerGuard&) = delete;
  TControllerGuard& operator=(const TControllerGuard&) = delete;

 private:
  IAnimationController& FController;
};

}  // namespace

void TLexical::Compile() {
  FHasError = false;
  FHasWarnings = false;
  FErrorPosition = TSourcePosition{};
  FErrorText.clear();
  // The controller stays locked and key changes stay suppressed for the whole compile, including
  // the early return.
  TControllerGuard controllerGuard(GetController());

  // Nothing selected: a recompile request leaves the object empty.
  if (FClearPending || (FFileName.empty() && FEntryName.empty())) {
    CompiledList().Remove(this);
    FEmpty = true;
    SetIdentity({}, {}, -1);
    FSource.clear();
    FEntryInfo.clear();
    FClearPending = false;
    FKeepValues = false;
    ErrorManager().BeginCompile(this);
    ClearProducts();
    ClearCode();
    ErrorManager().EndCompile(this);
    return;
  }

  FEmpty = false;
  CompiledList().Remove(this);
  // Old parameters are detached here and freed by the end steps. With FKeepValues set, their
  // values are copied first.
  DetachParameters();
  ++FBusyCount;
  // The end steps run however the cycle is left.
  struct TEndSteps {
    TLexical& Self;
    // Runs on every exit. Failures while freeing are swallowed because a destructor must not
    // throw.
    ~TEndSteps() {
      try {
        Self.FreeDetachedParameters();
      } catch (...) {
      }
      Self.FKeepValues = false;
      --Self.FBusyCount;
    }
  } endSteps{*this};

  try {
    // The formula shown by the error manager always compiles from source so that its messages are
    // produced. Other objects first try to copy an equal compiled object.
    if (ErrorManager().Current() == this || !CompileShared()) CompileFromSource();
  } catch (const ECompileError& error) {
    ClearCode();
    ReportError(error);
    ErrorManager().EndCompile(this);
  } catch (...) {
    ClearCode();
    ErrorManager().EndCompile(this);
    throw;
  }
  if (FHasError) return;
  if (FKeepValues) CopyDetachedValues();
  PostCompile();
  // Only error-free objects join the list, so no one copies failed products.
  if (!FHasError) CompiledList().Add(this);
}

bool TLexical::CompileShared() {
  TCompiledList& list = CompiledList();
  TScopedLock lock(list.CriticalSection());
  TLexical* other = list.Find(FFileName, FEntryName, FFileAge, this);
  if (other == nullptr) return false;
  // StartEntry resets the per-entry state before AssignFrom copies the other object's products.
  // EndEntry then closes the entry as a tokenize pass would.
  StartEntry();
  AssignFrom(*other);
  EndEntry();
  return true;
}

void TLexical::CompileFromSource() {
  // Clears the shown messages only when this object is current.
  ErrorManager().BeginCompile(this);
  ClearProducts();
  TEntryStream stream(FFileName, FEntryName);
  FSource = stream.Text();
  FEntryInfo = stream.EntryInfo;
  StartEntry();
  FTokenizer.Tokenize(stream);
  CheckAll();
  EndEntry();
  ErrorManager().EndCompile(this);
}

void TLexical::PostCompile() {
  if (FHasError) return;
  TCompiledList& list = CompiledList();
  // Code is built under the list's lock, the same lock Find runs under, so no object copies this
  // one in mid-build.
  TScopedLock lock(list.CriticalSection());
  ++FBusyCount;
  try {
    if (FEmpty)
      ClearCode();
    else
      CompileCode();
  } catch (const ECompileError& error) {
    // A failed build leaves the list, so its code cannot be shared.
    --FBusyCount;
    ClearCode();
    ReportError(error);
    list.Remove(this);
    return;
  } catch (...) {
    --FBusyCount;
    throw;
  }
  --FBusyCount;
}

void TLexical::Warn(TWarningCode code, TSourcePosition position) {
  // With warnings turned off, FHasWarnings stays false.
  if (!ConfigManager().General.GenerateWarnings) return;
  FHasWarnings = true;
  ErrorManager().AddWarning(this, int(code), WarningText(code), position);
}

void TLexical::ReportError(const ECompileError& error) {
  FHasError = true;
  FErrorPosition = error.Position();
  // A period is appended to the exception text for display.
  FErrorText = std::string(error.what()) + ".";
  ErrorManager().AddError(this, int(error.Code()), FErrorText, error.Position());
}

void TLexical::ReportRunTimeMessage(TSourcePosition position, int code, std::string_view text) const {
  ErrorManager().AddRunTimeMessage(this, position, code, text, FEntryName, FFileName);
}

// ------------------------------------------------------------ default hooks

void TLexical::AssignFrom(const TLexical& other) {
  // The base copies the source, the entry info and the strings. Stages that override it call this
  // first and then copy their own products.
  FSource = other.FSource;
  FEntryInfo = other.FEntryInfo;
  FStrings = other.FStrings;
}

void TLexical::ClearProducts() { FStrings.clear(); }

// The base defaults: no custom functions, predefined names, special labels, label handling or
// settings.
bool TLexical::IsCustomFunction(const std::string& /*upperName*/) { return false; }

std::optional<TPredefinedSymbol> TLexical::GetPredefinedName(const std::string& /*upperName*/) {
  return std::nullopt;
}

std::string TLexical::GetColonLabel() { return {}; }
std::string TLexical::GetBailoutLabel() { return {}; }
std::string TLexical::GetInitialLabel() { return {}; }
std::string TLexical::GetLabelBefore(const std::string& /*upperLabel*/) { return {}; }
void TLexical::StartLabel(const std::string& /*name*/, TSourcePosition /*position*/) {}
void TLexical::ParseStatement(TToken& /*first*/) {}
void TLexical::IntegerSetting(const std::string& /*name*/, int /*value*/) {}

}  // namespace zb
