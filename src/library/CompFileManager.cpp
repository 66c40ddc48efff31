#include "library/CompFileManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>

#include "shell/CommonText.h"

namespace zb {
namespace {

[[noreturn]] void ThrowCouldNotOpen(const std::string& name) {
  throw EEntryError(FormatText("Could not open '%s'", name.c_str()));
}

std::string NormalizeFileName(const std::string& fileName) {
  std::error_code error;
  std::filesystem::path path = std::filesystem::absolute(fileName, error);
  if (error) return fileName;
  return path.lexically_normal().string();
}

// A virtual file's index: up to six decimal digits, nothing else.
bool ReadIndex(std::string_view text, int& index) {
  if (text.empty() || text.size() > 6 || !std::all_of(text.begin(), text.end(), IsAsciiDigit)) return false;
  std::from_chars(text.data(), text.data() + text.size(), index);
  return true;
}

}  // namespace

TVirtualEntryFile& TVirtualAccount::GetFile(std::string_view name) {
  TScopedLock lock(FLock);
  for (auto& file : FFiles)
    if (NamesEqual(file->Name(), name)) return *file;
  std::string fullName = "::" + FName + ":" + std::to_string(FFiles.size());
  FFiles.push_back(std::make_unique<TVirtualEntryFile>(fullName, std::string(name)));
  return *FFiles.back();
}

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
      if (texts && !file->LoadTexts()) file->SetLoadTexts(true);
      file->ParseIfNeeded();
      return *file;
    }
    ThrowCouldNotOpen(fileName);
  }

  std::string name = NormalizeFileName(fileName);
  for (auto it = FCache.rbegin(); it != FCache.rend(); ++it) {
    if ((*it)->FileName() != name) continue;
    TEntryFile& file = **it;
    if (!file.Exists()) {
      if (!create) ThrowCouldNotOpen(fileName);
      break;  // recreated below through a fresh object
    }
    ++file.FUseCount;
    std::unique_ptr<TEntryFile> owned = std::move(*it);
    FCache.erase(std::next(it).base());
    FCache.push_back(std::move(owned));
    if (texts && !file.LoadTexts()) file.SetLoadTexts(true);
    file.ParseIfNeeded();
    return file;
  }

  struct stat st;
  if (::stat(name.c_str(), &st) != 0) {
    if (!create || errno != ENOENT) ThrowCouldNotOpen(fileName);
    int handle = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (handle < 0) ThrowCouldNotOpen(fileName);
    ::close(handle);
  }
  auto file = std::make_unique<TEntryFile>(name);
  {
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
  if (FCache.size() >= kCacheSize) {
    auto unused = std::find_if(FCache.begin(), FCache.end(), [](const auto& f) { return f->FUseCount == 0; });
    if (unused != FCache.end()) FCache.erase(unused);
  }
  file->SetLoadTexts(texts);
  file->Parse();
  file->FUseCount = 1;
  FCache.push_back(std::move(file));
  return *FCache.back();
}

void TFileManager::Release(TEntryCollection& collection) {
  TScopedLock lock(FLock);
  if (collection.FUseCount > 0) --collection.FUseCount;
}

TVirtualAccount& TFileManager::NewAccount() {
  TScopedLock lock(FLock);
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
    if (std::find(FChanged.begin(), FChanged.end(), fileName) == FChanged.end()) FChanged.push_back(fileName);
  }
  Deliver();
}

void TFileManager::Deliver() {
  std::vector<TSubscriber> subscribers;
  std::vector<std::string> changed;
  {
    TScopedLock lock(FLock);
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
  if (it == FSubscribers.end()) throw std::runtime_error("TFileManager.Unsubscribe: Cannot find handler");
  FSubscribers.erase(it);
}

std::vector<std::string> TFileManager::CachedFiles() {
  TScopedLock lock(FLock);
  std::vector<std::string> names;
  for (auto& file : FCache) names.push_back(file->FileName());
  return names;
}

TFileManager& FileManager() {
  static TFileManager manager;
  return manager;
}

}  // namespace zb
