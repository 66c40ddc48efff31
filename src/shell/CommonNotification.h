#pragma once

// Change notification: observer lists (plain and locked) and batched change notices.

#include <cstddef>
#include <functional>
#include <vector>

#include "shell/CommonLocks.h"

namespace zb {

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

}  // namespace zb
