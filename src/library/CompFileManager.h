#pragma once

// The program's cache of open entry files and its virtual accounts (formulas that
// travel inside a parameter set), with the change notification of written files.
//
// Locks: the file manager has one critical section, every collection its own. The
// manager may take a collection's lock while holding its own (parsing a cached file
// again), never the other way round; subscribers are called with no lock of the
// library held.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "library/CompEntryCollection.h"
#include "shell/CommonLocks.h"

namespace zb {

// A named set of virtual files; names are eight hexadecimal digits. Owned by
// the file manager between NewAccount and FreeAccount.
class TVirtualAccount {
 public:
  explicit TVirtualAccount(std::string name) : FName(std::move(name)) {}
  const std::string& Name() const { return FName; }
  // The virtual file of that name (case-insensitive), created when absent.
  TVirtualEntryFile& GetFile(std::string_view name);
  // By name, or by the index of the full name; nullptr when absent.
  TVirtualEntryFile* FindFile(std::string_view nameOrIndex);
  int FileCount();

 private:
  TCriticalSection FLock;
  std::string FName;
  std::vector<std::unique_ptr<TVirtualEntryFile>> FFiles GUARDED_BY(FLock);
};

// Told about written files: `changedFiles` lists every file written since the
// last notification (each once), in the order first written.
using TFileChangeCallback = void (*)(void* receiver, TFileManager& manager,
                                     const std::vector<std::string>& changedFiles);

// The program's cache of open entry files (at most 16 kept while unused, the
// least recently used freed first), its virtual accounts and the change
// notification of written files. Use FileManager() for the one instance.
class TFileManager {
 public:
  static constexpr std::size_t kCacheSize = 16;
  static constexpr std::size_t kMaxSubscribers = 1024;

  TFileManager() = default;
  TFileManager(const TFileManager&) = delete;
  TFileManager& operator=(const TFileManager&) = delete;
  ~TFileManager();

  // The collection of a file (or of a virtual file "::account:index"), parsed
  // as needed, its use count raised: pair every Open with a Release. With
  // `create` a missing file is created empty. Throws EEntryError "Could not
  // open '%s'".
  TEntryCollection& Open(const std::string& fileName, bool create = false);
  TEntryCollection& OpenWithTexts(const std::string& fileName, bool create = false);
  void Release(TEntryCollection& collection);

  TVirtualAccount& NewAccount();
  void FreeAccount(TVirtualAccount& account);

  // Notifications are held while updates are in force and delivered by the
  // outermost EndUpdate.
  void BeginUpdate();
  void EndUpdate();
  // Records a written file and notifies the subscribers unless held.
  void FileChanged(const std::string& fileName);

  // Throws EEntryError "TFileManager.Subscribe: Too many subscriptions".
  void Subscribe(TFileChangeCallback callback, void* receiver);
  // Throws std::runtime_error "TFileManager.Unsubscribe: Cannot find handler".
  void Unsubscribe(TFileChangeCallback callback, void* receiver);

  // The file names in the cache, least recently used first (for diagnostics).
  std::vector<std::string> CachedFiles();

 private:
  TEntryCollection& OpenFile(const std::string& fileName, bool create, bool texts);
  void Deliver();

  struct TSubscriber {
    TFileChangeCallback Callback;
    void* Receiver;
  };

  TCriticalSection FLock;
  std::vector<std::unique_ptr<TEntryFile>> FCache GUARDED_BY(FLock);  // most recent last
  std::vector<std::unique_ptr<TVirtualAccount>> FAccounts GUARDED_BY(FLock);
  std::uint32_t FAccountCounter GUARDED_BY(FLock) = 0;
  std::vector<std::string> FChanged GUARDED_BY(FLock);
  std::vector<TSubscriber> FSubscribers GUARDED_BY(FLock);
  int FUpdateCount GUARDED_BY(FLock) = 0;
};

// The program's file manager, created on first use (thread-safe).
TFileManager& FileManager();

}  // namespace zb
