#pragma once

// Small base classes every subsystem builds on: text formatting, critical sections
// and locked objects, change notification, streams (including the safe file stream
// through which every file of the program is written), worker threads, events,
// timers, directory enumeration, binary data, the log file and version numbers.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/ThreadAnnotations.h"

namespace zb {

// The program's own version: 1.0 release 0, no beta ("1.00").
inline constexpr int kProgramMajorVersion = 1;
inline constexpr int kProgramMinorVersion = 0;
inline constexpr int kProgramRelease = 0;
inline constexpr int kProgramBeta = 0;

// printf-style formatting for the system's message texts ("%s", "%d", "%x", "%.2x",
// "%.3d"). Integer and string conversions do not depend on the locale; never pass
// floating-point conversions here, use FormatFloat instead.
std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Shortest text that reads back to the same double, always with "." as the decimal
// separator ("2.5", "300", "1e-07"; "inf", "-inf", "nan" for the non-finite values).
std::string FormatFloat(double value);

// Parses a whole text written by FormatFloat (or a plain decimal number, surrounding
// blanks allowed) with "." as the decimal separator. Returns false on anything else.
bool ParseFloat(std::string_view text, double& value);

// Parses a whole decimal integer text (surrounding blanks and a leading "+" allowed).
// Returns false on anything else, including values out of range of int.
bool ParseInteger(std::string_view text, int& value);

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

// ---------------------------------------------------------------- locking

// A re-entrant critical section. Satisfies BasicLockable, so std::lock_guard and
// std::unique_lock work with it; prefer TScopedLock where clang's thread-safety
// analysis should see the lock (libstdc++'s guards carry no annotations).
class CAPABILITY("mutex") TCriticalSection {
 public:
  TCriticalSection() = default;
  TCriticalSection(const TCriticalSection&) = delete;
  TCriticalSection& operator=(const TCriticalSection&) = delete;

  void Enter() ACQUIRE() { FMutex.lock(); }
  void Leave() RELEASE() { FMutex.unlock(); }
  bool TryEnter() TRY_ACQUIRE(true) { return FMutex.try_lock(); }

  void lock() ACQUIRE() { FMutex.lock(); }
  void unlock() RELEASE() { FMutex.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return FMutex.try_lock(); }

 private:
  std::recursive_mutex FMutex;
};

// Holds a critical section for the lifetime of the guard.
class SCOPED_CAPABILITY TScopedLock {
 public:
  explicit TScopedLock(TCriticalSection& section) ACQUIRE(section) : FSection(section) { FSection.Enter(); }
  ~TScopedLock() RELEASE() { FSection.Leave(); }
  TScopedLock(const TScopedLock&) = delete;
  TScopedLock& operator=(const TScopedLock&) = delete;

 private:
  TCriticalSection& FSection;
};

// An object that offers interfaces without reference counting: AddRef and Release
// return -1 and never free it; its one owner deletes it. Not copyable.
class TOwnedObject {
 public:
  TOwnedObject() = default;
  TOwnedObject(const TOwnedObject&) = delete;
  TOwnedObject& operator=(const TOwnedObject&) = delete;
  virtual ~TOwnedObject() = default;

  virtual int AddRef() { return -1; }
  virtual int Release() { return -1; }
};

// A reference-counted object: created with count 0, AddRef increments, Release
// decrements and deletes the object when the count reaches 0. Only for objects
// allocated with new whose lifetime is shared through interfaces.
class TInterfacedObject {
 public:
  TInterfacedObject() = default;
  TInterfacedObject(const TInterfacedObject&) = delete;
  TInterfacedObject& operator=(const TInterfacedObject&) = delete;
  virtual ~TInterfacedObject() = default;

  virtual int AddRef() { return ++FRefCount; }
  virtual int Release();
  int RefCount() const { return FRefCount.load(); }

 private:
  std::atomic<int> FRefCount{0};
};

// The three locked objects: each adds one critical section, taken by Lock and
// released by Unlock (re-entrant). Derived classes mark their shared fields
// GUARDED_BY(FLock).
class TLockedObject {
 public:
  TLockedObject() = default;
  TLockedObject(const TLockedObject&) = delete;
  TLockedObject& operator=(const TLockedObject&) = delete;
  virtual ~TLockedObject() = default;

  void Lock() const ACQUIRE(FLock) { FLock.Enter(); }
  void Unlock() const RELEASE(FLock) { FLock.Leave(); }
  TCriticalSection& CriticalSection() const RETURN_CAPABILITY(FLock) { return FLock; }

 protected:
  mutable TCriticalSection FLock;
};

class TOwnedLockedObject : public TOwnedObject {
 public:
  void Lock() const ACQUIRE(FLock) { FLock.Enter(); }
  void Unlock() const RELEASE(FLock) { FLock.Leave(); }
  TCriticalSection& CriticalSection() const RETURN_CAPABILITY(FLock) { return FLock; }

 protected:
  mutable TCriticalSection FLock;
};

class TInterfacedLockedObject : public TInterfacedObject {
 public:
  void Lock() const ACQUIRE(FLock) { FLock.Enter(); }
  void Unlock() const RELEASE(FLock) { FLock.Leave(); }
  TCriticalSection& CriticalSection() const RETURN_CAPABILITY(FLock) { return FLock; }

 protected:
  mutable TCriticalSection FLock;
};

// ---------------------------------------------------------------- notification

class TNotificationManager;

// An observer callback: `context` is the pointer given to Add, `sender` the manager.
using TNotifyCallback = void (*)(void* context, TNotificationManager& sender);

// An ordered list of observers, each a (callback, context) pair. Add, Remove and
// Notify each run between the Lock and Unlock hooks (empty here; the locked manager
// takes a critical section); Unlock also runs when a callback throws, and the
// exception then propagates to Notify's caller without calling the later observers.
// A callback may add or remove observers of the same manager from the notifying
// thread: an observer removed during Notify is not called afterwards, one added
// during Notify is first called by the next Notify. Not copyable.
class TNotificationManager {
 public:
  TNotificationManager() = default;
  TNotificationManager(const TNotificationManager&) = delete;
  TNotificationManager& operator=(const TNotificationManager&) = delete;
  virtual ~TNotificationManager() = default;

  // The lock hooks, in this order.
  virtual void LockList() {}
  virtual void UnlockList() {}

  void Add(TNotifyCallback callback, void* context);
  // Removes the first entry whose callback and context both match; no-op when none.
  void Remove(TNotifyCallback callback, void* context);
  void Notify();
  std::size_t ObserverCount();

 private:
  struct TEntry {
    TNotifyCallback Callback;
    void* Context;
  };
  void Compact();

  std::vector<TEntry> FEntries;  // removed entries have a null callback while notifying
  int FNotifyDepth = 0;
};

// A notification manager whose operations are serialised by a critical section.
// Callbacks run while it is held: a callback must not wait for another thread that
// adds or removes observers of the same manager.
class TLockedNotificationManager : public TNotificationManager {
 public:
  void LockList() override ACQUIRE(FListLock) { FListLock.Enter(); }
  void UnlockList() override RELEASE(FListLock) { FListLock.Leave(); }

 private:
  TCriticalSection FListLock;
};

// ---------------------------------------------------------------- batched change

// Batches change notices: Changed inside BeginUpdate/EndUpdate only records the
// change, and the outermost EndUpdate calls the change callback once (and not at
// all when nothing changed). Not thread-safe; owners serialise access.
class TUpdatedObject {
 public:
  using TChangeCallback = std::function<void()>;

  TUpdatedObject() = default;
  explicit TUpdatedObject(TChangeCallback onChange) : FOnChange(std::move(onChange)) {}
  virtual ~TUpdatedObject() = default;

  void SetOnChange(TChangeCallback onChange) { FOnChange = std::move(onChange); }
  void BeginUpdate() { ++FUpdateCount; }
  // Decrements the counter; an unmatched EndUpdate is ignored.
  void EndUpdate();
  void Changed();
  int UpdateCount() const { return FUpdateCount; }
  bool IsUpdating() const { return FUpdateCount > 0; }
  bool HasPendingChange() const { return FChangePending; }

 protected:
  // Calls the change callback; derived classes may add to it.
  virtual void DoChange();

 private:
  TChangeCallback FOnChange;
  int FUpdateCount = 0;
  bool FChangePending = false;
};

// ---------------------------------------------------------------- streams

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

 protected:
  // Throws the error for a read past the end; the file stream names its file.
  [[noreturn]] virtual void ReadError();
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

  TSafeFileStream(const std::string& fileName, TMode mode);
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

 protected:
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

// Reads a whole file. Throws EFileError ("Could not open '%s'", "Could not read '%s'.
// The file is corrupted").
std::string ReadWholeFile(const std::string& fileName);

// Writes a whole file through the safe file stream. Throws EFileError.
void WriteWholeFile(const std::string& fileName, std::string_view data);

}  // namespace zb
