/*
 * Tests reading, verification and download from the outside. Containers are built in memory: targz
 * makes the body, cvd puts a header before it, and ResignCVD gives it a chosen MD5 or signature;
 * the fixtures write the bytes to a fake Windows drive and read them back by path. Digests come
 * from host tools and replies from a loopback server. The public key and the caps are
 * process-wide, so the signature fixture sets the key for each test, and caps are changed through
 * ScopedCVDLimits, which puts them back.
 */
#include "internal/avdb/cvd.h"

#include <openssl/bn.h>

#include <archive.h>
#include <archive_entry.h>

#include <map>
#include <sstream>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/digest.h"
#include "base/log.h"
#include "base/text.h"
#include "internal/avdb/test_cvd_sign.h"
#include "platform/fs.h"
#include "testing/fake_machine.h"
#include "testing/host_tool.h"
#include "testing/loopback.h"

namespace veltrane::av::db {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using veltrane::testing::Conn;
using veltrane::testing::LoopbackServer;
using veltrane::testing::Received;

// Flattens the builder into "key" to "size|name", with "|max" when that flag is set. The sorted
// map makes a comparison independent of the order in which the table hands out its entries.
std::map<std::string, std::string> dump(engine::HashTableBuilder& b) {
  std::map<std::string, std::string> out;
  b.Build()->ForEach([&](std::string_view key, const engine::hashSigView& s) {
    out[std::string(key)] = std::to_string(s.Size) + "|" + std::string(s.Name) + (s.Max ? "|max" : "");
  });
  return out;
}

// ---- containers made here --------------------------------------------------------------------

struct Member {
  std::string name, data;
};

// A tar of the members in the given format, gzipped (in one member, or split into two).
std::string targz(const std::vector<Member>& members, int format = ARCHIVE_FORMAT_TAR_USTAR, bool gzip = true) {
  // A fixed 4 MiB of room: an archive that grows larger after compression makes the writes fail,
  // which the expectations report.
  std::vector<char> buf(1 << 22);
  size_t used = 0;
  struct archive* a = archive_write_new();
  archive_write_set_format(a, format);
  if (gzip) archive_write_add_filter_gzip(a);
  // A last block of 1 byte turns off padding, so the bytes end where the archive does and nothing
  // trails the gzip stream.
  archive_write_set_bytes_in_last_block(a, 1);
  EXPECT_EQ(archive_write_open_memory(a, buf.data(), buf.size(), &used), ARCHIVE_OK);
  for (const Member& m : members) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_size(e, static_cast<la_int64_t>(m.data.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    EXPECT_EQ(archive_write_header(a, e), ARCHIVE_OK) << archive_error_string(a);
    EXPECT_EQ(archive_write_data(a, m.data.data(), m.data.size()), static_cast<la_ssize_t>(m.data.size()));
    archive_entry_free(e);
  }
  // Closing flushes the last compressed bytes, so used is final only after it.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

// The raw format adds no framing of its own, so the result is one gzip member around exactly these
// bytes. That allows bodies that are not a tar, are empty, or are one slice of a tar.
std::string gzipOf(const std::string& raw) {
  std::vector<char> buf(raw.size() + 4096);
  size_t used = 0;
  struct archive* a = archive_write_new();
  archive_write_set_format_raw(a);
  archive_write_add_filter_gzip(a);
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  struct archive_entry* e = archive_entry_new();
  archive_entry_set_filetype(e, AE_IFREG);
  archive_write_header(a, e);
  archive_write_data(a, raw.data(), raw.size());
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

// The 512-byte header, space-padded, with the body's MD5 unless told otherwise.
std::string cvd(const std::string& body, std::string version = "27", std::string md5 = "") {
  // An empty md5 asks for the real one, so a test that wants an unusable field passes text such as
  // "X" instead.
  if (md5.empty()) {
    Digest d = Digest::MD5();
    d.Update(body);
    md5 = d.HexFinal();
  }
  // An empty version stands for a header without the marker line. The time is written with a dash,
  // as a colon would shift the fields after it.
  std::string head = version.empty() ? "Not a header line at all" : "ClamAV-VDB:01 Jan 2024 00-00 +0000:" + version + ":2:90:" + md5 + ":X:test:1704067200";
  head.resize(512, ' ');
  return head + body;
}

class CvdTest : public ::testing::Test {
 protected:
  CvdTest() { m_.Mkdir(R"(C:\cvd)"); }
  // Writes over the same file each time, so one test can run many containers in turn.
  cvdParse parse(const std::string& bytes, engine::HashTableBuilder& b) {
    m_.Write(R"(C:\cvd\t.cvd)", bytes);
    return parseCVD(R"(C:\cvd\t.cvd)", b);
  }
  // The files and environment variables the code under test sees are the ones set on this object.
  testing::FakeMachine m_;
};

// ---- lines -----------------------------------------------------------------------------------

Result<int64_t> parseText(std::string_view member, const std::string& text, engine::HashTableBuilder& b,
                          cvdWithdrawn* w = nullptr) {
  size_t pos = 0;
  return parseSigStream(
      [&](char* buf, size_t n) -> Result<size_t> {
        // Short reads on purpose: lines must be joined across them.
        size_t k = std::min({n, text.size() - pos, size_t{7}});
        std::memcpy(buf, text.data() + pos, k);
        pos += k;
        return k;
      },
      member, b, w);
}

TEST_F(CvdTest, SignatureLinesFollowTheTable) {
  // The input mixes upper and lower case while the expected key is lower-case, so each hit also
  // tests the folding. The 40-digit value has a length that no format takes.
  const std::string md5 = "0123456789ABCDEF0123456789abcdef", lower = "0123456789abcdef0123456789abcdef";
  const std::string sha(64, 'E'), sha1(40, 'a');
  // An empty want means that the line is skipped. The size of want doubles as the expected count,
  // and mdb sets the environment variable for the case.
  struct Case {
    std::string member, line;
    std::map<std::string, std::string> want;
    bool mdb = false;
  } cases[] = {
      {"x.hdb", md5 + ":68:Win.Test", {{"m:" + lower, "68|Win.Test"}}},
      {"x.hdb", md5 + ":68:Name:73", {{"m:" + lower, "68|Name"}}},
      {"x.hdb", md5 + ":68:Name:1234", {{"m:" + lower, "68|Name:1234"}}},
      {"x.hdb", md5 + ":68:Name:", {{"m:" + lower, "68|Name"}}},
      {"x.hdb", md5 + ":68:73", {{"m:" + lower, "68|73"}}},  // a lone field is the name
      {"x.hdb", md5 + ":*:Any.Size", {{"m:" + lower, "0|Any.Size"}}},
      {"x.hdb", "  " + md5 + ":1:Trimmed\t \r", {{"m:" + lower, "1|Trimmed"}}},
      {"x.hdb", md5 + ":1:Tab\tIn\x01Name", {{"m:" + lower, "1|Tab In Name"}}},
      {"x.hdb", md5 + ":1:" + std::string(120, 'n'), {{"m:" + lower, "1|" + std::string(120, 'n')}}},
      {"x.hdb", md5 + ":1:" + std::string(121, 'n'), {}},
      {"x.hdb", md5 + ":1:", {}},
      {"x.hdb", md5 + ":1", {}},
      {"x.hdb", "# " + md5 + ":1:Comment", {}},
      {"x.hdb", md5.substr(1) + "g:1:BadHex", {}},
      {"x.hdb", sha + ":1:ShaInHdb", {}},
      {"x.hsb", sha + ":9:Sha", {{"s:" + text::ToLower(sha), "9|Sha"}}},
      {"x.hsb", md5 + ":9:Md5InHsb", {{"m:" + lower, "9|Md5InHsb"}}},
      {"x.hsb", sha1 + ":9:Sha1", {}},
      {"x.mdb", "4096:" + md5 + ":Section", {}},
      {"x.mdb", "4096:" + md5 + ":Section", {{"m:" + lower, "4096|Section|max"}}, true},
      {"x.ndb", "Name:0:*:41424344", {}},
  };
  for (const Case& c : cases) {
    // Set in every round, so a case that turns .mdb on does not leak into the next one. It must
    // come before the parse, which reads the variable once at its start.
    m_.SetEnv("VELTRANE_AV_MDB", c.mdb ? "1" : "");
    engine::HashTableBuilder b;
    auto n = parseText(c.member, c.line + "\n", b);
    ASSERT_TRUE(n) << c.line;
    EXPECT_EQ(*n, static_cast<int64_t>(c.want.size())) << c.line;
    EXPECT_EQ(dump(b), c.want) << c.member << " " << c.line;
  }
  for (const char* v : {"true", "1 ", "01"}) {  // only exactly "1" takes .mdb lines
    m_.SetEnv("VELTRANE_AV_MDB", v);
    engine::HashTableBuilder b;
    EXPECT_EQ(parseText("x.mdb", "4096:" + md5 + ":Section\n", b).value(), 0) << v;
  }
}

TEST_F(CvdTest, CountsKeysNewToTheBuilderAndTheLastLineWins) {
  const std::string a(32, 'a'), c(32, 'c');
  engine::HashTableBuilder b;
  // Puts c in ahead of time, so its line below replaces the entry without counting as new.
  b.Add("m", c, 1, "Before", false);
  // Covers three endings at once: a plain line feed, a carriage return with it, and a last line
  // with neither, which takes the end-of-input path.
  auto n = parseText("main.hdb", a + ":1:First\n" + a + ":2:Second\n" + c + ":3:Replaced\r\n" + std::string(32, 'd') + ":4:NoEol", b);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);  // a and d; c was there already
  auto got = dump(b);
  EXPECT_EQ(got["m:" + a], "2|Second");
  EXPECT_EQ(got["m:" + c], "3|Replaced");
  EXPECT_EQ(got["m:" + std::string(32, 'd')], "4|NoEol");
}

TEST_F(CvdTest, ALineOverOneMiBFailsTheMember) {
  const std::string ok = std::string(32, 'a') + ":1:Ok\n";
  for (size_t len : {size_t{1} << 20, (size_t{1} << 20) + 1}) {
    engine::HashTableBuilder b;
    // The first line is 38 bytes, so the long one starts inside the buffer and has to be moved to
    // the front before it can fit. With its line feed, a line of 1,048,576 bytes then fills the
    // buffer exactly; one more leaves no room for the line feed and the member fails. The x's
    // themselves are no signature and are skipped.
    auto n = parseText("x.hdb", ok + std::string(len, 'x') + "\n" + ok, b);
    if (len == (size_t{1} << 20)) {
      EXPECT_TRUE(n) << len;
    } else {
      ASSERT_FALSE(n);
      EXPECT_EQ(n.error().text(), "x.hdb 里有一行超过 1 MiB");
    }
  }
}

TEST_F(CvdTest, WithdrawnNamesAndKeysComeApart) {
  engine::HashTableBuilder b;
  cvdWithdrawn w;
  const std::string md5(32, 'B'), sha(64, 'c');
  // The second line ends in 32 hex digits, which are taken off the name.
  ASSERT_TRUE(parseText("daily.ign2", "Win.Old-1\nWin.Old-2:" + std::string(32, 'f') + "\n# note\n", b, &w));
  // "short:line" has two fields where three are needed, so it adds no name.
  ASSERT_TRUE(parseText("daily.ign", "daily.ndb:123:Win.Older-3\nshort:line\n", b, &w));
  ASSERT_TRUE(parseText("daily.fp", md5 + ":10:Clean.File\n", b, &w));
  // One .sfp holds both lengths, giving an "s" and an "m" key. The MD5 was withdrawn by the .fp
  // already and is listed again: repeats are not merged.
  ASSERT_TRUE(parseText("daily.sfp", sha + ":10:Clean.Sha\n" + md5 + ":1:Clean.Md5\n", b, &w));
  EXPECT_THAT(w.names, ElementsAre("Win.Old-1", "Win.Old-2", "Win.Older-3"));
  EXPECT_THAT(w.keys, ElementsAre("m:" + std::string(32, 'b'), "s:" + sha, "m:" + std::string(32, 'b')));
  // Withdrawals go to the lists and never into the builder, so removing the names and keys is left
  // to the caller.
  EXPECT_EQ(b.Added(), 0u);
}

TEST(CleanSigName, DropsOnlyAShortNumericLastField) {
  // {"1"} shows that a number standing alone is kept as the name. In the last case a carriage
  // return at the end turns into a space, since this function cleans but does not trim.
  struct Case {
    std::vector<std::string_view> fields;
    std::string want;
  } cases[] = {
      {{"A"}, "A"},         {{"A", "73"}, "A"},       {{"A", "1234"}, "A:1234"}, {{"A", ""}, "A"},
      {{"A", "7x"}, "A:7x"}, {{"A", "B", "0"}, "A:B"}, {{"1"}, "1"},              {{"A\tB\r"}, "A B "},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanSigName(c.fields), c.want) << c.want;
}

// ---- containers ------------------------------------------------------------------------------

TEST_F(CvdTest, ASigtoolContainerGivesExactlyTheDigestsOfItsFiles) {
  // The real directory behind the fake drive, which the shell commands need.
  std::string dir = m_.Host(R"(C:\cvd)");
  m_.Write(R"(C:\cvd\src\COPYING)", "copying\n");
  m_.Write(R"(C:\cvd\src\alpha.bin)", "alpha contents\n");
  // Listed under MD5 and under SHA-256, so three files give four keys.
  m_.Write(R"(C:\cvd\src\beta.bin)", std::string(3000, 'b'));
  m_.Write(R"(C:\cvd\src\gamma.bin)", "g");
  std::string src = dir + "/src";
  // The steps are chained with &&, so "built" is printed only if each of them worked. The 27 piped
  // to sigtool is the version expected back from the header.
  std::string built = testing::HostOutput(
      "cd '" + src + "' && sigtool --md5 alpha.bin beta.bin > t.hdb && sigtool --sha256 gamma.bin beta.bin > t.hsb && "
      "printf '27\\nB\\n' | sigtool --build=t.cud --unsigned >/dev/null 2>&1 && mv t.cud ../t.cvd && echo built");
  ASSERT_EQ(text::TrimSpace(built), "built") << "sigtool (Debian package clamav) is needed";

  engine::HashTableBuilder b;
  cvdParse r = parseCVD(R"(C:\cvd\t.cvd)", b);
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_EQ(r.version, "27");
  EXPECT_EQ(r.count, 4);
  std::map<std::string, std::string> want;
  // The expected digests come from md5sum and sha256sum rather than from sigtool's lists, so they
  // also confirm what the container was made from.
  for (auto [tool, kind, files] : {std::tuple{"md5sum", "m:", "alpha.bin beta.bin"}, {"sha256sum", "s:", "gamma.bin beta.bin"}}) {
    std::istringstream lines(testing::HostOutput(fmt::format("cd '{}' && {} {}", src, tool, files)));
    for (std::string hex, name; lines >> hex >> name;) {
      auto size = platform::fs::Stat(std::string(R"(C:\cvd\src\)") + name)->size;
      want[kind + hex] = fmt::format("{}|{}", size, name);
    }
  }
  // Checked first, so that a tool that printed nothing shows up here and not as a long difference
  // between two maps.
  ASSERT_EQ(want.size(), 4u);
  EXPECT_EQ(dump(b), want);
}

TEST_F(CvdTest, TarFlavoursAndGzipMembersAllRead) {
  const std::string line = std::string(32, '1') + ":5:Flavour\n";
  // The upper-case name passes only if it is lower-cased before its ending is looked up. The two
  // other members must be stepped over without harm to the one after them.
  std::vector<Member> members = {{"COPYING", "x"}, {"main.info", "info"}, {"MAIN.HDB", line}};
  for (int format : {ARCHIVE_FORMAT_TAR_USTAR, ARCHIVE_FORMAT_TAR_GNUTAR, ARCHIVE_FORMAT_TAR_PAX_RESTRICTED}) {
    engine::HashTableBuilder b;
    cvdParse r = parse(cvd(targz(members, format)), b);
    ASSERT_TRUE(r.status) << format << " " << r.status.error().text();
    EXPECT_EQ(r.count, 1) << format;
  }
  // The tar split across two concatenated gzip members.
  std::string tar = targz({{"a.hdb", line}, {"b.hsb", std::string(64, '2') + ":6:Second\n"}}, ARCHIVE_FORMAT_TAR_USTAR, false);
  // Byte 1024 is the end of the first tar member: a 512-byte header and one 512-byte block for its
  // 43-byte line. The second member therefore lies wholly in the second gzip stream, and a count
  // of 2 means that reading went on past the first.
  std::string body = gzipOf(tar.substr(0, 1024)) + gzipOf(tar.substr(1024));
  engine::HashTableBuilder b;
  cvdParse r = parse(cvd(body), b);
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_EQ(r.count, 2);
}

TEST_F(CvdTest, HeaderAndBodyFaults) {
  const std::string hdb = std::string(32, 'a') + ":1:A\n";
  std::string good = targz({{"x.hdb", hdb}});
  std::string flipped = cvd(good);
  // Changed after the MD5 was computed, and past the 512-byte header, so the header still parses
  // and only the body disagrees with it.
  flipped[512 + 20] ^= 0x01;
  // "X" is not 32 hex digits, so the reader skips the MD5 comparison and the file parses on its
  // contents alone.
  std::string noMd5 = cvd(good, "27", "X");
  // version is checked on failures too, because it is read before the steps that can refuse the
  // body. An empty err means that the parse succeeds.
  struct Case {
    std::string name, bytes, err, version;
    int64_t count;
  } cases[] = {
      {"no header line", cvd(good, ""), "", "", 1},
      {"no MD5 in the header", noMd5, "", "27", 1},
      {"plain tar", cvd(targz({{"x.hdb", hdb}}, ARCHIVE_FORMAT_TAR_USTAR, false)), "cvd 不是 gzip: gzip: invalid header", "27", 0},
      {"short header", std::string(300, ' '), "读 cvd 头失败: unexpected EOF", "", 0},
      {"empty", "", "读 cvd 头失败: EOF", "", 0},
      {"header only", cvd(""), "cvd 不是 gzip: EOF", "27", 0},
      {"flipped byte", flipped, "cvd 校验失败：内容与文件头 MD5 不符", "27", 0},
      {"only other members", cvd(targz({{"a.ndb", "N:0:*:4142\n"}, {"a.ldb", "L;x\n"}})), "cvd 里没有可用的哈希特征", "27", 0},
      {"empty archive", cvd(gzipOf("")), "cvd 里没有可用的哈希特征", "27", 0},
      {"cut archive", cvd(good.substr(0, good.size() / 2)), "truncated gzip input", "27", 0},
      {"not a tar", cvd(gzipOf(std::string(2000, 'z'))), "Unrecognized archive format", "27", 0},
  };
  for (const Case& c : cases) {
    engine::HashTableBuilder b;
    cvdParse r = parse(c.bytes, b);
    EXPECT_EQ(r.version, c.version) << c.name;
    EXPECT_EQ(r.count, c.count) << c.name;
    if (c.err.empty()) {
      EXPECT_TRUE(r.status) << c.name << ": " << r.status.error().text();
    } else {
      ASSERT_FALSE(r.status) << c.name;
      EXPECT_EQ(r.status.error().text(), c.err) << c.name;
    }
    if (c.name == "flipped byte") {
      // The hash is compared before the first line is parsed, so a damaged file leaves no keys
      // behind.
      EXPECT_EQ(b.Added(), 0u);
    }
  }
  engine::HashTableBuilder b;
  EXPECT_FALSE(parseCVD(R"(C:\cvd\missing.cvd)", b).status);
}

// ---- signatures --------------------------------------------------------------------------------

// The modulus the publisher documents (its verifier's constant).
constexpr std::string_view kPublisherModulus =
    "118640995551645342603070001658453189751527774412027743746599405743243142607464144767361060640655844749760788890022283424"
    "922762488917565551002467771109669598189410434699034532232228621591089508178591428456220796841621637175567590476666928698"
    "770143328137383952820383197532047771780196576957695822641224262693037";

class CvdSigTest : public CvdTest {
 protected:
  // The key belongs to the process, so each test starts by setting it again, whatever the one
  // before left there.
  CvdSigTest() { EXPECT_TRUE(SetCVDPublicKey(TestCVDKey().spec())); }
  Status verify(const std::string& bytes) {
    m_.Write(R"(C:\cvd\s.cvd)", bytes);
    return VerifyCVD(R"(C:\cvd\s.cvd)");
  }
};

TEST_F(CvdSigTest, OnlyAFileSignedWithTheKeyPasses) {
  const std::string good = ResignCVD(cvd(targz({{"x.hdb", std::string(32, 'a') + ":1:A\n"}})));
  const std::string md5 = BodyMD5(good);
  std::string flipped = good;
  // The index is halfway between byte 512 and the end, so the change falls in the body: for a file
  // of 712 bytes it is 612, the middle of the 200 after the header.
  flipped[flipped.size() / 2 + 256] ^= 0x01;
  // Valid for the unchanged body. The cases below reuse it with other bytes or edit it slightly.
  const std::string sig = SignCVDMD5(md5);
  const std::string refused = "病毒库未通过校验：";
  // want is the whole message, and empty means that the file passes. Several different faults
  // share one text, because the code sees just a result that is not the body's MD5.
  struct Case {
    std::string name, bytes, want;
  } cases[] = {
      {"signed", good, ""},
      {"MD5 in capitals", ResignCVD(good, text::ToUpper(md5)), ""},
      {"signature padded with zero digits", ResignCVD(good, std::nullopt, sig + "aaa"), ""},
      {"one byte changed", flipped, refused + "内容与文件头 MD5 不符（文件被改动或不完整）"},
      {"one byte changed, MD5 field updated", ResignCVD(flipped, std::nullopt, sig), refused + "数字签名与发布方公钥不符"},
      {"signature of another MD5", ResignCVD(good, std::nullopt, SignCVDMD5(BodyMD5(flipped))),
       refused + "数字签名与发布方公钥不符"},
      {"signed with another key", ResignCVD(good, std::nullopt, SignCVDMD5(md5, NewTestCVDKey())),
       refused + "数字签名与发布方公钥不符"},
      {"signature cut short", ResignCVD(good, std::nullopt, sig.substr(1)), refused + "数字签名与发布方公钥不符"},
      {"no signature", ResignCVD(good, std::nullopt, ""), refused + "文件头缺少数字签名"},
      {"signature in other symbols", ResignCVD(good, std::nullopt, sig + "="),
       refused + fmt::format("数字签名含非法字符（第 {} 个）", sig.size() + 1)},
      {"MD5 of 31 hex digits", ResignCVD(good, md5.substr(0, 31)), refused + "文件头的 MD5 应为 32 位十六进制数，实为 31 个字符"},
      {"MD5 not hex", ResignCVD(good, "X" + md5.substr(1)), refused + "文件头的 MD5 含非十六进制字符"},
      {"no MD5", ResignCVD(good, ""), refused + "文件头缺少 MD5"},
      {"no header line", "Not a header" + std::string(500, ' ') + good.substr(512), refused + "文件头不是病毒库格式"},
      {"short file", good.substr(0, 300), refused + "文件不足 512 字节的文件头"},
  };
  for (const Case& c : cases) {
    Status st = verify(c.bytes);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().text(), c.want) << c.name;
    }
  }
  EXPECT_FALSE(VerifyCVD(R"(C:\cvd\missing.cvd)"));
}

TEST_F(CvdSigTest, SignedMD5sKeepTheirLeadingZeroBytes) {
  // The first value is a small number that must come back with its 28 leading zeros. The last is
  // the largest that fits in 16 bytes, so it must not be taken for one that is too wide.
  for (const std::string& md5 : std::vector<std::string>{"0000000000000000000000000000abcd", "00ff" + std::string(28, '1'), std::string(32, 'f')}) {
    auto plain = decodeCVDSig(SignCVDMD5(md5));
    ASSERT_TRUE(plain) << md5 << ": " << plain.error().text();
    EXPECT_EQ(*plain, md5);
  }
}

TEST_F(CvdSigTest, AMalformedKeyIsRefusedAndTheOldOneKept) {
  const std::string good = ResignCVD(cvd(targz({{"x.hdb", std::string(32, 'a') + ":1:A\n"}})));
  // The specs fail in different ways: no digits, an empty half, a hex prefix, a sign, a second
  // colon, and a modulus or exponent of 1, which is a decimal but too small.
  for (const char* bad : {"abc", "12:", ":3", "0x10:3", "5:1", "1:65537", "-7:3", "9:3:3"}) {
    Status st = SetCVDPublicKey(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().text(), "病毒库公钥格式不对：应为十进制的“模数:指数”") << bad;
  }
  // Still passes, so none of the refused specs replaced the key set by the fixture.
  EXPECT_TRUE(verify(good));
  // Another key refuses what this one signed; no key refuses everything.
  ASSERT_TRUE(SetCVDPublicKey(NewTestCVDKey().spec()));
  EXPECT_EQ(verify(good).error().text(), "病毒库未通过校验：数字签名与发布方公钥不符");
  // A blank spec is trimmed to nothing and clears the key. That call succeeds; the refusal comes
  // later, from the check.
  ASSERT_TRUE(SetCVDPublicKey(" "));
  EXPECT_EQ(verify(good).error().text(), "病毒库未通过校验：本程序没有配置发布方公钥");
}

// Whether this reads a signature as the publisher's own verifier does: under the published modulus
// and the default exponent, the encoding of N+1 opens to 1 (so the symbols, their order and N agree),
// 0 stays 0, and N-1 opens to N-1, wider than an MD5. sigtool, shown the same header, opens it to
// 1 too. The exponent's value cannot be seen this way (1 and 0 are the only results that show
// without the private key), and no signature the publisher made is on this machine.
TEST_F(CvdSigTest, ThePublishedKeyOpensSignaturesAsThePublishersVerifierDoes) {
  // Given without a colon, so the default exponent applies.
  ASSERT_TRUE(SetCVDPublicKey(kPublisherModulus));
  BIGNUM* n = nullptr;
  ASSERT_TRUE(BN_dec2bn(&n, std::string(kPublisherModulus).c_str()));
  BIGNUM* v = BN_dup(n);
  // N + 1 leaves 1 when divided by N, and 1 to any power is 1, so the expected result needs no
  // private key.
  BN_add_word(v, 1);
  const std::string plusOne = encodeCVDNumber(v);
  // Takes N + 1 down to N - 1, which is -1 modulo N. An odd exponent keeps it at -1, so the result
  // is N - 1 again, far wider than 16 bytes.
  BN_sub_word(v, 2);
  const std::string minusOne = encodeCVDNumber(v);
  BN_free(v);
  BN_free(n);
  EXPECT_EQ(decodeCVDSig(plusOne).value_or("refused"), "00000000000000000000000000000001");
  // "b" is the digit 1 and "a" the digit 0, so these two lines fix where the alphabet starts.
  EXPECT_EQ(decodeCVDSig("b").value_or("refused"), "00000000000000000000000000000001");
  EXPECT_EQ(decodeCVDSig("aaaa").value_or("refused"), std::string(32, '0'));
  EXPECT_EQ(decodeCVDSig(minusOne).error().text(), "病毒库未通过校验：数字签名与发布方公钥不符");

  const std::string file = ResignCVD(cvd(targz({{"x.hdb", std::string(32, 'a') + ":1:A\n"}})), std::nullopt, plusOne);
  m_.Write(R"(C:\cvd\p.cvd)", file);
  // Errors are merged into the output because the decoded value is looked for among debug
  // messages. The command's result is not tested, since this signature does not match the file.
  std::string out = testing::HostOutput(fmt::format("sigtool --debug --info '{}' 2>&1", m_.Host(R"(C:\cvd\p.cvd)")));
  // Debian's 1.4 copies a result shorter than 16 bytes to the front of its buffer (later versions
  // right-align it, as the number itself is the MD5); either way the value 1 came out.
  EXPECT_THAT(out, ::testing::AnyOf(HasSubstr("cli_versig: Decoded signature: 00000000000000000000000000000001"),
                                    HasSubstr("cli_versig: Decoded signature: 01000000000000000000000000000000")))
      << "sigtool (Debian package clamav) is needed:\n" << out;
  // The signature opens to 1, which is not the body's MD5, so the file is refused although the
  // decoding itself worked.
  EXPECT_EQ(verify(file).error().text(), "病毒库未通过校验：数字签名与发布方公钥不符");
}

TEST_F(CvdTest, CapsEndTheParse) {
  std::string lines;
  for (int i = 0; i < 50; ++i) lines += fmt::format("{:032x}:1:N{}\n", i, i);
  // x.hdb holds 50 different hashes in about 2 KB. y.hdb is a single comment line of 100,000
  // bytes, which adds no key but carries the stream past a cap of 50,000.
  std::string file = cvd(targz({{"x.hdb", lines}, {"y.hdb", std::string(100000, '#')}}));
  // With 10 entries allowed, the first member's 50 already end the parse.
  ScopedCVDLimits caps({.entries = 10});
  engine::HashTableBuilder b;
  cvdParse r = parse(file, b);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().text(), "特征条目超过上限 10 条");
  // Set puts the fields not named here back to their defaults, so the entry cap no longer bites
  // and the first member passes. The second one then meets the size cap.
  caps.Set({.inflated = 50000});
  engine::HashTableBuilder c;
  r = parse(file, c);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().text(), "cvd 解压后超过上限 50000 字节");
}

// ---- download --------------------------------------------------------------------------------

class DownloadTest : public CvdTest {
 protected:
  // The fake clock is installed before a test body runs. Auto-advance lets the pauses between
  // attempts pass without real waiting, and they can still be measured on the clock.
  DownloadTest() : clk_(Time::Date(2024, 5, 1, 12, 0, 0, 0, Time::Zone::kLocal)) {
    useClock_.emplace(clk_);
    clk_.SetAutoAdvance(true);
    log::CaptureForTest(&log_);
  }
  ~DownloadTest() override {
    // The capture points at log_, so it has to stop here, before the members are destroyed.
    log::CaptureForTest(nullptr);
  }
  // The marker keeps a file that is absent apart from one that is empty, a difference the
  // part-file cases below depend on.
  std::string read(std::string_view p) { return platform::fs::ReadFile(p).value_or("<missing>"); }
  bool exists(std::string_view p) { return platform::fs::Exists(p); }

  static constexpr const char* kDst = R"(C:\cvd\main.cvd)";
  static constexpr const char* kPart = R"(C:\cvd\main.cvd.part)";
  // Declared before useClock_, so that it is destroyed after the object that refers to it.
  clock::FakeClock clk_;
  std::optional<clock::ScopedClock> useClock_;
  std::string log_;
  std::vector<int> pcts_;
  PctFn onPct_ = [this](int p) { pcts_.push_back(p); };
};

// 5000 letters in a cycle of 26. Byte 1000 is "m", not "a", so a resume that starts at the wrong
// place or repeats the beginning does not yield this text.
const std::string kFile = [] {
  std::string s;
  for (int i = 0; i < 5000; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}();

TEST_F(DownloadTest, ResumesAppendsAndRenames) {
  LoopbackServer srv([](const Received& r, Conn& c) {
    // The range starts at the size of the part on disk, and If-Range carries the validator saved
    // beside it, so the server can send the whole file if it has changed.
    EXPECT_EQ(r.Header("Range"), "bytes=1000-");
    EXPECT_EQ(r.Header("If-Range"), "\"v1\"");
    EXPECT_EQ(r.Header("Accept-Encoding"), "identity");
    EXPECT_EQ(r.Header("User-Agent"), "ClamWin/0.103 (Windows)");
    std::string rest = kFile.substr(1000);
    c.Write(fmt::format("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 1000-4999/5000\r\nContent-Length: {}\r\n\r\n", rest.size()));
    // Sent in pieces of 1000 bytes, so that progress can be reported along the way.
    for (size_t i = 0; i < rest.size(); i += 1000) c.Write(rest.substr(i, 1000));
  });
  m_.Write(kPart, kFile.substr(0, 1000));
  m_.Write(std::string(kPart) + ".ifrange", "\"v1\"");
  auto r = downloadFile(srv.URL() + "/main.cvd", kDst, onPct_);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, kDst);
  EXPECT_EQ(read(kDst), kFile);
  EXPECT_FALSE(exists(kPart));
  EXPECT_FALSE(exists(std::string(kPart) + ".ifrange"));
  ASSERT_FALSE(pcts_.empty());
  // 1000 of the 5000 bytes were on disk before the request, and they count: progress starts at 20
  // percent, not at 0.
  EXPECT_GE(pcts_.front(), 20);
  EXPECT_EQ(pcts_.back(), 100);
  EXPECT_TRUE(std::is_sorted(pcts_.begin(), pcts_.end()));
  EXPECT_THAT(log_, HasSubstr("[av] 下载完成 " + srv.URL() + "/main.cvd：5000 字节（声明 5000）"));
}

TEST_F(DownloadTest, StatusesAndBodiesDecideThePart) {
  // Each case is one raw reply with the expected state of both files afterwards. In the failures
  // the destination keeps "old"; whether the part stays depends on whether a later request can
  // still build on it.
  struct Case {
    std::string name;
    std::string reply;  // raw reply bytes
    bool withPart;
    std::string err;     // "" for success
    std::string part;    // the part afterwards ("<missing>" when gone)
    std::string dst;     // the destination afterwards
  } cases[] = {
      {"200 restarts", fmt::format("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\nETag: \"v2\"\r\n\r\n{}", kFile), true, "",
       "<missing>", kFile},
      {"416 clears", "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\n\r\n", true,
       "断点文件与服务端不一致，已清除，请重试", "<missing>", "old"},
      {"206 without a part", "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-4/5\r\nContent-Length: 5\r\n\r\nabcde",
       false, "服务端回了 206 但本地没有断点", "<missing>", "old"},
      {"206 elsewhere", "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 900-4999/5000\r\nContent-Length: 4100\r\n\r\n",
       true, "服务端续传的位置与断点不符，已清除断点，请重试", "<missing>", "old"},
      {"cut body", fmt::format("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\nETag: W/\"weak\"\r\nLast-Modified: Mon, 01 Jan 2024 00:00:00 GMT\r\n\r\n{}", kFile.substr(0, 1200)), false,
       "下载不完整：已下 1200 / 共 5000 字节（保留断点，下次续传）", kFile.substr(0, 1200), "old"},
      {"no length", fmt::format("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{}", kFile), false, "", "<missing>", kFile},
      {"empty body", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, "服务端返回 0 字节", "", "old"},
      {"other status", "HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n", true, "HTTP 503", kFile.substr(0, 1000), "old"},
  };
  for (const Case& c : cases) {
    LoopbackServer srv([&](const Received&, Conn& conn) { conn.Write(c.reply); });
    m_.Write(kDst, "old");
    (void)platform::fs::Remove(kPart);
    // The part has no validator file beside it in these cases, unlike in the test above.
    if (c.withPart) m_.Write(kPart, kFile.substr(0, 1000));
    pcts_.clear();
    // A single attempt, so the outcome belongs to this one reply and is not hidden by a retry.
    auto r = downloadOnce(srv.URL() + "/main.cvd", kDst, onPct_);
    if (c.err.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.err) << c.name;
    }
    EXPECT_EQ(read(kPart), c.part) << c.name;
    EXPECT_EQ(read(kDst), c.dst) << c.name;
    if (c.name == "200 restarts") {
      // The range was asked for, but the server answered with the whole file. The 1000 old bytes
      // must be thrown away, not prefixed to the 5000 new ones.
      EXPECT_EQ(srv.Requests().at(0).Header("Range"), "bytes=1000-");
      ASSERT_FALSE(pcts_.empty());
      EXPECT_EQ(pcts_.back(), 100);
    }
    if (c.name == "cut body") {  // a weak ETag cannot guard a range: the date does
      EXPECT_EQ(read(std::string(kPart) + ".ifrange"), "Mon, 01 Jan 2024 00:00:00 GMT");
    }
    if (c.name == "no length") {
      // Without a declared length there is no total, so no percentage is ever reported, not even
      // 100 at the end.
      EXPECT_TRUE(pcts_.empty());
    }
  }
}

TEST_F(DownloadTest, ACheckGuardsTheDestination) {
  LoopbackServer srv([](const Received&, Conn& c) { c.Reply(200, "new bytes"); });
  m_.Write(kDst, "cached");
  int checks = 0;
  auto refuse = [&](const std::string& part) -> Status {
    ++checks;
    // The check gets the path of the part, already complete, while the destination still holds the
    // cached copy.
    EXPECT_EQ(platform::fs::ReadFile(part).value_or(""), "new bytes");
    return Fail("解析 main.cvd 失败：坏文件");
  };
  auto r = downloadFile(srv.URL() + "/main.cvd", kDst, onPct_, refuse);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "解析 main.cvd 失败：坏文件");
  EXPECT_EQ(checks, 1);  // the same bytes would fail again: no retry
  EXPECT_EQ(read(kDst), "cached");
  EXPECT_FALSE(exists(kPart));

  // The same bytes with a check that accepts them: now the part takes the destination's place.
  auto ok = downloadFile(srv.URL() + "/main.cvd", kDst, onPct_, [](const std::string&) { return Ok(); });
  ASSERT_TRUE(ok);
  EXPECT_EQ(read(kDst), "new bytes");
}

TEST_F(DownloadTest, ThreeRefusalsLogThreeLinesAndPauseTwice) {
  // Nothing listens on this port, so each attempt fails at once with a refused connection.
  std::string url = fmt::format("http://127.0.0.1:{}/main.cvd", testing::ClosedPort());
  Time start = clk_.Now();
  auto r = downloadFile(url, kDst, onPct_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "网关拒绝连接");
  for (int i = 1; i <= 3; ++i) EXPECT_THAT(log_, HasSubstr(fmt::format("[av] 下载 {} 第 {} 次失败：Get \"{}\"", url, i, url)));
  // Three attempts have two pauses between them, and 2 * 3 s = 6 s. None follows the last failure.
  EXPECT_EQ(clk_.Now().Sub(start), std::chrono::seconds(6));
  EXPECT_FALSE(exists(kDst));
}

TEST_F(DownloadTest, ADownloadOverTheCapStops) {
  // Below the 5000 bytes of kFile, so both servers here offer too much.
  ScopedCVDLimits caps({.download = 4000});
  LoopbackServer srv([](const Received&, Conn& c) {
    // No length is declared, so the excess can be noticed only while the body arrives. The part is
    // then removed, as continuing it would meet the cap again.
    c.Write(fmt::format("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{}", kFile));
  });
  auto r = downloadOnce(srv.URL() + "/main.cvd", kDst, onPct_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "下载超过上限 4000 字节，已停止");
  EXPECT_FALSE(exists(kPart));
  // This reply declares its size, so the download is refused on that number and the message names
  // both figures.
  LoopbackServer declared([](const Received&, Conn& c) { c.Reply(200, kFile); });
  r = downloadOnce(declared.URL() + "/main.cvd", kDst, onPct_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "文件大小 5000 字节超过下载上限 4000 字节");
}

}  // namespace
}  // namespace veltrane::av::db
