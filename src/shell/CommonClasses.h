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

// ASCII case: names, keys and file extensions compare without regard to ASCII
// case (other bytes unchanged).
std::string NameUpper(std::string_view text);
bool NamesEqual(std::string_view a, std::string_view b);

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
// released by Unlock (re-entrant), to its base. Derived classes mark their shared
// fields GUARDED_BY(FLock).
template <class TBase>
class TLockable : public TBase {
 public:
  void Lock() const ACQUIRE(FLock) { FLock.Enter(); }
  void Unlock() const RELEASE(FLock) { FLock.Leave(); }
  TCriticalSection& CriticalSection() const RETURN_CAPABILITY(FLock) { return FLock; }

 protected:
  mutable TCriticalSection FLock;
};

// The plain base of TLockedObject (not copyable).
class TUnlockedObject {
 public:
  TUnlockedObject() = default;
  TUnlockedObject(const TUnlockedObject&) = delete;
  TUnlockedObject& operator=(const TUnlockedObject&) = delete;
  virtual ~TUnlockedObject() = default;
};

class TLockedObject : public TLockable<TUnlockedObject> {};
class TOwnedLockedObject : public TLockable<TOwnedObject> {};
class TInterfacedLockedObject : public TLockable<TInterfacedObject> {};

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

// ---------------------------------------------------------------- threads

// A worker thread object. The thread is created suspended: the first Resume starts
// it (a C++ object cannot start its thread from the base constructor, where Execute
// is not yet overridden; StartThread below is the "create running" form). The body
// runs Execute; an exception escaping it is kept (FatalException) and handed to
// HandleException, whose default writes "Thread Error: <message>." to stderr. Then the
// finished flag is set, and the object deletes itself when free-on-terminate is set
// (its owner must then never touch it again). Destroying a started, unfinished
// thread sets the terminated flag and waits for it; but a derived class whose
// Execute uses the derived object's own members must call TerminateAndWait in its
// own destructor, before those members go. Terminate only sets the flag; Execute
// polls Terminated().
class TCommonThread {
 public:
  // Priority levels of SetPriority.
  enum : int {
    kPriorityIdle, kPriorityLowest, kPriorityBelowNormal, kPriorityNormal,
    kPriorityAboveNormal, kPriorityHighest, kPriorityTimeCritical
  };

  TCommonThread() = default;
  TCommonThread(const TCommonThread&) = delete;
  TCommonThread& operator=(const TCommonThread&) = delete;
  virtual ~TCommonThread();

  // Decrements the suspended-start counter; the thread starts when it reaches 0.
  void Resume();
  // Raises the suspended-start counter again; only before the thread has started.
  void Suspend();
  void Terminate() { FTerminated.store(true); }
  // Terminate, then WaitFor, for a started thread that does not free itself.
  void TerminateAndWait();
  bool Terminated() const { return FTerminated.load(); }
  bool Started() const { return FStarted.load(); }
  bool Finished() const { return FFinished.load(); }
  // Waits without limit for the thread to end and returns its exit code (at once
  // for a thread never started). Not for free-on-terminate threads.
  int WaitFor();
  int ExitCode() const { return FExitCode.load(); }
  void SetFreeOnTerminate(bool value) { FFreeOnTerminate.store(value); }
  bool FreeOnTerminate() const { return FFreeOnTerminate.load(); }
  // 0 idle .. 6 time-critical; mapped to the thread's nice value (19, 10, 5, 0, -5,
  // -10, -20), best effort: raising needs privileges and fails quietly without them.
  void SetPriority(int priority);
  int Priority() const { return FPriority.load(); }
  // The exception that ended Execute, if any.
  std::exception_ptr FatalException() const;

  static int NiceValue(int priority);

 protected:
  virtual void Execute() = 0;
  // Called on the thread with the exception that escaped Execute.
  virtual void HandleException(std::exception_ptr exception);
  void SetExitCode(int code) { FExitCode.store(code); }

 private:
  void Run();
  void ApplyPriority();

  std::thread FThread;
  mutable std::mutex FStateMutex;  // guards FThread's start and the finished wait
  std::condition_variable FFinishedChanged;
  int FSuspendCount = 1;
  std::atomic<bool> FStarted{false};
  std::atomic<bool> FFinished{false};
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFreeOnTerminate{false};
  std::atomic<int> FExitCode{0};
  std::atomic<int> FPriority{kPriorityNormal};
  std::atomic<int> FThreadId{0};
  std::exception_ptr FFatalException;
};

// Creates a thread object and starts it at once ("created running").
template <typename TThread, typename... TArgs>
std::unique_ptr<TThread> StartThread(TArgs&&... args) {
  auto thread = std::make_unique<TThread>(std::forward<TArgs>(args)...);
  thread->Resume();
  return thread;
}

class TGeneralThread : public TCommonThread {};

// A thread object with a critical section for the data it shares with its owner.
class TGeneralLockedThread : public TGeneralThread {
 public:
  void Lock() const ACQUIRE(FLock) { FLock.Enter(); }
  void Unlock() const RELEASE(FLock) { FLock.Leave(); }
  TCriticalSection& CriticalSection() const RETURN_CAPABILITY(FLock) { return FLock; }

 protected:
  mutable TCriticalSection FLock;
};

// A locked thread that offers interfaces without reference counting.
class TGeneralOwnedLockedThread : public TGeneralLockedThread {
 public:
  virtual int AddRef() { return -1; }
  virtual int Release() { return -1; }
};

// Runs a given callback on its own thread.
class TCallIndirectThread : public TGeneralThread {
 public:
  explicit TCallIndirectThread(std::function<void()> callback) : FCallback(std::move(callback)) {}
  ~TCallIndirectThread() override;

 protected:
  void Execute() override;

 private:
  std::function<void()> FCallback;
};

// An unnamed event with manual or automatic reset.
class TCommonEvent {
 public:
  explicit TCommonEvent(bool manualReset = true, bool initialState = false)
      : FManualReset(manualReset), FSignaled(initialState) {}
  TCommonEvent(const TCommonEvent&) = delete;
  TCommonEvent& operator=(const TCommonEvent&) = delete;

  void SetEvent();
  void ResetEvent();
  // Waits without limit; an automatic-reset event is reset by the wait it releases.
  void WaitFor();
  // Waits at most the given time; returns whether the event was signaled.
  bool WaitFor(std::uint32_t milliseconds);

 private:
  std::mutex FMutex;
  std::condition_variable FCondition;
  const bool FManualReset;
  bool FSignaled;
};

// Measures elapsed milliseconds on the monotonic clock. Times are 32-bit and wrap
// around (after 49.7 days); Elapsed is right across one wrap.
class TIntervalTimer {
 public:
  TIntervalTimer() { Start(); }
  void Start() { FStart = Now(); }
  std::uint32_t StartTime() const { return FStart; }
  std::uint32_t Elapsed() const { return ElapsedSince(FStart, Now()); }

  static std::uint32_t Now();
  static std::uint32_t ElapsedSince(std::uint32_t start, std::uint32_t now) { return now - start; }

 private:
  std::uint32_t FStart = 0;
};

// ---------------------------------------------------------------- files

// Attribute bits of TFileEnumerator.
enum : unsigned {
  kFileReadOnly = 0x01,   // the user cannot write it
  kFileHidden = 0x02,     // the name starts with "."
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

// The server's log. Lines end in CR LF; with the thread-id flag a line reads
// "Thread %d: %s"; time-stamp mode 1 puts the date and time in front
// ("2026-12-13 14:05:09: ..."), mode 2 the time of day ("14:05:09.042: ..."). Appends
// from all threads are serialised by the lock and by O_APPEND. A disabled log or one
// without a file name does nothing. Write failures are reported by the result, never
// thrown: logging must not stop the server.
class TLogFile : public TLockedObject {
 public:
  TLogFile() = default;
  explicit TLogFile(std::string fileName, bool enabled = true);

  void SetFileName(std::string fileName);
  std::string FileName() const;
  void SetEnabled(bool enabled);
  bool Enabled() const;
  void SetThreadIds(bool threadIds);
  void SetTimeStampMode(int mode);  // 0 none, 1 date and time, 2 time of day with milliseconds

  bool Add(const std::string& message);
  bool AddFormat(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Appends an empty line when the file exists.
  bool AddSeparator();
  // Deletes the file.
  void Clear();

  // The line Add writes for a message at the given local time (for tests).
  std::string FormatLine(const std::string& message, const std::tm& time, int milliseconds, int threadId) const;

 private:
  bool Append(const std::string& text) REQUIRES(FLock);

  std::string FFileName GUARDED_BY(FLock);
  bool FEnabled GUARDED_BY(FLock) = true;
  bool FThreadIds GUARDED_BY(FLock) = false;
  int FTimeStampMode GUARDED_BY(FLock) = 0;
};

// ---------------------------------------------------------------- versions

// A malformed version text or stream.
class EVersionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A program version: text form "%d.%d%d" of major, minor and release ("4.03"), then
// " beta %d" for a beta build and " (press preview)" when flagged. Stream form, all
// 32-bit little-endian: marker -100, format 1, major, minor, release, beta, one
// byte for the press flag.
struct TProgramVersion {
  int Major = 0;
  int Minor = 0;
  int Release = 0;
  int Beta = 0;  // 0 for a release
  bool PressPreview = false;

  std::string Text() const;
  // Throws EVersionError "'%s' is not a valid version number".
  static TProgramVersion Parse(const std::string& text);
  void SaveToStream(TStream& stream) const;
  // Throws EVersionError "Invalid version number on stream".
  static TProgramVersion LoadFromStream(TStream& stream);

  bool operator==(const TProgramVersion&) const = default;
};

// This program's version (1.0 release 0, "1.00").
const TProgramVersion& ProgramVersion();

// Reads a whole file. Throws EFileError ("Could not open '%s'", "Could not read '%s'.
// The file is corrupted").
std::string ReadWholeFile(const std::string& fileName);

// Writes a whole file through the safe file stream. Throws EFileError.
void WriteWholeFile(const std::string& fileName, std::string_view data);

}  // namespace zb
