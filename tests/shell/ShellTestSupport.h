/*
 * Test helpers that clean up after themselves: a temporary folder made by mkdtemp and deleted with
 * its contents on destruction, an environment variable override that restores the earlier value or
 * unsets it, and a file-existence check.
 */
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace zb::testing {

// A temporary folder (mkdtemp), removed with everything in it at the end.
class TTempFolder {
 public:
  TTempFolder() {
    // mkdtemp rewrites the trailing six X characters in place, so the pattern must end with them
    // and be a writable buffer.
    std::string pattern = (std::filesystem::temp_directory_path() / "zbshellXXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    FPath = pattern;
  }
  ~TTempFolder() {
    std::error_code ignored;
    // Gives the owner full access first so remove_all can enter folders a test made unreadable;
    // errors are ignored because a destructor must not throw.
    std::filesystem::permissions(FPath, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(FPath, ignored);
  }
  TTempFolder(const TTempFolder&) = delete;
  TTempFolder& operator=(const TTempFolder&) = delete;

  std::string operator/(const std::string& name) const { return FPath + "/" + name; }
  const std::string& Path() const { return FPath; }

 private:
  std::string FPath;
};

// Sets an environment variable for the lifetime of the object, then restores it.
class TScopedEnvironment {
 public:
  TScopedEnvironment(const char* name, const std::string& value) : FName(name) {
    // The old value is copied because setenv may invalidate the pointer getenv returned.
    if (const char* old = getenv(name)) FOld = old;
    setenv(name, value.c_str(), 1);
  }
  ~TScopedEnvironment() {
    if (FOld) {
      setenv(FName, FOld->c_str(), 1);
    } else {
      unsetenv(FName);
    }
  }
  TScopedEnvironment(const TScopedEnvironment&) = delete;
  TScopedEnvironment& operator=(const TScopedEnvironment&) = delete;

 private:
  // Only the pointer is stored, so the name string must outlive this object.
  const char* FName;
  std::optional<std::string> FOld;
};

inline bool FileExists(const std::string& name) { return access(name.c_str(), F_OK) == 0; }

}  // namespace zb::testing
