/*
 * Implements the log. Each setter and query takes the object's critical section, and Add reads the
 * local time and thread id, formats the line and appends it while still holding that lock. Append
 * opens, writes and closes the file on every call, so a file deleted between calls is created
 * again under the current name. AddFormat builds the message text before any lock is taken and
 * then passes it to Add.
 */
#include "shell/CommonLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "shell/CommonText.h"
#include "shell/CommonThreads.h"

namespace zb {

TLogFile::TLogFile(std::string fileName, bool enabled) {
  // Assigning the guarded fields under the lock keeps clang's thread-safety analysis satisfied.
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
  // Out-of-range modes are clamped: -3 becomes 0 and 7 becomes 2.
  FTimeStampMode = std::clamp(mode, 0, 2);
}

std::string TLogFile::FormatLine(const std::string& message, const std::tm& time, int milliseconds,
                                 int threadId) const {
  // The lock is re-entrant, so Add can call this while it already holds it.
  TScopedLock lock(FLock);
  std::string line = message;
  // The thread prefix goes on first, so the stamp ends up in front of it: "9:05:03.042: Thread 4:
  // text".
  if (FThreadIds) line = FormatText("Thread %d: %s", threadId, line.c_str());
  if (FTimeStampMode == 1) {
    std::string stamp = FormatText("%.4d-%.2d-%.2d %.2d:%.2d:%.2d", time.tm_year + 1900, time.tm_mon + 1,
                                   time.tm_mday, time.tm_hour, time.tm_min, time.tm_sec);
    line = FormatText("%s: %s", stamp.c_str(), line.c_str());
  } else if (FTimeStampMode == 2) {
    // The hour has no padding, unlike the other fields, as in "9:05:03.042".
    std::string stamp = FormatText("%d:%.2d:%.2d.%.3d", time.tm_hour, time.tm_min, time.tm_sec, milliseconds);
    line = FormatText("%s: %s", stamp.c_str(), line.c_str());
  }
  return line + "\r\n";
}

bool TLogFile::Append(const std::string& text) {
  // O_APPEND puts every write at the current end of the file, even when other processes append
  // too; the 0666 mode is further narrowed by the umask.
  int handle = open(FFileName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (handle < 0) return false;
  std::size_t done = 0;
  bool ok = true;
  while (done < text.size()) {
    ssize_t n = write(handle, text.data() + done, text.size() - done);
    // Interrupted writes are retried, and short writes continue from where they stopped.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // A failing close also counts as a failed append, since close can report errors from earlier
  // writes.
  if (close(handle) != 0) ok = false;
  return ok;
}

bool TLogFile::Add(const std::string& message) {
  TScopedLock lock(FLock);
  // Returns true so that a disabled log does not look like a write failure to callers.
  if (!FEnabled || FFileName.empty()) return true;
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // Milliseconds within the current second, from 0 to 999.
  int milliseconds = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  return Append(FormatLine(message, local, milliseconds, CurrentThreadId()));
}

// Formats into a 512-byte stack buffer first, and only longer results take a second pass: a
// 600-character result gives length 600, a buffer of 601 for the terminator, then a trim to 600.
// An encoding error leaves the message empty, and an empty line is still logged.
bool TLogFile::AddFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char small[512];
  va_list copy;
  // The first vsnprintf consumes its argument list, so it works on a copy and keeps args intact
  // for the second pass.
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
  // Only adds the blank line when the file exists, so a new log does not begin with one.
  if (access(FFileName.c_str(), F_OK) != 0) return true;
  return Append("\r\n");
}

void TLogFile::Clear() {
  TScopedLock lock(FLock);
  if (!FEnabled || FFileName.empty()) return;
  // The result of unlink is ignored; the next Add creates the file again.
  unlink(FFileName.c_str());
}

}  // namespace zb
