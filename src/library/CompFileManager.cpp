/*
 * TFileManager is a process-wide cache of entry collections. Real files are keyed by their
 * normalized absolute path, and virtual files belong to accounts and are named "::account:index".
 * A caller Opens a collection, which raises its use count, works under the collection's own lock,
 * and then calls Release. Change notices are queued, merged, held back between BeginUpdate and
 * EndUpdate, and delivered outside the manager's lock. The second half finds a library file that
 * holds a given entry: the given path, then the parameter file's folder, then the user library
 * folder (seeded from the data folder), then the program data folder.
 */
#include "library/CompFileManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <set>

#include "shell/CommonText.h"
#include "shell/GenSetup.h"

namespace zb {
namespace {

[[noreturn]] void ThrowCouldNotOpen(const std::string& name) {
  throw EEntryError(FormatText("Could not open '%s'", name.c_str()));
}

// Makes differently spelled paths to one file ("a/./b" and "a/b") hit the same cache entry; if
// absolute fails, the name is used as given.
std::string NormalizeFileName(const std::string& fileName) {
  std::error_code error;
  std::filesystem::path path = std::filesystem::absolute(fileName, error);
  if (error) return fileName;
  return path.lexically_normal().string();
}

// A virtual file's index: up to six decimal digits, nothing else.
bool ReadIndex(std::string_view text, int& index) {
  // At most six digits (999999) keeps from_chars inside int range.
  if (text.empty() || text.size() > 6 || !std::all_of(text.begin(), text.end(), IsAsciiDigit)) return false;
  std::from_chars(text.data(), text.data() + text.size(), index);
  return true;
}

}  // namespace

// An unknown name gets a new file whose full name carries its position. Example: the third file of
// account "00000001" becomes "::00000001:2".
TVirtualEntryFile& TVirtualAccount::GetFile(std::string_view name) {
  TScopedLock lock(FLock);
  for (auto& file : FFiles)
    if (NamesEqual(file->Name(), name)) return *file;
  std::string fullName = "::" + FName + ":" + std::to_string(FFiles.size());
  FFiles.push_back(std::make_unique<TVirtualEntryFile>(fullName, std::string(name)));
  return *FFiles.back();
}

// Names are tried before indices, so a file named "3" wins over the file at index 3.
TVirtualEntryFile* TVirtualAccount::FindFile(std::string_view nameOrIndex) {
  TScopedLock lock(FLock);
  for (auto& file : FFiles)
    if (NamesEqual(file->Name(), nameOrIndex)) return file.get();
  int index = 0;
  if (ReadIndex(nameOrIndex, index) && index < static_cast<int>(FFiles.size()))
    return FFiles[static_cast<std::size_t>(index)].get();
  return nullptr;
}

int TVirtualAccount::FileCount() {
  TScopedLock lock(FLock);
  return static_cast<int>(FFiles.size());
}

TFileManager::~TFileManager() = default;

TEntryCollection& TFileManager::Open(const std::string& fileName, bool create) {
  return OpenFile(fileName, create, false);
}

TEntryCollection& TFileManager::OpenWithTexts(const std::string& fileName, bool create) {
  return OpenFile(fileName, create, true);
}

TEntryCollection& TFileManager::OpenFile(const std::string& fileName, bool create, bool texts) {
  TScopedLock lock(FLock);
  // A virtual name needs an account part, a colon and a file name or index; if any is missing or
  // unknown, the open throws.
  if (fileName.starts_with("::")) {
    std::string_view rest = std::string_view(fileName).substr(2);
    std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos) ThrowCouldNotOpen(fileName);
    std::string_view accountName = rest.substr(0, colon);
    for (auto& account : FAccounts) {
      if (!NamesEqual(account->Name(), accountName)) continue;
      TVirtualEntryFile* file = account->FindFile(rest.substr(colon + 1));
      if (!file) break;
      ++file->FUseCount;
      // Loading texts is only ever switched on for an open file, never off.
      if (texts && !file->LoadTexts()) file->SetLoadTexts(true);
      file->ParseIfNeeded();
      return *file;
    }
    ThrowCouldNotOpen(fileName);
  }

  std::string name = NormalizeFileName(fileName);
  // The search runs from the newest entry. A hit moves to the back, so the front holds the least
  // recently used files.
  for (auto it = FCache.rbegin(); it != FCache.rend(); ++it) {
    if ((*it)->FileName() != name) continue;
    TEntryFile& file = **it;
    // A cached file that has vanished from disk throws unless `create` is set; in that case a
    // fresh object is made below.
    if (!file.Exists()) {
      if (!create) ThrowCouldNotOpen(fileName);
      break;  // recreated below through a fresh object
    }
    ++file.FUseCount;
    // The object is owned through unique_ptr, so moving the pointer to the back leaves the
    // reference `file` valid. std::next(it).base() is the forward iterator to the same element.
    std::unique_ptr<TEntryFile> owned = std::move(*it);
    FCache.erase(std::next(it).base());
    FCache.push_back(std::move(owned));
    if (texts && !file.LoadTexts()) file.SetLoadTexts(true);
    file.ParseIfNeeded();
    return file;
  }

  // A missing file is created empty only when `create` is set and stat failed with ENOENT; any
  // other stat failure throws.
  struct stat st;
  if (::stat(name.c_str(), &st) != 0) {
    if (!create || errno != ENOENT) ThrowCouldNotOpen(fileName);
    int handle = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (handle < 0) ThrowCouldNotOpen(fileName);
    ::close(handle);
  }
  auto file = std::make_unique<TEntryFile>(name);
  {
    // Opening a read stream checks that the file can be read; the stream closes at the end of the
    // block.
    std::unique_ptr<TEntrySourceStream> probe =
        static_cast<TEntryCollection&>(*file).OpenStream(TEntryOpenMode::Read);
    if (!probe) ThrowCouldNotOpen(fileName);
  }
  // A stale object of the same name (the file was deleted) goes too.
  for (auto it = FCache.begin(); it != FCache.end(); ++it)
    if ((*it)->FileName() == name && (*it)->FUseCount == 0) {
      FCache.erase(it);
      break;
    }
  // The least recently used unused file is evicted. When every cached file is in use, the cache
  // grows past kCacheSize.
  if (FCache.size() >= kCacheSize) {
    auto unused = std::find_if(FCache.begin(), FCache.end(), [](const auto& f) { return f->FUseCount == 0; });
    if (unused != FCache.end()) FCache.erase(unused);
  }
  file->SetLoadTexts(texts);
  file->Parse();
  // The use count starts at 1 for this caller, so a new object is never evicted before its
  // Release.
  file->FUseCount = 1;
  FCache.push_back(std::move(file));
  return *FCache.back();
}

void TFileManager::Release(TEntryCollection& collection) {
  TScopedLock lock(FLock);
  // Extra Release calls are ignored, so the count never goes below zero.
  if (collection.FUseCount > 0) --collection.FUseCount;
}

TVirtualAccount& TFileManager::NewAccount() {
  TScopedLock lock(FLock);
  // Account names are the counter as eight hex digits, for example "00000001" for the first one.
  FAccounts.push_back(std::make_unique<TVirtualAccount>(FormatText("%.8X", ++FAccountCounter)));
  return *FAccounts.back();
}

void TFileManager::FreeAccount(TVirtualAccount& account) {
  TScopedLock lock(FLock);
  auto it =
      std::find_if(FAccounts.begin(), FAccounts.end(), [&](const auto& a) { return a.get() == &account; });
  if (it != FAccounts.end()) FAccounts.erase(it);
}

void TFileManager::BeginUpdate() {
  TScopedLock lock(FLock);
  ++FUpdateCount;
}

// Deliver does nothing while any BeginUpdate is still open, so notices are only sent when the
// count returns to zero.
void TFileManager::EndUpdate() {
  {
    TScopedLock lock(FLock);
    if (FUpdateCount > 0) --FUpdateCount;
  }
  Deliver();
}

void TFileManager::FileChanged(const std::string& fileName) {
  {
    TScopedLock lock(FLock);
    // A file that changes several times before delivery is reported once.
    if (std::find(FChanged.begin(), FChanged.end(), fileName) == FChanged.end()) FChanged.push_back(fileName);
  }
  Deliver();
}

void TFileManager::Deliver() {
  std::vector<TSubscriber> subscribers;
  std::vector<std::string> changed;
  {
    TScopedLock lock(FLock);
    // The swap takes the queued names and empties the queue. The subscribers are copied, so
    // callbacks run without the lock and may subscribe or unsubscribe.
    if (FUpdateCount > 0 || FChanged.empty()) return;
    changed.swap(FChanged);
    subscribers = FSubscribers;
  }
  for (const TSubscriber& subscriber : subscribers) subscriber.Callback(subscriber.Receiver, *this, changed);
}

void TFileManager::Subscribe(TFileChangeCallback callback, void* receiver) {
  TScopedLock lock(FLock);
  if (FSubscribers.size() >= kMaxSubscribers)
    throw EEntryError("TFileManager.Subscribe: Too many subscriptions");
  FSubscribers.push_back({callback, receiver});
}

void TFileManager::Unsubscribe(TFileChangeCallback callback, void* receiver) {
  TScopedLock lock(FLock);
  auto it = std::find_if(FSubscribers.begin(), FSubscribers.end(), [&](const TSubscriber& s) {
    return s.Callback == callback && s.Receiver == receiver;
  });
  // Removing a pair that was never subscribed throws std::runtime_error rather than EEntryError.
  if (it == FSubscribers.end()) throw std::runtime_error("TFileManager.Unsubscribe: Cannot find handler");
  FSubscribers.erase(it);
}

// Maps "::account:file" back to the name the virtual file was created with; any other name, or one
// that does not resolve, is returned unchanged.
std::string TFileManager::OriginalFileName(const std::string& fileName) {
  if (!fileName.starts_with("::")) return fileName;
  TScopedLock lock(FLock);
  const std::string_view rest = std::string_view(fileName).substr(2);
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return fileName;
  for (auto& account : FAccounts) {
    if (!NamesEqual(account->Name(), rest.substr(0, colon))) continue;
    if (TVirtualEntryFile* file = account->FindFile(rest.substr(colon + 1))) return file->Name();
  }
  return fileName;
}

std::vector<std::string> TFileManager::CachedFiles() {
  TScopedLock lock(FLock);
  std::vector<std::string> names;
  for (auto& file : FCache) names.push_back(file->FileName());
  return names;
}

TFileManager& FileManager() {
  // The manager is a function-local static, created on first use and shared by every caller.
  static TFileManager manager;
  return manager;
}

// ---------------------------------------------------------------- finding library files

namespace {

namespace fs = std::filesystem;

// The file named `fileName` directly in `folder`: the exact name first, then names
// that differ only in case (library files travel between systems that ignore case).
std::vector<fs::path> CandidateFiles(const fs::path& folder, const std::string& fileName) {
  // Directory errors end the listing quietly, so an unreadable folder simply yields fewer
  // candidates.
  std::vector<fs::path> result;
  std::error_code error;
  const fs::path exact = folder / fileName;
  if (fs::is_regular_file(exact, error)) result.push_back(exact);
  std::vector<fs::path> others;
  for (fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, error), end;
       !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name != fileName && NamesEqual(name, fileName) && it->is_regular_file(error))
      others.push_back(it->path());
  }
  std::sort(others.begin(), others.end());
  result.insert(result.end(), others.begin(), others.end());
  return result;
}

std::vector<fs::path> Subfolders(const fs::path& folder) {
  std::vector<fs::path> result;
  std::error_code error;
  for (fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, error), end;
       !error && it != end; it.increment(error)) {
    std::error_code typeError;
    if (it->is_directory(typeError)) result.push_back(it->path());
  }
  std::sort(result.begin(), result.end());
  return result;
}

// Depth-first search of a folder tree; each folder is visited once (symbolic links
// that lead back into the tree are not followed again).
std::string FindInFolder(const fs::path& root, const std::string& fileName, const std::string& entryName) {
  // Folders are recorded by canonical path, so a link back into the tree is not searched again; if
  // canonicalization fails, the raw path is used.
  std::set<fs::path> visited;
  std::vector<fs::path> stack{root};
  while (!stack.empty()) {
    const fs::path folder = stack.back();
    stack.pop_back();
    std::error_code error;
    const fs::path canonical = fs::weakly_canonical(folder, error);
    if (!visited.insert(error ? folder : canonical).second) continue;
    // The files in a folder are checked before any of its subfolders.
    for (const fs::path& candidate : CandidateFiles(folder, fileName))
      if (FileHoldsEntry(candidate.string(), entryName)) return candidate.string();
    std::vector<fs::path> children = Subfolders(folder);
    // Pushed in reverse so that the first subfolder is searched first.
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
  }
  return {};
}

// Example: "a.b.zfm" gives ".zfm"; a name without a dot gives "".
std::string Extension(std::string_view fileName) {
  const std::string name = fs::path(fileName).filename().string();
  const std::size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

bool IsLibraryExtension(const std::string& extension) {
  for (const char* known :
       {".zfm", ".zcl", ".zxf", ".frm", ".ufm", ".ucl", ".uxf", ".zgr", ".zal", ".map", ".ugr"})
    if (NamesEqual(extension, known)) return true;
  return false;
}

// Copies the data folder's library files of the folder's kind into a new user folder.
void SeedFolder(const fs::path& folder, bool gradients) {
  std::error_code error;
  // Only a folder that does not exist yet is seeded; if the check itself fails, nothing is done.
  if (fs::exists(folder, error) || error) return;
  if (!ForceFolders(folder.string())) return;
  const std::string data = ProgramDataFolder();
  if (data.empty()) return;
  for (fs::directory_iterator it(data, fs::directory_options::skip_permission_denied, error), end;
       !error && it != end; it.increment(error)) {
    std::error_code fileError;
    if (!it->is_regular_file(fileError)) continue;
    const std::string name = it->path().filename().string();
    const std::string extension = Extension(name);
    if (!IsLibraryExtension(extension) || IsGradientFileName(name) != gradients) continue;
    // Existing files are never overwritten, and a failed copy is skipped without stopping the
    // rest.
    fs::copy_file(it->path(), folder / name, fs::copy_options::skip_existing, fileError);
  }
}

}  // namespace

// Opening through the manager caches the file for later opens; TRelease gives back the use count,
// and any EEntryError counts as "not here".
bool FileHoldsEntry(const std::string& fileName, const std::string& entryName) {
  try {
    TEntryCollection& collection = FileManager().Open(fileName);
    struct TRelease {
      TEntryCollection& Collection;
      ~TRelease() { FileManager().Release(Collection); }
    } release{collection};
    TScopedLock lock(collection.CriticalSection());
    return collection.IndexOf(entryName) >= 0;
  } catch (const EEntryError&) {
    return false;
  }
}

std::string FindEntryFile(const std::vector<std::string>& folders, const std::string& fileName,
                          const std::string& entryName) {
  // Only the last path component is searched for; any folder part of fileName is dropped here.
  const std::string name = fs::path(fileName).filename().string();
  if (name.empty()) return {};
  for (const std::string& folder : folders) {
    if (folder.empty()) continue;
    std::string found = FindInFolder(fs::path(folder), name, entryName);
    if (!found.empty()) return found;
  }
  return {};
}

std::string ProgramDataFolder() {
  std::error_code error;
  // /proc/self/exe gives the running executable on Linux, so a "data" folder beside it is
  // preferred over the build-time folder.
  const fs::path executable = fs::read_symlink("/proc/self/exe", error);
  if (!error) {
    const fs::path beside = executable.parent_path() / "data";
    if (fs::is_directory(beside, error)) return beside.string();
  }
#ifdef ZB_SOURCE_DATA_DIR
  if (fs::is_directory(ZB_SOURCE_DATA_DIR, error)) return ZB_SOURCE_DATA_DIR;
#endif
  return {};
}

bool IsGradientFileName(std::string_view fileName) {
  const std::string extension = Extension(fileName);
  for (const char* known : {".zgr", ".zal", ".map", ".ugr"})
    if (NamesEqual(extension, known)) return true;
  return false;
}

std::string UserLibraryFolder(std::string_view fileName) {
  const bool gradients = IsGradientFileName(fileName);
  // Gradient files and formula files each have their own configured folder.
  const std::string folder = gradients ? ConfigManager().Folder.Gradient : ConfigManager().Folder.Formula;
  if (!folder.empty()) SeedFolder(fs::path(folder), gradients);
  return folder;
}

std::string LocateLibraryFile(const std::string& fileName, const std::string& entryName,
                              const std::string& parameterFolder) {
  // Empty and virtual names are returned unchanged and never searched for.
  if (fileName.empty() || fileName.starts_with("::")) return fileName;
  const bool hasFolder = fileName.find('/') != std::string::npos;
  // A name that contains a folder is first tried exactly as given.
  if (hasFolder && FileHoldsEntry(fileName, entryName)) return fileName;
  // The parameter file's folder may be any folder (a home folder): no subfolders there.
  const std::string name = fs::path(fileName).filename().string();
  if (!parameterFolder.empty() && !name.empty())
    for (const fs::path& candidate : CandidateFiles(fs::path(parameterFolder), name))
      if (FileHoldsEntry(candidate.string(), entryName)) return candidate.string();
  // When nothing is found, the name is returned as given, so a later open reports that name.
  std::string found = FindEntryFile({UserLibraryFolder(fileName), ProgramDataFolder()}, fileName, entryName);
  return found.empty() ? fileName : found;
}

}  // namespace zb
