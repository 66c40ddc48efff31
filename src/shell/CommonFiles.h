#pragma once

// Folder enumeration with glob patterns and attributes.

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace zb {

// Attribute bits of TFileEnumerator.
enum : unsigned {
  kFileReadOnly = 0x01,  // the user cannot write it
  kFileHidden = 0x02,    // the name starts with "."
  kFileDirectory = 0x10,
  kFileRegular = 0x80,
};

// Iterates the entries of one folder whose names match a glob pattern ("*", "?",
// "[...]", compared without regard to case; "*.*" matches every name), in name
// order. Regular files always qualify; folders only with kFileDirectory in the mask,
// hidden entries only with kFileHidden; "." and ".." never. An unreadable folder
// yields no entries.
//   TFileEnumerator files(folder + "/*.zfm");
//   while (files.Next()) Use(files.FullName());
class TFileEnumerator {
 public:
  explicit TFileEnumerator(const std::string& pathPattern, unsigned attributeMask = 0);

  bool Next();
  const std::string& Name() const { return FCurrent.Name; }
  std::string FullName() const;
  std::int64_t Size() const { return FCurrent.Size; }
  unsigned Attributes() const { return FCurrent.Attributes; }
  std::time_t Time() const { return FCurrent.Time; }  // last modification

 private:
  struct TEntry {
    std::string Name;
    std::int64_t Size = 0;
    unsigned Attributes = 0;
    std::time_t Time = 0;
  };
  std::string FFolder;
  std::vector<TEntry> FEntries;
  std::size_t FNext = 0;
  TEntry FCurrent;
};

}  // namespace zb
