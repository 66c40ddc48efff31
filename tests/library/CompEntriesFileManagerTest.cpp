/*
 * Tests how TFileManager shares parsed entry collections. Each path, after normalization, maps to
 * one cached collection. Open raises its use count, Release lowers it, and an Open rereads a file
 * that changed on disk. The cache holds sixteen files when it can and evicts the least recently
 * used one that is not in use. Virtual accounts hold in-memory files named by account and index.
 * Subscribers get the list of changed paths, either at once or at the outermost EndUpdate of
 * nested updates, and a final test reads a shared file from three threads while another appends.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "library/CompEntries.h"
#include "library/LibraryTestSupport.h"

namespace zb {
namespace {

class FileManagerTest : public testing::TTempFolderTest {
 protected:
  // Each file holds one one-line entry named E<i> with body x, so a test can tell files apart by
  // Items(0).Name.
  std::string MakeFile(int i) { return WriteFile("f" + std::to_string(i) + ".zfm", "E" + std::to_string(i) + " {x}\r\n"); }
};

// Returns the message of a thrown std::exception, or the marker (no error), so a comparison with
// an expected message fails when nothing was thrown.
std::string ErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

TEST_F(FileManagerTest, OpenParsesCachesAndCountsUses) {
  TFileManager manager;
  std::string path = MakeFile(1);
  TEntryCollection& first = manager.Open(path);
  EXPECT_EQ(first.UseCount(), 1);
  EXPECT_EQ(first.Count(), 1);
  EXPECT_FALSE(first.LoadTexts());
  // The "/./" spelling must resolve to the same cached collection, and asking for texts on a
  // cached collection switches LoadTexts on.
  TEntryCollection& again = manager.OpenWithTexts(FFolder.string() + "/./f1.zfm");
  EXPECT_EQ(&again, &first);
  EXPECT_EQ(first.UseCount(), 2);
  EXPECT_TRUE(first.LoadTexts());
  // Three releases against two opens: the use count stops at zero rather than going below it.
  manager.Release(first);
  manager.Release(first);
  manager.Release(first);
  EXPECT_EQ(first.UseCount(), 0);

  // Edits by another program are seen at the next Open.
  WriteFile("f1.zfm", "A {a}\r\nB {b}\r\n");
  // The collection stays cached at use count zero; this Open raises the count again, which the
  // Release below balances.
  EXPECT_EQ(manager.Open(path).Count(), 2);
  manager.Release(first);
}

TEST_F(FileManagerTest, MissingFiles) {
  TFileManager manager;
  std::string missing = PathOf("missing.zfm");
  EXPECT_EQ(ErrorOf([&] { manager.Open(missing); }), "Could not open '" + missing + "'");
  // A folder path fails with the same message as a missing file.
  EXPECT_EQ(ErrorOf([&] { manager.Open(FFolder.string()); }), "Could not open '" + FFolder.string() + "'");
  // The second argument creates an empty file when none exists.
  TEntryCollection& created = manager.Open(missing, true);
  EXPECT_TRUE(std::filesystem::exists(missing));
  EXPECT_EQ(created.Count(), 0);
  manager.Release(created);
  std::filesystem::remove(missing);
  // Although a collection for this path was cached, the deleted file fails again without the
  // create flag.
  EXPECT_EQ(ErrorOf([&] { manager.Open(missing); }), "Could not open '" + missing + "'");
}

TEST_F(FileManagerTest, SeventeenthFileEvictsTheLeastRecentlyUsed) {
  TFileManager manager;
  std::vector<std::string> paths;
  for (int i = 0; i < 18; ++i) paths.push_back(MakeFile(i));
  // Fill the cache with sixteen files, each released at once so all can be evicted; recency order
  // is now 0 to 15.
  for (int i = 0; i < 16; ++i) manager.Release(manager.Open(paths[static_cast<std::size_t>(i)]));
  EXPECT_EQ(manager.CachedFiles().size(), 16u);
  manager.Release(manager.Open(paths[0]));  // file 0 is now the most recent
  TEntryCollection& inUse = manager.Open(paths[1]);  // and file 1 is in use
  manager.Open(paths[2]);                              // file 2 too (released below)
  // Recency order is now 1 to 15, then 0. Files 1 and 2 are in use, so opening file 16 evicts file
  // 3, the oldest unused one.
  manager.Release(manager.Open(paths[16]));
  std::vector<std::string> cached = manager.CachedFiles();
  ASSERT_EQ(cached.size(), 16u);
  EXPECT_EQ(std::count(cached.begin(), cached.end(), paths[3]), 0) << "least recently used unused file";
  // CachedFiles lists from least to most recently used, so the newest file comes last.
  EXPECT_EQ(cached.back(), paths[16]);
  // The next oldest unused file, 4, goes, while file 1 stays because it is still open.
  manager.Release(manager.Open(paths[17]));
  cached = manager.CachedFiles();
  EXPECT_EQ(std::count(cached.begin(), cached.end(), paths[4]), 0);
  EXPECT_EQ(std::count(cached.begin(), cached.end(), paths[1]), 1);
  // The reference taken before two evictions still works.
  EXPECT_EQ(inUse.Count(), 1);
  manager.Release(inUse);
}

TEST_F(FileManagerTest, FilesInUseAreNeverEvicted) {
  TFileManager manager;
  std::vector<TEntryCollection*> open;
  // With twenty files open at once, every in-use file stays cached beyond the sixteen-file size.
  for (int i = 0; i < 20; ++i) open.push_back(&manager.Open(MakeFile(i)));
  EXPECT_EQ(manager.CachedFiles().size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(open[static_cast<std::size_t>(i)]->Items(0).Name, "E" + std::to_string(i));
  for (TEntryCollection* c : open) manager.Release(*c);
  // After all are released, adding a twenty-first file evicts one file for it rather than
  // shrinking the cache to sixteen.
  manager.Release(manager.Open(MakeFile(20)));
  EXPECT_EQ(manager.CachedFiles().size(), 20u);
}

TEST_F(FileManagerTest, VirtualAccounts) {
  TFileManager manager;
  TVirtualAccount& account = manager.NewAccount();
  TVirtualAccount& other = manager.NewAccount();
  // Account names are eight uppercase hexadecimal digits and differ between accounts.
  ASSERT_EQ(account.Name().size(), 8u);
  EXPECT_EQ(account.Name().find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_NE(account.Name(), other.Name());
  // GetFile matches names regardless of case and numbers files in creation order, giving the
  // virtual name ::<account>:<index>.
  TVirtualEntryFile& formulas = account.GetFile("Standard.zfm");
  TVirtualEntryFile& coloring = account.GetFile("Standard.zcl");
  EXPECT_EQ(&account.GetFile("STANDARD.ZFM"), &formulas);
  EXPECT_EQ(formulas.FileName(), "::" + account.Name() + ":0");
  EXPECT_EQ(coloring.FileName(), "::" + account.Name() + ":1");
  formulas.SetText("Mandel {\r\n z = z*z + c\r\n}\r\n");

  // OpenWithTexts on a virtual name returns the object the account holds; the line end right after
  // the brace is not part of the body.
  TEntryCollection& opened = manager.OpenWithTexts(formulas.FileName());
  EXPECT_EQ(&opened, &formulas);
  ASSERT_EQ(opened.Count(), 1);
  EXPECT_EQ(opened.Items(0).Text(), " z = z*z + c\r\n");
  manager.Release(opened);
  // A virtual file can also be named by account and file name instead of index.
  EXPECT_EQ(&manager.Open("::" + account.Name() + ":Standard.zcl"), &coloring);
  manager.Release(coloring);

  // Entries added to a virtual file stay in memory.
  formulas.AddEntry("x", "Julia", TEntryStoreMode::Plain, "");
  // The appended entry follows one blank line, as in a disk file.
  EXPECT_EQ(formulas.Text(), "Mandel {\r\n z = z*z + c\r\n}\r\n\r\nJulia {\r\nx\r\n}\r\n");

  // Index 7 names no file in the account.
  std::string missingFile = "::" + account.Name() + ":7";
  EXPECT_EQ(ErrorOf([&] { manager.Open(missingFile); }), "Could not open '" + missingFile + "'");
  std::string name = formulas.FileName();
  // After FreeAccount its virtual names no longer open, and a name without a second colon fails
  // too.
  manager.FreeAccount(account);
  EXPECT_EQ(ErrorOf([&] { manager.Open(name); }), "Could not open '" + name + "'");
  EXPECT_EQ(ErrorOf([&] { manager.Open("::nocolon"); }), "Could not open '::nocolon'");
  manager.FreeAccount(other);
}

// Subscription receiver: the static Callback matches the subscriber signature and casts the void*
// receiver back to record each list of changed paths.
struct TRecorder {
  std::vector<std::vector<std::string>> Calls;
  static void Callback(void* receiver, TFileManager&, const std::vector<std::string>& changed) {
    static_cast<TRecorder*>(receiver)->Calls.push_back(changed);
  }
};

TEST_F(FileManagerTest, ChangeNotificationsAreBatched) {
  TRecorder recorder, second;
  // Uses the shared FileManager() instance, so the test unsubscribes both recorders and releases
  // both files at its end.
  FileManager().Subscribe(&TRecorder::Callback, &recorder);
  FileManager().Subscribe(&TRecorder::Callback, &second);
  // The expected paths are made absolute and normalized so they compare equal to the notified
  // ones.
  std::string a = std::filesystem::absolute(PathOf("a.zfm")).lexically_normal().string();
  std::string b = std::filesystem::absolute(PathOf("b.zfm")).lexically_normal().string();
  TEntryCollection& fileA = FileManager().Open(a, true);
  TEntryCollection& fileB = FileManager().Open(b, true);

  // Outside an update each change is told at once.
  fileA.AddEntry("x", "One", TEntryStoreMode::Plain, "");
  ASSERT_EQ(recorder.Calls.size(), 1u);
  EXPECT_EQ(recorder.Calls[0], std::vector<std::string>{a});

  // Updates nest: nothing is told until the outermost EndUpdate. That call reports each changed
  // file once, in order of first change, though fileA changed twice.
  FileManager().BeginUpdate();
  FileManager().BeginUpdate();
  fileA.AddEntry("x", "Two", TEntryStoreMode::Plain, "");
  fileB.AddEntry("x", "Three", TEntryStoreMode::Compressed, "");
  fileA.DeleteEntry(0);
  FileManager().EndUpdate();
  EXPECT_EQ(recorder.Calls.size(), 1u);
  FileManager().EndUpdate();
  ASSERT_EQ(recorder.Calls.size(), 2u);
  EXPECT_EQ(recorder.Calls[1], (std::vector<std::string>{a, b}));
  FileManager().BeginUpdate();
  FileManager().EndUpdate();
  EXPECT_EQ(recorder.Calls.size(), 2u) << "nothing changed, nothing told";

  // After unsubscribing, recorder misses the next change while second still gets it as its third
  // call.
  FileManager().Unsubscribe(&TRecorder::Callback, &recorder);
  fileB.DeleteEntry(0);
  EXPECT_EQ(recorder.Calls.size(), 2u);
  EXPECT_EQ(second.Calls.size(), 3u);
  FileManager().Unsubscribe(&TRecorder::Callback, &second);
  // Unsubscribing a pair that is no longer registered throws.
  EXPECT_EQ(ErrorOf([&] { FileManager().Unsubscribe(&TRecorder::Callback, &second); }),
            "TFileManager.Unsubscribe: Cannot find handler");
  FileManager().Release(fileA);
  FileManager().Release(fileB);
}

TEST_F(FileManagerTest, AtMost1024Subscriptions) {
  TFileManager manager;
  std::vector<TRecorder> receivers(1025);
  // 1024 subscriptions fill the table; the 1025th throws, and removing one frees a slot for it.
  for (std::size_t i = 0; i < 1024; ++i) manager.Subscribe(&TRecorder::Callback, &receivers[i]);
  EXPECT_EQ(ErrorOf([&] { manager.Subscribe(&TRecorder::Callback, &receivers[1024]); }),
            "TFileManager.Subscribe: Too many subscriptions");
  manager.Unsubscribe(&TRecorder::Callback, &receivers[5]);
  manager.Subscribe(&TRecorder::Callback, &receivers[1024]);
}

// Readers on several threads while another thread appends: every reader sees a
// whole collection (one of the versions written), never a torn one.
TEST_F(FileManagerTest, ConcurrentReadersAndWriter) {
  std::string path = WriteFile("shared.zfm", "Base {b}\r\n");
  std::atomic<bool> failed{false};
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&] {
      while (!done) {
        TEntryCollection& c = FileManager().OpenWithTexts(path);
        {
          TScopedLock lock(c.CriticalSection());
          for (int i = 0; i < c.Count(); ++i) {
            const std::string& name = c.Items(i).Name;
            // Any mismatch sets the atomic flag, which the main thread checks after joining.
            if (c.Items(i).Text() != (i == 0 ? "b" : "body of " + name + "\r\n")) failed = true;
          }
        }
        FileManager().Release(c);
      }
    });
  TEntryCollection& writer = FileManager().Open(path);
  for (int i = 0; i < 12; ++i) {
    std::string name = "N" + std::to_string(i);
    // Odd entries are stored compressed, so readers also decode compressed bodies while appends go
    // on.
    writer.AddEntry("body of " + name + "\r\n", name, i % 2 ? TEntryStoreMode::Compressed : TEntryStoreMode::Plain, "");
  }
  // Readers leave at their next loop test once the writer is done.
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_FALSE(failed);
  // The base entry plus the twelve appended ones.
  EXPECT_EQ(writer.Count(), 13);
  FileManager().Release(writer);
}

}  // namespace
}  // namespace zb
