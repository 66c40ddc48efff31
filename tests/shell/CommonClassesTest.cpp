#include "shell/CommonClasses.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>

namespace zb {
namespace {

// A temporary folder removed with everything in it at the end of the test.
class TTempFolder {
 public:
  TTempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zbshellXXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    FPath = pattern;
  }
  ~TTempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(FPath, ignored);
  }
  std::string operator/(const std::string& name) const { return FPath + "/" + name; }
  const std::string& Path() const { return FPath; }

 private:
  std::string FPath;
};

bool Exists(const std::string& name) { return access(name.c_str(), F_OK) == 0; }

TEST(FormatText, PrintfConversions) {
  EXPECT_EQ(FormatText("Could not open '%s'", "a.zfm"), "Could not open 'a.zfm'");
  EXPECT_EQ(FormatText("%s_%.3d", "Item", 7), "Item_007");
  EXPECT_EQ(FormatText("%s%.2x", "x.$", 255), "x.$ff");
  EXPECT_EQ(FormatText("%d", -123456), "-123456");
  std::string longText(1000, 'y');
  EXPECT_EQ(FormatText("<%s>", longText.c_str()), "<" + longText + ">");
}

TEST(CriticalSection, WorksWithStandardGuardsAndIsReentrant) {
  TCriticalSection section;
  {
    std::lock_guard<TCriticalSection> outer(section);
    std::unique_lock<TCriticalSection> inner(section);  // re-entrant
    EXPECT_TRUE(inner.owns_lock());
  }
  bool entered = section.TryEnter();
  EXPECT_TRUE(entered);
  if (entered) section.Leave();
}

struct TRecorder {
  std::vector<int>* Calls;
  int Id;
  static void Callback(void* context, TNotificationManager&) {
    auto* self = static_cast<TRecorder*>(context);
    self->Calls->push_back(self->Id);
  }
};

TEST(NotificationManager, RemoveTakesOnlyTheFirstMatchingEntry) {
  std::vector<int> calls;
  TRecorder a{&calls, 1}, b{&calls, 2};
  TNotificationManager manager;
  manager.Add(TRecorder::Callback, &a);
  manager.Add(TRecorder::Callback, &b);
  manager.Add(TRecorder::Callback, &a);
  manager.Remove(TRecorder::Callback, &a);
  manager.Notify();
  EXPECT_EQ(calls, (std::vector<int>{2, 1}));
  manager.Remove(TRecorder::Callback, &b);
  manager.Remove(TRecorder::Callback, &b);  // no longer there: nothing happens
  EXPECT_EQ(manager.ObserverCount(), 1u);
}

TEST(UpdatedObject, EndUpdateCallsOnceAndOnlyAfterAChange) {
  int changes = 0;
  TUpdatedObject object([&] { ++changes; });
  object.Changed();
  EXPECT_EQ(changes, 1);
  object.BeginUpdate();
  object.BeginUpdate();
  object.Changed();
  object.Changed();
  object.EndUpdate();
  EXPECT_EQ(changes, 1);
  object.EndUpdate();
  EXPECT_EQ(changes, 2);
  object.BeginUpdate();
  object.EndUpdate();
  EXPECT_EQ(changes, 2);
}

TEST(SafeFileStream, KeepsTheOldFileUntilCloseAndCleansUpWithoutClose) {
  TTempFolder folder;
  std::string target = folder / "image.zpr";
  WriteWholeFile(target, "old");
  {
    TSafeFileStream stream(target, TSafeFileStream::TMode::Create);
    EXPECT_EQ(stream.WorkFileName(), folder / "image.$00");
    stream.Write("new contents", 12);
    EXPECT_EQ(ReadWholeFile(target), "old");
  }
  EXPECT_EQ(ReadWholeFile(target), "old");
  EXPECT_FALSE(Exists(folder / "image.$00"));
  TSafeFileStream stream(target, TSafeFileStream::TMode::Create);
  stream.Write("new", 3);
  stream.Close();
  EXPECT_EQ(ReadWholeFile(target), "new");
  EXPECT_FALSE(Exists(folder / "image.$00"));
}

}  // namespace
}  // namespace zb
