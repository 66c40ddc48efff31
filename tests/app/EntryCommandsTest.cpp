/*
 * Runs the entries, show, add and delete sub-commands against a read-only sample library and
 * against files in a fresh temporary folder. The fixture makes that folder in SetUp and removes it
 * in TearDown. Its helpers write, read and count the files there, so tests can check that a
 * failing command leaves every file as it was and that no temporary file is left behind. One test
 * spawns the executable itself and kills it at different moments, to check that add replaces the
 * library in one step.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/ProgramRunner.h"
#include "library/CompEntries.h"

// The environment handed to the spawned program, so it runs with the same variables as the test.
extern char** environ;

namespace zb::testing {
namespace {

// Sample library that tests only read; case-insensitive lookups and listing are checked against
// it.
const std::string kSample = std::string(ZB_TEST_DATA_DIR) + "/library/sample.zpr";

class EntryCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A command that fails before reading its input closes the pipe early.
    signal(SIGPIPE, SIG_IGN);
    // mkdtemp replaces the trailing XXXXXX inside the string's own buffer, so pattern holds the
    // created folder's name afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "zb-entries-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    FFolder = pattern;
  }
  void TearDown() override {
    // The error_code overload keeps TearDown from throwing, even when the folder is already gone.
    std::error_code error;
    std::filesystem::remove_all(FFolder, error);
  }
  std::string PathOf(const std::string& name) const { return (FFolder / name).string(); }
  std::string WriteFile(const std::string& name, const std::string& content) const {
    // Binary mode writes CR LF line ends byte for byte, and trunc replaces any earlier content
    // instead of adding to it.
    std::ofstream(PathOf(name), std::ios::binary | std::ios::trunc) << content;
    return PathOf(name);
  }
  // Gives the bytes exactly as stored. A file that cannot be opened gives an empty string.
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
  }
  // Counts every item in the folder, including any stray temporary file that a command might leave
  // beside the library.
  int FileCount() const {
    int count = 0;
    for ([[maybe_unused]] const auto& item : std::filesystem::directory_iterator(FFolder)) ++count;
    return count;
  }

  std::filesystem::path FFolder;
};

TEST_F(EntryCommandsTest, ListsEntriesOfAnLfFile) {
  TProgramResult r = RunProgram({"entries", kSample});
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  // Columns are name, information text, compressed yes or no, the line where the body starts, and
  // the title, which can differ from the name.
  EXPECT_EQ(r.Out, "First\tinfo text\tno\t3\tFirst\nParams\t\tno\t9\tNice Title\n");
  EXPECT_EQ(r.Err, "");
  // With --count only the number of entries is printed.
  r = RunProgram({"entries", kSample, "--count"});
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Out, "2\n");
}

TEST_F(EntryCommandsTest, ShowPrintsTheBodyWithItsComments) {
  // "first" finds the entry "First", so names are matched without regard to case. The body's
  // comment lines are printed with it.
  TProgramResult r = RunProgram({"show", kSample, "first"});
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_EQ(r.Out, "; A comment\n;   second line\nz = 1\n");
}

TEST_F(EntryCommandsTest, AddShowAndDelete) {
  std::string file = PathOf("library.zfm");
  // The plain body uses LF line ends. The packed one uses CR LF, is long enough to be worth
  // compressing, and has braces that sit inside comments, which add must accept.
  const std::string plain = "; Plain formula\ninit:\n  z = 0\nloop:\n  z = z*z + #pixel\n";
  std::string packed = "; Packed formula\r\n";
  for (int i = 0; i < 100; ++i) packed += "  z = z*z + " + std::to_string(i) + " ; {not a brace}\r\n";

  TProgramResult r = RunProgram({"add", file, "Mandel", "--info", "XAXIS"}, plain);
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_EQ(r.Out, "Mandel\n");
  // The header and closing brace get CR LF, while the body is kept byte for byte. The information
  // text goes in parentheses after the name.
  EXPECT_EQ(ReadFile(file), "Mandel (XAXIS) {\r\n" + plain + "}\r\n");
  r = RunProgram({"add", file, "mandel", "--compress"}, packed);
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  // "mandel" clashes with "Mandel" when case is ignored, so a numeric suffix is added. The name
  // actually stored is echoed on standard output.
  EXPECT_EQ(r.Out, "mandel1\n");
  r = RunProgram({"add", file, "Mandel"}, "x\n");
  EXPECT_EQ(r.Out, "Mandel2\n");

  std::string stored = ReadFile(file);
  std::size_t header = stored.find("Mandel2 {");
  ASSERT_NE(header, std::string::npos);
  // The header sits on the line after the number of newlines before it, and the body starts one
  // line after the header, hence +2.
  std::string lastLine = std::to_string(std::count(stored.begin(), stored.begin() + static_cast<long>(header), '\n') + 2);
  r = RunProgram({"entries", file});
  EXPECT_EQ(r.Out, "Mandel\tXAXIS\tno\t2\tMandel\nmandel1\t\tyes\t10\tmandel1\nMandel2\t\tno\t" + lastLine +
                       "\tMandel2\n");
  r = RunProgram({"show", file, "Mandel"});
  EXPECT_EQ(r.Out, plain);
  r = RunProgram({"show", file, "mandel1"});
  EXPECT_EQ(r.Out, packed);
  // The compressed entry shows back unchanged, but its text does not appear literally in the file.
  EXPECT_EQ(ReadFile(file).find("z = z*z + 5"), std::string::npos) << "stored compressed";

  r = RunProgram({"delete", file, "MANDEL1"});
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  r = RunProgram({"entries", file});
  EXPECT_EQ(r.Out, "Mandel\tXAXIS\tno\t2\tMandel\nMandel2\t\tno\t10\tMandel2\n");
  // Only library.zfm remains in the folder.
  EXPECT_EQ(FileCount(), 1) << "no temporary file left";
}

// Corrupts the stored data of a compressed entry. show then falls back to the raw text, and
// entries no longer reports the entry as compressed.
TEST_F(EntryCommandsTest, DamagedCompressedBodyIsShownAsStored) {
  std::string file = PathOf("damaged.zfm");
  ASSERT_EQ(RunProgram({"add", file, "E", "--compress"}, "z = 1\n").ExitCode, 0);
  std::string raw = ReadFile(file);
  std::size_t data = raw.find("::");
  ASSERT_NE(data, std::string::npos);
  // Toggles between two letters, so the byte right after "::" always changes.
  raw[data + 2] = raw[data + 2] == 'A' ? 'B' : 'A';
  WriteFile("damaged.zfm", raw);
  TProgramResult r = RunProgram({"show", file, "E"});
  EXPECT_EQ(r.ExitCode, 0);
  // The raw text runs from "::" up to, but not including, the file's last closing brace.
  EXPECT_EQ(r.Out, raw.substr(data, raw.rfind('}') - data));
  EXPECT_EQ(r.Out.substr(0, 2), "::");
  r = RunProgram({"entries", file});
  EXPECT_EQ(r.Out, "E\t\tno\t2\tE\n");
}

struct TErrorCase {
  const char* Name;
  std::vector<std::string> Args;
  std::string Input;
  int ExitCode;
  std::string Err;  // expected part of standard error
};

// Every case must fail without writing anything. Output goes only to standard error, lib.zfm keeps
// its bytes, missing.zfm is never created, and the folder still holds one file. Exit code 2 marks
// wrong usage and 1 a failed operation.
TEST_F(EntryCommandsTest, ErrorsWriteNothing) {
  const std::string before = "A {\r\na\r\n}\r\n";
  std::string file = WriteFile("lib.zfm", before);
  std::string missing = PathOf("missing.zfm");
  std::string folder = FFolder.string();
  const TErrorCase cases[] = {
      {"entries of a missing file", {"entries", missing}, "", 1, "Could not open '" + missing + "'"},
      {"entries of a folder", {"entries", folder}, "", 1, "Could not open '" + folder + "'"},
      {"show a missing entry", {"show", file, "B"}, "", 1, "Could not open 'B' in '" + file + "'"},
      {"show from a missing file", {"show", missing, "A"}, "", 1, "Could not open 'A' in '" + missing + "'"},
      {"delete a missing entry", {"delete", file, "B"}, "", 1, "Could not open 'B' in '" + file + "'"},
      {"delete from a missing file", {"delete", missing, "A"}, "", 1, "Could not open '" + missing + "'"},
      {"add with a bad name", {"add", file, "two words"}, "x", 1, "Invalid entry name 'two words'"},
      {"add to a missing file with a bad name", {"add", missing, "a;b"}, "x", 1, "Invalid entry name 'a;b'"},
      {"add with a bad information text", {"add", missing, "B", "--info", "a)b(c"}, "x", 1,
       "Invalid information text 'a)b(c'"},
      {"add a body that would break the file", {"add", file, "B"}, "if (x) }\n", 1,
       "The text of entry 'B' holds a brace outside a comment"},
      {"add to a folder", {"add", folder, "B"}, "x", 1, "Could not open '" + folder + "'"},
      {"missing arguments", {"show", file}, "", 2, "ENTRY"},
  };
  for (const TErrorCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TProgramResult r = RunProgram(c.Args, c.Input);
    EXPECT_EQ(r.ExitCode, c.ExitCode);
    EXPECT_NE(r.Err.find(c.Err), std::string::npos) << r.Err;
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(ReadFile(file), before);
    EXPECT_FALSE(std::filesystem::exists(missing));
    EXPECT_EQ(FileCount(), 1);
  }
}

// A running `add` killed at any moment leaves the library either as it was or
// with the complete new entry, never half written.
TEST_F(EntryCommandsTest, KilledAddNeverLeavesAHalfWrittenFile) {
  // The library starts with one entry. A kill must leave exactly these bytes, or these bytes
  // followed by the whole new entry.
  const std::string before = "; library\r\nOld {\r\nz = 1\r\n}\r\n";
  std::string body;
  while (body.size() < (1u << 20)) body += "  z = z*z + c ; line " + std::to_string(body.size()) + "\r\n";
  std::string file = PathOf("killed.zfm");
  int oldSeen = 0, newSeen = 0;
  // -1 kills while the input is still being fed, 0 kills right after the input is closed, and each
  // other value waits that many milliseconds first.
  const int delays[] = {-1, 0, 2, 5, 10, 20, 50, 120};
  int round = 0;
  for (int delay : delays) {
    SCOPED_TRACE(delay);
    // round is incremented before the test, so the first delay runs uncompressed and the runs
    // alternate from there.
    bool compress = ++round % 2 == 0;
    // Empties the folder so that files left by an earlier killed run cannot affect this one.
    for (const auto& item : std::filesystem::directory_iterator(FFolder)) std::filesystem::remove(item.path());
    WriteFile("killed.zfm", before);

    int in[2];
    // O_CLOEXEC keeps both pipe ends out of the child. The dup2 copy made as descriptor 0 does not
    // inherit the flag, so only that copy reaches the program.
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    // Output is discarded, so the child never blocks on a stream that nobody reads.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {ZB_PROGRAM_PATH, "add", file, "Big"};
    if (compress) args.push_back("--compress");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // argv points into the strings of args, which must stay alive until the spawn returns.
    ASSERT_EQ(posix_spawn(&pid, ZB_PROGRAM_PATH, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its read end so that the child sees end of input once the write end is
    // closed.
    close(in[0]);
    if (delay < 0) {
      // Killed while still reading its input, fed slowly.
      ASSERT_EQ(write(in[1], body.data(), 65536), 65536);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } else {
      // write may accept fewer bytes than asked, so the loop keeps going until the whole body is
      // sent.
      for (std::size_t done = 0; done < body.size();) {
        ssize_t n = write(in[1], body.data() + done, body.size() - done);
        // With SIGPIPE ignored, a child that exits early makes write return -1, which this
        // assertion reports, instead of the signal killing the test.
        ASSERT_GT(n, 0);
        done += static_cast<std::size_t>(n);
      }
    }
    close(in[1]);
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    // SIGKILL cannot be caught, so the program gets no chance to clean up or finish its write.
    kill(pid, SIGKILL);
    int status = 0;
    // Reaps the child, so the file read next can no longer change.
    waitpid(pid, &status, 0);

    std::string after = ReadFile(file);
    if (after == before) {
      ++oldSeen;
      continue;
    }
    ++newSeen;
    // Any change must parse as exactly the old entry plus "Big", with the full body and the old
    // bytes kept as a prefix.
    TEntryReader reader(after);
    ASSERT_EQ(reader.Count(), 2);
    EXPECT_EQ(reader.Items(1).Name, "Big");
    EXPECT_EQ(reader.Items(1).Compressed(), compress);
    EXPECT_TRUE(reader.Items(1).Text() == body) << "entry is not complete";
    EXPECT_EQ(after.substr(0, before.size()), before);
  }
  // At least one kill must land before the file is replaced, so the check is not satisfied
  // trivially. The count of new outcomes depends on timing, so it is only recorded.
  EXPECT_GT(oldSeen, 0);
  // An add that is not killed completes.
  for (const auto& item : std::filesystem::directory_iterator(FFolder)) std::filesystem::remove(item.path());
  WriteFile("killed.zfm", before);
  // The same large compressed add succeeds when it is not interrupted, which shows the body itself
  // is valid.
  TProgramResult r = RunProgram({"add", file, "Big", "--compress"}, body);
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_EQ(RunProgram({"show", file, "Big"}).Out, body);
  RecordProperty("NewSeen", newSeen);
}

}  // namespace
}  // namespace zb::testing
