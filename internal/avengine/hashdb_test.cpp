/*
 * Tests the two signature stores, the mode switch and the shadow statistics against a fake file
 * system and a fake clock. The tests put store rows on disk and load them, or add own signatures
 * through the API, and then check lookups, counters and saved files. The engine's state is
 * process-wide, so the fixture resets it before and after each test. Counted hits reach the disk
 * later than memory, so tests that expect them in the file call FlushShadow first.
 */
#include "internal/avengine/hashdb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/json.h"
#include "base/log.h"
#include "internal/avengine/engine.h"
#include "internal/avengine/own.h"
#include "platform/fs.h"
#include "testing/fake_machine.h"

namespace veltrane::av::engine {
namespace {

using ::testing::HasSubstr;

// Makes a digest out of one repeated character: 32 of them pass as an MD5 and 64 as a SHA-256,
// while 31 or 63 give one that is too short.
std::string hex(char c, size_t n) { return std::string(n, c); }
const std::string kMd5A = hex('a', 32), kMd5B = hex('b', 32), kMd5C = hex('c', 32);
const std::string kShaA = hex('1', 64), kShaB = hex('2', 64), kShaC = hex('3', 64);

// A fake machine with the engine directory at C:\eng, a fake clock and a fresh engine.
class HashDB : public ::testing::Test {
 protected:
  HashDB() : clk_(Time::Date(2024, 5, 1, 12, 0, 0, 0, Time::Zone::kLocal)) {
    m_.SetEnv("VELTRANE_AV_DIR", R"(C:\eng)");
    useClock_.emplace(clk_);
    ResetEngineForTest();
  }
  // The destructor body runs before the members are destroyed, so this reset still happens on the
  // fake machine and the fake clock.
  ~HashDB() override {
    ResetEngineForTest();
  }
  // Writes hashes.tsv and reloads both stores from their files.
  void bootstrap(std::string_view tsv) {
    m_.Write(R"(C:\eng\hashes.tsv)", tsv);
    loadHashDB();
  }
  std::string read(std::string_view path) { return platform::fs::ReadFile(path).value_or("<missing>"); }

  testing::FakeMachine m_;
  clock::FakeClock clk_;
  // Declared last and so destroyed first, while the clock it was given still exists. It is
  // optional so that the constructor can fill it in its body, after the environment is set.
  std::optional<clock::ScopedClock> useClock_;
};

TEST_F(HashDB, SizeRulesOfBothStores) {
  // The tab-separated fields are kind, digest, size, name and a flag; "max" in the flag turns the
  // size into an upper bound.
  bootstrap("m\t" + kMd5B + "\t5000\tBoot.Max\tmax\n" +   // upper bound
            "m\t" + kMd5C + "\t77\tBoot.WrongSize\t\n" +  // the MD5 row that does not fit...
            "s\t" + kShaC + "\t0\tBoot.Sha\t\n");         // ...and the SHA-256 row that does
  ASSERT_TRUE(AddOwnSignature(kMd5A, "", 0, "Own.Any"));
  ASSERT_TRUE(AddOwnSignature("", kShaA, 1000, "Own.Exact"));
  // The sizes lie on both sides of each limit: 999 and 1001 around the exact 1000, 5001 just above
  // the bound of 5000. The own row of size 0 takes 1 and 123456789 alike.
  struct {
    std::string md5, sha;
    int64_t size;
    std::string name;  // empty: not found
  } cases[] = {
      {kMd5A, "", 1, "Own.Any"},
      {kMd5A, "", 123456789, "Own.Any"},
      {"", kShaA, 1000, "Own.Exact"},
      {"", kShaA, 999, ""},
      {"", kShaA, 1001, ""},
      {kMd5B, "", 5000, "Boot.Max"},
      {kMd5B, "", 1, "Boot.Max"},
      {kMd5B, "", 5001, ""},
      {kMd5C, kShaC, 500, "Boot.Sha"},  // wrong-size MD5, right SHA-256
      {kMd5C, "", 500, ""},
      {"", "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.md5 + "/" + c.sha + "/" + std::to_string(c.size));
    auto r = lookupHashDetail(c.md5, c.sha, c.size);
    ASSERT_EQ(r.has_value(), !c.name.empty());
    if (r) {
      EXPECT_EQ(r->Name, c.name);
    }
  }
  // The hit came through the SHA-256 after the MD5 row failed on size; it must still look like any
  // other bootstrap hit.
  auto r = lookupHashDetail(kMd5C, kShaC, 500);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Source, "bootstrap");
  EXPECT_EQ(r->Confidence, "high");
  EXPECT_FALSE(r->OwnHit);
  EXPECT_TRUE(r->BootHit);
}

TEST_F(HashDB, CombinedAndOwnOnlyModesCountTheShadow) {
  bootstrap("m\t" + kMd5A + "\t0\tBoot.A\t\n" + "m\t" + kMd5B + "\t0\tBoot.B\t\n");
  // Stored as low, so that a level raised by the second store can be told from the stored one.
  ASSERT_TRUE(AddOwnSignature(kMd5A, "", 0, "Own.A", {"manual", "low"}));
  EXPECT_FALSE(ShadowSnapshot().startedAt.IsZero()) << "both stores hold keys: the comparison runs";

  auto both = lookupHashDetail(kMd5A, "", 10);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->Name, "Own.A");
  EXPECT_EQ(both->Source, "own");
  EXPECT_EQ(both->Confidence, "high") << "the bootstrap store confirms a low own entry";
  EXPECT_TRUE(both->OwnHit);
  EXPECT_TRUE(both->BootHit);
  auto bootOnly = lookupHashDetail(kMd5B, "", 10);
  ASSERT_TRUE(bootOnly);
  EXPECT_EQ(bootOnly->Source, "bootstrap");

  ShadowStats s = ShadowSnapshot();
  EXPECT_EQ(s.ownHits, 1);
  EXPECT_EQ(s.both, 1);
  EXPECT_EQ(s.ownOnly, 0);
  EXPECT_EQ(s.bootstrapOnly, 1);
  // One own hit and one bootstrap-only hit: 1 * 100 / 2 = 50.
  EXPECT_DOUBLE_EQ(s.coverage, 50);
  // Hits are counted in memory; the file follows within a few seconds, or when flushed.
  ShadowStats onDisk;
  ASSERT_TRUE(json::Decode(read(shadowFile()), onDisk));
  // The clock has not moved since the file was written, so no time counts towards the 5 s flush
  // interval and both hits are still only in memory.
  EXPECT_EQ(onDisk.bootstrapOnly, 0);
  FlushShadow();
  ASSERT_TRUE(json::Decode(read(shadowFile()), onDisk));
  EXPECT_EQ(onDisk.bootstrapOnly, 1);

  // Own only: the bootstrap store is not asked, a bootstrap-only file is unknown and not counted.
  m_.Write(modeFile(), R"({"mode": "own_only", "switchedAt": "2024-05-01T12:00:00Z"})");
  // The mode comes from a file written by hand, because SetBootstrapMode would refuse own_only at
  // 50% coverage.
  loadBootstrapMode();
  ASSERT_EQ(BootstrapMode(), "own_only");
  EXPECT_FALSE(lookupHashDetail(kMd5B, "", 10));
  auto own = lookupHashDetail(kMd5A, "", 10);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->Confidence, "low");
  EXPECT_FALSE(own->BootHit);
  s = ShadowSnapshot();
  // Still 1 from the combined phase: the miss on kMd5B just now left no trace.
  EXPECT_EQ(s.bootstrapOnly, 1);
  EXPECT_EQ(s.ownHits, 2);
  // The digest that counted as both in combined mode counts as ownOnly here, so ownHits is 1 + 1 =
  // 2.
  EXPECT_EQ(s.ownOnly, 1);
}

TEST_F(HashDB, ConfidenceIsNormalisedOnLookup) {
  struct {
    std::string stored, shown;
  } cases[] = {{"MEDIUM ", "medium"}, {"low", "low"}, {"sure", "high"}, {"", "high"}};
  for (const auto& c : cases) {
    // Each round starts from empty stores, so the level stored in the round before cannot answer.
    ResetEngineForTest();
    ASSERT_TRUE(AddOwnSignature(kMd5A, "", 0, "Own", {"manual", c.stored}));
    auto r = lookupHashDetail(kMd5A, "", 1);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Confidence, c.shown) << c.stored;
  }
}

TEST_F(HashDB, AddValidatesAndRemoveOfTheLastKeyZeroesTheShadow) {
  // One character short of an MD5, and with no SHA-256 beside it there is no usable key.
  auto bad = AddOwnSignature(hex('a', 31), "", 0, "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "至少需要一个合法的 md5 或 sha256");
  EXPECT_EQ(AddOwnSignature(kMd5A, "", -1, "x").error().text(), "文件大小不能为负");
  // Beside a valid SHA-256 the short MD5 is ignored.
  ASSERT_TRUE(AddOwnSignature(hex('a', 31), kShaA, 0, "x"));
  EXPECT_EQ(OwnCount(), 1);
  EXPECT_FALSE(lookupHashDetail(hex('a', 31), "", 0));
  EXPECT_TRUE(lookupHashDetail("", kShaA, 0));

  // With the same digest in both stores the next lookup raises the both counter, which gives the
  // zero check further down something to prove.
  bootstrap("s\t" + kShaA + "\t0\tBoot\t\n");
  EXPECT_EQ(OwnCount(), 1) << "the own store reloads from its file";
  ASSERT_TRUE(lookupHashDetail("", kShaA, 5));
  ASSERT_GT(ShadowSnapshot().ownHits, 0);

  auto missing = RemoveOwnSignature(kMd5B, "", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "自有库里没有这条特征");
  // The padding shows that removal trims the digest. This is the last own key, so there is nothing
  // left to compare and the whole record goes back to zero.
  auto removed = RemoveOwnSignature("", "  " + hex('1', 64) + " ", "");
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 1);
  ShadowStats s = ShadowSnapshot();
  EXPECT_TRUE(s.startedAt.IsZero());
  EXPECT_EQ(s.ownHits, 0);
  EXPECT_EQ(s.both, 0);
  // The reset is itself an update: this time is the current one, while startedAt is zero.
  EXPECT_EQ(s.updatedAt, clock::Now());
  ShadowStats onDisk;
  ASSERT_TRUE(json::Decode(read(shadowFile()), onDisk));
  EXPECT_EQ(onDisk.ownHits, 0);
}

TEST_F(HashDB, ShadowGateGuardsTheSwitchToOwnOnly) {
  auto empty = SetBootstrapMode("own_only");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "自有库还是空的，不能只用自己的库");

  // Statistics as a restart finds them: both stores hold keys, so loadShadow keeps the file.
  m_.Write(R"(C:\eng\hashes.tsv)", "m\t" + kMd5B + "\t0\tBoot\t\n");
  ASSERT_TRUE(AddOwnSignature(kMd5A, "", 0, "Own"));
  // Plays a restart: saves a record that began the given time ago, then runs both load steps in
  // the order of the start. Only the start time and the counts need setting, since coverage, days
  // and gateReady are computed from them on each snapshot.
  auto restartWith = [&](int64_t ownHits, int64_t bootOnly, std::chrono::seconds ago) {
    ShadowStats s;
    s.startedAt = clock::Now().Add(-ago);
    s.ownHits = s.ownOnly = ownHits;
    s.bootstrapOnly = bootOnly;
    m_.Write(R"(C:\eng\shadow.json)", json::EncodeIndent(s).value());
    LoadEngineSettings();
    LoadEngineStores();
  };
  // 853 of 1000 hits are 85.3% and 276480 / 86400 is 3.2 days, so both figures fall short of their
  // limits.
  restartWith(853, 147, std::chrono::seconds(276480));  // 3.2 days
  ShadowStats s = ShadowSnapshot();
  EXPECT_NEAR(s.coverage, 85.3, 1e-9);
  EXPECT_FALSE(s.gateReady);
  auto refused = SetBootstrapMode("own_only");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text(), HasSubstr("85.3%"));
  EXPECT_THAT(refused.error().text(), HasSubstr("3.2 天"));
  EXPECT_EQ(refused.error().text(), "影子对比还没达标：自有覆盖 85.3%，已跑 3.2 天（门槛 90% / 14 天）");
  EXPECT_EQ(BootstrapMode(), "combined");
  // A refused switch must leave no file behind, or the next start would load own_only past the
  // gate.
  EXPECT_FALSE(platform::fs::Exists(modeFile()));

  // Exactly on both limits, 900 of 1000 hits and 14 full days, which the gate accepts.
  restartWith(900, 100, std::chrono::hours(14 * 24));
  EXPECT_TRUE(ShadowSnapshot().gateReady);
  std::string logged;
  log::CaptureForTest(&logged);
  // Case and spaces are normalised before anything is stored. The file must hold the plain word,
  // because loading compares it exactly.
  ASSERT_TRUE(SetBootstrapMode("  OWN_ONLY "));
  log::CaptureForTest(nullptr);
  EXPECT_THAT(logged, HasSubstr("av 模式切换为 own_only"));
  EXPECT_EQ(BootstrapMode(), "own_only");
  modeState st;
  ASSERT_TRUE(json::Decode(read(modeFile()), st));
  EXPECT_EQ(st.mode, "own_only");
  EXPECT_EQ(st.switchedAt, clock::Now());
  EXPECT_EQ(SetBootstrapMode("both").error().text(), "模式只能是 combined 或 own_only");
}

TEST_F(HashDB, ModeFileLoadsOnlyExactModes) {
  struct {
    std::string file, mode;
  } cases[] = {
      {R"({"mode": "own_only"})", "own_only"},
      {R"({"mode": "OWN_ONLY"})", "combined"},
      {R"({"mode": "own-only"})", "combined"},
      {R"({"mode": 3})", "combined"},
      {"not json", "combined"},
  };
  for (const auto& c : cases) {
    m_.Write(modeFile(), c.file);
    // The first case leaves own_only in memory, so the second one proves that an unusable file
    // sets combined instead of keeping the previous mode.
    loadBootstrapMode();
    EXPECT_EQ(BootstrapMode(), c.mode) << c.file;
  }
  ASSERT_TRUE(platform::fs::Remove(modeFile()));
  loadBootstrapMode();
  EXPECT_EQ(BootstrapMode(), "combined");
}

TEST_F(HashDB, FailedSavesChangeNothing) {
  ASSERT_TRUE(AddOwnSignature(kMd5A, "", 0, "Own.A"));
  std::string ownBefore = read(ownDBFile());
  platform::fs::FaultScope faults(ownDBFile(), platform::fs::Fault::kInUse);
  // The refused add carries a new name, a second digest and another size, so any part of it that
  // leaked into memory would show in the lookups below.
  EXPECT_FALSE(AddOwnSignature(kMd5A, kShaB, 7, "Own.Changed"));
  EXPECT_FALSE(RemoveOwnSignature(kMd5A, "", ""));
  faults.Clear();
  EXPECT_EQ(read(ownDBFile()), ownBefore);
  EXPECT_EQ(OwnCount(), 1);
  // Size 3 fits the old row, which takes any size, but not the refused one with its exact 7.
  auto r = lookupHashDetail(kMd5A, "", 3);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Name, "Own.A");
  EXPECT_FALSE(lookupHashDetail("", kShaB, 7));

  // The bootstrap store: file, version file, version and live table stay.
  bootstrap("m\t" + kMd5B + "\t0\tBoot.Old\t\n");
  // Padded on purpose: loading trims the text for DBVersion, while the file must keep these very
  // bytes through the failed save.
  m_.Write(dbVersionFile(), " v1\n");
  loadHashDB();
  ASSERT_EQ(DBVersion(), "v1");
  std::string tsvBefore = read(hashDBFile());
  HashTableBuilder b;
  b.Add("m", kMd5C, 0, "Boot.New", false);
  auto next = b.Build();
  faults.Add(hashDBFile(), platform::fs::Fault::kInUse);
  EXPECT_FALSE(saveHashDB(*next, "v2"));
  faults.Clear();
  EXPECT_EQ(read(hashDBFile()), tsvBefore);
  EXPECT_EQ(read(dbVersionFile()), " v1\n");
  EXPECT_EQ(DBVersion(), "v1");
  EXPECT_FALSE(platform::fs::Exists(hashDBFile() + ".tmp"));
  EXPECT_EQ(HashCount(), 1);

  // And a good save followed by an install swaps the store whole; a held table stays usable.
  auto held = BootstrapTable();
  ASSERT_TRUE(saveHashDB(*next, "v2"));
  InstallHashDB(next);
  EXPECT_EQ(DBVersion(), "v2");
  EXPECT_EQ(read(dbVersionFile()), "v2");
  EXPECT_EQ(HashUpdatedTime(), clock::Now());
  EXPECT_TRUE(lookupHashDetail(kMd5C, "", 1));
  EXPECT_FALSE(lookupHashDetail(kMd5B, "", 1));
  // The held pointer shares ownership of the old table, so its row can still be found there
  // although lookups no longer see it.
  EXPECT_TRUE(held->Find('m', kMd5B));
  loadHashDB();
  EXPECT_TRUE(lookupHashDetail(kMd5C, "", 1)) << "the saved file loads back";
}

TEST_F(HashDB, OwnFileFormatAndList) {
  // The fields are kind, digest, size, name, time added, source and confidence; the first row
  // leaves out the last three.
  m_.Write(ownDBFile(),
           "m\t" + kMd5A + "\t10\t Old \n"                   // no added field: zero time
           "x\t" + kMd5B + "\t10\tBadKind\t1\n"              // dropped
           "s\t" + hex('4', 63) + "\t10\tShort\t1\n"         // dropped
           "m\t" + kMd5C + "\n"                              // too few fields
           "s\t" + kShaA + "\t0\tQ\t1714560000\tquarantine\t MEDIUM \n");
  loadHashDB();
  EXPECT_EQ(OwnCount(), 2);
  EXPECT_TRUE(OwnDamage()) << "the bad lines are kept aside, not lost";
  auto q = lookupHashDetail("", kShaA, 1);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Confidence, "medium");

  // One add with both digests is one listed entry; two adds at different seconds are two.
  clk_.Advance(std::chrono::seconds(5));
  // A tab inside the name would split the saved row into wrong fields, so it is expected back as a
  // space.
  ASSERT_TRUE(AddOwnSignature(kMd5B, kShaB, 3, "Two\tKeys", {"route"}));
  clk_.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(AddOwnSignature(kMd5C, "", 4, "Apart"));
  clk_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(AddOwnSignature("", kShaC, 4, "Apart"));
  auto list = OwnList(0);
  // Two rows kept from the file and three adds. The add with two digests forms one entry, while
  // the two named Apart, a second apart, stay separate.
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0].sha256, kShaC);
  EXPECT_EQ(list[1].md5, kMd5C);
  EXPECT_EQ(list[2].name, "Old") << "its zero time became the time of the first save; ties go by name";
  EXPECT_EQ(list[3].md5, kMd5B);
  EXPECT_EQ(list[3].sha256, kShaB);
  EXPECT_EQ(list[3].source, "route");
  EXPECT_EQ(list[3].confidence, "high");
  EXPECT_EQ(list[4].sha256, kShaA);
  // A limit of 0 returned all five entries above; a limit of 2 cuts the list to two.
  EXPECT_EQ(OwnList(2).size(), 2u);

  // The saved file: sorted by key, name cleaned, the zero time filled in at this save.
  std::string file = read(ownDBFile());
  // Five seconds after the fixture's start time, the moment of the first add and so of the first
  // save after loading.
  Time first = Time::Date(2024, 5, 1, 12, 0, 5, 0, Time::Zone::kLocal);
  EXPECT_THAT(file, HasSubstr("m\t" + kMd5A + "\t10\tOld\t" + std::to_string(first.Unix()) + "\tmanual\thigh\n"));
  EXPECT_THAT(file, HasSubstr("m\t" + kMd5B + "\t3\tTwo Keys\t"));
  EXPECT_LT(file.find("m\t" + kMd5C), file.find("s\t" + kShaA));
  auto j = json::Encode(list[3]);
  ASSERT_TRUE(j);
  EXPECT_THAT(*j, HasSubstr(R"({"md5":")" + kMd5B + R"(","sha256":")" + kShaB + R"(","size":3,"name":"Two)"));
}

TEST_F(HashDB, OwnListOrdersByInstantThenName) {
  bootstrap("");
  ASSERT_TRUE(AddOwnSignature(kMd5A, "", 1, "A-earlier"));
  clk_.Advance(std::chrono::milliseconds(300));  // the same second, a later instant
  ASSERT_TRUE(AddOwnSignature(kMd5B, "", 1, "Z-later"));
  ASSERT_TRUE(AddOwnSignature(kMd5C, "", 1, "M-same"));
  std::vector<std::string> names;
  for (const auto& e : OwnList(0)) names.push_back(e.name);
  // All three adds fall within one second, so comparing whole seconds would put A-earlier first by
  // name; by instant it comes last. The other two share an instant, and there the name decides.
  EXPECT_THAT(names, ::testing::ElementsAre("M-same", "Z-later", "A-earlier"));
}

TEST_F(HashDB, TwentyThousandHitsWriteTheShadowFileOnlyAFewTimes) {
  bootstrap("m\t" + kMd5A + "\t0\tBoot.A\t\n");
  ASSERT_TRUE(AddOwnSignature(kMd5A, "", 0, "Own.A", {"manual", "low"}));
  // Every write of the file is refused and so logged: the log counts the writes.
  std::string logged;
  log::CaptureForTest(&logged);
  platform::fs::FaultScope faults(shadowFile(), platform::fs::Fault::kInUse);
  for (int i = 0; i < 20000; ++i) {
    ASSERT_TRUE(lookupHashDetail(kMd5A, "", 10));
    clk_.Advance(std::chrono::milliseconds(1));  // 20 s of scanning
  }
  faults.Clear();
  log::CaptureForTest(nullptr);
  size_t writes = 0;
  for (size_t at = 0; (at = logged.find("影子统计写入失败", at)) != std::string::npos; ++at) ++writes;
  EXPECT_GE(writes, 1u);
  // Writes are at least 5 s apart, so 20 s of hits allow four at most, at 0, 5, 10 and 15 s; the
  // bound leaves a little room.
  EXPECT_LE(writes, 5u);
  // The refused writes lose no counts: the totals stay in memory, and the flush that follows
  // writes the whole record.
  EXPECT_EQ(ShadowSnapshot().both, 20000);
  FlushShadow();
  ShadowStats onDisk;
  ASSERT_TRUE(json::Decode(read(shadowFile()), onDisk));
  EXPECT_EQ(onDisk.both, 20000);
}

}  // namespace
}  // namespace veltrane::av::engine
