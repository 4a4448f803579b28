/*
 * Drives the quarantine's public calls against the fixture's file tree and clock, and checks both
 * sides of a move: the bytes and mode at the file's place and in the store, then the index and
 * what the own hash store learned. A refused move must leave the source where it was, with no
 * entry made for it. Paths on D: force a copy across drives where C: paths can be renamed. Some
 * tests write index.json themselves to play damage or a changed entry.
 */
#include "internal/avquarantine/quarantine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <gmock/gmock.h>

#include "base/digest.h"
#include "base/log.h"
#include "internal/avengine/own.h"
#include "internal/avquarantine/test_quarantine.h"
#include "platform/place.h"
#include "testing/child.h"

namespace veltrane::av::quarantine {
namespace {

using ::testing::HasSubstr;
using platform::fs::Exists;

class Q : public QuarantineTest {
 protected:
  // The id is built from the fixture's clock, which stands still unless a test advances it, so a
  // test can tell the first id beforehand: "q" + ms().
  std::string ms() { return std::to_string(clk_.Now().UnixMilli()); }
  int hostMode(std::string_view win) {
    struct stat st;
    // A failed stat gives -1, which equals no mode, so a missing file fails the comparison. The
    // mask drops the file type bits.
    return ::stat(m_.Host(win).c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
  }
};

TEST_F(Q, StoresTheBytesPrivatelyAndTeachesTheOwnStore) {
  m_.Write(R"(C:\Users\u\bad.exe)", "MZ!");
  ::chmod(m_.Host(R"(C:\Users\u\bad.exe)").c_str(), 0755);
  auto e = Quarantine(R"(C:\Users\u\bad.exe)", "EICAR 测试文件", "malware");
  ASSERT_TRUE(e) << e.error().text();
  std::string store = "q" + ms() + ".bin";
  EXPECT_EQ(e->id, "q" + ms());
  EXPECT_EQ(e->store, store);
  EXPECT_EQ(e->name, "bad.exe");
  EXPECT_EQ(e->original, R"(C:\Users\u\bad.exe)");
  EXPECT_EQ(e->size, 3);
  EXPECT_EQ(e->sha256, SHA256Hex("MZ!"));
  EXPECT_EQ(e->rule, "EICAR 测试文件");
  EXPECT_EQ(e->time, clk_.Now());
  EXPECT_FALSE(Exists(R"(C:\Users\u\bad.exe)"));
  std::string stored = R"(C:\eng\quarantine\)" + store;
  EXPECT_EQ(read(stored), "MZ!");
  EXPECT_EQ(hostMode(stored), 0600);
  std::vector<std::string> names;
  auto listed = platform::fs::List(R"(C:\eng\quarantine)");
  ASSERT_TRUE(listed);
  for (const auto& i : *listed) names.push_back(i.name);
  EXPECT_THAT(names, ::testing::ElementsAre("index.json", store));  // no copy left behind

  ASSERT_EQ(QuarantineList()->size(), 1u);
  EXPECT_EQ((*QuarantineList())[0].id, e->id);
  auto own = engine::OwnList(0);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].sha256, e->sha256);
  EXPECT_EQ(own[0].md5, "");
  EXPECT_EQ(own[0].size, 3);
  EXPECT_EQ(own[0].name, "bad.exe");
  EXPECT_EQ(own[0].source, "quarantine");
  // The level decides the confidence: "malware" teaches high, "suspicious" below teaches medium.
  EXPECT_EQ(own[0].confidence, "high");

  m_.Write(R"(C:\t\odd.ps1)", "iex");
  ASSERT_TRUE(Quarantine(R"(C:\t\odd.ps1)", "x", "suspicious"));
  EXPECT_EQ(engine::OwnList(0).size(), 2u);
  for (const auto& o : engine::OwnList(0)) EXPECT_EQ(o.confidence, o.name == "odd.ps1" ? "medium" : "high");
  EXPECT_EQ((*QuarantineList())[0].name, "bad.exe");  // equal times: both kept, newest first
}

TEST_F(Q, IdsStayUniqueAndNoStoreFileIsReplaced) {
  // Another copy of the engine took the next millisecond's name.
  std::string taken = "q" + std::to_string(clk_.Now().UnixMilli() + 1) + ".bin";
  m_.Write(R"(C:\eng\quarantine\)" + taken, "theirs");
  std::vector<std::string> ids;
  for (const char* name : {"a", "b", "c"}) {
    std::string path = std::string(R"(C:\t\)") + name;
    m_.Write(path, name);
    auto e = Quarantine(path, "r", "malware");
    ASSERT_TRUE(e) << e.error().text();
    ids.push_back(e->id);
    EXPECT_EQ(read(R"(C:\eng\quarantine\)" + e->store), name);
  }
  int64_t t = clk_.Now().UnixMilli();
  // The clock stands still at t, so each id is pushed past the last one: a gets t, b finds t + 1
  // taken on disk and goes to t + 2, c gets t + 3.
  EXPECT_THAT(ids, ::testing::ElementsAre("q" + std::to_string(t), "q" + std::to_string(t + 2),
                                          "q" + std::to_string(t + 3)));
  EXPECT_EQ(read(R"(C:\eng\quarantine\)" + taken), "theirs");
}

TEST_F(Q, RefusesFoldersLinksAndLeavesThemInPlace) {
  m_.Mkdir(R"(C:\t\dir)");
  auto d = Quarantine(R"(C:\t\dir)", "r", "malware");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "目录不能直接隔离");
  EXPECT_TRUE(platform::fs::IsDir(R"(C:\t\dir)"));

  m_.Write(R"(C:\t\target.exe)", "bad");
  // Following the link would take away its target, a file the caller didn't name, so both the link
  // and the target are checked afterwards.
  std::filesystem::create_symlink(m_.Host(R"(C:\t\target.exe)"), m_.Host(R"(C:\t\link.exe)"));
  auto l = Quarantine(R"(C:\t\link.exe)", "r", "malware");
  ASSERT_FALSE(l);
  EXPECT_THAT(l.error().text(), HasSubstr("链接不能直接隔离"));
  EXPECT_TRUE(platform::fs::Lstat(R"(C:\t\link.exe)")->IsLink());
  EXPECT_EQ(read(R"(C:\t\target.exe)"), "bad");

  auto missing = Quarantine(R"(C:\t\none.exe)", "r", "malware");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(Errc::kNotFound));
  EXPECT_TRUE(QuarantineList()->empty());
}

TEST_F(Q, ASourceThatCannotBeRemovedMakesNoEntry) {
  m_.Write(R"(C:\t\held.exe)", "bad");
  // The fault lies on the source alone and lasts to the end of the test. A file that stays in its
  // place must not be taught either, so the own store is checked as well.
  platform::fs::FaultScope faults(R"(C:\t\held.exe)", platform::fs::Fault::kInUse);
  ASSERT_FALSE(Quarantine(R"(C:\t\held.exe)", "r", "malware"));
  EXPECT_EQ(read(R"(C:\t\held.exe)"), "bad");
  EXPECT_TRUE(QuarantineList()->empty());
  EXPECT_EQ(engine::OwnCount(), 0);
}

TEST_F(Q, AnIndexThatCannotBeSavedPutsTheFileBack) {
  m_.Write(R"(C:\t\bad.exe)", "bad");
  (void)qDir();
  // The fault is on the index alone, so the move can go ahead and the save after it fails; the
  // file then has to come back out of the store.
  platform::fs::FaultScope faults(R"(C:\eng\quarantine\index.json)", platform::fs::Fault::kAccessDenied);
  ASSERT_FALSE(Quarantine(R"(C:\t\bad.exe)", "r", "malware"));
  EXPECT_EQ(read(R"(C:\t\bad.exe)"), "bad");
  EXPECT_FALSE(Exists(R"(C:\eng\quarantine\q)" + ms() + ".bin"));
  EXPECT_EQ(engine::OwnCount(), 0);
}

TEST_F(Q, RestoreNeverReplacesAndRecreatesTheFolder) {
  m_.Write(R"(C:\t\sub\bad.exe)", "bad");
  auto e = Quarantine(R"(C:\t\sub\bad.exe)", "r", "malware");
  ASSERT_TRUE(e);
  std::string stored = R"(C:\eng\quarantine\)" + e->store;

  // A new file now holds the former place. The refused restore must change neither it nor the
  // store, and the entry stays so that a later try can succeed.
  m_.Write(R"(C:\t\sub\bad.exe)", "new");
  auto r = Restore(e->id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "原位置已经有同名文件，先处理掉再还原");
  EXPECT_EQ(read(R"(C:\t\sub\bad.exe)"), "new");
  EXPECT_EQ(read(stored), "bad");
  EXPECT_EQ(QuarantineList()->size(), 1u);

  ASSERT_TRUE(platform::fs::RemoveAll(R"(C:\t\sub)"));
  r = Restore(e->id);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, R"(C:\t\sub\bad.exe)");
  EXPECT_EQ(read(R"(C:\t\sub\bad.exe)"), "bad");
  EXPECT_FALSE(Exists(stored));
  EXPECT_TRUE(QuarantineList()->empty());

  r = Restore(e->id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "隔离区里没有这条记录");
}

TEST_F(Q, MovesNeverReplaceAndCopyOnlyToANewName) {
  // A name taken between a restore's check and its move: refused on the same drive and, where
  // rename fails across drive letters and the copy is taken, there too; the restore tells it apart
  // by kExists.
  for (const char* from : {R"(C:\src)", R"(D:\src)"}) {
    // C:\src to C:\dst is the rename case, D:\src the copy case. Both files are written again on
    // each round, so one round's result can't stand in for the other's.
    m_.Write(from, "payload");
    m_.Write(R"(C:\dst)", "keep");
    auto s = moveFile(from, R"(C:\dst)");
    ASSERT_FALSE(s) << from;
    EXPECT_TRUE(s.error().Is(Errc::kExists)) << from << ": " << s.error().text();
    EXPECT_EQ(read(R"(C:\dst)"), "keep") << from;
    EXPECT_EQ(read(from), "payload") << from;
  }

  ASSERT_TRUE(moveFile(R"(D:\src)", R"(C:\new)"));
  EXPECT_EQ(read(R"(C:\new)"), "payload");
  EXPECT_FALSE(Exists(R"(D:\src)"));
  auto root = platform::fs::List(R"(C:\)");
  ASSERT_TRUE(root);
  for (const auto& i : *root) EXPECT_FALSE(i.name.ends_with(".part")) << i.name;
}

TEST_F(Q, AFileOnAnotherDriveIsCopiedInPrivately) {
  m_.Write(R"(D:\x\bad.exe)", "MZ?");
  ::chmod(m_.Host(R"(D:\x\bad.exe)").c_str(), 0777);
  auto e = Quarantine(R"(D:\x\bad.exe)", "r", "malware");
  ASSERT_TRUE(e) << e.error().text();
  std::string stored = R"(C:\eng\quarantine\)" + e->store;
  EXPECT_EQ(read(stored), "MZ?");
  EXPECT_EQ(hostMode(stored), 0600);
  EXPECT_FALSE(Exists(R"(D:\x\bad.exe)"));
  auto listed = platform::fs::List(R"(C:\eng\quarantine)");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 2u);  // the index and the store file, no copy left over
}

TEST_F(Q, DeleteForgivesAGoneStoreAndStaysInsideTheFolder) {
  m_.Write(R"(C:\t\a)", "a");
  auto e = Quarantine(R"(C:\t\a)", "r", "malware");
  ASSERT_TRUE(e);
  // Once the stored file is gone there is nothing to remove, but the entry still has to go, or it
  // could never be cleared from the list.
  ASSERT_TRUE(platform::fs::Remove(R"(C:\eng\quarantine\)" + e->store));
  ASSERT_TRUE(Delete(e->id));
  EXPECT_TRUE(QuarantineList()->empty());
  auto again = Delete(e->id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "隔离区里没有这条记录");

  // An index edited to name a file outside the folder.
  m_.Write(R"(C:\eng\precious)", "mine");
  // Decoded from JSON the store reads ..\precious, which joined to the quarantine folder would be
  // C:\eng\precious. Delete drops the entry and reports success but must not touch that file.
  m_.Write(R"(C:\eng\quarantine\index.json)", R"([{"id": "q1", "store": "..\\precious"}])");
  ASSERT_TRUE(Delete("q1"));
  EXPECT_EQ(read(R"(C:\eng\precious)"), "mine");
  // This entry has an original, so the refusal can't be put down to an unknown origin; the outside
  // name is treated as a lost stored file.
  m_.Write(R"(C:\eng\quarantine\index.json)", R"([{"id": "q1", "original": "C:\\x", "store": "..\\precious"}])");
  auto r = Restore("q1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "隔离文件已丢失，无法还原");
}

TEST_F(Q, ListIsNewestFirstAndABrokenIndexIsKeptAside) {
  // Written out of order, so neither the index's own order nor its reverse gives the expected
  // list.
  m_.Write(R"(C:\eng\quarantine\index.json)",
           R"([{"id": "q1", "time": "2024-01-01T00:00:00Z"}, {"id": "q3", "time": "2024-03-01T00:00:00Z"},
               {"id": "q2", "time": "2024-02-01T00:00:00Z"}])");
  std::vector<std::string> ids;
  auto list = QuarantineList();
  ASSERT_TRUE(list);
  for (const QEntry& e : *list) ids.push_back(e.id);
  EXPECT_THAT(ids, ::testing::ElementsAre("q3", "q2", "q1"));
  m_.Write(R"(C:\eng\quarantine\index.json)", "nope");
  ASSERT_TRUE(QuarantineList());
  EXPECT_THAT(QuarantineDamage().value_or(""), HasSubstr("index.json 已损坏，原文件原样留在 C:\\eng\\quarantine\\index.json.damaged-"));
}

TEST_F(Q, ADamagedIndexIsKeptAsideAndReportedAndNoStoredFileIsLost) {
  m_.Write(R"(C:\t\one.exe)", "bad1");
  auto first = Quarantine(R"(C:\t\one.exe)", "r", "malware");
  ASSERT_TRUE(first);
  std::string good = read(R"(C:\eng\quarantine\index.json)");
  m_.Write(R"(C:\eng\quarantine\index.json)", good.substr(0, good.size() / 2));  // cut short

  // The cut entry's stored file is still listed, origin unknown.
  auto list = QuarantineList();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].store, first->store);
  EXPECT_TRUE(QuarantineDamage());

  clk_.Advance(std::chrono::seconds(1));
  m_.Write(R"(C:\t\two.exe)", "bad2");
  ASSERT_TRUE(Quarantine(R"(C:\t\two.exe)", "r", "malware"));
  auto files = platform::fs::List(R"(C:\eng\quarantine)");
  ASSERT_TRUE(files);
  std::string aside;
  for (const auto& f : *files) {
    if (f.name.starts_with("index.json.damaged-")) aside = f.name;
  }
  ASSERT_FALSE(aside.empty());
  EXPECT_EQ(read(R"(C:\eng\quarantine\)" + aside), good.substr(0, good.size() / 2));
  // These are one.exe's stored file with its origin unknown and two.exe with a full entry: a new
  // quarantine on top of a damaged index must not hide the older file.
  EXPECT_EQ(QuarantineList()->size(), 2u);

  // Mended by hand: the earlier entry's stored file is still there to restore.
  ASSERT_TRUE(platform::fs::WriteFile(R"(C:\eng\quarantine\index.json)", good));
  auto back = Restore(first->id);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(read(R"(C:\t\one.exe)"), "bad1");
}

// The store holds nothing but what the index lists: no stored file, copy or intent of a refused move.
std::vector<std::string> storeFiles() {
  std::vector<std::string> names;
  if (auto listed = platform::fs::List(R"(C:\eng\quarantine)")) {
    for (const auto& i : *listed) {
      if (i.name != "index.json") names.push_back(i.name);
    }
  }
  return names;
}

TEST_F(Q, AFileAnotherProgramWritesStaysWhereItIs) {
  for (const char* path : {R"(C:\t\w.log)", R"(D:\w.log)"}) {
    for (bool mapped : {false, true}) {
      m_.Write(path, "line 1\n");
      std::string host = m_.Host(path);
      // Two drives times two kinds of writer make four rounds: a plain hold on the file and a
      // shared mapping, through which bytes can change without a write call. The optional lets
      // reset() end the child in the middle of the round.
      std::optional<testing::Child> writer(std::in_place, mapped ? testing::Child::MapShared(host) : testing::Child::Hold(host));
      ASSERT_TRUE(writer->Alive());
      // Read anew each round, since a quarantine that went through in an earlier round may have
      // taught the store.
      int taught = engine::OwnCount();
      auto e = Quarantine(path, "r", "malware");
      ASSERT_FALSE(e) << path;
      EXPECT_EQ(e.error().text(), "文件正被其他程序写入，没有隔离");
      EXPECT_TRUE(e.error().Is(Errc::kInUse));
      EXPECT_EQ(read(path), "line 1\n");
      EXPECT_THAT(storeFiles(), ::testing::IsEmpty()) << path;
      EXPECT_TRUE(QuarantineList()->empty());
      EXPECT_EQ(engine::OwnCount(), taught);
      // Once it lets go, the file is quarantined.
      writer.reset();
      auto q = Quarantine(path, "r", "malware");
      ASSERT_TRUE(q) << q.error().text();
      EXPECT_EQ(q->sha256, SHA256Hex("line 1\n"));
      // Empties the store and the list for the next round, whose checks expect both empty.
      ASSERT_TRUE(Delete(q->id));
    }
  }
}

TEST_F(Q, AReaderDoesNotStopTheQuarantine) {
  m_.Write(R"(D:\r.exe)", "MZ");
  // D: makes the move a copy, and another process has the file open for reading meanwhile; reading
  // alone is no reason to refuse.
  testing::Child reader(testing::Child::Read(m_.Host(R"(D:\r.exe)")));
  ASSERT_TRUE(reader.Alive());
  auto e = Quarantine(R"(D:\r.exe)", "r", "malware");
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_FALSE(Exists(R"(D:\r.exe)"));
}

TEST_F(Q, AFileWrittenWhileItIsCopiedAcrossStaysAndNoCopyIsKept) {
  m_.Write(R"(D:\w.log)", "line 1\n");
  std::string host = m_.Host(R"(D:\w.log)");
  platform::place::ScopedCopiedHook hook([&] { std::ofstream(host, std::ios::app) << "line 2\n"; });
  auto e = Quarantine(R"(D:\w.log)", "r", "malware");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "文件正被其他程序写入，没有隔离");
  EXPECT_EQ(read(R"(D:\w.log)"), "line 1\nline 2\n");
  EXPECT_THAT(storeFiles(), ::testing::IsEmpty());
  EXPECT_TRUE(QuarantineList()->empty());
}

TEST_F(Q, ASecondNameOfASystemFileIsCopiedAndTheSystemFileKeepsItsModeAndBytes) {
  std::string sys = R"(C:\Windows\System32\kernel32.dll)", second = R"(C:\Users\u\Downloads\hk.dll)";
  m_.Write(sys, "MZ kernel");
  ASSERT_EQ(::chmod(m_.Host(sys).c_str(), 0755), 0);
  m_.Mkdir(R"(C:\Users\u\Downloads)");
  // A hard link: both names share one inode with one mode. Renaming it into the store and setting
  // 0600 would make kernel32.dll 0600 too, so the bytes have to be copied to a file of their own
  // and just this name removed.
  ASSERT_EQ(::link(m_.Host(sys).c_str(), m_.Host(second).c_str()), 0);
  auto e = Quarantine(second, "r", "malware");
  ASSERT_TRUE(e) << e.error().text();
  std::string stored = R"(C:\eng\quarantine\)" + e->store;
  EXPECT_FALSE(Exists(second));
  EXPECT_EQ(hostMode(stored), 0600);
  EXPECT_EQ(hostMode(sys), 0755);
  EXPECT_EQ(read(sys), "MZ kernel");
  EXPECT_EQ(platform::fs::Lstat(sys)->links, 1u);
  EXPECT_FALSE(platform::fs::Lstat(sys)->SameFile(*platform::fs::Lstat(stored)));
  EXPECT_EQ(e->sha256, SHA256Hex("MZ kernel"));

  auto back = Restore(e->id);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(read(second), "MZ kernel");
  // 0755 comes back because the link had the system file's mode when it was quarantined; the
  // restored file is a new one, no longer a second name.
  EXPECT_EQ(hostMode(second), 0755);
  EXPECT_EQ(hostMode(sys), 0755);
  EXPECT_EQ(read(sys), "MZ kernel");
  EXPECT_FALSE(Exists(stored));
}

}  // namespace
}  // namespace veltrane::av::quarantine
