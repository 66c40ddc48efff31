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

  // The name a file stands for: a virtual file's own name (the path of the file whose
  // entries it carries), any other name as it is. Used where a file name is shown or
  // written, so that a formula loaded from a virtual file keeps its original name.
  std::string OriginalFileName(const std::string& fileName);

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

// ---------------------------------------------------------------- finding library files
//
// Library files (formulas, colorings, transformations, gradients) named by a parameter
// set are looked for in this order (LocateLibraryFile):
//   1. the name as given, when it has a folder and that file holds the entry;
//   2. the folder of the parameter file (when known);
//   3. the user's folder of that kind: the configured formula folder
//      ($XDG_DATA_HOME/zenorbiscape/Formulas) or, for gradient files (".zgr", ".zal",
//      ".map", ".ugr"), the gradient folder, seeded from the program's data folder the
//      first time it is consulted;
//   4. the program's data folder (ProgramDataFolder).
// In folders 2 to 4 the file is looked for by its name without folder (a name that
// differs only in case counts when the exact one is missing); in folders 3 and 4 also in
// their subfolders (FindEntryFile), in the parameter file's folder, which may be any
// folder, only directly.

// Whether the file (on disk or virtual) holds the entry (case-insensitive). Never throws.
bool FileHoldsEntry(const std::string& fileName, const std::string& entryName);

// The path of the first file named like `fileName` (its folder part is ignored) that
// holds `entryName`, looking in each folder in order, directly and then in its
// subfolders (depth first, in name order, each folder once). A file whose name differs
// only in case is taken when the exact name is missing. Empty when none does.
std::string FindEntryFile(const std::vector<std::string>& folders, const std::string& fileName,
                          const std::string& entryName);

// The program's own data/ folder: "data" beside the executable, else the source tree's
// data/ folder of a build folder; empty when neither exists.
std::string ProgramDataFolder();

// Whether the file name names a gradient file (by its extension, case-insensitive).
bool IsGradientFileName(std::string_view fileName);

// The user's folder for files of that kind (see above). When it does not exist yet it is
// created and the program data folder's files of that kind are copied into it; a
// failure to create or copy leaves the folder as far as it got and is not reported.
std::string UserLibraryFolder(std::string_view fileName);

// The file that holds `entryName` by the search order above; `parameterFolder` may be
// empty. Returns `fileName` unchanged when no folder yields the entry (loading it then
// reports the missing file or entry).
std::string LocateLibraryFile(const std::string& fileName, const std::string& entryName,
                              const std::string& parameterFolder);

}  // namespace zb
