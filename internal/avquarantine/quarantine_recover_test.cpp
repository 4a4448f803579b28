/*
 * Sets up by hand what a crash can leave in the quarantine folder, runs RecoverQuarantine, and
 * reads the outcome back through QuarantineList, Restore and the folder's listing. Which of the
 * intent, the stored file, the index entry and the source survived decides whether a file is
 * adopted, rolled back or just cleared of its intent. The two tests at the top run a real
 * Quarantine without a recovery, to pin the round trip of mode and times and that a finished move
 * leaves no intent.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <fmt/format.h>

#include "base/digest.h"
#include "base/text.h"
#include "internal/avquarantine/quarantine.h"
#include "internal/avquarantine/test_quarantine.h"
#include "platform/fileattr.h"

namespace veltrane::av::quarantine {
namespace {

using platform::fs::Exists;

class QRecover : public QuarantineTest {
 protected:
  std::string q(std::string_view name) { return std::string(R"(C:\eng\quarantine\)") + std::string(name); }
  // The intent a move writes before its first byte moves, as a crash would leave it.
  void intent(std::string_view id, std::string_view original, std::string_view phase) {
    // JSON has no octal numbers, so the mode 0755 is written as 493. Backslashes in the path are
    // doubled to survive the parse. No size, hash or times are given, so an adopted entry can't
    // take those from here.
    m_.Write(q(std::string(id) + ".intent"),
             fmt::format(R"({{"entry":{{"id":"{}","name":"{}","original":"{}","level":"malware","rule":"r",)"
                         R"("store":"{}.bin","mode":493,"uid":0,"gid":0}},"phase":"{}"}})",
                         id, "big.bin", text::ReplaceAll(original, "\\", "\\\\"), id, phase));
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    auto listed = platform::fs::List(R"(C:\eng\quarantine)");
    for (const auto& i : listed.value()) out.push_back(i.name);
    return out;
  }
};

TEST_F(QRecover, RestoreGivesBackModeAndTimesAndTheStoreStaysPrivate) {
  m_.Write(R"(C:\t\run.sh)", "#!/bin/sh\n");
  std::string host = m_.Host(R"(C:\t\run.sh)");
  ::chmod(host.c_str(), 0755);
  // The first element is the access time, the second the modification time; the odd nanoseconds
  // show up a restore that keeps whole seconds only.
  struct timespec times[2] = {{1600000000, 0}, {1500000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, host.c_str(), times, 0), 0);
  auto e = Quarantine(R"(C:\t\run.sh)", "r", "suspicious");
  ASSERT_TRUE(e) << e.error().text();
  struct stat st;
  ASSERT_EQ(::stat(m_.Host(q(e->store)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(e->mode, 0755);
  auto r = Restore(e->id);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(::stat(host.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
  EXPECT_EQ(st.st_uid, ::getuid());
}

TEST_F(QRecover, AMoveDoneWritesNoIntentLeftOver) {
  m_.Write(R"(C:\t\a.exe)", "a");
  ASSERT_TRUE(Quarantine(R"(C:\t\a.exe)", "r", "malware"));
  for (const auto& n : names()) EXPECT_FALSE(n.ends_with(".intent")) << n;
}

TEST_F(QRecover, AStoredFileWithoutEntryIsAdoptedWithItsOriginalPath) {
  (void)qDir();
  intent("q1700000000000", R"(C:\Users\u\Downloads\big.bin)", "move");
  // Stored file present, source gone, no entry: the bytes moved but the index never heard of it.
  m_.Write(q("q1700000000000.bin"), "payload");
  EXPECT_EQ(RecoverQuarantine(), 1);
  auto list = QuarantineList();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].original, R"(C:\Users\u\Downloads\big.bin)");
  // The intent carries neither hash nor size, so both must come from the stored file's seven
  // bytes.
  EXPECT_EQ((*list)[0].sha256, SHA256Hex("payload"));
  EXPECT_EQ((*list)[0].size, 7);
  EXPECT_THAT(names(), ::testing::ElementsAre("index.json", "q1700000000000.bin"));
  auto r = Restore("q1700000000000");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(read(R"(C:\Users\u\Downloads\big.bin)"), "payload");
  struct stat st;
  ASSERT_EQ(::stat(m_.Host(R"(C:\Users\u\Downloads\big.bin)").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(RecoverQuarantine(), 0);  // a second start finds nothing to do
}

TEST_F(QRecover, AMoveThatNeverReachedTheStoreLeavesTheFileAndNoEntry) {
  (void)qDir();
  m_.Write(R"(C:\t\big.bin)", "payload");
  intent("q1700000000001", R"(C:\t\big.bin)", "move");
  m_.Write(q(".incoming.3.part"), "pay");  // a copy from another drive cut short
  EXPECT_EQ(RecoverQuarantine(), 0);
  EXPECT_TRUE(QuarantineList()->empty());
  EXPECT_EQ(read(R"(C:\t\big.bin)"), "payload");
  // The intent and the cut copy are both gone, and with nothing adopted no index.json was written
  // either.
  EXPECT_THAT(names(), ::testing::ElementsAre());
}

TEST_F(QRecover, ACopyWhoseSourceStayedWholeIsRolledBack) {
  (void)qDir();
  m_.Write(R"(D:\t\big.bin)", "payload");
  intent("q1700000000002", R"(D:\t\big.bin)", "move");
  // Across drives the source is removed last, so a whole source beside a whole copy means the move
  // stopped before that step, and dropping the copy loses nothing.
  m_.Write(q("q1700000000002.bin"), "payload");
  EXPECT_EQ(RecoverQuarantine(), 0);
  EXPECT_TRUE(QuarantineList()->empty());
  EXPECT_EQ(read(R"(D:\t\big.bin)"), "payload");
  EXPECT_FALSE(Exists(q("q1700000000002.bin")));
}

TEST_F(QRecover, AFinishedMoveWhoseIntentStayedOnlyLosesTheIntent) {
  m_.Write(R"(C:\t\a.exe)", "a");
  auto e = Quarantine(R"(C:\t\a.exe)", "r", "malware");
  ASSERT_TRUE(e);
  // The entry is already in the index, so putting the intent back plays a crash between saving the
  // index and removing the intent.
  intent(e->id, R"(C:\t\a.exe)", "stored");
  EXPECT_EQ(RecoverQuarantine(), 0);
  EXPECT_EQ(QuarantineList()->size(), 1u);
  EXPECT_FALSE(Exists(q(e->id + ".intent")));
}

TEST_F(QRecover, AStoredFileNoRecordNamesIsListedWithAnUnknownOrigin) {
  (void)qDir();
  m_.Write(q("q1600000000000.bin"), "lost");
  EXPECT_EQ(RecoverQuarantine(), 1);
  auto list = QuarantineList();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].original, "");
  // With an empty original there is no place to restore to; the refusal must leave the stored
  // bytes alone.
  auto r = Restore("q1600000000000");
  ASSERT_FALSE(r);
  EXPECT_EQ(read(q("q1600000000000.bin")), "lost");
}

// A cut intent held the only record of its stored file: kept aside, and the file listed.
TEST_F(QRecover, AStoredFileWhoseIntentWasCutIsListedAndTheIntentKept) {
  (void)qDir();
  m_.Write(q("q1600000000001.bin"), "lost");
  m_.Write(q("q1600000000001.intent"), R"({"entry":{"id":"q16000)");
  EXPECT_EQ(RecoverQuarantine(), 1);
  auto list = QuarantineList();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].rule, "中断后找回（原位置未知）");
  auto copies = names();
  // The end of the kept copy's name isn't fixed, so it is found by its prefix.
  std::erase_if(copies, [](const std::string& n) { return !n.starts_with("q1600000000001.intent.damaged-"); });
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(read(q(copies[0])), R"({"entry":{"id":"q16000)");
  EXPECT_THAT(QuarantineDamage().value_or(""), ::testing::HasSubstr(copies[0]));
}

}  // namespace
}  // namespace veltrane::av::quarantine
