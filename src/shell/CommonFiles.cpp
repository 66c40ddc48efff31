/*
 * Reads one folder's entries into a sorted vector when the enumerator is built, so Next and
 * FullName only walk that snapshot and later changes to the folder are not seen. The constructor
 * splits the pattern at the last slash, filters names with fnmatch, stats each match to classify
 * and size it, drops the entries the mask excludes, and sorts the rest by name.
 */
#include "shell/CommonFiles.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace zb {

TFileEnumerator::TFileEnumerator(const std::string& pathPattern, unsigned attributeMask) {
  std::size_t slash = pathPattern.rfind('/');
  std::string pattern;
  if (slash == std::string::npos) {
    FFolder = ".";
    pattern = pathPattern;
  } else {
    FFolder = slash == 0 ? "/" : pathPattern.substr(0, slash);
    pattern = pathPattern.substr(slash + 1);
  }
  // An empty pattern, as from "docs/", and "*.*" both match every name.
  if (pattern.empty() || pattern == "*.*") pattern = "*";
  DIR* folder = opendir(FFolder.c_str());
  if (folder == nullptr) return;
  while (dirent* item = readdir(folder)) {
    std::string name = item->d_name;
    if (name == "." || name == "..") continue;
    // FNM_PERIOD keeps wildcards from matching a leading dot; the second test still admits a
    // dotted name that matches without that rule, so "*" keeps ".cfg" and the hidden-mask check
    // below decides.
    if (fnmatch(pattern.c_str(), name.c_str(), FNM_CASEFOLD | FNM_PERIOD) != 0 &&
        !(name[0] == '.' && fnmatch(pattern.c_str(), name.c_str(), FNM_CASEFOLD) == 0))
      continue;
    // In the root folder this avoids a double slash: "/" and "etc" give "/etc".
    std::string full = (FFolder == "/" ? "" : FFolder) + "/" + name;
    struct stat info;
    if (stat(full.c_str(), &info) != 0) continue;  // vanished, or a dangling link
    TEntry entry;
    entry.Name = name;
    if (S_ISDIR(info.st_mode)) {
      entry.Attributes |= kFileDirectory;
    } else if (S_ISREG(info.st_mode)) {
      entry.Attributes |= kFileRegular;
      entry.Size = static_cast<std::int64_t>(info.st_size);
    } else {
      continue;  // devices, sockets and pipes are no documents
    }
    if (name[0] == '.') entry.Attributes |= kFileHidden;
    // access tests write permission for the process's real user and group.
    if (access(full.c_str(), W_OK) != 0) entry.Attributes |= kFileReadOnly;
    entry.Time = info.st_mtime;
    // The mask is applied only after stat, because the attributes it tests come from it.
    if ((entry.Attributes & kFileDirectory) && !(attributeMask & kFileDirectory)) continue;
    if ((entry.Attributes & kFileHidden) && !(attributeMask & kFileHidden)) continue;
    FEntries.push_back(std::move(entry));
  }
  closedir(folder);
  // std::string comparison is by byte value, so the order is case-sensitive: "B" sorts before "a".
  std::sort(FEntries.begin(), FEntries.end(),
            [](const TEntry& a, const TEntry& b) { return a.Name < b.Name; });
}

// Copies the next snapshot entry into FCurrent; at the end it resets FCurrent, so Name is empty
// and Size is 0 after a false result.
bool TFileEnumerator::Next() {
  if (FNext >= FEntries.size()) {
    FCurrent = TEntry();
    return false;
  }
  FCurrent = FEntries[FNext++];
  return true;
}

std::string TFileEnumerator::FullName() const {
  return (FFolder == "/" ? "" : FFolder) + "/" + FCurrent.Name;
}

}  // namespace zb
