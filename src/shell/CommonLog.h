#pragma once

// The server's log file.

#include <ctime>
#include <string>

#include "shell/CommonLocks.h"

namespace zb {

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
  std::string FormatLine(const std::string& message, const std::tm& time, int milliseconds,
                         int threadId) const;

 private:
  bool Append(const std::string& text) REQUIRES(FLock);

  std::string FFileName GUARDED_BY(FLock);
  bool FEnabled GUARDED_BY(FLock) = true;
  bool FThreadIds GUARDED_BY(FLock) = false;
  int FTimeStampMode GUARDED_BY(FLock) = 0;
};

}  // namespace zb
