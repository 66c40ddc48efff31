#pragma once

// Critical sections for clang's thread-safety analysis, and the object bases with and
// without a lock or reference count that the subsystems derive from.

#include <atomic>
#include <mutex>

#include "shell/ThreadAnnotations.h"

namespace zb {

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

}  // namespace zb
