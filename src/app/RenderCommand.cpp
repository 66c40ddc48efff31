// The render and jobs sub-commands.
//
//   render FILE [ENTRY] -o OUT [options]   adds a render job for OUT and runs it in the
//                                          foreground; the same command again resumes
//                                          the job that an interruption left queued.
//   jobs                                   lists the queue.
//   jobs run [N]                           runs every waiting or paused job (or job N).
//   jobs remove N                          removes job N and its files.
//   jobs pack N FILE.zrj, jobs unpack FILE.zrj   move a job to another computer.
//
// Progress goes to standard error (a bar on a terminal, a line every few seconds
// otherwise, nothing with -q). SIGINT and SIGTERM interrupt the job: its files are
// kept, and the command exits with 130 or 143 after saying how to resume.

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/Commands.h"
#include "app/DocumentOptions.h"
#include "library/CompEntries.h"
#include "persistence/FracParReaders.h"
#include "persistence/FracParameters.h"
#include "render/FracRender.h"
#include "shell/CommonClasses.h"
#include "shell/GenSetup.h"

namespace zb::app {
namespace {

namespace fs = std::filesystem;

struct TRenderOptions {
  TDocumentOptions Document;
  std::string Output;
  std::string Size;
  std::string Frames;
  bool CurrentFrame = false;
  bool AllFrames = false;
  int Quality = 100;
  bool Transparent = false;
  bool Layers = false;
  std::string Compressor = "none";
  std::string Tiles;
  std::string Portion;
  bool KeepAspect = false;
  bool Linear = false;
  int Threads = 0;
  bool Overwrite = false;
  bool NoLog = false;
  bool Quiet = false;
  bool Restart = false;
  bool StillsOnly = false;
  bool AnimationsOnly = false;
  bool SkipExisting = false;
  std::string Data;  // iteration data file (.exr)
  std::string AntiAlias, AntiAliasThreshold, MotionBlur;
  bool AntiAlias3x3 = false;
};

struct TJobsOptions {
  std::vector<int> Numbers;
  int Threads = 0;
  bool Quiet = false;
};

// Wrong usage throws with exit code 2 and other failures with exit code 1. RunCommand receives
// these as ECommandFailed, and [[noreturn]] lets callers use them as the last statement of a
// branch.
[[noreturn]] void Usage(const std::string& message) { throw ECommandFailed(message, 2); }
[[noreturn]] void Failed(const std::string& message) { throw ECommandFailed(message, 1); }

// Formats with a fixed number of decimals and no locale, e.g. Fixed(3.14159, 1) gives "3.1". The
// string ends at the pointer that to_chars returns, because the buffer is not null-terminated.
std::string Fixed(double value, int decimals) {
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  return std::string(buffer, result.ptr);
}

// "AxB" with the separator given; false when the text is not two positive integers.
bool ParsePair(const std::string& text, char separator, int& a, int& b) {
  // Splits at the first separator only, e.g. "1920x1080" with 'x' gives 1920 and 1080, and
  // "--frames 3-7" with '-' gives 3 and 7. A missing separator fails before either half is parsed.
  const std::size_t at = text.find(separator);
  return at != std::string::npos && ParseInteger(text.substr(0, at), a) &&
         ParseInteger(text.substr(at + 1), b);
}

TRenderRect ParsePortion(const std::string& text) {
  TRenderRect rect;
  int values[4];
  std::size_t start = 0;
  // The first three values end at the next comma and the fourth takes the rest of the text.
  // "10,20,110,220" gives L=10, T=20, R=110, B=220, and any part that does not parse stops with a
  // usage error.
  for (int i = 0; i < 4; ++i) {
    const std::size_t comma = i < 3 ? text.find(',', start) : text.size();
    if (comma == std::string::npos || !ParseInteger(text.substr(start, comma - start), values[i]))
      Usage("--portion takes L,T,R,B in pixels");
    start = comma + 1;
  }
  rect = {values[0], values[1], values[2], values[3]};
  // The edges are checked in the order left/right, width, top/bottom, height, so the first problem
  // found is the one reported. Bounds against the image size are checked later by RunRender, once
  // the size is known.
  if (rect.Left >= rect.Right)
    Usage("The left edge of the portion to be rendered must be smaller than the right edge.");
  if (rect.Width() > 100000) Usage("The width of the portion to be rendered must not exceed 100000 pixels.");
  if (rect.Top >= rect.Bottom)
    Usage("The top edge of the portion to be rendered must be smaller than the bottom edge.");
  if (rect.Height() > 100000)
    Usage("The height of the portion to be rendered must not exceed 100000 pixels.");
  return rect;
}

// The width, height and title of a parameter set's "fractal" section (640 x 480
// and no title when absent).
void DocumentSize(const std::string& text, int& width, int& height, std::string* title = nullptr,
                  int* frames = nullptr) {
  // The defaults are set before the read, so a text that does not parse, or an empty text, still
  // gives 640 x 480. The title and frame count are left as the caller set them.
  width = 640;
  height = 480;
  try {
    TParReader reader{TEntryStream(text)};
    for (;;) {
      // NextKey is called before AtEnd is tested, so the loop stops after the last key has been
      // consumed. Keys of every section other than "fractal" are skipped without being read.
      const std::string key = reader.NextKey();
      if (reader.AtEnd()) break;
      if (reader.SectionName() != "fractal" || key.empty()) continue;
      if (key == "width") width = reader.ReadInteger();
      if (key == "height") height = reader.ReadInteger();
      if (key == "title" && title) *title = reader.ReadString();
      if (key == "frames" && frames) *frames = reader.ReadInteger();
    }
  } catch (const std::exception&) {
    // The job reports a parameter set that does not read.
  }
}

// Free megabytes of the drive holding `folder`, -1 when unknown.
double FreeMegabytes(const std::string& folder) {
  struct statvfs info {};
  // f_bavail counts the blocks available to an unprivileged process and f_frsize is the block
  // size. The product is divided by 2^20 to give megabytes.
  if (::statvfs(folder.c_str(), &info) != 0) return -1;
  return static_cast<double>(info.f_bavail) * static_cast<double>(info.f_frsize) / 1048576.0;
}

std::string AbsolutePath(const std::string& name) {
  std::error_code error;
  const fs::path path = fs::absolute(name, error);
  // When absolute() fails, the name is used as given and then normalised, so the result is never
  // empty for a non-empty name.
  return (error ? fs::path(name) : path).lexically_normal().string();
}

// Saving the configuration also persists the render queue. A failure is printed instead of thrown,
// so the job itself still goes on or finishes.
void SaveQueue() {
  try {
    ConfigManager().SaveAll();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zenorbiscape: %s\n", e.what());
  }
}

// One run of a command that runs jobs, for the LoadAttempts rule: raises the count at
// the start, and stores it as 0 once the run has lasted 90 seconds (Tick, from the job
// runner's watcher while the command waits for it) and at every normal end (the
// destructor, also when the command fails or is interrupted). Only a run that breaks
// off early (killed, crashed) leaves it raised.
class TRenderSession {
 public:
  // BeginSession raises the run count and reports whether interrupted calculating jobs may
  // restart. Saving at once makes the raised count persist even if the process dies before any job
  // runs.
  TRenderSession() : FQueue(ConfigManager().Render) {
    FRestartCalculating = FQueue.BeginSession();
    SaveQueue();
  }
  ~TRenderSession() { Settle(); }
  TRenderSession(const TRenderSession&) = delete;
  TRenderSession& operator=(const TRenderSession&) = delete;

  // Whether jobs that were calculating when the last run ended may restart.
  bool RestartCalculating() const { return FRestartCalculating; }
  // Tick runs on the watcher thread about every 200 ms. Settle is called only once 90 seconds have
  // passed since the session was made.
  void Tick() {
    if (std::chrono::steady_clock::now() - FStarted >= std::chrono::seconds(90)) Settle();
  }

 private:
  void Settle() {
    // exchange makes Settle run once, whether it is reached first from Tick on the watcher thread
    // or from the destructor on the main thread.
    if (FSettled.exchange(true)) return;
    FQueue.SessionSettled();
    SaveQueue();
  }
  TRenderQueue FQueue;
  const std::chrono::steady_clock::time_point FStarted = std::chrono::steady_clock::now();
  bool FRestartCalculating = true;
  std::atomic<bool> FSettled{false};
};

// Blocks SIGINT and SIGTERM in every thread started afterwards, and watches for them
// on a thread of its own that interrupts the job and reports progress meanwhile.
class TJobRunner {
 public:
  TJobRunner(TRenderJob& job, bool quiet, TRenderSession& session)
      : FJob(job), FQuiet(quiet), FSession(session) {
    // The mask is set on the calling thread before the watcher and the job's worker threads start,
    // so they inherit it. The signals then reach only sigtimedwait in Watch instead of ending the
    // process.
    sigemptyset(&FSignals);
    sigaddset(&FSignals, SIGINT);
    sigaddset(&FSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &FSignals, &FOldMask);
    FTerminal = ::isatty(STDERR_FILENO) == 1;
  }
  // Restores the mask the caller had, so signals behave normally again once the job has returned.
  ~TJobRunner() { pthread_sigmask(SIG_SETMASK, &FOldMask, nullptr); }
  TJobRunner(const TJobRunner&) = delete;
  TJobRunner& operator=(const TJobRunner&) = delete;

  // Runs the job; answers whether it finished. The signal that interrupted it, if
  // any, is in Signal().
  bool Run() {
    // FStop is reset so the runner can be used for another Run.
    FStop.store(false);
    std::thread watcher([this] { Watch(); });
    bool finished = false;
    std::exception_ptr error;
    try {
      finished = FJob.Run();
    } catch (...) {
      error = std::current_exception();
    }
    FStop.store(true);
    watcher.join();
    if (!FQuiet) {
      // The last state: the bar filled, or a closing line.
      const double elapsed =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - FStarted).count();
      // One last report after the watcher has stopped shows the final progress, e.g. a full bar
      // when the job finished.
      Report(elapsed);
      if (FTerminal) std::fprintf(stderr, "\n");
    }
    if (error) std::rethrow_exception(error);
    return finished;
  }
  int Signal() const { return FSignal.load(); }

 private:
  void Watch() {
    const auto started = FStarted;
    auto lastLine = started;
    // The 200 ms timeout bounds how long the loop takes to notice FStop and sets how often a
    // terminal bar is redrawn.
    const timespec wait{0, 200 * 1000 * 1000};
    while (!FStop.load()) {
      const int signal = sigtimedwait(&FSignals, nullptr, &wait);
      if (signal == SIGINT || signal == SIGTERM) {
        // Only the first signal is kept, for the exit code, but each SIGINT or SIGTERM calls
        // Interrupt again.
        if (FSignal.load() == 0) FSignal.store(signal);
        FJob.Interrupt();
      }
      FSession.Tick();
      if (FQuiet) continue;
      const auto now = std::chrono::steady_clock::now();
      const double elapsed = std::chrono::duration<double>(now - started).count();
      // Without a terminal, a line is printed at most every 5 seconds. On a terminal the bar is
      // redrawn on every pass.
      if (!FTerminal && now - lastLine < std::chrono::seconds(5)) continue;
      lastLine = now;
      Report(elapsed);
    }
  }

  void Report(double elapsed) {
    const double total = static_cast<double>(FJob.ProgressTotal());
    const double done = static_cast<double>(FJob.ProgressDone());
    // Nothing is shown until the job knows its total, which also avoids dividing by zero.
    if (total <= 0) return;
    const double fraction = std::clamp(done / total, 0.0, 1.0);
    // The remaining time assumes a steady rate. For example, done 250 of 1000 after 10 s gives a
    // fraction of 0.25, 10 × 0.75 / 0.25 = 30 s remaining and 25 pixels/s. The bar then has 7 of
    // 30 cells filled, since 7.5 is truncated.
    const double remaining = fraction > 0 ? elapsed * (1 - fraction) / fraction : 0;
    const double rate = elapsed > 0 ? done / elapsed : 0;
    const std::string numbers = Fixed(fraction * 100, 1) + "%  " + TimeText(elapsed) + " elapsed, " +
                                TimeText(remaining) + " remaining, " + Fixed(rate, 2) + " pixels/s";
    if (FTerminal) {
      constexpr int kBar = 30;
      const int filled = static_cast<int>(fraction * kBar);
      // The leading '\r' returns to the start of the line, so the bar overwrites itself. The
      // trailing space covers a line that got shorter.
      std::fprintf(stderr, "\r[%s%s] %s ", std::string(static_cast<std::size_t>(filled), '#').c_str(),
                   std::string(static_cast<std::size_t>(kBar - filled), '-').c_str(), numbers.c_str());
    } else {
      std::fprintf(stderr, "%s: %s\n", FJob.Settings().Name.c_str(), numbers.c_str());
    }
    std::fflush(stderr);
  }

  static std::string TimeText(double seconds) {
    const long long s = static_cast<long long>(seconds);
    // Hours are not wrapped, and minutes and seconds are padded to two digits, e.g. 3725 seconds
    // gives "1:02:05".
    return FormatText("%lld:%.2lld:%.2lld", s / 3600, s / 60 % 60, s % 60);
  }

  TRenderJob& FJob;
  bool FQuiet;
  bool FTerminal = false;
  TRenderSession& FSession;
  const std::chrono::steady_clock::time_point FStarted = std::chrono::steady_clock::now();
  sigset_t FSignals{};
  sigset_t FOldMask{};
  std::atomic<bool> FStop{false};
  std::atomic<int> FSignal{0};
};

// Runs one queued job in the foreground; returns the exit code.
int RunQueuedJob(TRenderJob& job, int threads, bool quiet, TRenderSession& session) {
  TRenderQueue queue(ConfigManager().Render);
  // hardware_concurrency may answer 0, so max with 1 guarantees at least one thread when --threads
  // is not given.
  job.SetThreadCount(threads > 0 ? threads
                                 : static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
  // The job is marked calculating and saved before it runs, so a crash or kill leaves the mark
  // behind. RunJobsRun uses that mark to hold such jobs back.
  queue.SetCalculating(job.Number(), true);
  SaveQueue();
  TJobRunner runner(job, quiet, session);
  bool finished = false;
  try {
    finished = runner.Run();
  } catch (const std::exception& e) {
    // On an error, the mark is cleared and the job stays queued, so the same command can resume
    // it.
    queue.SetCalculating(job.Number(), false);
    SaveQueue();
    Failed(std::string(e.what()) + " The job is kept; run the command again to resume it.");
  }
  if (finished) {
    // Only a finished job leaves the queue.
    queue.Remove(job.Number());
    SaveQueue();
    if (!quiet)
      for (const std::string& file : job.FilesWritten()) std::fprintf(stderr, "Wrote %s\n", file.c_str());
    // A job whose parameter sets all failed to load ends normally but made nothing.
    if (job.FilesWritten().empty())
      Failed(FormatText("No image was written; the log '%s' says why", job.LogFileName().c_str()));
    return 0;
  }
  // An interrupted job stays queued but is no longer marked calculating. The exit code follows the
  // shell convention of 128 plus the signal number: 130 for SIGINT, 143 for SIGTERM. 130 is also
  // used when no signal was recorded.
  queue.SetCalculating(job.Number(), false);
  SaveQueue();
  std::fprintf(stderr,
               "Job interrupted. Run the same command again (or `zenorbiscape jobs run`) to resume it.\n");
  const int signal = runner.Signal();
  return signal == SIGTERM ? 143 : 130;
}

// The queued job whose destination is `destination`, or null.
std::unique_ptr<TRenderJob> FindQueuedJob(const std::string& destination) {
  for (const TRenderJobSetting& setting : ConfigManager().Render.Jobs) {
    try {
      // Each queued job's header is opened in queue order, and the first whose destination path
      // equals the given one is returned. The caller passes absolute, normalised paths, so the
      // comparison is on text.
      std::unique_ptr<TRenderJob> job = TRenderJob::Open(StateFolder(), setting.Id);
      if (job->Settings().Destination == destination) return job;
    } catch (const std::exception&) {
      // A job whose header does not read is not this one.
    }
  }
  return nullptr;
}

// The parameter sets of FILE [ENTRY]: one, or every one of the file (a batch, with
// the file's formula entries).
// `batch` tells whether they go to a folder; `existing` names an image of the batch that
// exists already (empty with --overwrite or --skip-existing).
void ReadParameterSets(const TRenderOptions& o, TRenderJobSettings& s, std::string& firstSet, int& setCount,
                       bool& batch, std::string& existing) {
  std::unique_ptr<TEntryReader> file;
  try {
    file = TEntryReader::FromFile(o.Document.File);
  } catch (const std::exception& e) {
    Failed(e.what());
  }
  std::vector<int> sets;
  std::error_code error;
  // Output counts as a folder when it names an existing directory or ends with '/', even if that
  // directory does not exist yet.
  const bool toFolder = fs::is_directory(o.Output, error) || o.Output.ends_with('/');
  if (!o.Document.Entry.empty()) {
    const int index = file->IndexOf(o.Document.Entry);
    if (index < 0)
      Failed(FormatText("Could not open '%s' in '%s'", o.Document.Entry.c_str(), o.Document.File.c_str()));
    sets.push_back(index);
  } else {
    for (int i = 0; i < file->Count(); ++i) {
      const std::string& name = file->Items(i).Name;
      // Entries named "comment" and every entry with a ':' in its name, such as "FRM:..." formula
      // entries, are not parameter sets.
      if (!NamesEqual(name, "comment") && name.find(':') == std::string::npos) sets.push_back(i);
    }
  }
  if (sets.empty()) Failed(FormatText("'%s' holds no parameter sets", o.Document.File.c_str()));
  // Without an entry and with a folder as OUT, every parameter set is rendered (a batch).
  batch = o.Document.Entry.empty() && (sets.size() > 1 || toFolder);
  if (batch && !toFolder)
    Usage(FormatText("'%s' holds %d parameter sets: name one, or give a folder as -o to render them all",
                     o.Document.File.c_str(), static_cast<int>(sets.size())));
  if (o.StillsOnly && o.AnimationsOnly) Usage("choose one of --stills-only and --animations-only");
  if (!batch && (o.StillsOnly || o.AnimationsOnly || o.SkipExisting))
    Usage("--stills-only, --animations-only and --skip-existing choose among the parameter sets of a batch");
  if (batch) {
    // The images as the job will name them (its title, or "Image%.3d" by its place
    // among the sets rendered): with --skip-existing a set whose image exists is left
    // out, otherwise an existing image needs --overwrite.
    std::vector<int> chosen;
    for (const int index : sets) {
      int width = 0, height = 0;
      std::string title;
      // Each set's title is read from its "fractal" section. Characters that a file name cannot
      // hold, such as '/' and ':', become spaces.
      DocumentSize(std::string(file->GetStream(index).Text()), width, height, &title);
      for (char& c : title)
        if (std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos) c = ' ';
      // Untitled sets are numbered by their place among the sets kept so far, e.g. the third kept
      // set with no title becomes "Image002.png".
      if (title.empty()) title = FormatText("Image%.3d", static_cast<int>(chosen.size()));
      const std::string image = (fs::path(o.Output) / (title + ".png")).string();
      // Besides the still image, the first frame of a sequence is checked, as is the frame that
      // atoi reads from --frames. For "5-10", atoi stops at '-' and gives 5.
      const bool exists = fs::exists(image, error) || fs::exists(ExportSequenceFileName(image, 1), error) ||
                          (!o.Frames.empty() &&
                           fs::exists(ExportSequenceFileName(image, std::atoi(o.Frames.c_str())), error));
      // Only the first existing image is recorded. RunRender reports it only when no queued job
      // can be resumed instead.
      if (exists && !o.SkipExisting && !o.Overwrite && existing.empty()) existing = image;
      if (!exists || !o.SkipExisting) chosen.push_back(index);
    }
    sets = std::move(chosen);
  }
  // setCount can be 0 here when --skip-existing dropped every set. RunRender uses that to stop
  // without work.
  setCount = static_cast<int>(sets.size());

  s.Source = AbsolutePath(o.Document.File);
  TEntryWriter text;
  for (const int index : sets)
    text.AddEntry(file->GetStream(index), file->Items(index).Name, TEntryStoreMode::Plain,
                  file->Items(index).Info);
  // A batch also carries every entry with ':' in its name, so the formulas its sets use travel in
  // the job's parameter text.
  if (batch)
    for (int i = 0; i < file->Count(); ++i)
      if (file->Items(i).Name.find(':') != std::string::npos)
        text.AddEntry(file->GetStream(i), file->Items(i).Name, TEntryStoreMode::Plain, file->Items(i).Info);
  s.ParameterText = text.Text();
  // firstSet stays empty when no set is left, and DocumentSize then falls back to 640 x 480 with
  // one frame.
  if (!sets.empty()) firstSet = std::string(file->GetStream(sets[0]).Text());
}

int RunRender(const TRenderOptions& o) {
  if (o.AntiAlias.empty() && (!o.AntiAliasThreshold.empty() || o.AntiAlias3x3))
    Usage("--aa-threshold and --aa-3x3 need --aa DEPTH");
  // The bools add up as 0 or 1 each, so any two of the three frame choices are rejected.
  if (o.CurrentFrame + o.AllFrames + !o.Frames.empty() > 1)
    Usage("choose one of --frames, --current-frame and --all-frames");

  TRenderJobSettings s;
  std::string firstSet;  // the text of the first parameter set (its size)
  int setCount = 1;
  bool batch = false;
  std::string existing;  // an image of a batch that is there already
  if (!o.Document.Formula.empty() || !o.Document.Sets.empty()) {
    // A document built from formulas or changed by --set: its parameter text is the
    // job's one parameter set, its formulas found beside the file or formula given.
    TCustomFractal fractal;
    BuildDocument(o.Document, fractal,
                  [](const std::string& warning) { std::fprintf(stderr, "%s\n", warning.c_str()); });
    firstSet = ParameterSetText(fractal);
    // The entry is named after the image (letters, digits, '-' and '_').
    std::string name = fs::path(o.Output).stem().string();
    for (char& c : name)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') c = '_';
    if (name.empty()) name = "Render";
    TEntryWriter text;
    text.AddEntry(std::string_view(firstSet), name, TEntryStoreMode::Plain, "");
    s.ParameterText = text.Text();
    // Without a file, the source is the formula text up to its last ':'. If there is no ':', rfind
    // gives npos and substr keeps the whole text.
    const std::string given = o.Document.File.empty()
                                  ? o.Document.Formula.substr(0, o.Document.Formula.rfind(':'))
                                  : o.Document.File;
    s.Source = AbsolutePath(given);
  } else {
    ReadParameterSets(o, s, firstSet, setCount, batch, existing);
  }
  std::error_code error;
  s.Destination = AbsolutePath(o.Output);
  s.Batch = batch;
  if (!o.Data.empty()) {
    if (batch) Usage("--data writes the iteration data of one parameter set: name its entry");
    const std::string extension = fs::path(o.Data).extension().string();
    if (extension.size() != 4 || !NamesEqual(extension, ".exr"))
      Usage(FormatText("The iteration data file '%s' must have the extension .exr", o.Data.c_str()));
    s.DataDestination = AbsolutePath(o.Data);
  }

  // A batch always writes PNG images. A single image takes its format from Output's extension.
  std::optional<TExportFormat> format = TExportFormat::PNG;
  if (!batch) {
    format = ExportFormatOfFile(o.Output);
    if (!format)
      Usage(FormatText("Cannot tell the image format of '%s' from its extension", o.Output.c_str()));
  }
  s.Format = static_cast<int>(*format);
  // Anything outside 0..100 is clamped here, although the option's own check already limits it.
  s.Export.Quality = std::clamp(o.Quality, 0, 100);
  s.Export.SaveTransparency = o.Transparent;
  s.Export.SaveLayers = o.Layers;
  if (o.Compressor == "mjpeg")
    s.Export.SetCompressor(kCompressorMJPG);
  else if (o.Compressor != "none")
    Usage("--compressor takes none or mjpeg");
  s.Export.ApplyFormat(*format);

  int width = 0, height = 0;
  if (!o.Size.empty()) {
    if (!ParsePair(o.Size, 'x', width, height) || width < 1 || height < 1 || width > 100000 ||
        height > 100000)
      Usage("--size takes WxH in pixels (1 to 100000)");
  } else {
    // Without --size, the first set's own width and height are used.
    DocumentSize(firstSet, width, height);
  }
  int documentFrames = 1;  // the animation's frame count, for --all-frames
  {
    int ignoredWidth = 0, ignoredHeight = 0;
    // documentFrames stays 1 when the first set has no "frames" key.
    DocumentSize(firstSet, ignoredWidth, ignoredHeight, nullptr, &documentFrames);
  }
  s.ImageWidth = width;
  s.ImageHeight = height;
  // The portion defaults to the whole image. A given portion has to lie inside it, e.g. within
  // 0..640 by 0..480 for the default size.
  s.Portion = {0, 0, width, height};
  if (!o.Portion.empty()) {
    s.Portion = ParsePortion(o.Portion);
    if (s.Portion.Left < 0 || s.Portion.Top < 0 || s.Portion.Right > width || s.Portion.Bottom > height)
      Usage(FormatText("--portion must lie inside the image of %d x %d pixels", width, height));
  }
  s.Flags = 0;
  if (!o.NoLog) s.Flags |= kRenderWriteLog;
  if (o.KeepAspect) s.Flags |= kRenderOriginalAspect;
  if (o.Linear) s.Flags |= kRenderForceLinear;
  if (!o.AntiAlias.empty()) {
    if (!ParseInteger(o.AntiAlias, s.AntiAliasDepth) || s.AntiAliasDepth < 0 || s.AntiAliasDepth > 4)
      Usage("--aa takes a depth of 0 (off) to 4");
    s.AntiAliasSubdivision = o.AntiAlias3x3 ? 1 : 0;
    // The threshold defaults to 0.1. The test !(x >= 0) also rejects NaN.
    s.AntiAliasThreshold = 0.1;
    if (!o.AntiAliasThreshold.empty() &&
        (!ParseFloat(o.AntiAliasThreshold, s.AntiAliasThreshold) || !(s.AntiAliasThreshold >= 0) ||
         !std::isfinite(s.AntiAliasThreshold)))
      Usage("--aa-threshold takes a number of 0 or more");
  }
  if (!o.MotionBlur.empty()) {
    // A fraction of the motion per frame ("0.5"), or a percentage ("50%").
    std::string amount = o.MotionBlur;
    const bool percent = amount.ends_with('%');
    if (percent) amount.pop_back();
    if (!ParseFloat(amount, s.MotionBlur) || !std::isfinite(s.MotionBlur) || s.MotionBlur < 0 ||
        s.MotionBlur > (percent ? 1000 : 10))
      Usage("--motion-blur takes an amount from 0 (off) to 10, or a percentage such as 50%");
    // A percentage is turned into a fraction, e.g. "50%" gives 0.5. The 1000% limit matches the
    // plain limit of 10.
    if (percent) s.MotionBlur /= 100;
  }
  if (o.StillsOnly) s.Flags |= kRenderStillsOnly;
  if (o.AnimationsOnly) s.Flags |= kRenderAnimationsOnly;
  if (o.AllFrames) s.Flags |= kRenderAllFrames;
  if (!o.Frames.empty()) {
    if (!ParsePair(o.Frames, '-', s.RangeFirst, s.RangeLast) || s.RangeFirst < 1 ||
        s.RangeLast < s.RangeFirst)
      Usage("--frames takes A-B with 1 <= A <= B");
  } else if (!o.AllFrames) {
    // Without --frames or --all-frames, only the current frame is rendered, so --current-frame
    // makes no difference on its own.
    s.Flags |= kRenderCurrentFrame;
  }

  // One job, or one per tile.
  std::vector<TRenderJobSettings> jobs;
  if (!o.Tiles.empty()) {
    int columns = 0, rows = 0;
    if (batch) Usage("--tiles renders one parameter set");
    if (!ParsePair(o.Tiles, 'x', columns, rows)) Usage("--tiles takes CxR");
    std::vector<TRenderTile> tiles;
    try {
      tiles = SplitIntoTiles(s.Portion.Width(), s.Portion.Height(), columns, rows);
    } catch (const ERenderError& e) {
      Usage(e.what());
    }
    for (const TRenderTile& tile : tiles) {
      TRenderJobSettings t = s;
      // Tile rectangles from SplitIntoTiles are relative to the portion and are shifted by its
      // left and top edges. Each tile gets its own output file and, with --data, its own data
      // file.
      t.Portion = {s.Portion.Left + tile.Portion.Left, s.Portion.Top + tile.Portion.Top,
                   s.Portion.Left + tile.Portion.Right, s.Portion.Top + tile.Portion.Bottom};
      t.Destination = TileFileName(s.Destination, tile.Suffix);
      if (!s.DataDestination.empty()) t.DataDestination = TileFileName(s.DataDestination, tile.Suffix);
      jobs.push_back(std::move(t));
    }
  } else {
    jobs.push_back(s);
  }
  // A batch job is named after the parameter file. A single image or tile is named after its
  // output file.
  for (TRenderJobSettings& job : jobs)
    job.Name = batch ? fs::path(job.Source).stem().string() : fs::path(job.Destination).stem().string();

  // Policies of the render dialog.
  if (batch && !fs::is_directory(s.Destination, error) && !fs::create_directories(s.Destination, error))
    Failed(FormatText("The directory '%s' could not be created.", s.Destination.c_str()));
  // The destination folder must be writable. For a batch that is Output itself, created just
  // above; otherwise it is the image's parent folder.
  const std::string folder = batch ? s.Destination : fs::path(s.Destination).parent_path().string();
  if (::access(folder.c_str(), W_OK) != 0) Failed(FormatText("Could not create '%s'", s.Destination.c_str()));
  if (!s.DataDestination.empty() && ::access(fs::path(s.DataDestination).parent_path().c_str(), W_OK) != 0)
    Failed(FormatText("Could not create '%s'", s.DataDestination.c_str()));
  const std::string stateFolder = StateFolder();
  if (!ForceFolders(stateFolder))
    Failed(FormatText("The directory '%s' could not be created.", stateFolder.c_str()));

  if (s.MotionBlur > 0) {
    if (!o.Tiles.empty())
      std::fprintf(stderr,
                   "Warning: motion blur will not be calculated accurately when the image is split into "
                   "tiles.\n");
    // The blur holds every layer at full size in floating colour.
    const double needed = static_cast<double>(s.Portion.Width()) * s.Portion.Height() / 32768;
    const double physical = static_cast<double>(::sysconf(_SC_PHYS_PAGES)) *
                            static_cast<double>(::sysconf(_SC_PAGE_SIZE)) / 1048576;
    if (physical > 0 && needed > physical - std::min(64.0, physical / 4) && !o.Overwrite)
      Failed(
          "Zenorbiscape might run out of memory when performing motion blur at this size. Add --overwrite to "
          "render anyway.");
  }
  // Four bytes per pixel are counted when alpha is stored, three otherwise.
  const double bytes = RenderStoresAlpha(s) ? 4 : 3;
  const int frames =
      (s.Flags & kRenderAllFrames) ? std::max(1, documentFrames) : s.RangeLast - s.RangeFirst + 1;
  // Iteration data adds floating colours and, per layer, a count and an index.
  const double dataBytes = s.DataDestination.empty() ? 0 : 24;
  // A rough disk estimate, e.g. 1920 × 1080 × 3 × 0.6 / 2^20 ≈ 3.6 MB for one frame of one set. It
  // is multiplied by the number of sets, and by the frame count unless only the current frame is
  // rendered.
  const double estimate = static_cast<double>(width) * height * (bytes + dataBytes) * 0.6 / 1048576 *
                          static_cast<double>(setCount) * ((s.Flags & kRenderCurrentFrame) ? 1 : frames);
  double destinationFree = FreeMegabytes(folder), systemFree = FreeMegabytes(stateFolder);
  struct stat a {
  }, b{};
  // When the destination and the state folder are on the same device, both share one pool of
  // space, so each is allowed half.
  if (::stat(folder.c_str(), &a) == 0 && ::stat(stateFolder.c_str(), &b) == 0 && a.st_dev == b.st_dev) {
    destinationFree /= 2;
    systemFree /= 2;
  }
  if (!o.Quiet)
    std::fprintf(stderr, "Estimated size %s MB; free %s MB at the destination, %s MB in the system folder\n",
                 Fixed(estimate, 1).c_str(), Fixed(destinationFree, 1).c_str(), Fixed(systemFree, 1).c_str());
  // A negative free value means unknown and never blocks. --overwrite also overrides this check.
  if (((destinationFree >= 0 && estimate > destinationFree) || (systemFree >= 0 && estimate > systemFree)) &&
      !o.Overwrite)
    Failed(
        "Zenorbiscape might run out of disk space in the destination folder or the system folder while "
        "rendering. Add --overwrite to render anyway.");

  TRenderQueue queue(ConfigManager().Render);
  TRenderSession session;
  int exitCode = 0;
  for (const TRenderJobSettings& settings : jobs) {
    std::unique_ptr<TRenderJob> job = FindQueuedJob(settings.Destination);
    // --restart discards a queued job for the same destination, with its files, before a new one
    // is made.
    if (job && o.Restart) {
      job->RemoveFiles();
      queue.Remove(job->Number());
      SaveQueue();
      job.reset();
    }
    // With --skip-existing the sets chosen shrink as the queued job writes its images.
    const auto sameJob = [&](const TRenderJobSettings& queued) {
      TRenderJobSettings compared = settings;
      // With --skip-existing, the sets chosen now may be fewer than when the job was queued. The
      // queued parameter text is therefore taken over, and only the other settings have to match.
      if (o.SkipExisting) compared.ParameterText = queued.ParameterText;
      return queued == compared;
    };
    if (job && !sameJob(job->Settings()))
      Failed(
          FormatText("A queued job renders to '%s' with other settings or parameters; add --restart to "
                     "start it over",
                     settings.Destination.c_str()));
    if (!job) {
      // With nothing queued and every image of the batch already present, the loop ends and the
      // exit code stays 0.
      if (batch && setCount == 0) {
        if (!o.Quiet)
          std::fprintf(stderr, "Every image of the batch exists already in '%s'\n", s.Destination.c_str());
        break;
      }
      if (!existing.empty())
        Failed(
            FormatText("'%s' already exists; add --overwrite (-y) to replace it or --skip-existing to "
                       "leave it",
                       existing.c_str()));
      for (const std::string* file : {&settings.Destination, &settings.DataDestination})
        if (!batch && !file->empty() && fs::exists(*file, error) && !o.Overwrite)
          Failed(FormatText("'%s' already exists; add --overwrite (-y) to replace it", file->c_str()));
      // The header is written and the job queued and saved before it runs, so an interruption
      // leaves a job that the same command finds again through its destination.
      job = std::make_unique<TRenderJob>(stateFolder, queue.NewJobNumber(stateFolder), settings);
      try {
        job->WriteHeader();
      } catch (const std::exception& e) {
        Failed(e.what());
      }
      queue.Add(job->Number(), false);
      SaveQueue();
    } else if (!o.Quiet) {
      std::fprintf(stderr, "Resuming the queued job '%s'\n", settings.Name.c_str());
    }
    exitCode = RunQueuedJob(*job, o.Threads, o.Quiet, session);
    // The first job or tile that fails or is interrupted stops the loop, and later tiles are not
    // started.
    if (exitCode != 0) return exitCode;
  }
  return exitCode;
}

int RunJobsList() {
  // The configuration's job list is copied. Jobs are numbered from 1 by their place in it, and the
  // other jobs commands take those numbers.
  const std::vector<TRenderJobSetting> jobs = ConfigManager().Render.Jobs;
  std::string text;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    try {
      const std::unique_ptr<TRenderJob> job = TRenderJob::Open(StateFolder(), jobs[i].Id);
      text += std::to_string(i + 1) + "  " + job->Settings().Name + "  " + job->StatusText() + "  " +
              job->Settings().Destination + "\n";
    } catch (const std::exception& e) {
      // A job whose header does not read is still listed, with its id in four hex digits and the
      // error text.
      text += std::to_string(i + 1) + "  (unreadable job " +
              FormatText("%.4x", static_cast<unsigned>(jobs[i].Id)) + ": " + e.what() + ")\n";
    }
  }
  WriteOut(text);
  return 0;
}

int RunJobsRun(const TJobsOptions& o) {
  TRenderSession session;
  // Read once for the whole run, before any job starts.
  const bool restartCalculating = session.RestartCalculating();
  const std::vector<TRenderJobSetting> jobs = ConfigManager().Render.Jobs;
  // Every number given is checked before any job runs, so one bad number runs nothing.
  for (const int number : o.Numbers)
    if (number < 1 || number > static_cast<int>(jobs.size())) Usage(FormatText("There is no job %d", number));
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const bool chosen = o.Numbers.empty() || std::find(o.Numbers.begin(), o.Numbers.end(),
                                                       static_cast<int>(i) + 1) != o.Numbers.end();
    if (!chosen) continue;
    // A job left marked calculating by a run that broke off is skipped only when no numbers were
    // given. Naming it runs it anyway.
    if (o.Numbers.empty() && jobs[i].Calculating && !restartCalculating) {
      std::fprintf(stderr,
                   "Job %d was calculating when an earlier run broke off; it stays stopped (run it with "
                   "`jobs run %d`)\n",
                   static_cast<int>(i) + 1, static_cast<int>(i) + 1);
      continue;
    }
    std::unique_ptr<TRenderJob> job;
    try {
      job = TRenderJob::Open(StateFolder(), jobs[i].Id);
    } catch (const std::exception& e) {
      // A job that cannot be opened is reported and passed over, and the other jobs still run.
      std::fprintf(stderr, "zenorbiscape: job %d: %s\n", static_cast<int>(i) + 1, e.what());
      continue;
    }
    const int code = RunQueuedJob(*job, o.Threads, o.Quiet, session);
    if (code != 0) return code;
  }
  return 0;
}

int RunJobsRemove(int number) {
  TRenderQueue queue(ConfigManager().Render);
  const std::vector<TRenderJobSetting> jobs = ConfigManager().Render.Jobs;
  if (number < 1 || number > static_cast<int>(jobs.size())) Usage(FormatText("There is no job %d", number));
  const int id = jobs[static_cast<std::size_t>(number - 1)].Id;
  // The job is built from its id with empty settings only to remove its files. The queue entry is
  // removed after that.
  TRenderJob(StateFolder(), id, TRenderJobSettings{}).RemoveFiles();
  queue.Remove(id);
  SaveQueue();
  return 0;
}

int RunJobsPack(int number, const std::string& fileName) {
  const std::vector<TRenderJobSetting> jobs = ConfigManager().Render.Jobs;
  if (number < 1 || number > static_cast<int>(jobs.size())) Usage(FormatText("There is no job %d", number));
  try {
    // Opens the job at the listed position and writes it and its files to the given file.
    TRenderJob::Open(StateFolder(), jobs[static_cast<std::size_t>(number - 1)].Id)->Pack(fileName);
  } catch (const std::exception& e) {
    Failed(e.what());
  }
  return 0;
}

int RunJobsUnpack(const std::string& fileName) {
  TRenderQueue queue(ConfigManager().Render);
  const std::string folder = StateFolder();
  std::unique_ptr<TRenderJob> job;
  try {
    // The job gets a fresh number in the local state folder before it is added to the queue.
    job = TRenderJob::Unpack(fileName, folder, queue.NewJobNumber(folder));
  } catch (const std::exception&) {
    Failed(FormatText("Could not restore the job '%s'.", fileName.c_str()));
  }
  queue.Add(job->Number(), false);
  SaveQueue();
  // The number printed is the queue's size after the add.
  WriteOut(FormatText("%d  %s  %s\n", static_cast<int>(ConfigManager().Render.Jobs.size()),
                      job->Settings().Name.c_str(), job->StatusText().c_str()));
  return 0;
}

}  // namespace

void RegisterRenderCommands(CLI::App& app, TCommandContext& context) {
  // The options live in a shared_ptr that the callbacks hold, so they outlive this function.
  // context is captured by reference and must outlive the app.
  auto o = std::make_shared<TRenderOptions>();
  CLI::App* render = app.add_subcommand("render", "Render a parameter set to an image file (resumable)");
  AddDocumentOptions(*render, o->Document);
  render
      ->add_option("-o,--output", o->Output,
                   "Image file; its extension chooses the format (a folder for a batch)")
      ->required();
  render->add_option("--size", o->Size, "Image size WxH (default: the parameter set's)");
  render->add_option("--frames", o->Frames, "Frame range A-B of an animation");
  render->add_flag("--current-frame", o->CurrentFrame,
                   "Only the parameter set's current frame (the default)");
  render->add_flag("--all-frames", o->AllFrames, "Every frame of the animation");
  render->add_option("--quality", o->Quality, "JPEG and movie quality 0..100")->check(CLI::Range(0, 100));
  render->add_flag("--transparent", o->Transparent, "Save transparency (PNG, TIFF, Targa, Photoshop)");
  render->add_flag("--layers", o->Layers, "Save each layer (Photoshop)");
  render->add_option("--compressor", o->Compressor, "Movie compressor: none or mjpeg");
  render->add_option("--tiles", o->Tiles, "Split into CxR tiles, one file each");
  render->add_option("--portion", o->Portion, "Render only the rectangle L,T,R,B of the image");
  render->add_flag("--keep-aspect", o->KeepAspect, "Keep the parameter set's own aspect ratio");
  render->add_flag("--linear", o->Linear, "Calculate every layer with the linear method");
  render->add_option("--threads", o->Threads, "Calculation threads (default: every processor)")
      ->check(CLI::Range(1, 1024));
  render->add_flag("-y,--overwrite", o->Overwrite,
                   "Replace an existing image; render even when disk space or memory looks short");
  render->add_flag("--no-log", o->NoLog, "Write no log file beside the image");
  render->add_flag("-q,--quiet", o->Quiet, "No progress on standard error");
  render->add_flag("--restart", o->Restart, "Start a queued job for the same image over");
  render->add_flag("--stills-only", o->StillsOnly, "Batch: only the parameter sets that are not animated");
  render->add_flag("--animations-only", o->AnimationsOnly, "Batch: only the animated parameter sets");
  render->add_flag("--skip-existing", o->SkipExisting,
                   "Batch: leave out the parameter sets whose image exists");
  render->add_option("--aa", o->AntiAlias, "Anti-aliasing depth, 1 to 4 (0: off)");
  render->add_option("--aa-threshold", o->AntiAliasThreshold,
                     "Colour difference above which a pixel is subdivided (default 0.1)");
  render->add_flag("--aa-3x3", o->AntiAlias3x3, "Subdivide 3 x 3 instead of 2 x 2");
  render->add_option(
      "--motion-blur", o->MotionBlur,
      "Motion blur of animations: the share of the motion per frame to blur along, such as 0.5 "
      "or 50% (0: off)");
  render->add_option(
      "--data", o->Data,
      "Also write the iteration data (OpenEXR: N, T per layer and the colour) to this .exr file");
  render->callback([&context, o] { RunCommand(context, [o] { return RunRender(*o); }); });

  auto j = std::make_shared<TJobsOptions>();
  CLI::App* jobs = app.add_subcommand("jobs", "List, run and remove queued render jobs");
  // "jobs" takes at most one of run, remove, pack and unpack. With none of them it lists the
  // queue.
  jobs->require_subcommand(0, 1);
  CLI::App* run = jobs->add_subcommand("run", "Run every waiting or paused job, or the jobs numbered");
  run->add_option("N", j->Numbers, "Job numbers as `jobs` lists them");
  run->add_option("--threads", j->Threads, "Calculation threads (default: every processor)")
      ->check(CLI::Range(1, 1024));
  run->add_flag("-q,--quiet", j->Quiet, "No progress on standard error");
  run->callback([&context, j] { RunCommand(context, [j] { return RunJobsRun(*j); }); });
  auto removeNumber = std::make_shared<int>(0);
  CLI::App* remove = jobs->add_subcommand("remove", "Remove a job and its files");
  remove->add_option("N", *removeNumber, "Job number as `jobs` lists it")->required();
  remove->callback([&context, removeNumber] {
    RunCommand(context, [removeNumber] { return RunJobsRemove(*removeNumber); });
  });
  auto packNumber = std::make_shared<int>(0);
  auto packFile = std::make_shared<std::string>();
  CLI::App* pack = jobs->add_subcommand("pack", "Pack a job with its files into a render job file (.zrj)");
  pack->add_option("N", *packNumber, "Job number as `jobs` lists it")->required();
  pack->add_option("FILE", *packFile, "Render job file to write")->required();
  pack->callback([&context, packNumber, packFile] {
    RunCommand(context, [packNumber, packFile] { return RunJobsPack(*packNumber, *packFile); });
  });
  auto unpackFile = std::make_shared<std::string>();
  CLI::App* unpack = jobs->add_subcommand("unpack", "Add the job of a render job file (.zrj) to the queue");
  unpack->add_option("FILE", *unpackFile, "Render job file")->required();
  unpack->callback(
      [&context, unpackFile] { RunCommand(context, [unpackFile] { return RunJobsUnpack(*unpackFile); }); });
  jobs->callback([&context, jobs] {
    // This callback also runs after a subcommand of jobs has been handled, so it lists only when
    // none was given.
    if (jobs->get_subcommands().empty()) RunCommand(context, [] { return RunJobsList(); });
  });
}

}  // namespace zb::app
