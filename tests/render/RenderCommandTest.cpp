// The render and jobs commands as a user runs them: a PNG that Pillow reads, renders
// killed at several points and resumed by running the same command again, Ctrl-C and
// SIGTERM, the policies for existing destinations and changed settings, and the
// errors of unreadable input and unwritable destinations.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ExportTestSupport.h"
#include "ExrTestSupport.h"
#include "render/FracRender.h"
#include "shell/CommonStreams.h"
#include "shell/CommonText.h"

// Runs the built program as a child process and checks what a user of its render and jobs commands
// sees: the images, logs and iteration data it writes, the exit codes and messages on standard
// error, and the band and pass files that the queued jobs leave in the state folder. `TProcess`
// starts one run with `posix_spawn`, and its `Running`, `Kill` and `Wait` let a test stop a render
// part-way and collect its exit status and error text. The `RenderCommandTest` fixture points the
// program's state, config and data folders into a temporary home, so every test starts with an
// empty job queue. Resume tests render a reference, kill a second run once a chosen number of band
// files or log lines exist, run the same command again, and compare the bytes.
extern char** environ;

namespace zb {
namespace {

using namespace zb::testing;
namespace fs = std::filesystem;

// Parameter and formula files of these tests; the folder is given when the tests are built.
const std::string kDataFolder = std::string(ZB_TEST_DATA_DIR) + "/render";

// The outcome of one run of the program, filled in by `TProcess::Finish`.
struct TRun {
  // Stays -1 when the child was ended by a signal, or when it could not be waited for.
  int ExitCode = -1;
  // The terminating signal; 0 when the child exited by itself.
  int Signal = 0;
  std::string Err;
};

// The program started with standard output and error in files of a folder.
class TProcess {
 public:
  // Standard error goes to `errFile`, or to the descriptor `errHandle` when it is 0 or
  // more (a terminal).
  TProcess(const std::vector<std::string>& args, const std::string& errFile, int errHandle = -1)
      : FErrFile(errFile) {
    // These file actions run in the child before the program starts, so the test process keeps its
    // own descriptors unchanged.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input and output go to /dev/null. A run therefore never waits on a full pipe, and
    // only standard error is recorded.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // A descriptor of 0 or more is duplicated onto descriptor 2 of the child. The progress test
    // uses this to give the child a terminal.
    if (errHandle >= 0)
      posix_spawn_file_actions_adddup2(&actions, errHandle, 2);
    else
      posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The program path becomes argv[0]. `strings` is fully built before `argv` takes pointers into
    // it, so no reallocation moves the characters those pointers refer to.
    std::vector<std::string> strings{ZB_PROGRAM_PATH};
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    // Passing `environ` gives the child the variables set by the fixture's `TScopedEnvironment`
    // members. A failed spawn leaves `FPid` at -1, and the destructor then does nothing.
    if (posix_spawn(&FPid, ZB_PROGRAM_PATH, &actions, nullptr, argv.data(), environ) != 0) FPid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  // A test that ends early (by an assertion or a skip) must not leave a render running. The
  // process is killed and reaped here.
  ~TProcess() {
    if (FPid > 0 && !FDone) {
      kill(FPid, SIGKILL);
      Wait();
    }
  }
  // Copies are refused so that two objects never kill or reap the same child.
  TProcess(const TProcess&) = delete;
  TProcess& operator=(const TProcess&) = delete;

  // Polls with `WNOHANG`. A child that has ended is reaped here, so a later `Wait` returns the
  // stored result without calling `waitpid` again.
  bool Running() {
    if (FDone) return false;
    int status = 0;
    const pid_t result = waitpid(FPid, &status, WNOHANG);
    if (result == FPid) Finish(status);
    return !FDone;
  }
  // Only sends the signal. The caller must still `Wait` to learn whether the child died of it or
  // had already exited.
  void Kill(int signal) { kill(FPid, signal); }
  // Blocks until the child ends. If `waitpid` fails, the default `TRun` comes back with ExitCode
  // -1 and Signal 0.
  TRun Wait() {
    if (!FDone) {
      int status = 0;
      if (waitpid(FPid, &status, 0) == FPid) Finish(status);
    }
    return FRun;
  }

 private:
  // Decodes the wait status. A normal exit gives ExitCode and Signal 0; a death by signal gives
  // ExitCode -1 and the signal number.
  void Finish(int status) {
    FDone = true;
    FRun.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    FRun.Signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    std::error_code error;
    // With a terminal as standard error, `FErrFile` is empty, so no file is read and `Err` stays
    // empty.
    if (fs::exists(FErrFile, error)) FRun.Err = ReadWholeFile(FErrFile);
  }
  std::string FErrFile;
  pid_t FPid = -1;
  bool FDone = false;
  TRun FRun;
};

// Each test gets fresh temporary folders for the program's state (`FHome`) and for the images it
// writes (`FOut`).
class RenderCommandTest : public ::testing::Test {
 protected:
  // The three environment variables point the program's state, config and data into `FHome`. The
  // queue of jobs, their band files and any settings therefore belong to this test alone and
  // disappear with it.
  RenderCommandTest()
      : FState("XDG_STATE_HOME", FHome / "state"),
        FConfig("ZENORBISCAPE_CONFIG_DIR", FHome / "config"),
        FData("XDG_DATA_HOME", FHome / "data") {}

  // Runs to the end. `stderr.txt` is opened with `O_TRUNC` on each run, so `Err` holds only that
  // run's messages.
  TRun Run(const std::vector<std::string>& args) { return TProcess(args, FHome / "stderr.txt").Wait(); }
  // Band files of queued jobs (or, with kind 'C', pass files).
  int BandFiles(char kind = '0') {
    // Counts the entries of the job state folder whose names are 14 characters long with `kind` at
    // index 5. A missing folder sets `error` instead of throwing, and the count is then 0.
    int count = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(FHome / "state/zenorbiscape", error)) {
      const std::string name = entry.path().filename().string();
      if (name.size() == 14 && name[5] == kind) ++count;
    }
    return count;
  }
  // Output path at index 3 and size at index 5: later tests replace these elements by index, so
  // their order must stay as it is.
  std::vector<std::string> SlowRender(const std::string& out) {
    return {"render", kDataFolder + "/Slow.zpr", "-o", FOut / out, "--size", "1000x400", "--threads", "1",
            "-q"};
  }
  // Frames an animation job has finished in its first band (the filled slots of the
  // band file).
  int FramesInFirstBand() {
    // Looks only at the first file whose name ends in "-00000.zdr" and returns from inside the
    // loop. With no such file, the result is 0.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(FHome / "state/zenorbiscape", error)) {
      if (!entry.path().filename().string().ends_with("-00000.zdr")) continue;
      const std::vector<std::uint8_t> bytes = ReadBytes(entry.path().string());
      // The slot count is the 32-bit little-endian value at offset 8, so a file shorter than 12
      // bytes has no count and no slots.
      if (bytes.size() < 12) return 0;
      int filled = 0;
      // Slots are 8 bytes each from offset 12. The loop stops at the count or at the end of the
      // file, whichever comes first. For example, a count of 3 in a 32-byte file reads the slots
      // at 12 and 20 only. A slot counts as filled when either 32-bit half is non-zero.
      for (std::size_t at = 12; at + 8 <= bytes.size() && at < 12 + 8 * std::size_t{Le32(bytes, 8)}; at += 8)
        filled += Le32(bytes, at) != 0 || Le32(bytes, at + 4) != 0;
      return filled;
    }
    return 0;
  }
  // Runs `args`, kills it with SIGKILL once `reached` answers true, and runs it again to
  // its end; false when it finished before the kill.
  bool KillAndResume(const std::vector<std::string>& args, const std::function<bool()>& reached) {
    {
      // The inner scope ends the killed process before the second run starts, so both runs never
      // use the same job files at once.
      TProcess process(args, FHome / "stderr.txt");
      while (process.Running() && !reached()) std::this_thread::sleep_for(std::chrono::microseconds(300));
      // The process is polled every 300 microseconds. If it has already ended, `Wait` reports no
      // SIGKILL, and the caller skips this case instead of counting it.
      process.Kill(SIGKILL);
      if (process.Wait().Signal != SIGKILL) return false;
    }
    // The second run repeats the same arguments. The program is expected to find the queued job
    // and finish it.
    const TRun again = Run(args);
    EXPECT_EQ(again.ExitCode, 0) << again.Err;
    return true;
  }
  // Standard output of the program (the job list).
  TProcessResult Output(std::vector<std::string> args) {
    // Unlike `Run`, this goes through `RunProcess`, which captures standard output. The job list
    // is printed there.
    args.insert(args.begin(), ZB_PROGRAM_PATH);
    return RunProcess(args);
  }

  // `FHome` is declared before the three environment members, so it is constructed first. Their
  // initializers in the constructor use its path.
  TTempFolder FHome;
  TTempFolder FOut;
  TScopedEnvironment FState, FConfig, FData;
};

// A full render: exit 0, a "Wrote" message, a PNG that Pillow decodes, a log named after the
// image, and no band files left.
TEST_F(RenderCommandTest, RendersAPngThatPillowReads) {
  const std::string out = FOut / "mandel.png";
  const TRun run = Run({"render", kDataFolder + "/Mandel.zpr", "-o", out, "--size", "200x150"});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_NE(run.Err.find("Wrote " + out), std::string::npos) << run.Err;
  TDecodedImage decoded;
  ASSERT_TRUE(DecodeWithPillow(out, decoded));
  EXPECT_EQ(decoded.Value("size"), "200x150");
  EXPECT_EQ(decoded.Value("mode"), "RGB");
  // The view is centred above the real axis and the imaginary axis points up, so
  // more of the (black) set lies in the lower half; the top row is outside the set.
  const auto pixel = [&](int x, int y) {
    // Rows are 200 pixels of 3 bytes. For example, pixel (10, 2) starts at byte (2 * 200 + 10) * 3
    // = 1230.
    return &decoded.Pixels[(static_cast<std::size_t>(y) * 200 + x) * 3];
  };
  int upper = 0, lower = 0;
  for (int y = 0; y < 150; ++y)
    for (int x = 0; x < 200; ++x) {
      const std::uint8_t* p = pixel(x, y);
      // A pure black pixel counts for the upper half when y < 75 and for the lower half otherwise.
      if (p[0] + p[1] + p[2] == 0) ++(y < 75 ? upper : lower);
    }
  EXPECT_GT(upper, 0);
  // The lower half must hold at least one and a half times as many black pixels as the upper half.
  // For example, 100 above needs more than 150 below.
  EXPECT_GT(lower, upper * 3 / 2);
  // Ten samples across the top row (x = 0, 20, …, 180) must all be non-black.
  for (int x = 0; x < 200; x += 20) {
    const std::uint8_t* top = pixel(x, 0);
    EXPECT_GT(top[0] + top[1] + top[2], 0) << x;
  }
  // The log takes the image's name with ".log" in place of ".png", beside the image.
  EXPECT_TRUE(fs::exists(FOut / "mandel.log"));
  // A finished job removes its band files from the state folder.
  EXPECT_EQ(BandFiles(), 0);
  EXPECT_EQ(Run({"jobs"}).ExitCode, 0);
}

// Each kill point is checked against one uninterrupted reference render with the same arguments.
TEST_F(RenderCommandTest, KilledRendersResumeToTheSameBytes) {
  ASSERT_EQ(Run(SlowRender("reference.png")).ExitCode, 0);
  const std::vector<std::uint8_t> reference = ReadBytes(FOut / "reference.png");
  int resumed = 0;
  // With 0 the wait condition is false at once, so the kill lands right after the start. The
  // larger values wait until that many band files exist.
  for (const int bands : {0, 1, 6, 12}) {
    SCOPED_TRACE("killed after " + std::to_string(bands) + " band files");
    const std::string name = "killed" + std::to_string(bands) + ".png";
    {
      TProcess process(SlowRender(name), FHome / "stderr.txt");
      while (process.Running() && BandFiles() < bands)
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      process.Kill(SIGKILL);
      const TRun killed = process.Wait();
      // A child that exited before the signal arrived proves nothing about resuming. That case is
      // skipped, and `resumed` counts only real interruptions.
      if (killed.Signal != SIGKILL) continue;  // it finished first
    }
    // A killed render must leave no partial image at its destination.
    EXPECT_FALSE(fs::exists(FOut / name));
    const TRun again = Run(SlowRender(name));
    ASSERT_EQ(again.ExitCode, 0) << again.Err;
    EXPECT_EQ(ReadBytes(FOut / name), reference);
    ++resumed;
  }
  // At least one kill point must have caught the render while it was running.
  EXPECT_GT(resumed, 0) << "every render finished before it could be killed";
  EXPECT_EQ(BandFiles(), 0);
}

TEST_F(RenderCommandTest, KilledInTheWholeImagePassResumesToTheSameBytes) {
  // Two whole-image layers in 8 bands: the bands hold nothing of their own, then
  // the pass calculates the first layer at full size, writes it to the pass files,
  // calculates the second, and merges the bands from the pass files.
  const auto render = [&](const std::string& out) {
    // Unlike `SlowRender`, this leaves out -q, so the resumed run's "Resuming the queued job"
    // message can be checked.
    return std::vector<std::string>{
        "render", kDataFolder + "/Whole.zpr", "-o", FOut / out, "--size", "600x400", "--threads", "1"};
  };
  ASSERT_EQ(Run(render("reference.png")).ExitCode, 0);
  const std::vector<std::uint8_t> reference = ReadBytes(FOut / "reference.png");
  // A kill point: the band and pass file counts to wait for and, when the string is not empty, a
  // log line that must also have appeared.
  struct Point {
    const char* Name;
    int BandFiles, PassFiles;
    const char* Logged;  // a line of the log to wait for
  };
  const Point points[] = {{"calculating the first layer", 8, 0, ""},
                          {"calculating the second layer", 8, 8, ""},
                          {"saving", 8, 8, "Saving to"}};
  int resumed = 0;
  for (const Point& point : points) {
    SCOPED_TRACE(point.Name);
    // The point's index in `points` (0 to 2) makes each case's file names distinct.
    const std::string name = std::string("killed-") + std::to_string(&point - points) + ".png";
    // Drops the four characters of ".png" and appends ".log", giving the log path the program
    // writes beside the image.
    const std::string log = (FOut / name).substr(0, (FOut / name).size() - 4) + ".log";
    {
      TProcess process(render(name), FHome / "stderr.txt");
      const auto reached = [&] {
        // Both counts must be reached. `BandFiles('C')` counts the pass files.
        if (BandFiles() < point.BandFiles || BandFiles('C') < point.PassFiles) return false;
        std::error_code error;
        // An empty `Logged` needs no log line. Otherwise the log is read only once it exists.
        return *point.Logged == 0 ||
               (fs::exists(log, error) && ReadWholeFile(log).find(point.Logged) != std::string::npos);
      };
      while (process.Running() && !reached()) std::this_thread::sleep_for(std::chrono::microseconds(300));
      process.Kill(SIGKILL);
      if (process.Wait().Signal != SIGKILL) continue;  // it finished first
    }
    const TRun again = Run(render(name));
    ASSERT_EQ(again.ExitCode, 0) << again.Err;
    // The resumed run must report that it continues the queued job rather than starting again.
    EXPECT_NE(again.Err.find("Resuming the queued job"), std::string::npos) << again.Err;
    EXPECT_EQ(ReadBytes(FOut / name), reference);
    ++resumed;
  }
  EXPECT_GT(resumed, 0) << "every render finished before it could be killed";
  EXPECT_EQ(BandFiles(), 0);
  // Pass files, like band files, are removed once the job is done.
  EXPECT_EQ(BandFiles('C'), 0);
}

// Ctrl-C and SIGTERM stop the render in an orderly way: a message, a log entry, and a queued job
// that the same command finishes.
TEST_F(RenderCommandTest, SignalsInterruptAndTheSameCommandResumes) {
  ASSERT_EQ(Run(SlowRender("reference.png")).ExitCode, 0);
  const std::vector<std::uint8_t> reference = ReadBytes(FOut / "reference.png");
  struct Case {
    int Signal;
    int ExitCode;
  };
  // The expected codes are 128 plus the signal number (SIGINT is 2, SIGTERM is 15), the usual
  // shell convention for a death by that signal.
  for (const Case c : {Case{SIGINT, 130}, Case{SIGTERM, 143}}) {
    SCOPED_TRACE(c.Signal);
    const std::string name = "signal" + std::to_string(c.Signal) + ".png";
    TProcess process(SlowRender(name), FHome / "stderr.txt");
    while (process.Running() && BandFiles() < 2) std::this_thread::sleep_for(std::chrono::microseconds(300));
    process.Kill(c.Signal);
    const TRun run = process.Wait();
    // Exit code 0 means the render finished before the signal arrived, and the case is skipped.
    if (run.ExitCode == 0) continue;  // it finished first
    EXPECT_EQ(run.ExitCode, c.ExitCode) << run.Err;
    EXPECT_NE(run.Err.find("Run the same command again"), std::string::npos) << run.Err;
    // The log is named after the image, so "signalN.png" logs to "signalN.log".
    EXPECT_NE(ReadWholeFile(FOut / ("signal" + std::to_string(c.Signal) + ".log")).find("Job interrupted."),
              std::string::npos);
    // Listing the queue while a job is paused must still succeed.
    const TRun list = Run({"jobs"});
    EXPECT_EQ(list.ExitCode, 0);
    const TRun again = Run(SlowRender(name));
    ASSERT_EQ(again.ExitCode, 0) << again.Err;
    EXPECT_EQ(ReadBytes(FOut / name), reference);
  }
}

// An animation with --all-frames writes one numbered PNG per frame, and after a kill the same
// command finishes them with identical bytes.
TEST_F(RenderCommandTest, AnimationsGoToNumberedFilesAndMovies) {
  const std::string zoom = kDataFolder + "/Zoom.zpr";  // 5 frames at 10 per second
  const std::vector<std::string> frames = {
      "render", zoom, "-o", FOut / "zoom.png", "--all-frames", "--size", "400x150", "--threads", "1", "-q"};
  // The time of the full run is measured so that the kill below lands roughly half-way, whatever
  // the machine's speed.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(Run(frames).ExitCode, 0);
  const auto took = std::chrono::steady_clock::now() - started;
  std::vector<std::vector<std::uint8_t>> reference;
  for (int frame = 1; frame <= 5; ++frame) {
    // Frames are numbered from 1 with five digits. This concatenation is valid for frames 1 to 9
    // only, which covers the five frames here.
    const std::string name = FOut / ("zoom-0000" + std::to_string(frame) + ".png");
    TDecodedImage decoded;
    ASSERT_TRUE(DecodeWithPillow(name, decoded));
    EXPECT_EQ(decoded.Value("size"), "400x150");
    reference.push_back(ReadBytes(name));
    if (frame > 1) {
      // `reference` is indexed from 0, so frame `frame` is at `frame - 1`. Consecutive frames must
      // differ.
      EXPECT_NE(reference[frame - 1], reference[frame - 2]) << "the zoom moves";
    }
  }
  // No sixth file: the frame count comes from the parameter file.
  EXPECT_FALSE(fs::exists(FOut / "zoom-00006.png"));

  // Killed about half-way (in a later frame) and resumed: the same files.
  TTempFolder second;
  std::vector<std::string> again = frames;
  // Index 3 is the output path. The resumed run writes into a second folder, so it cannot reuse
  // the first run's files.
  again[3] = second / "zoom.png";
  {
    TProcess process(again, FHome / "stderr.txt");
    std::this_thread::sleep_for(took / 2);
    process.Kill(SIGKILL);
    // The result is ignored. The kill may come before, during or after the render, and the next
    // run must complete in each case.
    process.Wait();  // where the kill lands depends on the machine's load
  }
  ASSERT_EQ(Run(again).ExitCode, 0);
  for (int frame = 1; frame <= 5; ++frame)
    EXPECT_EQ(ReadBytes(second / ("zoom-0000" + std::to_string(frame) + ".png")), reference[frame - 1])
        << frame;

  // The movie part needs ffprobe; without it the test ends here as skipped, after the image checks
  // above have run.
  if (!HaveProgram("ffprobe")) GTEST_SKIP() << "ffprobe is not installed";
  const std::string movie = FOut / "zoom.avi";
  // No --size is given, so the movie takes its dimensions from Zoom.zpr, which these checks expect
  // to be 96 x 64.
  ASSERT_EQ(Run({"render", zoom, "-o", movie, "--all-frames", "-q"}).ExitCode, 0);
  const TProcessResult probe =
      RunProcess({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                  "stream=width,height,r_frame_rate,nb_read_frames", "-of", "default=nw=1", movie});
  ASSERT_EQ(probe.ExitCode, 0) << probe.Err;
  auto values = ParseKeyValues(probe.Out);
  EXPECT_EQ(values["nb_read_frames"], "5");
  EXPECT_EQ(values["r_frame_rate"], "10/1");
  EXPECT_EQ(values["width"], "96");
  EXPECT_EQ(values["height"], "64");
}

TEST_F(RenderCommandTest, BatchesRenderEveryParameterSetIntoAFolder) {
  const std::string formula = kDataFolder + "/Render.zfm";
  // Builds one parameter set in the file format: a name, braces, and CRLF-ended lines with a
  // title, a 40 x 30 size, one layer and the built-in Mandelbrot formula.
  const auto set = [&](const std::string& name, const std::string& title) {
    return name + " {\r\nfractal:\r\n  title=\"" + title +
           "\" width=40 height=30 layers=1\r\nlayer:\r\nformula:\r\n  filename=\"" + formula +
           "\" entry=\"BuiltInMandelbrot\"\r\n}\r\n";
  };
  const std::string batch = FOut / "batch.zpr";
  // The file mixes a comment block and an entry with a colon in its name (a formula) with two
  // parameter sets. Only the two sets become images.
  WriteWholeFile(batch, "comment {\r\n  not a parameter set\r\n}\r\n" + set("First", "Deep: zoom/one") +
                            set("Second", "") + "Extra:Formula {\r\ninit:\r\n  z = 0\r\n}\r\n");
  // A destination ending in '/' is a folder, and the program creates it, along with its missing
  // parents.
  const std::string folder = FOut / "made/here/";
  const TRun run = Run({"render", batch, "-o", folder, "-q"});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  // The title names the image. The ':' and '/' of "Deep: zoom/one" each become a space, and the
  // set with an empty title gets the numbered name "Image001.png". The log is named after the
  // batch file.
  EXPECT_EQ(FolderFiles(folder),
            (std::vector<std::string>{"Deep  zoom one.png", "Image001.png", "batch.log"}));
  TDecodedImage decoded;
  ASSERT_TRUE(DecodeWithPillow(folder + "Image001.png", decoded));
  EXPECT_EQ(decoded.Value("size"), "40x30");

  // A parameter file of formulas only ends at once.
  const std::string formulas = FOut / "formulas.zpr";
  WriteWholeFile(formulas, "A:B {\r\ninit:\r\n  z = 0\r\n}\r\n");
  // A file of formulas alone has nothing to render, and the run ends with exit code 1.
  EXPECT_EQ(Run({"render", formulas, "-o", FOut / "none/", "-q"}).ExitCode, 1);
}

TEST_F(RenderCommandTest, PoliciesAndErrors) {
  const std::string mandel = kDataFolder + "/Mandel.zpr";
  const std::string out = FOut / "m.png";
  const std::string twoSets = FOut / "two.zpr";
  // Creates the image that the "existing destination" case then refuses to replace.
  ASSERT_EQ(Run({"render", mandel, "-o", out, "--size", "64x48", "-q"}).ExitCode, 0);
  struct Case {
    const char* Name;
    std::vector<std::string> Args;
    int ExitCode;
    const char* Message;
  };
  // Exit code 2 marks wrong or conflicting options. Exit code 1 marks problems found with files,
  // disks or memory once the options have been accepted.
  const Case cases[] = {
      {"existing destination", {"render", mandel, "-o", out, "--size", "64x48"}, 1, "add --overwrite"},
      {"missing folder", {"render", mandel, "-o", FOut / "no/such/m.png"}, 1, "Could not create"},
      {"missing parameter file", {"render", FOut / "none.zpr", "-o", FOut / "n.png"}, 1, "none.zpr"},
      {"missing entry", {"render", mandel, "Other", "-o", FOut / "n.png"}, 1, "Could not open 'Other'"},
      {"unknown format", {"render", mandel, "-o", FOut / "n.xyz"}, 2, "image format"},
      {"anti-aliasing depth",
       {"render", mandel, "-o", FOut / "n.png", "--aa", "5"},
       2,
       "depth of 0 (off) to 4"},
      {"threshold without depth",
       {"render", mandel, "-o", FOut / "n.png", "--aa-threshold", "0.2"},
       2,
       "need --aa"},
      {"negative threshold",
       {"render", mandel, "-o", FOut / "n.png", "--aa", "1", "--aa-threshold", "-1"},
       2,
       "0 or more"},
      {"bad portion", {"render", mandel, "-o", FOut / "n.png", "--portion", "10,0,5,10"}, 2, "left edge"},
      {"data not OpenEXR", {"render", mandel, "-o", FOut / "n.png", "--data", FOut / "n.tif"}, 2, ".exr"},
      {"existing data file",
       {"render", mandel, "-o", FOut / "n.png", "--data", FOut / "old.exr"},
       1,
       "old.exr' already exists"},
      {"data of a batch",
       {"render", twoSets, "-o", FOut.Path(), "--data", FOut / "n.exr"},
       2,
       "name its entry"},
      {"motion blur amount",
       {"render", mandel, "-o", FOut / "n.png", "--motion-blur", "fast"},
       2,
       "--motion-blur"},
      {"negative motion blur",
       {"render", mandel, "-o", FOut / "n.png", "--motion-blur", "-5%"},
       2,
       "percentage"},
      {"motion blur beyond the memory",
       {"render", mandel, "-o", FOut / "n.png", "--size", "100000x100000", "--motion-blur", "0.5"},
       1,
       "run out of memory when performing motion blur"},
      {"portion outside", {"render", mandel, "-o", FOut / "n.png", "--portion", "0,0,170,10"}, 2, "inside"},
      // 1000 frames of 100000 x 100000 pixels need more than any disk holds.
      {"disk space",
       {"render", mandel, "-o", FOut / "n.png", "--size", "100000x100000", "--frames", "1-1000"},
       1,
       "might run out of disk space"},
      {"batch option for one set", {"render", mandel, "-o", FOut / "n.png", "--stills-only"}, 2, "batch"},
  };
  // These files are written before the loop. The "existing data file" case must find old.exr, and
  // the batch case must find a file holding two sets.
  WriteWholeFile(FOut / "old.exr", "not replaced");
  WriteWholeFile(twoSets, "One {\r\n}\r\nTwo {\r\n}\r\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const TRun run = Run(c.Args);
    EXPECT_EQ(run.ExitCode, c.ExitCode) << run.Err;
    EXPECT_NE(run.Err.find(c.Message), std::string::npos) << run.Err;
  }
  // The refused --data run left the existing file untouched.
  EXPECT_EQ(ReadWholeFile(FOut / "old.exr"), "not replaced");
  // With -y, the existing destination is replaced.
  EXPECT_EQ(Run({"render", mandel, "-o", out, "--size", "64x48", "-y", "-q"}).ExitCode, 0);

  // A parameter set that does not read: the job logs it and writes nothing.
  const std::string broken = FOut / "broken.zpr";
  // "width=x" is not a number, so loading the set fails. The job logs the error, the run exits 1,
  // and no image is written.
  WriteWholeFile(broken, "Broken {\r\nfractal:\r\n  width=x\r\n}\r\n");
  const TRun run = Run({"render", broken, "-o", FOut / "b.png", "--size", "10x10", "-q"});
  EXPECT_EQ(run.ExitCode, 1);
  EXPECT_NE(run.Err.find("No image was written"), std::string::npos) << run.Err;
  EXPECT_FALSE(fs::exists(FOut / "b.png"));
  EXPECT_NE(ReadWholeFile(FOut / "b.log").find("Error loading Broken:"), std::string::npos);

  // Iteration data and the whole-image pass (which keeps only colours): refused, and
  // the log says why.
  const TRun whole = Run({"render", kDataFolder + "/Whole.zpr", "-o", FOut / "w.png", "--size", "40x30",
                          "--data", FOut / "w.exr", "-q"});
  EXPECT_EQ(whole.ExitCode, 1);
  EXPECT_FALSE(fs::exists(FOut / "w.exr"));
  // The reason for the refusal goes to the log named after the image.
  EXPECT_NE(ReadWholeFile(FOut / "w.log").find("Iteration data can not be written for whole-image layers"),
            std::string::npos);

  // A formula that does not compile: the job logs it and draws with the fallback.
  WriteWholeFile(FOut / "bad.zfm", "Broken {\r\ninit:\r\n  z = \r\nloop:\r\n  z = z*z\r\n}\r\n");
  // The file name "bad.zfm" has no folder. The warning expected below shows it found beside the
  // parameter file, as FOut/bad.zfm.
  WriteWholeFile(broken,
                 "Bad {\r\nfractal:\r\n  width=40 height=30 layers=1\r\nlayer:\r\nformula:\r\n"
                 "  filename=\"bad.zfm\" entry=\"Broken\"\r\n}\r\n");
  const TRun fallback = Run({"render", broken, "-o", FOut / "f.png", "-q"});
  // A formula that does not compile is not fatal: the run exits 0 and still writes a decodable
  // image, and the log carries the warning.
  EXPECT_EQ(fallback.ExitCode, 0) << fallback.Err;
  TDecodedImage decoded;
  EXPECT_TRUE(DecodeWithPillow(FOut / "f.png", decoded));
  EXPECT_NE(ReadWholeFile(FOut / "f.log")
                .find("Warning: the entry 'Broken' of '" + FOut / "bad.zfm" + "' could not be compiled."),
            std::string::npos);
}

// A document can come from a parameter set changed by --set items, or from a formula file and
// entry alone.
TEST_F(RenderCommandTest, DocumentsFromFormulasAndSetItems) {
  struct Case {
    const char* Name;
    std::vector<std::string> Args;
    const char* Size;
  };
  const Case cases[] = {
      // The parameter set's 160 x 120 changed by --set.
      {"set width",
       {kDataFolder + "/Mandel.zpr", "--set", "fractal.width=96", "--set", "fractal.height=40"},
       "96x40"},
      // A one-layer document of a formula alone, at the size given.
      {"formula only",
       {"--formula", kDataFolder + "/Render.zfm:BuiltInMandelbrot", "--size", "80x60"},
       "80x60"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string out = FOut / (std::string(c.Name) + ".png");
    // The case's arguments are appended after -o and -q, so the options' order on the command line
    // does not matter.
    std::vector<std::string> args{"render", "-o", out, "-q"};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    const TRun run = Run(args);
    ASSERT_EQ(run.ExitCode, 0) << run.Err;
    TDecodedImage decoded;
    ASSERT_TRUE(DecodeWithPillow(out, decoded));
    EXPECT_EQ(decoded.Value("size"), c.Size);
    // Not one flat colour: the set and its outside were calculated.
    int black = 0;
    for (std::size_t i = 0; i + 2 < decoded.Pixels.size(); i += 3)
      black += decoded.Pixels[i] + decoded.Pixels[i + 1] + decoded.Pixels[i + 2] == 0;
    EXPECT_GT(black, 0);
    // At least one pixel is black and at least one is not.
    EXPECT_LT(static_cast<std::size_t>(black), decoded.Pixels.size() / 3);
  }
  const TRun both = Run({"render", kDataFolder + "/Mandel.zpr", "--formula",
                         kDataFolder + "/Render.zfm:BuiltInMandelbrot", "-o", FOut / "both.png"});
  // A parameter file and --formula together are a usage error.
  EXPECT_EQ(both.ExitCode, 2);
  EXPECT_NE(both.Err.find("not both"), std::string::npos) << both.Err;
}

// A queued job remembers its settings. The same destination with another size is refused until
// --restart discards the old job.
TEST_F(RenderCommandTest, AQueuedJobWithOtherSettingsNeedsRestart) {
  const std::vector<std::string> first = SlowRender("q.png");
  {
    TProcess process(first, FHome / "stderr.txt");
    while (process.Running() && BandFiles() < 1) std::this_thread::sleep_for(std::chrono::microseconds(300));
    process.Kill(SIGKILL);
    // If the first run finished before the kill, there is no queued job to conflict with, so the
    // test is skipped.
    if (process.Wait().Signal != SIGKILL) GTEST_SKIP() << "the render finished before it could be killed";
  }
  std::vector<std::string> other = first;
  // Index 5 is the size that follows --size in `SlowRender`.
  other[5] = "800x400";
  TRun run = Run(other);
  EXPECT_EQ(run.ExitCode, 1);
  EXPECT_NE(run.Err.find("--restart"), std::string::npos) << run.Err;
  other.push_back("--restart");
  run = Run(other);
  EXPECT_EQ(run.ExitCode, 0) << run.Err;
  TDecodedImage decoded;
  ASSERT_TRUE(DecodeWithPillow(FOut / "q.png", decoded));
  EXPECT_EQ(decoded.Value("size"), "800x400");
  // Restarting replaced the old job, and the finished render removed its band files.
  EXPECT_EQ(BandFiles(), 0);

  // jobs lists nothing now; remove refuses a number that is not there.
  run = Run({"jobs", "remove", "1"});
  // The queue is empty, so job 1 does not exist, and removing it is a usage error.
  EXPECT_EQ(run.ExitCode, 2);
}

TEST_F(RenderCommandTest, ProgressGoesToStandardError) {
  const std::string mandel = kDataFolder + "/Mandel.zpr";
  // Not a terminal: the estimate, then plain lines (here only the closing one).
  TRun run = Run({"render", mandel, "-o", FOut / "lines.png", "--size", "64x48"});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  // Without a terminal, standard error gets a size estimate and then whole lines; no '\r' redraws
  // in place.
  EXPECT_NE(run.Err.find("Estimated size 0.0 MB; free "), std::string::npos) << run.Err;
  // For a render this small, only the closing line at 100% appears, and its elapsed time starts
  // with "0:00:0", under ten seconds.
  EXPECT_NE(run.Err.find("lines: 100.0%  0:00:0"), std::string::npos) << run.Err;
  EXPECT_NE(run.Err.find(" remaining, "), std::string::npos) << run.Err;
  EXPECT_NE(run.Err.find(" pixels/s\n"), std::string::npos) << run.Err;
  EXPECT_EQ(run.Err.find('\r'), std::string::npos) << run.Err;

  // -q: nothing but errors.
  run = Run({"render", mandel, "-o", FOut / "quiet.png", "--size", "64x48", "-q"});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  // With -q and no errors, standard error stays completely empty.
  EXPECT_EQ(run.Err, "");

  // A terminal: the bar, redrawn in place.
  int master = -1, slave = -1;
  // The child's standard error is the slave side of a pseudo-terminal, so the program sees a
  // terminal and draws its bar.
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) GTEST_SKIP() << "no terminal to be had";
  // An empty error file name: `TProcess` duplicates `slave` onto the child's descriptor 2 instead
  // of opening a file.
  TProcess process({"render", mandel, "-o", FOut / "bar.png", "--size", "64x48"}, "", slave);
  ::close(slave);
  // The parent closes its copy of `slave` first, so reading the master ends once the child has
  // closed the terminal. The master is read before `Wait`, so the child never blocks on a full
  // terminal buffer.
  std::string shown;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(master, buffer, sizeof buffer);
    if (got <= 0) break;  // the program has closed the terminal
    shown.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(master);
  EXPECT_EQ(process.Wait().ExitCode, 0) << shown;
  // The finished bar is redrawn after a carriage return: 30 '#' marks for 100%.
  EXPECT_NE(shown.find("\r[##############################] 100.0%"), std::string::npos) << shown;
}

// Tiles and portions must match the corresponding pixels of the whole image exactly.
TEST_F(RenderCommandTest, TilesAndPortionsEqualTheRegionsOfTheWholeImage) {
  const std::string mandel = kDataFolder + "/Mandel.zpr";
  // Periodicity checking carries its threshold from pixel to pixel, so a pixel near the
  // set's edge can come out otherwise where a tile starts: off here.
  const std::vector<std::string> common{"--size", "1000x700", "--linear", "--set", "formula.percheck=off",
                                        "-q"};
  // Each render gets the same file, size, linear output, periodicity setting and -q, so only the
  // region options differ.
  const auto render = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"render", mandel});
    args.insert(args.end(), common.begin(), common.end());
    const TRun run = Run(args);
    EXPECT_EQ(run.ExitCode, 0) << run.Err;
  };
  render({"-o", FOut / "whole.png"});
  TDecodedImage whole;
  ASSERT_TRUE(DecodeWithPillow(FOut / "whole.png", whole));
  // Compares every byte of a part with the same region of the whole. The whole image's rows are
  // 1000 pixels wide. For example, byte 0 of row 2 of tile B1 (left 333) is compared with whole
  // byte (2 * 1000 + 333) * 3 = 6999.
  const auto compare = [&](const std::string& name, const TRenderRect& region) {
    SCOPED_TRACE(name);
    TDecodedImage part;
    ASSERT_TRUE(DecodeWithPillow(name, part));
    ASSERT_EQ(part.Value("size"), std::to_string(region.Width()) + "x" + std::to_string(region.Height()));
    int differing = 0;
    for (int y = 0; y < region.Height(); ++y)
      for (int x = 0; x < region.Width() * 3; ++x)
        differing += part.Pixels[static_cast<std::size_t>(y * region.Width()) * 3 + x] !=
                     whole.Pixels[(static_cast<std::size_t>(y + region.Top) * 1000 + region.Left) * 3 + x];
    EXPECT_EQ(differing, 0);
  };
  // 3 x 2 tiles: columns of 333, 333 and 334 pixels, rows of 350, one file each.
  render({"-o", FOut / "tile.png", "--tiles", "3x2"});
  // A letter names the column and a number names the row. A1, B1 and C1 are the top row.
  const char* names[] = {"A1", "B1", "C1", "A2", "B2", "C2"};
  // Column edges: 0, 333, 666 and 1000, so the last column is 1000 - 666 = 334 pixels wide.
  const int lefts[] = {0, 333, 666, 1000};
  // `i % 3` picks the column and `i / 3` the row. For example, i = 4 (B2) gives the region {333,
  // 350, 666, 700}.
  for (int i = 0; i < 6; ++i)
    compare(FOut / ("tile " + std::string(names[i]) + ".png"),
            {lefts[i % 3], 350 * (i / 3), lefts[i % 3 + 1], 350 * (i / 3 + 1)});
  // The four numbers of --portion are given in the same order as the region they are compared with
  // (left, top, right, bottom).
  render({"-o", FOut / "portion.png", "--portion", "101,47,433,350"});
  compare(FOut / "portion.png", {101, 47, 433, 350});
  // Tiles of a portion split the portion.
  render({"-o", FOut / "part.png", "--portion", "500,100,900,300", "--tiles", "2x1"});
  compare(FOut / "part A1.png", {500, 100, 700, 300});
  compare(FOut / "part B1.png", {700, 100, 900, 300});
}

TEST_F(RenderCommandTest, BatchesChooseTheirParameterSets) {
  const std::string formula = kDataFolder + "/Render.zfm";
  // Three-frame sets. `magn` is inserted as given, so the value of one set can change over the
  // frames while the other stays constant.
  const auto set = [&](const std::string& name, const std::string& title, const std::string& magn) {
    return name + " {\r\nfractal:\r\n  title=\"" + title + "\" width=40 height=30 layers=1 frames=3\r\n" +
           "layer:\r\nmapping:\r\n  magn=" + magn + "\r\nformula:\r\n  filename=\"" + formula +
           "\" entry=\"BuiltInMandelbrot\"\r\n}\r\n";
  };
  const std::string batch = FOut / "batch.zpr";
  // One still set, one animated set, and a formula entry that is not rendered.
  WriteWholeFile(batch, set("Still", "Still", "1") + set("Moving", "Moving", "\"1@#0LL3@#1920\"") +
                            "Render.zfm:Extra {\r\ninit:\r\n  z = 0\r\n}\r\n");
  struct Case {
    const char* Name;
    std::vector<std::string> Options;
    std::vector<std::string> Files;
  };
  const Case cases[] = {
      {"all", {}, {"Moving.png", "Still.png", "batch.log"}},
      {"stills only", {"--stills-only"}, {"Still.png", "batch.log"}},
      {"animations only", {"--animations-only"}, {"Moving.png", "batch.log"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TTempFolder folder;
    std::vector<std::string> args{"render", batch, "-o", folder.Path() + "/", "-q"};
    args.insert(args.end(), c.Options.begin(), c.Options.end());
    const TRun run = Run(args);
    ASSERT_EQ(run.ExitCode, 0) << run.Err;
    EXPECT_EQ(FolderFiles(folder.Path()), c.Files);
  }

  // An image of the batch that exists already: refused, replaced with --overwrite, or
  // left with --skip-existing while the others are rendered.
  const std::string folder = FOut / "out/";  // a folder: a batch
  // Renders Still.png alone, so that only this image exists when the whole batch is run next.
  ASSERT_EQ(Run({"render", batch, "-o", folder, "--stills-only", "-q"}).ExitCode, 0);
  // Still.png is replaced with text, so a later replacement by the program shows up as a change of
  // content.
  WriteWholeFile(folder + "Still.png", "kept");
  // With no policy given, an existing image of the batch refuses the whole run with exit code 1,
  // and the message names --skip-existing.
  TRun run = Run({"render", batch, "-o", folder, "-q"});
  EXPECT_EQ(run.ExitCode, 1);
  EXPECT_NE(run.Err.find("Still.png' already exists"), std::string::npos) << run.Err;
  EXPECT_NE(run.Err.find("--skip-existing"), std::string::npos) << run.Err;
  run = Run({"render", batch, "-o", folder, "--skip-existing", "-q"});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  // --skip-existing leaves the existing file as it was but still renders Moving.png.
  EXPECT_EQ(ReadWholeFile(folder + "Still.png"), "kept");
  TDecodedImage decoded;
  EXPECT_TRUE(DecodeWithPillow(folder + "Moving.png", decoded));
  // Without -q, the skipped image is reported as existing already.
  run = Run({"render", batch, "-o", folder, "--skip-existing"});
  EXPECT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_NE(run.Err.find("exists already"), std::string::npos) << run.Err;
  // -y replaces Still.png with a real image again.
  ASSERT_EQ(Run({"render", batch, "-o", folder, "-y", "-q"}).ExitCode, 0);
  EXPECT_TRUE(DecodeWithPillow(folder + "Still.png", decoded));
}

TEST_F(RenderCommandTest, KilledAnimationsAndBatchesResumeToTheSameFiles) {
  // Ten frames, killed in the first, a middle and the last frame and while the frame
  // files are written.
  const std::string zoom = kDataFolder + "/Zoom10.zpr";
  // Creates the folder first. The output is a file inside it, not a folder destination.
  const auto frames = [&](const std::string& folder) {
    fs::create_directories(folder);
    return std::vector<std::string>{
        "render",    zoom, "-o", folder + "/zoom.png", "--all-frames", "--size", "240x160",
        "--threads", "1",  "-q"};
  };
  const auto frameFile = [](const std::string& folder, int frame) {
    // Five-digit frame numbers, e.g. frame 7 gives "zoom-00007.png".
    return folder + "/zoom-" + FormatText("%.5d", frame) + ".png";
  };
  ASSERT_EQ(Run(frames(FOut / "reference")).ExitCode, 0);
  // Eleven files: the ten frames and the log.
  EXPECT_EQ(FolderFiles(FOut / "reference").size(), 11u);  // ten frames and the log
  struct Kill {
    const char* Name;
    std::function<bool(const std::string& folder)> Reached;
  };
  // The frame cases wait on the slots filled in the first band file. "saving" waits until the
  // first frame file exists, so the kill lands while the files are being written.
  const Kill kills[] = {
      {"frame 1", [&](const std::string&) { return FramesInFirstBand() >= 1; }},
      {"frame 5", [&](const std::string&) { return FramesInFirstBand() >= 5; }},
      {"frame 10", [&](const std::string&) { return FramesInFirstBand() >= 10; }},
      {"saving", [&](const std::string& folder) { return fs::exists(frameFile(folder, 1)); }},
  };
  int resumed = 0;
  for (const Kill& kill : kills) {
    SCOPED_TRACE(kill.Name);
    const std::string folder = FOut / kill.Name;
    // A case where the render finished before the kill is skipped and does not count toward
    // `resumed`.
    if (!KillAndResume(frames(folder), [&] { return kill.Reached(folder); })) continue;
    ++resumed;
    for (int frame = 1; frame <= 10; ++frame)
      EXPECT_EQ(ReadBytes(frameFile(folder, frame)), ReadBytes(frameFile(FOut / "reference", frame)))
          << frame;
  }
  EXPECT_GT(resumed, 0) << "every render finished before it could be killed";

  // Its movie: ten frames at ten per second.
  if (HaveProgram("ffprobe")) {
    const std::string movie = FOut / "zoom.avi";
    ASSERT_EQ(Run({"render", zoom, "-o", movie, "--all-frames", "-q"}).ExitCode, 0);
    const TProcessResult probe =
        RunProcess({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                    "stream=r_frame_rate,nb_read_frames", "-of", "default=nw=1", movie});
    ASSERT_EQ(probe.ExitCode, 0) << probe.Err;
    auto values = ParseKeyValues(probe.Out);
    EXPECT_EQ(values["nb_read_frames"], "10");
    EXPECT_EQ(values["r_frame_rate"], "10/1");
  }

  // A batch of three sets, killed in its first and in its second set.
  const std::string formula = kDataFolder + "/Render.zfm";
  std::string sets;
  // Three 600 x 300 sets with a high iteration limit, slow enough with one thread to be caught in
  // the middle.
  for (const char* title : {"One", "Two", "Three"})
    sets += std::string(title) + " {\r\nfractal:\r\n  title=\"" + title +
            "\" width=600 height=300 layers=1\r\nlayer:\r\nmapping:\r\n  center=-0.75/0.1 magn=3\r\n" +
            "formula:\r\n  filename=\"" + formula + "\" entry=\"BuiltInMandelbrot\" maxiter=3000\r\n}\r\n";
  const std::string batch = FOut / "batch.zpr";
  WriteWholeFile(batch, sets);
  const auto batchArgs = [&](const std::string& folder) {
    return std::vector<std::string>{"render", batch, "-o", folder + "/", "--threads", "1", "-q"};
  };
  ASSERT_EQ(Run(batchArgs(FOut / "batch-reference")).ExitCode, 0);
  // The first kill waits for three band files of the first set. The second waits until One.png
  // exists, so the first set is done and the second has begun.
  const Kill batchKills[] = {
      {"first set", [&](const std::string&) { return BandFiles() >= 3; }},
      {"second set", [&](const std::string& folder) { return fs::exists(folder + "/One.png"); }},
  };
  for (const Kill& kill : batchKills) {
    SCOPED_TRACE(kill.Name);
    const std::string folder = FOut / (std::string("batch ") + kill.Name);
    if (!KillAndResume(batchArgs(folder), [&] { return kill.Reached(folder); })) continue;
    for (const char* title : {"One", "Two", "Three"})
      EXPECT_EQ(ReadBytes(folder + "/" + title + ".png"),
                ReadBytes(FOut / ("batch-reference/" + std::string(title) + ".png")))
          << title;
  }
  // Every resumed batch finished, so no band files remain.
  EXPECT_EQ(BandFiles(), 0);
}

// A paused job can be packed into a file, removed from the queue, unpacked again, and run to the
// same bytes.
TEST_F(RenderCommandTest, JobsMoveThroughRenderJobFiles) {
  ASSERT_EQ(Run(SlowRender("reference.png")).ExitCode, 0);
  {
    TProcess process(SlowRender("moved.png"), FHome / "stderr.txt");
    while (process.Running() && BandFiles() < 2) std::this_thread::sleep_for(std::chrono::microseconds(300));
    process.Kill(SIGKILL);
    if (process.Wait().Signal != SIGKILL) GTEST_SKIP() << "the render finished before it could be killed";
  }
  TProcessResult list = Output({"jobs"});
  EXPECT_EQ(list.ExitCode, 0);
  // The list line starts with the job's number, its name (the image name without ".png") and its
  // state.
  EXPECT_EQ(list.Out.substr(0, 18), "1  moved  Paused (") << list.Out;
  const std::string packed = FOut / "moved.zrj";
  // Packing copies the job; it is removed from the queue only by the next command.
  EXPECT_EQ(Run({"jobs", "pack", "1", packed}).ExitCode, 0);
  EXPECT_EQ(Run({"jobs", "remove", "1"}).ExitCode, 0);
  // Removing the job also deleted its band files.
  EXPECT_EQ(BandFiles(), 0);
  EXPECT_EQ(Output({"jobs"}).Out, "");
  list = Output({"jobs", "unpack", packed});
  EXPECT_EQ(list.ExitCode, 0) << list.Err;
  EXPECT_EQ(list.Out.substr(0, 18), "1  moved  Paused (") << list.Out;
  // "jobs run" finishes every queued job, here the unpacked one.
  const TRun run = Run({"jobs", "run", "-q"});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_EQ(ReadBytes(FOut / "moved.png"), ReadBytes(FOut / "reference.png"));
  EXPECT_EQ(Output({"jobs"}).Out, "");

  // Files of other programs, or cut short: a clear message, nothing queued.
  const std::vector<std::uint8_t> bytes = ReadBytes(packed);
  struct Case {
    const char* Name;
    std::string Bytes;
  };
  // Three unreadable inputs: a file that starts with a zip archive's signature, the first 200
  // bytes of the real pack, and an empty file.
  const Case cases[] = {{"zip archive", std::string("PK\x03\x04", 4) + std::string(60, 'x')},
                        {"cut short", std::string(bytes.begin(), bytes.begin() + 200)},
                        {"empty", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string name = FOut / "other.zrj";
    WriteWholeFile(name, c.Bytes);
    const TRun refused = Run({"jobs", "unpack", name});
    EXPECT_EQ(refused.ExitCode, 1);
    // Each is refused with exit code 1 and a message naming the file, and the queue stays empty.
    EXPECT_NE(refused.Err.find("Could not restore the job '" + name + "'"), std::string::npos) << refused.Err;
    EXPECT_EQ(Output({"jobs"}).Out, "");
  }
  EXPECT_EQ(BandFiles(), 0);
}

// A job that was being calculated when a run was killed is skipped by the next run, and resumed by
// the run after that.
TEST_F(RenderCommandTest, JobsCalculatingWhenARunBrokeOffStayStoppedOnce) {
  ASSERT_EQ(Run(SlowRender("reference.png")).ExitCode, 0);
  {
    TProcess process(SlowRender("broken.png"), FHome / "stderr.txt");
    while (process.Running() && BandFiles() < 1) std::this_thread::sleep_for(std::chrono::microseconds(300));
    process.Kill(SIGKILL);
    if (process.Wait().Signal != SIGKILL) GTEST_SKIP() << "the render finished before it could be killed";
  }
  // The run that broke off early leaves its job stopped for the next run...
  TRun run = Run({"jobs", "run", "-q"});
  EXPECT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_NE(run.Err.find("stays stopped"), std::string::npos) << run.Err;
  EXPECT_FALSE(fs::exists(FOut / "broken.png"));
  // ...and that run ended normally, as does one interrupted by Ctrl-C: the job restarts.
  {
    // A second job is interrupted with Ctrl-C, so that the next run sees one job after an orderly
    // stop.
    TProcess process(SlowRender("paused.png"), FHome / "stderr.txt");
    while (process.Running() && BandFiles() < 2) std::this_thread::sleep_for(std::chrono::microseconds(300));
    process.Kill(SIGINT);
    process.Wait();
  }
  // This run renders both jobs. The SIGINT job stopped in order, and the first job was already
  // passed over once, so neither stays stopped.
  run = Run({"jobs", "run", "-q"});
  EXPECT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_EQ(run.Err.find("stays stopped"), std::string::npos) << run.Err;
  EXPECT_EQ(ReadBytes(FOut / "broken.png"), ReadBytes(FOut / "reference.png"));
  EXPECT_EQ(ReadBytes(FOut / "paused.png"), ReadBytes(FOut / "reference.png"));
}

// A tmpfs of a given size mounted on a folder for the test's life (root only).
class TSmallDisk {
 public:
  explicit TSmallDisk(const std::string& folder) : FFolder(folder) {
    fs::create_directories(folder);
    // 64 KiB is too small for the band files or the image of `SlowRender`, so writes there fail
    // part-way.
    FMounted = ::geteuid() == 0 && HaveProgram("mount") &&
               RunProcess({"mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", folder}).ExitCode == 0;
  }
  ~TSmallDisk() {
    // A lazy unmount detaches the folder even while files in it are still open.
    if (FMounted) RunProcess({"umount", "-l", FFolder});
  }
  TSmallDisk(const TSmallDisk&) = delete;
  TSmallDisk& operator=(const TSmallDisk&) = delete;
  bool Mounted() const { return FMounted; }
  // Space returns.
  bool Grow() { return RunProcess({"mount", "-o", "remount,size=16m", FFolder}).ExitCode == 0; }

 private:
  std::string FFolder;
  bool FMounted = false;
};

// A full disk stops the job with exit code 1 and keeps it queued. Once the disk is larger, the
// same command finishes it to the reference bytes.
TEST_F(RenderCommandTest, AFullDiskStopsTheJobAndItResumesWhenSpaceReturns) {
  ASSERT_EQ(Run(SlowRender("reference.png")).ExitCode, 0);
  struct Case {
    const char* Name;
    bool SystemFolder;  // the band files' disk fills up, else the destination's
    const char* Message;
  };
  for (const Case c : {Case{"band files", true, "Error saving block "},
                       Case{"image", false, "Error saving image (Could not write"}}) {
    SCOPED_TRACE(c.Name);
    // The first case mounts the small disk over the state folder, where the band files live. The
    // second mounts it under the output folder, where the image goes.
    const std::string folder = c.SystemFolder ? FHome / "state" : FOut / "small";
    TSmallDisk disk(folder);
    // The skip ends the whole test, including any case that has not yet run.
    if (!disk.Mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here";
    std::vector<std::string> args = SlowRender("reference.png");
    // Index 3 is the output path. In the image case it lies on the small disk.
    args[3] = (c.SystemFolder ? FOut / "band-disk.png" : folder + "/image.png");
    args.push_back("-y");  // the estimate warns of the small disk
    TRun run = Run(args);
    EXPECT_EQ(run.ExitCode, 1) << run.Err;
    EXPECT_NE(run.Err.find(c.Message), std::string::npos) << run.Err;
    EXPECT_NE(run.Err.find("may be full"), std::string::npos) << run.Err;
    EXPECT_NE(run.Err.find("The job is kept"), std::string::npos) << run.Err;
    // No image exists after the failure. Band files remain, so the job was kept.
    EXPECT_FALSE(fs::exists(args[3]));
    EXPECT_GT(BandFiles(), 0);
    ASSERT_TRUE(disk.Grow());
    run = Run(args);
    ASSERT_EQ(run.ExitCode, 0) << run.Err;
    // The resumed render equals the reference render, which was written before any disk was
    // mounted.
    EXPECT_EQ(ReadBytes(args[3]), ReadBytes(FOut / "reference.png"));
    EXPECT_EQ(BandFiles(), 0);
  }
}

}  // namespace
}  // namespace zb

// ---------------------------------------------------------------- iteration data

namespace zb {
namespace {

// The iteration count the eval command gives for a pixel that the locate command
// maps, in the view of Mandel.zpr magnified 20 times at 1100 x 80 pixels.
std::uint32_t EvalIterations(int x, int y) {
  // The "locate" command maps a pixel of this view to a complex point. Its output line is "pixel X
  // Y RE IM".
  const TProcessResult located =
      RunProcess({ZB_PROGRAM_PATH, "locate", "--size", "1100x80", "--center", "-0.75/0.25", "--magn", "20",
                  "--pixel", std::to_string(x) + "," + std::to_string(y)});
  EXPECT_EQ(located.ExitCode, 0) << located.Err;
  // "pixel X Y RE IM"
  std::istringstream line(located.Out);
  std::string word, re, im;
  int px = 0, py = 0;
  // RE and IM are kept as text, so the exact digits that locate printed are passed to eval
  // unchanged.
  line >> word >> px >> py >> re >> im;
  EXPECT_EQ(word, "pixel") << located.Out;
  // The built-in Mandelbrot with the bailout the engine gives a formula that
  // declares none.
  const TProcessResult evaluated = RunProcess({ZB_PROGRAM_PATH, "eval", "--builtin", "mandelbrot", "--at",
                                               re + "," + im, "--maxiter", "250", "--param", "bailout=4"});
  EXPECT_EQ(evaluated.ExitCode, 0) << evaluated.Err;
  std::istringstream out(evaluated.Out);
  std::uint32_t iterations = 0;
  // The eval output starts with "iterations" and the count. If parsing fails, the result is 0, and
  // the EXPECTs report the failure.
  out >> word >> iterations;
  EXPECT_EQ(word, "iterations") << evaluated.Out;
  return iterations;
}

// A --data render writes an OpenEXR file of iteration counts and colours beside the PNG. The data
// must match both the picture and the eval command.
TEST_F(RenderCommandTest, IterationDataBesideTheImageInBands) {
  // 1100 pixels wide: 29 rows per band, so the 80 rows come from three band files.
  const std::string png = FOut / "wide.png", exr = FOut / "wide.exr";
  // Linear output, so the PNG's colours can be compared directly with the EXR's colours.
  const TRun run = Run({"render", kDataFolder + "/Mandel.zpr", "-o", png, "--size", "1100x80", "--set",
                        "mapping.magn=20", "--data", exr, "--linear"});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_NE(run.Err.find("Wrote " + exr), std::string::npos) << run.Err;
  // Writing the data also leaves no band files once the render is done.
  EXPECT_EQ(BandFiles(), 0);

  // The header check runs only where exrheader is installed. The channel types, the zip
  // compression and the full data window must be listed.
  if (HaveProgram("exrheader")) {
    const TProcessResult header = RunProcess({"exrheader", exr});
    ASSERT_EQ(header.ExitCode, 0) << header.Err;
    for (const char* line :
         {"N, 32-bit unsigned integer", "T, 32-bit floating-point", "R, 16-bit floating-point",
          "A, 16-bit floating-point", "compression (type compression): zip",
          "dataWindow (type box2i): (0 0) - (1099 79)"})
      EXPECT_NE(header.Out.find(line), std::string::npos) << line << "\n" << header.Out;
  }

  const TExrPixels data = ReadExr(exr);
  ASSERT_EQ(data.Width, 1100);
  ASSERT_EQ(data.Height, 80);
  TDecodedImage picture;
  ASSERT_TRUE(DecodeWithPillow(png, picture));
  // The colours are the picture's before the dither (within a step of it and the
  // half float's rounding); the set (the maximum count) is black.
  int far = 0, inside = 0, insideNotBlack = 0;
  for (int y = 0; y < 80; ++y)
    for (int x = 0; x < 1100; ++x) {
      // `At` gives the pixel's index in the EXR arrays. The PNG uses the same row order, so the
      // index times 3 gives its RGB bytes.
      const std::size_t i = data.At(x, y);
      const std::uint8_t* rgb = &picture.Pixels[i * 3];
      const float channels[3] = {data.Red[i], data.Green[i], data.Blue[i]};
      // Each channel is scaled to 0–255 and may differ from the PNG byte by at most 1.5. For
      // example, red 0.5 gives 127.5, and bytes 126 to 129 pass. Alpha must be exactly 1.
      for (int c = 0; c < 3; ++c) far += std::fabs(channels[c] * 255 - rgb[c]) > 1.5f;
      far += data.Alpha[i] != 1.0f;
      // A count of 250 is the iteration limit, and these pixels must be pure black in the picture.
      if (data.Counts[i] == 250) {
        ++inside;
        insideNotBlack += rgb[0] + rgb[1] + rgb[2] != 0;
      }
      EXPECT_LE(data.Counts[i], 250u);
    }
  EXPECT_EQ(far, 0);
  EXPECT_GT(inside, 1000);
  EXPECT_EQ(insideNotBlack, 0);

  // The counts of pixels from every band as the eval command counts their points.
  const int pixels[][2] = {{0, 0},    {1000, 5},  {640, 28}, {550, 29},
                           {333, 40}, {1099, 79}, {900, 70}, {20, 60}};
  std::set<std::uint32_t> counts;
  for (const auto& p : pixels) {
    SCOPED_TRACE(std::to_string(p[0]) + "," + std::to_string(p[1]));
    const std::uint32_t count = data.Counts[data.At(p[0], p[1])];
    EXPECT_EQ(count, EvalIterations(p[0], p[1]));
    counts.insert(count);
  }
  // At least three distinct counts, so the comparison covers more than one iteration band.
  EXPECT_GE(counts.size(), 3u);  // pixels of different iteration bands
}

// Each anti-aliased pixel's iteration data must equal that of the point at its centre in a finer
// render.
TEST_F(RenderCommandTest, AntiAliasedIterationDataIsThatOfEachPixelsCentre) {
  // Anti-aliased, 61 x 45 pixels are the squares of a 62 x 46 grid; a pixel's centre
  // is the point (2x + 1, 2y + 1) of a 124 x 92 image of the same view.
  const std::string mandel = kDataFolder + "/Mandel.zpr";
  ASSERT_EQ(Run({"render", mandel, "-o", FOut / "aa.png", "--size", "61x45", "--aa", "2", "--data",
                 FOut / "aa.exr", "-q"})
                .ExitCode,
            0);
  ASSERT_EQ(Run({"render", mandel, "-o", FOut / "fine.png", "--size", "124x92", "--linear", "--data",
                 FOut / "fine.exr", "-q"})
                .ExitCode,
            0);
  const TExrPixels aa = ReadExr(FOut / "aa.exr"), fine = ReadExr(FOut / "fine.exr");
  ASSERT_EQ(aa.Width, 61);
  ASSERT_EQ(aa.Height, 45);
  int equal = 0, inside = 0;
  for (int y = 0; y < 45; ++y)
    for (int x = 0; x < 61; ++x) {
      // Pixel (x, y) of the 61 x 45 image maps to (2x + 1, 2y + 1) of the 124 x 92 image. For
      // example, (0, 0) maps to (1, 1) and (60, 44) maps to (121, 89).
      const std::size_t i = aa.At(x, y), j = fine.At(2 * x + 1, 2 * y + 1);
      // Both the count and the value must be equal for a pixel to count as a match.
      equal += aa.Counts[i] == fine.Counts[j] && aa.Values[i] == fine.Values[j];
      inside += aa.Counts[i] == 250;
    }
  // The two compute the same points in different arithmetic (a sub-pixel position
  // against a whole one): a rounding may tip a point on the edge of an iteration band.
  EXPECT_GE(equal, 61 * 45 * 99 / 100);  // the top-left grid corner matches only 84%
  EXPECT_GT(inside, 0);
}

// A killed --data render resumes to the same iteration data and the same image as an uninterrupted
// one.
TEST_F(RenderCommandTest, KilledRenderResumesToTheSameIterationData) {
  std::vector<std::string> args = SlowRender("reference.png");
  // Each render gets its own EXR beside its PNG, so the two runs do not share a data file.
  args.insert(args.end(), {"--data", FOut / "reference.exr"});
  ASSERT_EQ(Run(args).ExitCode, 0);
  const TExrPixels reference = ReadExr(FOut / "reference.exr");
  args = SlowRender("killed.png");
  args.insert(args.end(), {"--data", FOut / "killed.exr"});
  {
    TProcess process(args, FHome / "stderr.txt");
    while (process.Running() && BandFiles() < 6) std::this_thread::sleep_for(std::chrono::microseconds(300));
    process.Kill(SIGKILL);
    // A render that finished before the kill leaves nothing to resume, and the test is skipped.
    if (process.Wait().Signal != SIGKILL) GTEST_SKIP() << "the render finished before it could be killed";
  }
  // Like the image, the data file is written only once the job is complete.
  EXPECT_FALSE(fs::exists(FOut / "killed.exr"));
  const TRun again = Run(args);
  ASSERT_EQ(again.ExitCode, 0) << again.Err;
  const TExrPixels resumed = ReadExr(FOut / "killed.exr");
  // The counts, values, red and alpha arrays are compared whole. Their sizes must match as well,
  // or the arrays compare unequal.
  EXPECT_TRUE(resumed.Counts == reference.Counts);
  EXPECT_TRUE(resumed.Values == reference.Values);
  EXPECT_TRUE(resumed.Red == reference.Red && resumed.Alpha == reference.Alpha);
  EXPECT_EQ(ReadBytes(FOut / "killed.png"), ReadBytes(FOut / "reference.png"));
}

}  // namespace
}  // namespace zb
