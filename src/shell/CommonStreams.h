#pragma once

// Byte streams: the stream base with its little-endian helpers, memory streams, the safe
// file stream through which every file of the program is written, binary data with its
// stream and text forms, and whole-file reads and writes.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zb {

// A stream operation failed. The message is the text shown to the user.
class EStreamError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A file could not be opened, created, read or written. The message names the file.
class EFileError : public EStreamError {
 public:
  EFileError(const std::string& message, std::string fileName)
      : EStreamError(message), FFileName(std::move(fileName)) {}
  const std::string& FileName() const { return FFileName; }

 private:
  std::string FFileName;
};

enum class TSeekOrigin { Begin, Current, End };

// A byte stream. Read returns the number of bytes read (fewer at the end); Write
// writes everything or throws. ReadBuffer throws when fewer bytes are available.
// The integer helpers read and write little-endian values.
class TStream {
 public:
  TStream() = default;
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;
  virtual ~TStream() = default;

  virtual std::size_t Read(void* buffer, std::size_t count) = 0;
  virtual void Write(const void* buffer, std::size_t count) = 0;
  // Returns the new position. Throws on a position before the start.
  virtual std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) = 0;
  virtual std::int64_t Position() { return Seek(0, TSeekOrigin::Current); }
  virtual std::int64_t Size();

  void ReadBuffer(void* buffer, std::size_t count);
  // Throws the error for a read past the end or damaged data; the file stream's
  // error names its file.
  [[noreturn]] virtual void ReadError();
  void WriteBuffer(const void* buffer, std::size_t count) { Write(buffer, count); }

  std::uint8_t ReadUInt8();
  std::int32_t ReadInt32();
  std::uint32_t ReadUInt32();
  std::int64_t ReadInt64();
  double ReadDouble();
  void WriteUInt8(std::uint8_t value) { Write(&value, 1); }
  void WriteInt32(std::int32_t value) { WriteUInt32(static_cast<std::uint32_t>(value)); }
  void WriteUInt32(std::uint32_t value);
  void WriteInt64(std::int64_t value);
  void WriteDouble(double value);
};

// A stream over a growable byte array.
class TMemoryStream : public TStream {
 public:
  TMemoryStream() = default;
  explicit TMemoryStream(std::vector<std::uint8_t> data) : FData(std::move(data)) {}

  std::size_t Read(void* buffer, std::size_t count) override;
  void Write(const void* buffer, std::size_t count) override;
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
  std::int64_t Size() override { return static_cast<std::int64_t>(FData.size()); }

  const std::vector<std::uint8_t>& Data() const { return FData; }
  std::vector<std::uint8_t>& Data() { return FData; }
  void Clear() {
    FData.clear();
    FPosition = 0;
  }

 private:
  std::vector<std::uint8_t> FData;
  std::size_t FPosition = 0;
};

// The file stream the program writes every file through.
//   Create: writes a temporary file beside the target (the target's extension
//     replaced by ".$" and two hexadecimal digits, the first free of 00..ff, ff when
//     all are taken); Close flushes it to the disk and renames it over the target,
//     so the target is either the old file or the complete new one. A stream
//     destroyed without a successful Close (an error path) deletes its temporary
//     file and leaves the target untouched.
//   Read, ReadWrite: open the target itself (it must exist).
// Errors throw EFileError with "Could not open '%s'", "Could not create '%s'",
// "Could not read '%s'. The file is corrupted" or "Could not write to '%s'. The
// destination drive may be full". Not thread-safe.
class TSafeFileStream : public TStream {
 public:
  enum class TMode { Create, Read, ReadWrite };

  // `permissions` is the mode of a new file in create mode (less the umask); a
  // replaced file keeps its own mode.
  TSafeFileStream(const std::string& fileName, TMode mode, unsigned permissions = 0666);
  ~TSafeFileStream() override;

  std::size_t Read(void* buffer, std::size_t count) override;
  void Write(const void* buffer, std::size_t count) override;
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
  std::int64_t Position() override;
  std::int64_t Size() override;

  // Finishes the file: in create mode replaces the target by the temporary file.
  // Throws EFileError (the temporary file is then removed and the target kept).
  void Close();
  bool IsOpen() const { return FHandle >= 0; }

  const std::string& FileName() const { return FFileName; }
  // The file actually written: the temporary file in create mode, else the target.
  const std::string& WorkFileName() const { return FWorkName; }
  // The temporary name with the given number (0..255) for a target name.
  static std::string TemporaryName(const std::string& fileName, int number);

  [[noreturn]] void ReadError() override;

 private:
  void FlushBuffer();
  void CheckOpen();
  [[noreturn]] void WriteError();

  std::string FFileName;
  std::string FWorkName;
  TMode FMode;
  int FHandle = -1;
  std::vector<char> FBuffer;  // pending writes
};

// A byte array with a stream form (32-bit little-endian length, then the bytes) and
// a text form (two upper-case hexadecimal digits per byte).
class TBinaryData {
 public:
  TBinaryData() = default;
  explicit TBinaryData(std::vector<std::uint8_t> data) : Data(std::move(data)) {}

  void SaveToStream(TStream& stream) const;
  // Throws the stream's read error on a truncated stream or a negative length.
  void LoadFromStream(TStream& stream);
  std::string Text() const;
  // Stops at the first character pair that is not hexadecimal and keeps the bytes
  // converted so far.
  void SetText(std::string_view text);

  std::vector<std::uint8_t> Data;
  bool operator==(const TBinaryData&) const = default;
};

// Reads a whole file. Throws EFileError ("Could not open '%s'", "Could not read '%s'.
// The file is corrupted").
std::string ReadWholeFile(const std::string& fileName);

// Writes a whole file through the safe file stream. Throws EFileError.
void WriteWholeFile(const std::string& fileName, std::string_view data);

}  // namespace zb
