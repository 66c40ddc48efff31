/*
 * Supplies shared helpers for the shell: printf-style and locale-free number text, ASCII
 * case-insensitive names, an observer list, batched change notification, little-endian binary
 * streams over memory or files, worker threads and events, a sorted folder listing, hex-codable
 * byte blobs, a thread-safe log file and a program version record. TSafeFileStream in Create mode
 * writes into a numbered temporary file next to the target, and only Close renames it over the
 * target after an fsync, so a failed or abandoned write leaves the old file in place. TBinaryData
 * and TProgramVersion serialize through the TStream read and write helpers. ReadWholeFile and
 * WriteWholeFile wrap TSafeFileStream for whole-file use.
 */
#include "shell/CommonClasses.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace zb {

// ---------------------------------------------------------------- text

std::string FormatText(const char* format, ...) {
  // Formats into a 256-byte stack buffer first; vsnprintf returns the full length needed, so a
  // longer result is formatted a second time into a string of exactly that size. A va_list can be
  // walked only once, so the first pass uses a copy and the second pass the original. A negative
  // length, which means a formatting error, yields an empty string.
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  char small[256];
  int length = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  std::string result;
  if (length < 0) {
    va_end(args);
    return result;
  }
  if (static_cast<std::size_t>(length) < sizeof small) {
    result.assign(small, static_cast<std::size_t>(length));
  } else {
    // Leaves room for the terminating NUL that vsnprintf writes, which the resize below trims off
    // again; a 300-character result is written into 301 bytes and then cut back to 300.
    result.resize(static_cast<std::size_t>(length) + 1);
    std::vsnprintf(result.data(), result.size(), format, args);
    result.resize(static_cast<std::size_t>(length));
  }
  va_end(args);
  return result;
}

namespace {
// Only ASCII a-z change, so results never depend on the locale and bytes of multi-byte characters
// pass through untouched.
char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
}  // namespace

std::string NameUpper(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = UpperAscii(c);
  return result;
}

// Case-insensitive for ASCII letters only; texts of different lengths are unequal without a scan,
// so "abc" matches "ABC" but not "abcd".
bool NamesEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (UpperAscii(a[i]) != UpperAscii(b[i])) return false;
  return true;
}

// to_chars without a precision gives the shortest text that reads back as the same double,
// independent of the locale, so the decimal point is always '.'; an error yields "nan".
std::string FormatFloat(double value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (ec != std::errc()) return "nan";
  return std::string(buffer, end);
}

namespace {

// Only spaces and tabs are stripped; newlines and other whitespace stay and make the parsers below
// reject the text.
std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

// from_chars accepts a leading '-' but not '+', so one '+' is dropped by hand; the whole trimmed
// text must be consumed, so "1.5x" fails, and value is left untouched on any failure.
bool ParseFloat(std::string_view text, double& value) {
  text = TrimBlanks(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  double result = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), result);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  value = result;
  return true;
}

// Same rules as ParseFloat, in base 10; a number out of int range makes from_chars report an
// error, so "99999999999" returns false instead of wrapping.
bool ParseInteger(std::string_view text, int& value) {
  text = TrimBlanks(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  int result = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), result, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  value = result;
  return true;
}

// ---------------------------------------------------------------- objects

int TInterfacedObject::Release() {
  // The object deletes itself when the last reference goes; the returned count lets a caller see
  // that zero, after which the object must not be touched.
  int count = --FRefCount;
  if (count == 0) delete this;
  return count;
}

// ---------------------------------------------------------------- notification

void TNotificationManager::Add(TNotifyCallback callback, void* context) {
  // Duplicate callback and context pairs are stored separately and each is called once per Notify.
  // The list is unlocked again if push_back throws, so a failed allocation does not leave it
  // locked.
  LockList();
  try {
    FEntries.push_back({callback, context});
  } catch (...) {
    UnlockList();
    throw;
  }
  UnlockList();
}

// Only the first live match is removed. While Notify is walking the list, erasing would shift the
// indices it uses, so the entry is only blanked and dropped later by Compact.
void TNotificationManager::Remove(TNotifyCallback callback, void* context) {
  LockList();
  auto found = std::find_if(FEntries.begin(), FEntries.end(), [&](const TEntry& e) {
    return e.Callback != nullptr && e.Callback == callback && e.Context == context;
  });
  if (found != FEntries.end()) {
    if (FNotifyDepth > 0) {
      found->Callback = nullptr;  // Notify is walking the list; compacted afterwards
    } else {
      FEntries.erase(found);
    }
  }
  UnlockList();
}

// Removes entries blanked during notification; it does nothing while any Notify still runs,
// because the outermost Notify compacts when its depth returns to zero.
void TNotificationManager::Compact() {
  if (FNotifyDepth == 0) {
    FEntries.erase(std::remove_if(FEntries.begin(), FEntries.end(),
                                  [](const TEntry& e) { return e.Callback == nullptr; }),
                   FEntries.end());
  }
}

void TNotificationManager::Notify() {
  LockList();
  // A depth counter rather than a flag lets a callback trigger a nested Notify without the inner
  // one compacting the list under the outer loop.
  ++FNotifyDepth;
  try {
    // Entries added by a callback are not called in this round.
    const std::size_t count = FEntries.size();
    // The live size is checked too, so the loop stays in range if the list shrinks during a
    // callback.
    for (std::size_t i = 0; i < count && i < FEntries.size(); ++i) {
      // Copied because a callback that adds observers may reallocate the vector and invalidate any
      // reference into it.
      TEntry entry = FEntries[i];
      if (entry.Callback != nullptr) entry.Callback(entry.Context, *this);
    }
  } catch (...) {
    // Depth and lock are restored before the exception leaves, so one failing observer does not
    // leave the list locked or uncompacted; observers after it are skipped in this round.
    --FNotifyDepth;
    Compact();
    UnlockList();
    throw;
  }
  --FNotifyDepth;
  Compact();
  UnlockList();
}

// Blanked entries still waiting for compaction are not counted.
std::size_t TNotificationManager::ObserverCount() {
  LockList();
  std::size_t count = static_cast<std::size_t>(
      std::count_if(FEntries.begin(), FEntries.end(), [](const TEntry& e) { return e.Callback != nullptr; }));
  UnlockList();
  return count;
}

// ---------------------------------------------------------------- batched change

void TUpdatedObject::EndUpdate() {
  // Unbalanced calls are ignored so the count never goes negative.
  if (FUpdateCount <= 0) return;
  --FUpdateCount;
  // Changes during the update collapse into one pending flag, so however many Changed calls
  // happened, OnChange runs once when the outermost update ends.
  if (FUpdateCount == 0 && FChangePending) {
    FChangePending = false;
    DoChange();
  }
}

// Outside an update OnChange runs at once; inside one it is deferred to EndUpdate.
void TUpdatedObject::Changed() {
  if (FUpdateCount < 1) {
    DoChange();
  } else {
    FChangePending = true;
  }
}

void TUpdatedObject::DoChange() {
  if (FOnChange) FOnChange();
}

// ---------------------------------------------------------------- streams

std::int64_t TStream::Size() {
  // Finds the size by seeking to the end and back, so streams without a cheaper way still get one;
  // the old position is restored afterwards.
  std::int64_t position = Position();
  std::int64_t size = Seek(0, TSeekOrigin::End);
  Seek(position, TSeekOrigin::Begin);
  return size;
}

void TStream::ReadError() { throw EStreamError("Stream read error"); }

void TStream::ReadBuffer(void* buffer, std::size_t count) {
  // Unlike Read, a short read is an error here; a zero count never touches the stream.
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
  // Little-endian: the first byte is the lowest, so bytes 01 02 03 04 read as 0x04030201.
  return std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 | std::uint32_t(bytes[2]) << 16 |
         std::uint32_t(bytes[3]) << 24;
}

std::int32_t TStream::ReadInt32() { return static_cast<std::int32_t>(ReadUInt32()); }

std::int64_t TStream::ReadInt64() {
  // The low 32 bits come first, matching the byte order WriteInt64 uses.
  std::uint64_t low = ReadUInt32();
  std::uint64_t high = ReadUInt32();
  return static_cast<std::int64_t>(low | high << 32);
}

double TStream::ReadDouble() {
  // The double travels as its raw 64-bit pattern, so NaNs and signed zeros survive a round trip.
  std::int64_t bits = ReadInt64();
  double value = 0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

void TStream::WriteUInt32(std::uint32_t value) {
  // Written little-endian to mirror ReadUInt32 whatever the host byte order.
  std::uint8_t bytes[4] = {std::uint8_t(value), std::uint8_t(value >> 8), std::uint8_t(value >> 16),
                           std::uint8_t(value >> 24)};
  Write(bytes, 4);
}

void TStream::WriteInt64(std::int64_t value) {
  std::uint64_t bits = static_cast<std::uint64_t>(value);
  std::uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = std::uint8_t(bits >> (8 * i));
  Write(bytes, 8);
}

void TStream::WriteDouble(double value) {
  std::int64_t bits = 0;
  std::memcpy(&bits, &value, sizeof value);
  WriteInt64(bits);
}

std::size_t TMemoryStream::Read(void* buffer, std::size_t count) {
  // A position at or past the end, which Seek allows, reads nothing instead of failing.
  if (FPosition >= FData.size()) return 0;
  std::size_t n = std::min(count, FData.size() - FPosition);
  std::memcpy(buffer, FData.data() + FPosition, n);
  FPosition += n;
  return n;
}

void TMemoryStream::Write(const void* buffer, std::size_t count) {
  if (count == 0) return;
  // Writing past the end grows the buffer to cover both the gap and the new bytes.
  if (FPosition + count > FData.size()) FData.resize(FPosition + count);
  std::memcpy(FData.data() + FPosition, buffer, count);
  FPosition += count;
}

// Seeking past the end is allowed and only a negative target throws; with 10 bytes stored,
// Seek(-4, End) gives 6.
std::int64_t TMemoryStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  std::int64_t base = origin == TSeekOrigin::Begin     ? 0
                      : origin == TSeekOrigin::Current ? static_cast<std::int64_t>(FPosition)
                                                       : static_cast<std::int64_t>(FData.size());
  std::int64_t target = base + offset;
  if (target < 0) throw EStreamError("Stream seek error");
  FPosition = static_cast<std::size_t>(target);
  return target;
}

// ---------------------------------------------------------------- safe file stream

namespace {

// Writes that fit beside the buffered bytes collect in FBuffer; a single write of this size or
// more goes straight to the file.
constexpr std::size_t kFileBufferSize = 64 * 1024;

// "report.txt" gives ".", "/report.txt" gives "/", and "/docs/report.txt" gives "/docs". A folder
// that cannot be opened is ignored, since the rename has already happened.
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

// The extension of the last path component is replaced by ".$" and two hex digits of number:
// "/docs/report.txt" with 10 gives "/docs/report.$0a", while in "/my.dir/file" the dot lies in the
// folder part, so the whole name is kept and 0 gives "/my.dir/file.$00".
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
    // Only an existing regular file counts as replaced, and its mode is read before the temporary
    // file is made.
    bool replacing = stat(fileName.c_str(), &target) == 0 && S_ISREG(target.st_mode);
    mode_t newMode = static_cast<mode_t>(permissions & 07777);
    // Tries temporary names 0 to 254 with O_EXCL so an existing file is never opened or
    // overwritten; any error other than EEXIST stops the search at once.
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
    // The temporary file was created with the given permissions as reduced by the umask; copying
    // the old mode keeps the replaced file's access bits after the rename.
    if (replacing) fchmod(FHandle, target.st_mode & 07777);  // keep the mode of the file replaced
  } else {
    // Read and ReadWrite work on the file itself, with no temporary copy.
    FWorkName = fileName;
    int flags = (mode == TMode::Read ? O_RDONLY : O_RDWR) | O_CLOEXEC;
    FHandle = open(fileName.c_str(), flags);
    struct stat info;
    // Opening a directory read-only can succeed, so directories are rejected here after the open.
    if (FHandle >= 0 && (fstat(FHandle, &info) != 0 || S_ISDIR(info.st_mode))) {
      close(FHandle);
      FHandle = -1;
    }
    if (FHandle < 0) throw EFileError(FormatText("Could not open '%s'", fileName.c_str()), fileName);
  }
}

// Without Close, a Create-mode stream is abandoned: its temporary file is closed and deleted and
// the target stays as it was. Other modes still flush pending writes, but any error is lost.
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

void TSafeFileStream::CheckOpen() {
  if (FHandle < 0) throw EFileError(FormatText("Could not open '%s'", FFileName.c_str()), FFileName);
}

void TSafeFileStream::ReadError() {
  throw EFileError(FormatText("Could not read '%s'. The file is corrupted", FFileName.c_str()), FFileName);
}

void TSafeFileStream::WriteError() {
  throw EFileError(FormatText("Could not write to '%s'. The destination drive may be full", FFileName.c_str()),
                   FFileName);
}

// Loops because write may take fewer bytes than asked, and retries on EINTR. The buffer is cleared
// before the error is thrown, so a later flush such as the destructor's does not retry the same
// bytes.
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
  // Pending writes reach the file first so that the read starts at the logical position and sees
  // them.
  FlushBuffer();
  std::size_t done = 0;
  char* out = static_cast<char*>(buffer);
  while (done < count) {
    ssize_t n = read(FHandle, out + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ReadError();
    // End of file ends the loop, so fewer bytes than requested are returned without an error.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

void TSafeFileStream::Write(const void* buffer, std::size_t count) {
  CheckOpen();
  // A stream opened for reading throws the write error on any write.
  if (FMode == TMode::Read) WriteError();
  const char* data = static_cast<const char*>(buffer);
  // With 60 KiB buffered, a 10 KiB write flushes the 60 KiB and then buffers the 10 KiB, while a
  // 100 KiB write flushes and goes straight to the file.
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
  // The buffered bytes belong at the current offset, so they are written before the offset moves.
  FlushBuffer();
  int whence = origin == TSeekOrigin::Begin ? SEEK_SET : origin == TSeekOrigin::Current ? SEEK_CUR : SEEK_END;
  off_t result = lseek(FHandle, static_cast<off_t>(offset), whence);
  if (result < 0) throw EFileError(FormatText("Could not read '%s'. The file is corrupted", FFileName.c_str()), FFileName);
  return static_cast<std::int64_t>(result);
}

std::int64_t TSafeFileStream::Position() {
  CheckOpen();
  off_t result = lseek(FHandle, 0, SEEK_CUR);
  if (result < 0) ReadError();
  // Buffered bytes are not yet written, so the kernel offset lags the logical position by the
  // buffer size; adding it avoids a flush.
  return static_cast<std::int64_t>(result) + static_cast<std::int64_t>(FBuffer.size());
}

std::int64_t TSafeFileStream::Size() {
  CheckOpen();
  // fstat would miss the bytes still buffered, so they are written first.
  FlushBuffer();
  struct stat info;
  if (fstat(FHandle, &info) != 0) ReadError();
  return static_cast<std::int64_t>(info.st_size);
}

void TSafeFileStream::Close() {
  if (FHandle < 0) return;
  // For Read and ReadWrite the handle is released even if flushing throws; a failing close is
  // reported only in ReadWrite mode, where the file may have been written.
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
  // Any failing step marks the result bad, but close still runs so the handle is never kept.
  bool ok = true;
  try {
    FlushBuffer();
  } catch (...) {
    ok = false;
  }
  // The data must be on the disk before the rename makes it the target.
  if (ok && fsync(FHandle) != 0) ok = false;
  if (close(FHandle) != 0) ok = false;
  FHandle = -1;
  // Only after the rename does the target name show the new content; until then readers see the
  // old file.
  if (ok && rename(FWorkName.c_str(), FFileName.c_str()) != 0) ok = false;
  // On any failure the temporary file is removed and the target is left untouched.
  if (!ok) {
    unlink(FWorkName.c_str());
    WriteError();
  }
  // Reached only on success, after the rename.
  SyncFolderOf(FFileName);
}

// ---------------------------------------------------------------- threads

namespace {

// The kernel thread id, which setpriority on Linux accepts as a single-thread target and which the
// log prints.
int CurrentThreadId() { return static_cast<int>(syscall(SYS_gettid)); }

}  // namespace

// A thread never started has nothing to join. Otherwise the body is asked to stop and awaited
// because it still uses this object; joining from inside the thread itself would deadlock, so that
// case detaches.
TCommonThread::~TCommonThread() {
  if (FStarted.load() && FThread.joinable()) {
    if (FThread.get_id() == std::this_thread::get_id()) {
      FThread.detach();  // deleted by its own body: nothing to wait for
    } else {
      Terminate();
      FThread.join();
    }
  }
}

// Each Suspend before the start adds one to the count and Resume takes one off; the thread starts
// only when the count reaches zero, and only once. Calls after the start do nothing.
void TCommonThread::Resume() {
  std::lock_guard<std::mutex> guard(FStateMutex);
  if (FStarted.load() || FSuspendCount <= 0) return;
  if (--FSuspendCount > 0) return;
  FStarted.store(true);
  // The lock is held while FThread is assigned, and Run waits for this lock before going on, so
  // the new thread never sees FThread unassigned.
  FThread = std::thread([this] { Run(); });
}

void TCommonThread::Suspend() {
  std::lock_guard<std::mutex> guard(FStateMutex);
  if (!FStarted.load()) ++FSuspendCount;
}

// A thread never started returns the stored exit code at once.
int TCommonThread::WaitFor() {
  std::unique_lock<std::mutex> lock(FStateMutex);
  if (!FStarted.load()) return FExitCode.load();
  if (FThread.joinable() && FThread.get_id() == std::this_thread::get_id())
    return FExitCode.load();  // a thread cannot wait for itself
  // The predicate covers spurious wakeups and a Run that finished before this wait began.
  FFinishedChanged.wait(lock, [this] { return FFinished.load(); });
  if (FThread.joinable()) FThread.join();
  return FExitCode.load();
}

// Maps priority 0 to 6 onto nice values from 19 to -20, where a lower nice value means more CPU
// time; 3 maps to 0, and out-of-range values are clamped first, so 9 maps like 6 to -20.
int TCommonThread::NiceValue(int priority) {
  static constexpr int kNice[7] = {19, 10, 5, 0, -5, -10, -20};
  return kNice[std::clamp(priority, 0, 6)];
}

void TCommonThread::SetPriority(int priority) {
  // The clamped value is stored even before the start; ApplyPriority then does nothing until Run
  // has recorded the thread id.
  FPriority.store(std::clamp(priority, 0, 6));
  ApplyPriority();
}

void TCommonThread::ApplyPriority() {
  int id = FThreadId.load();
  // Id zero means the thread has not recorded itself yet; a finished thread's id may already
  // belong to another thread.
  if (id != 0 && !FFinished.load()) {
    // Best effort: a higher priority than the process's needs privileges.
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(id), NiceValue(FPriority.load()));
  }
}

std::exception_ptr TCommonThread::FatalException() const {
  std::lock_guard<std::mutex> guard(FStateMutex);
  return FFatalException;
}

// Only the message of a std::exception is shown; anything else prints "unknown exception".
void TCommonThread::HandleException(std::exception_ptr exception) {
  std::string message = "unknown exception";
  try {
    std::rethrow_exception(exception);
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
  }
  std::fprintf(stderr, "Thread Error: %s.\n", message.c_str());
}

// Body of the std::thread created by Resume.
void TCommonThread::Run() {
  {
    // Waits until Resume has stored the thread handle.
    std::lock_guard<std::mutex> guard(FStateMutex);
  }
  // Recorded before Execute so that SetPriority calls from other threads reach this thread from
  // now on.
  FThreadId.store(CurrentThreadId());
  // A priority set before the start is applied here, since ApplyPriority could not reach the
  // thread earlier.
  if (FPriority.load() != kPriorityNormal) ApplyPriority();
  try {
    Execute();
  } catch (...) {
    // Stored for FatalException before the handler runs, so it is kept even if the handler itself
    // throws.
    std::exception_ptr exception = std::current_exception();
    {
      std::lock_guard<std::mutex> guard(FStateMutex);
      FFatalException = exception;
    }
    try {
      HandleException(exception);
    } catch (...) {
      std::fprintf(stderr, "Thread Error: the exception handler failed.\n");
    }
  }
  // A self-freeing thread detaches under the lock so no other caller joins FThread at the same
  // time, then deletes itself; no member may be touched after the delete.
  if (FFreeOnTerminate.load()) {
    {
      std::lock_guard<std::mutex> guard(FStateMutex);
      FFinished.store(true);
      FThread.detach();
    }
    delete this;
    return;
  }
  std::lock_guard<std::mutex> guard(FStateMutex);
  // Set and notified under the lock so WaitFor's predicate cannot miss the change.
  FFinished.store(true);
  FFinishedChanged.notify_all();
}

void TCommonThread::TerminateAndWait() {
  // A self-freeing thread may delete itself at any moment, so it is neither told to stop nor
  // awaited here.
  if (Started() && !FreeOnTerminate()) {
    Terminate();
    WaitFor();
  }
}

TCallIndirectThread::~TCallIndirectThread() {
  TerminateAndWait();  // the callback must stay alive while the thread runs it
}

void TCallIndirectThread::Execute() {
  if (FCallback) FCallback();
}

// A manual-reset event wakes all waiters and stays set; an auto-reset event wakes one, which
// clears the flag again.
void TCommonEvent::SetEvent() {
  std::lock_guard<std::mutex> guard(FMutex);
  FSignaled = true;
  if (FManualReset) {
    FCondition.notify_all();
  } else {
    FCondition.notify_one();
  }
}

void TCommonEvent::ResetEvent() {
  std::lock_guard<std::mutex> guard(FMutex);
  FSignaled = false;
}

// The predicate lets a signal set before the wait count, and covers spurious wakeups.
void TCommonEvent::WaitFor() {
  std::unique_lock<std::mutex> lock(FMutex);
  FCondition.wait(lock, [this] { return FSignaled; });
  // Auto-reset: the waiter that gets through consumes the signal, so each SetEvent releases one
  // waiter.
  if (!FManualReset) FSignaled = false;
}

// Returns false when the time runs out with the event still clear; a timeout of 0 only tests the
// flag.
bool TCommonEvent::WaitFor(std::uint32_t milliseconds) {
  std::unique_lock<std::mutex> lock(FMutex);
  if (!FCondition.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return FSignaled; }))
    return false;
  if (!FManualReset) FSignaled = false;
  return true;
}

// steady_clock does not jump with the wall clock; the milliseconds are cut to 32 bits, so the
// value wraps about every 49.7 days, and an unsigned difference of two readings stays correct
// across a wrap.
std::uint32_t TIntervalTimer::Now() {
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

// ---------------------------------------------------------------- file enumerator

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
  // "*.*" becomes "*" so that names without an extension still match.
  if (pattern.empty() || pattern == "*.*") pattern = "*";
  DIR* folder = opendir(FFolder.c_str());
  // A missing or unreadable folder gives an empty listing rather than an error.
  if (folder == nullptr) return;
  while (dirent* item = readdir(folder)) {
    std::string name = item->d_name;
    if (name == "." || name == "..") continue;
    // Matching ignores case. FNM_PERIOD keeps "*" from matching a leading dot, so names starting
    // with a dot are tried again without it; whether they are kept is decided by the attribute
    // mask below.
    if (fnmatch(pattern.c_str(), name.c_str(), FNM_CASEFOLD | FNM_PERIOD) != 0 &&
        !(name[0] == '.' && fnmatch(pattern.c_str(), name.c_str(), FNM_CASEFOLD) == 0))
      continue;
    std::string full = (FFolder == "/" ? "" : FFolder) + "/" + name;
    struct stat info;
    // stat follows symbolic links, so a link is listed as whatever it points to.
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
    // Read-only here means the current process cannot write the entry, as access reports it.
    if (access(full.c_str(), W_OK) != 0) entry.Attributes |= kFileReadOnly;
    entry.Time = info.st_mtime;
    // Regular files always pass; directories and hidden entries need their bits set in
    // attributeMask.
    if ((entry.Attributes & kFileDirectory) && !(attributeMask & kFileDirectory)) continue;
    if ((entry.Attributes & kFileHidden) && !(attributeMask & kFileHidden)) continue;
    FEntries.push_back(std::move(entry));
  }
  closedir(folder);
  // Sorted by byte value, so upper-case names come before lower-case ones.
  std::sort(FEntries.begin(), FEntries.end(), [](const TEntry& a, const TEntry& b) { return a.Name < b.Name; });
}

// Walks the snapshot the constructor took, so later changes to the folder are not seen; past the
// end the current entry is reset to an empty one.
bool TFileEnumerator::Next() {
  if (FNext >= FEntries.size()) {
    FCurrent = TEntry();
    return false;
  }
  FCurrent = FEntries[FNext++];
  return true;
}

// Joins folder and name without doubling the slash for the root folder.
std::string TFileEnumerator::FullName() const { return (FFolder == "/" ? "" : FFolder) + "/" + FCurrent.Name; }

// ---------------------------------------------------------------- binary data

void TBinaryData::SaveToStream(TStream& stream) const {
  // A 32-bit little-endian length followed by the raw bytes.
  stream.WriteUInt32(static_cast<std::uint32_t>(Data.size()));
  stream.Write(Data.data(), Data.size());
}

void TBinaryData::LoadFromStream(TStream& stream) {
  std::int32_t length = stream.ReadInt32();
  std::vector<std::uint8_t> data;
  // A negative length can only come from damaged data and is reported through the stream's read
  // error.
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
  // Data is replaced only after everything was read, so a failed load keeps the old contents.
  Data = std::move(data);
}

// Two upper-case hex digits per byte, high nibble first: bytes 0x0A 0xFF give "0AFF".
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

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// Accepts either case and stops at the first pair that is not hex; an odd trailing character is
// ignored, so "0aFz1" gives the single byte 0x0A.
void TBinaryData::SetText(std::string_view text) {
  std::vector<std::uint8_t> data;
  data.reserve(text.size() / 2);
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    int high = HexValue(text[i]), low = HexValue(text[i + 1]);
    if (high < 0 || low < 0) break;
    data.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  Data = std::move(data);
}

// ---------------------------------------------------------------- log file

TLogFile::TLogFile(std::string fileName, bool enabled) {
  TScopedLock lock(FLock);
  FFileName = std::move(fileName);
  FEnabled = enabled;
}

void TLogFile::SetFileName(std::string fileName) {
  TScopedLock lock(FLock);
  FFileName = std::move(fileName);
}

std::string TLogFile::FileName() const {
  TScopedLock lock(FLock);
  return FFileName;
}

void TLogFile::SetEnabled(bool enabled) {
  TScopedLock lock(FLock);
  FEnabled = enabled;
}

bool TLogFile::Enabled() const {
  TScopedLock lock(FLock);
  return FEnabled;
}

void TLogFile::SetThreadIds(bool threadIds) {
  TScopedLock lock(FLock);
  FThreadIds = threadIds;
}

void TLogFile::SetTimeStampMode(int mode) {
  TScopedLock lock(FLock);
  // Mode 0 adds no stamp, 1 the date and time, 2 the time of day with milliseconds; other values
  // are clamped into this range.
  FTimeStampMode = std::clamp(mode, 0, 2);
}

// The thread prefix goes on first and the stamp in front of it, so mode 2 gives lines such as
// "9:03:04.005: Thread 42: saved" ending in CR LF.
std::string TLogFile::FormatLine(const std::string& message, const std::tm& time, int milliseconds,
                                 int threadId) const {
  TScopedLock lock(FLock);
  std::string line = message;
  if (FThreadIds) line = FormatText("Thread %d: %s", threadId, line.c_str());
  if (FTimeStampMode == 1) {
    // tm counts years from 1900 and months from 0, hence the corrections.
    std::string stamp = FormatText("%.4d-%.2d-%.2d %.2d:%.2d:%.2d", time.tm_year + 1900, time.tm_mon + 1,
                                   time.tm_mday, time.tm_hour, time.tm_min, time.tm_sec);
    line = FormatText("%s: %s", stamp.c_str(), line.c_str());
  } else if (FTimeStampMode == 2) {
    std::string stamp = FormatText("%d:%.2d:%.2d.%.3d", time.tm_hour, time.tm_min, time.tm_sec, milliseconds);
    line = FormatText("%s: %s", stamp.c_str(), line.c_str());
  }
  return line + "\r\n";
}

// Opens, writes and closes for every line, so nothing stays open and the file may be moved or
// deleted between lines; O_APPEND puts each write at the current end. Partial writes and EINTR are
// retried.
bool TLogFile::Append(const std::string& text) {
  int handle = open(FFileName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (handle < 0) return false;
  std::size_t done = 0;
  bool ok = true;
  while (done < text.size()) {
    ssize_t n = write(handle, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (close(handle) != 0) ok = false;
  return ok;
}

bool TLogFile::Add(const std::string& message) {
  TScopedLock lock(FLock);
  // Disabled logging or an empty file name counts as success.
  if (!FEnabled || FFileName.empty()) return true;
  // Read under the lock, so timestamps in the file follow the order of the lines.
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  int milliseconds = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  // The lock is held through the write so lines from different threads do not interleave.
  return Append(FormatLine(message, local, milliseconds, CurrentThreadId()));
}

// Same two-pass formatting as FormatText with a 512-byte first buffer; a formatting error logs an
// empty message.
bool TLogFile::AddFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char small[512];
  va_list copy;
  va_copy(copy, args);
  int length = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  std::string message;
  if (length >= 0 && static_cast<std::size_t>(length) < sizeof small) {
    message.assign(small, static_cast<std::size_t>(length));
  } else if (length >= 0) {
    message.resize(static_cast<std::size_t>(length) + 1);
    std::vsnprintf(message.data(), message.size(), format, args);
    message.resize(static_cast<std::size_t>(length));
  }
  va_end(args);
  return Add(message);
}

bool TLogFile::AddSeparator() {
  TScopedLock lock(FLock);
  if (!FEnabled || FFileName.empty()) return true;
  // A file that does not exist yet gets no separator, so a new log does not open with a blank
  // line.
  if (access(FFileName.c_str(), F_OK) != 0) return true;
  return Append("\r\n");
}

void TLogFile::Clear() {
  TScopedLock lock(FLock);
  if (!FEnabled || FFileName.empty()) return;
  // The next Add creates the file anew through O_CREAT.
  unlink(FFileName.c_str());
}

// ---------------------------------------------------------------- versions

namespace {

constexpr std::int32_t kVersionMarker = -100;
constexpr std::int32_t kVersionFormat = 1;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Minor and release are printed side by side without a dot, so 5, 2 and 1 give "5.21", followed by
// " beta 3" when Beta is 3.
std::string TProgramVersion::Text() const {
  std::string text = FormatText("%d.%d%d", Major, Minor, Release);
  if (Beta != 0) text += FormatText(" beta %d", Beta);
  if (PressPreview) text += " (press preview)";
  return text;
}

// Reverses Text: "5.21 beta 3" gives Major 5, Minor 2, Release 1, Beta 3. The major number takes 1
// to 9 digits before the dot, so it fits an int; minor and release are one digit each and release
// is optional.
TProgramVersion TProgramVersion::Parse(const std::string& text) {
  auto invalid = [&] { return EVersionError(FormatText("'%s' is not a valid version number", text.c_str())); };
  std::string_view view = TrimBlanks(text);
  std::size_t dot = view.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot > 9) throw invalid();
  TProgramVersion version;
  for (std::size_t i = 0; i < dot; ++i) {
    if (!IsDigit(view[i])) throw invalid();
    version.Major = version.Major * 10 + (view[i] - '0');
  }
  if (dot + 1 >= view.size() || !IsDigit(view[dot + 1])) throw invalid();
  version.Minor = view[dot + 1] - '0';
  if (dot + 2 < view.size() && IsDigit(view[dot + 2])) version.Release = view[dot + 2] - '0';
  const std::string upper = NameUpper(view);
  // "BETA " is found in any case anywhere in the text; up to two digits after it form the beta
  // number, and none leaves it 0.
  std::size_t beta = upper.find("BETA ");
  if (beta != std::string::npos) {
    for (std::size_t i = beta + 5; i < upper.size() && i < beta + 7 && IsDigit(upper[i]); ++i)
      version.Beta = version.Beta * 10 + (upper[i] - '0');
  }
  // Any occurrence of "press" in any case marks a press preview.
  version.PressPreview = upper.find("PRESS") != std::string::npos;
  return version;
}

// Layout: marker, format number, the four numbers as 32-bit little-endian ints, then one byte for
// the press flag.
void TProgramVersion::SaveToStream(TStream& stream) const {
  stream.WriteInt32(kVersionMarker);
  stream.WriteInt32(kVersionFormat);
  stream.WriteInt32(Major);
  stream.WriteInt32(Minor);
  stream.WriteInt32(Release);
  stream.WriteInt32(Beta);
  stream.WriteUInt8(PressPreview ? 1 : 0);
}

TProgramVersion TProgramVersion::LoadFromStream(TStream& stream) {
  // Other data at this position is rejected instead of being read as numbers; if the marker
  // already differs, the format number is not read.
  if (stream.ReadInt32() != kVersionMarker || stream.ReadInt32() != kVersionFormat)
    throw EVersionError("Invalid version number on stream");
  TProgramVersion version;
  version.Major = stream.ReadInt32();
  version.Minor = stream.ReadInt32();
  version.Release = stream.ReadInt32();
  version.Beta = stream.ReadInt32();
  version.PressPreview = stream.ReadUInt8() != 0;
  return version;
}

// Built once, on the first call.
const TProgramVersion& ProgramVersion() {
  static const TProgramVersion version{kProgramMajorVersion, kProgramMinorVersion, kProgramRelease, kProgramBeta,
                                       false};
  return version;
}

// ---------------------------------------------------------------- whole files

std::string ReadWholeFile(const std::string& fileName) {
  // Reads 64 KiB pieces until Read returns 0 at the end of the file; open and read failures throw
  // EFileError.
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

void WriteWholeFile(const std::string& fileName, std::string_view data) {
  // The target is replaced only when Close succeeds; if Write throws, the destructor deletes the
  // temporary file and the old file stays.
  TSafeFileStream stream(fileName, TSafeFileStream::TMode::Create);
  stream.Write(data.data(), data.size());
  stream.Close();
}

}  // namespace zb
