/*
 * Implements the stream layer. TStream's typed reads and writes are built on the virtual Read,
 * Write and Seek, with integers stored little-endian and doubles as their raw bit pattern.
 * TMemoryStream keeps its bytes in a buffer that grows on write. TSafeFileStream buffers writes up
 * to 64 KiB and, in Create mode, writes to a temporary sibling that Close syncs and renames over
 * the target, so the target holds either the old file or the complete new one. TBinaryData stores
 * a length-prefixed byte block and converts it to and from hex.
 */
#include "shell/CommonStreams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "shell/CommonText.h"

namespace zb {

// Measures by seeking to the end and back, so the stream must be seekable; the position is
// restored afterwards.
std::int64_t TStream::Size() {
  std::int64_t position = Position();
  std::int64_t size = Seek(0, TSeekOrigin::End);
  Seek(position, TSeekOrigin::Begin);
  return size;
}

void TStream::ReadError() { throw EStreamError("Stream read error"); }

void TStream::ReadBuffer(void* buffer, std::size_t count) {
  // A short read is an error here: ReadBuffer never returns partial data, unlike Read, which
  // returns the count it got.
  if (count != 0 && Read(buffer, count) != count) ReadError();
}

std::uint8_t TStream::ReadUInt8() {
  std::uint8_t value = 0;
  ReadBuffer(&value, 1);
  return value;
}

std::uint32_t TStream::ReadUInt32() {
  std::uint8_t bytes[4];
  ReadBuffer(bytes, 4);
  // Little-endian: the bytes 01 02 03 04 give 0x04030201.
  return std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 | std::uint32_t(bytes[2]) << 16 |
         std::uint32_t(bytes[3]) << 24;
}

// The cast reinterprets the bits, so 0xFFFFFFFF reads as -1.
std::int32_t TStream::ReadInt32() { return static_cast<std::int32_t>(ReadUInt32()); }

std::int64_t TStream::ReadInt64() {
  std::uint64_t low = ReadUInt32();
  std::uint64_t high = ReadUInt32();
  // The low word comes first, which matches the byte order of WriteInt64.
  return static_cast<std::int64_t>(low | high << 32);
}

double TStream::ReadDouble() {
  std::int64_t bits = ReadInt64();
  double value = 0;
  // memcpy moves the bit pattern without breaking aliasing rules.
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

void TStream::WriteUInt32(std::uint32_t value) {
  std::uint8_t bytes[4] = {std::uint8_t(value), std::uint8_t(value >> 8), std::uint8_t(value >> 16),
                           std::uint8_t(value >> 24)};
  Write(bytes, 4);
}

void TStream::WriteInt64(std::int64_t value) {
  std::uint64_t bits = static_cast<std::uint64_t>(value);
  std::uint8_t bytes[8];
  // Byte i takes bits 8i to 8i+7, least significant first, so ReadInt64's two 32-bit halves read
  // the value back.
  for (int i = 0; i < 8; ++i) bytes[i] = std::uint8_t(bits >> (8 * i));
  Write(bytes, 8);
}

void TStream::WriteDouble(double value) {
  std::int64_t bits = 0;
  std::memcpy(&bits, &value, sizeof value);
  WriteInt64(bits);
}

// Reading at or past the end returns 0; Seek may move beyond the end, so FPosition can exceed the
// size.
std::size_t TMemoryStream::Read(void* buffer, std::size_t count) {
  if (FPosition >= FData.size()) return 0;
  // With size 10, position 7 and count 5, three bytes are copied.
  std::size_t n = std::min(count, FData.size() - FPosition);
  std::memcpy(buffer, FData.data() + FPosition, n);
  FPosition += n;
  return n;
}

void TMemoryStream::Write(const void* buffer, std::size_t count) {
  if (count == 0) return;
  // resize fills new bytes with zero: seeking to 20 in a 10-byte stream and writing 2 bytes leaves
  // bytes 10 to 19 zero and a size of 22.
  if (FPosition + count > FData.size()) FData.resize(FPosition + count);
  std::memcpy(FData.data() + FPosition, buffer, count);
  FPosition += count;
}

std::int64_t TMemoryStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  std::int64_t base = origin == TSeekOrigin::Begin     ? 0
                      : origin == TSeekOrigin::Current ? static_cast<std::int64_t>(FPosition)
                                                       : static_cast<std::int64_t>(FData.size());
  std::int64_t target = base + offset;
  // A negative target throws and leaves the position unchanged; a target past the end is allowed.
  if (target < 0) throw EStreamError("Stream seek error");
  FPosition = static_cast<std::size_t>(target);
  return target;
}

// ---------------------------------------------------------------- safe file stream

namespace {

constexpr std::size_t kFileBufferSize = 64 * 1024;

// Syncs the folder that holds the file, so the directory entry changed by the rename reaches the
// disk; "a.txt" syncs "." and "/a" syncs "/". Failures are ignored.
void SyncFolderOf(const std::string& fileName) {
  std::size_t slash = fileName.rfind('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : fileName.substr(0, slash);
  int handle = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (handle >= 0) {
    fsync(handle);  // best effort: makes the rename itself durable
    close(handle);
  }
}

}  // namespace

// Replaces the extension with ".$" and two hex digits: "dir/data.zfm" with 10 gives
// "dir/data.$0a". Dots before the last slash are ignored, so "v1.2/file" with 0 gives
// "v1.2/file.$00".
std::string TSafeFileStream::TemporaryName(const std::string& fileName, int number) {
  std::size_t slash = fileName.rfind('/');
  std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  std::size_t dot = fileName.rfind('.');
  std::string base = (dot == std::string::npos || dot < nameStart) ? fileName : fileName.substr(0, dot);
  return FormatText("%s.$%.2x", base.c_str(), number & 0xff);
}

TSafeFileStream::TSafeFileStream(const std::string& fileName, TMode mode, unsigned permissions)
    : FFileName(fileName), FMode(mode) {
  if (mode == TMode::Create) {
    struct stat target;
    bool replacing = stat(fileName.c_str(), &target) == 0 && S_ISREG(target.st_mode);
    // Only the mode bits are kept, and open still narrows them by the umask.
    mode_t newMode = static_cast<mode_t>(permissions & 07777);
    // Names 00 to fe are tried with O_EXCL, so an existing temporary is never overwritten; any
    // error other than EEXIST ends the search and leads to the throw below.
    for (int number = 0; number < 256 && FHandle < 0; ++number) {
      FWorkName = TemporaryName(fileName, number);
      if (number < 255) {
        FHandle = open(FWorkName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, newMode);
        if (FHandle < 0 && errno != EEXIST) break;
      } else {
        // Every name is taken (left over from crashes): the last one is replaced.
        unlink(FWorkName.c_str());
        FHandle = open(FWorkName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, newMode);
      }
    }
    if (FHandle < 0) throw EFileError(FormatText("Could not create '%s'", fileName.c_str()), fileName);
    // The replaced file's permission bits take the place of the requested ones; the fchmod result
    // is ignored.
    if (replacing) fchmod(FHandle, target.st_mode & 07777);  // keep the mode of the file replaced
  } else {
    FWorkName = fileName;
    // Without O_CREAT or O_TRUNC, Read and ReadWrite need an existing file and keep its contents.
    int flags = (mode == TMode::Read ? O_RDONLY : O_RDWR) | O_CLOEXEC;
    FHandle = open(fileName.c_str(), flags);
    struct stat info;
    // open can succeed on a folder in read-only mode, so folders are rejected here.
    if (FHandle >= 0 && (fstat(FHandle, &info) != 0 || S_ISDIR(info.st_mode))) {
      close(FHandle);
      FHandle = -1;
    }
    if (FHandle < 0) throw EFileError(FormatText("Could not open '%s'", fileName.c_str()), fileName);
  }
}

// A Create-mode stream that was never closed is discarded: the temporary is unlinked and the
// target stays untouched. The other modes flush their pending writes and swallow any error.
TSafeFileStream::~TSafeFileStream() {
  if (FHandle >= 0) {
    if (FMode != TMode::Create) {
      try {
        FlushBuffer();
      } catch (...) {
        // A destructor cannot report it; Close is the checked way to finish a file.
      }
    }
    close(FHandle);
    FHandle = -1;
    if (FMode == TMode::Create) unlink(FWorkName.c_str());
  }
}

// Close sets the handle to -1, so every call after it throws here.
void TSafeFileStream::CheckOpen() {
  if (FHandle < 0) throw EFileError(FormatText("Could not open '%s'", FFileName.c_str()), FFileName);
}

void TSafeFileStream::ReadError() {
  throw EFileError(FormatText("Could not read '%s'. The file is corrupted", FFileName.c_str()), FFileName);
}

void TSafeFileStream::WriteError() {
  throw EFileError(
      FormatText("Could not write to '%s'. The destination drive may be full", FFileName.c_str()), FFileName);
}

// Writes the whole buffer, retrying on EINTR and continuing after short writes. On failure the
// buffer is emptied before the throw, so a later flush, such as the destructor's, does not retry
// the same bytes.
void TSafeFileStream::FlushBuffer() {
  std::size_t done = 0;
  while (done < FBuffer.size()) {
    ssize_t n = write(FHandle, FBuffer.data() + done, FBuffer.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      FBuffer.clear();
      WriteError();
    }
    done += static_cast<std::size_t>(n);
  }
  FBuffer.clear();
}

std::size_t TSafeFileStream::Read(void* buffer, std::size_t count) {
  CheckOpen();
  // Pending writes go out first, so the read sees them and starts at the logical position.
  FlushBuffer();
  std::size_t done = 0;
  char* out = static_cast<char*>(buffer);
  while (done < count) {
    ssize_t n = read(FHandle, out + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ReadError();
    // At end of file the loop stops early, and the count returned can be smaller than the one
    // asked for.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

void TSafeFileStream::Write(const void* buffer, std::size_t count) {
  CheckOpen();
  if (FMode == TMode::Read) WriteError();
  const char* data = static_cast<const char*>(buffer);
  // With 60 KiB buffered, a 10 KiB write flushes and then buffers the 10 KiB; a write of 64 KiB or
  // more goes straight to the file after the flush.
  if (FBuffer.size() + count > kFileBufferSize) {
    FlushBuffer();
    if (count >= kFileBufferSize) {
      std::size_t done = 0;
      while (done < count) {
        ssize_t n = write(FHandle, data + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) WriteError();
        done += static_cast<std::size_t>(n);
      }
      return;
    }
  }
  FBuffer.insert(FBuffer.end(), data, data + count);
}

std::int64_t TSafeFileStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  CheckOpen();
  FlushBuffer();
  int whence = origin == TSeekOrigin::Begin ? SEEK_SET : origin == TSeekOrigin::Current ? SEEK_CUR : SEEK_END;
  // A resulting offset below 0 makes lseek fail, which is reported as a corrupted file.
  off_t result = lseek(FHandle, static_cast<off_t>(offset), whence);
  if (result < 0)
    throw EFileError(FormatText("Could not read '%s'. The file is corrupted", FFileName.c_str()), FFileName);
  return static_cast<std::int64_t>(result);
}

std::int64_t TSafeFileStream::Position() {
  CheckOpen();
  off_t result = lseek(FHandle, 0, SEEK_CUR);
  if (result < 0) ReadError();
  // lseek gives the end of the flushed data; adding the buffered bytes gives the logical position
  // without a flush: offset 100 with 20 bytes buffered reports 120.
  return static_cast<std::int64_t>(result) + static_cast<std::int64_t>(FBuffer.size());
}

std::int64_t TSafeFileStream::Size() {
  CheckOpen();
  // Flushing first makes fstat count the buffered bytes.
  FlushBuffer();
  struct stat info;
  if (fstat(FHandle, &info) != 0) ReadError();
  return static_cast<std::int64_t>(info.st_size);
}

void TSafeFileStream::Close() {
  if (FHandle < 0) return;
  // Read and ReadWrite flush and close; a failing close only raises an error when the stream could
  // write.
  if (FMode != TMode::Create) {
    try {
      FlushBuffer();
    } catch (...) {
      close(FHandle);
      FHandle = -1;
      throw;
    }
    int rc = close(FHandle);
    FHandle = -1;
    if (rc != 0 && FMode == TMode::ReadWrite) WriteError();
    return;
  }
  bool ok = true;
  try {
    FlushBuffer();
  } catch (...) {
    ok = false;
  }
  // The data must be on the disk before the rename makes it the target.
  if (ok && fsync(FHandle) != 0) ok = false;
  // The handle is closed even after a failure, so it is not leaked.
  if (close(FHandle) != 0) ok = false;
  FHandle = -1;
  if (ok && rename(FWorkName.c_str(), FFileName.c_str()) != 0) ok = false;
  // On any failure the temporary is removed and the old target stays in place.
  if (!ok) {
    unlink(FWorkName.c_str());
    WriteError();
  }
  // Only reached after a successful rename.
  SyncFolderOf(FFileName);
}

// ---------------------------------------------------------------- binary data

void TBinaryData::SaveToStream(TStream& stream) const {
  // A 3-byte block is written as 03 00 00 00 followed by its bytes.
  stream.WriteUInt32(static_cast<std::uint32_t>(Data.size()));
  stream.Write(Data.data(), Data.size());
}

void TBinaryData::LoadFromStream(TStream& stream) {
  // The length is read as signed, so a prefix with the top bit set is negative and is rejected.
  std::int32_t length = stream.ReadInt32();
  std::vector<std::uint8_t> data;
  if (length < 0) stream.ReadError();
  // Read in pieces: a damaged length fails at the end of the stream instead of
  // allocating gigabytes first.
  std::size_t remaining = static_cast<std::size_t>(length);
  while (remaining > 0) {
    // Pieces are at most 1 MiB.
    std::size_t piece = std::min<std::size_t>(remaining, 1 << 20);
    std::size_t old = data.size();
    data.resize(old + piece);
    stream.ReadBuffer(data.data() + old, piece);
    remaining -= piece;
  }
  // Data is replaced only after the whole block has been read, so a failed load keeps the old
  // contents.
  Data = std::move(data);
}

// Two uppercase digits per byte, high half first: {0x1F, 0xA0} gives "1FA0".
std::string TBinaryData::Text() const {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(Data.size() * 2);
  for (std::uint8_t byte : Data) {
    text += kHex[byte >> 4];
    text += kHex[byte & 15];
  }
  return text;
}

// Decodes pairs of hex digits and stops at the first invalid pair, ignoring a lone last digit:
// "1FA" gives {0x1F}, and "1FZZ00" also gives {0x1F}.
void TBinaryData::SetText(std::string_view text) {
  std::vector<std::uint8_t> data;
  data.reserve(text.size() / 2);
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    int high = HexDigitValue(text[i]), low = HexDigitValue(text[i + 1]);
    if (high < 0 || low < 0) break;
    data.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  Data = std::move(data);
}

// ---------------------------------------------------------------- whole files

std::string ReadWholeFile(const std::string& fileName) {
  // If the file cannot be opened, the constructor throws EFileError; the loop then reads 64 KiB at
  // a time until Read returns 0.
  TSafeFileStream stream(fileName, TSafeFileStream::TMode::Read);
  std::string result;
  char buffer[65536];
  for (;;) {
    std::size_t n = stream.Read(buffer, sizeof buffer);
    if (n == 0) break;
    result.append(buffer, n);
  }
  return result;
}

// Goes through Create mode, so the target is replaced only when Close succeeds; if Write throws,
// the destructor discards the temporary.
void WriteWholeFile(const std::string& fileName, std::string_view data) {
  TSafeFileStream stream(fileName, TSafeFileStream::TMode::Create);
  stream.Write(data.data(), data.size());
  stream.Close();
}

}  // namespace zb
