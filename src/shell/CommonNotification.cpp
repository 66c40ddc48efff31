/*
 * Implements the observer list and the batched-change counter. Notify raises FNotifyDepth while it
 * walks the entries, so Remove only clears a callback instead of erasing it and the indexes stay
 * valid; Compact erases the cleared entries once the outermost Notify ends. Add, Remove, Notify
 * and ObserverCount each pair LockList with UnlockList, including when an exception leaves them.
 */
#include "shell/CommonNotification.h"

namespace zb {

void TNotificationManager::Add(TNotifyCallback callback, void* context) {
  LockList();
  // push_back can throw, and unlocking before the rethrow keeps the locked manager's section from
  // staying held.
  try {
    FEntries.push_back({callback, context});
  } catch (...) {
    UnlockList();
    throw;
  }
  UnlockList();
}

void TNotificationManager::Remove(TNotifyCallback callback, void* context) {
  LockList();
  auto found = std::find_if(FEntries.begin(), FEntries.end(), [&](const TEntry& e) {
    // Cleared entries are skipped, so removing the same pair twice during Notify matches a live
    // duplicate rather than the entry already removed.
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

void TNotificationManager::Compact() {
  // A Notify nested inside a callback leaves the cleared entries for the outer walk, which is
  // still indexing the vector.
  if (FNotifyDepth == 0) {
    FEntries.erase(std::remove_if(FEntries.begin(), FEntries.end(),
                                  [](const TEntry& e) { return e.Callback == nullptr; }),
                   FEntries.end());
  }
}

void TNotificationManager::Notify() {
  LockList();
  ++FNotifyDepth;
  try {
    // Entries added by a callback are not called in this round.
    const std::size_t count = FEntries.size();
    // With three entries and a callback that adds a fourth, count stays 3 and the new entry waits
    // for the next Notify.
    for (std::size_t i = 0; i < count && i < FEntries.size(); ++i) {
      // The entry is copied because a callback that adds an observer can reallocate the vector.
      TEntry entry = FEntries[i];
      if (entry.Callback != nullptr) entry.Callback(entry.Context, *this);
    }
  } catch (...) {
    --FNotifyDepth;
    Compact();
    UnlockList();
    throw;
  }
  --FNotifyDepth;
  Compact();
  UnlockList();
}

std::size_t TNotificationManager::ObserverCount() {
  LockList();
  std::size_t count = static_cast<std::size_t>(
      std::count_if(FEntries.begin(), FEntries.end(), [](const TEntry& e) { return e.Callback != nullptr; }));
  UnlockList();
  return count;
}

// ---------------------------------------------------------------- batched change

void TUpdatedObject::EndUpdate() {
  // When the counter is already 0, the call does nothing.
  if (FUpdateCount <= 0) return;
  --FUpdateCount;
  // Three nested BeginUpdate calls with five Changed calls in between produce one DoChange, when
  // the counter returns to 0.
  if (FUpdateCount == 0 && FChangePending) {
    FChangePending = false;
    // The flag is cleared first, so HasPendingChange is false while the callback runs.
    DoChange();
  }
}

void TUpdatedObject::Changed() {
  if (FUpdateCount < 1) {
    DoChange();
  } else {
    FChangePending = true;
  }
}

void TUpdatedObject::DoChange() {
  // An empty callback is skipped.
  if (FOnChange) FOnChange();
}

}  // namespace zb
