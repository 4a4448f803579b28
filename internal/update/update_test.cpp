/*
 * Exercises the updater at two levels: version comparison and manifest validation are called
 * directly, and the rest runs through the public functions against a TLS loopback server and a
 * fake machine. The fixture resets the updater's shared state, points it at the server and calls
 * Init; a test then publishes a signed manifest and installer and walks Check, Download,
 * WaitDownload and Install in that order, reading State between steps. Replies are served on
 * another thread, so the reply table and the hold are read there under a lock. The loop test swaps
 * in a fake clock and moves time by hand.
 */
#include "internal/update/update.h"

#include <fstream>
#include <future>
#include <map>
#include <mutex>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/clock.h"
#include "base/digest.h"
#include "base/http.h"
#include "base/json_record.h"
#include "platform/fs.h"
#include "platform/shell.h"
#include "testing/fake_machine.h"
#include "testing/host_tool.h"
#include "testing/loopback.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace veltrane::update {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One Ed25519 key for the whole binary, made and used by openssl itself.
class Signer {
 public:
  // The function-local static makes the key on first use, and initialisation is thread-safe, so
  // the tests share one key pair and public key and signatures always belong together.
  static Signer& Get() {
    static Signer* s = new Signer;
    return *s;
  }
  const std::string& PublicKey() const { return pub_; }
  // Standard Base64 of openssl's signature over the text.
  std::string Sign(std::string_view text) {
    // The payload goes through one fixed file name; without the lock a second caller could
    // overwrite the text before openssl has read it.
    std::lock_guard lk(mu_);
    std::string in = dir_.Join("payload");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // openssl opens the file.
    std::ofstream(in, std::ios::binary) << text;
    // -rawin hands openssl the message itself rather than a digest, and -w0 keeps the Base64 on
    // one line with no newline to strip.
    return testing::HostOutput(fmt::format("openssl pkeyutl -sign -inkey {} -rawin -in {} | base64 -w0", testing::ShellQuote(key_), testing::ShellQuote(in)));
  }

 private:
  Signer() {
    key_ = dir_.Join("key.pem");
    testing::HostOutput(fmt::format("openssl genpkey -algorithm ed25519 -out {}", testing::ShellQuote(key_)));
    // The raw key is the last 32 bytes of the DER public key.
    pub_ = testing::HostOutput(fmt::format("openssl pkey -in {} -pubout -outform DER | tail -c 32 | base64 -w0", testing::ShellQuote(key_)));
  }
  testing::TempDir dir_{"veltrane-update-key"};
  std::string key_, pub_;
  std::mutex mu_;
};

// Works on a copy and returns just the signature, so the caller has to assign it. The signature
// field is not part of the signed text, so an old one left in the manifest does no harm.
std::string Signed(Manifest m) {
  m.signature = Signer::Get().Sign(SignPayload(m));
  return m.signature;
}

TEST(Versions, NormaliseAndCompareByFourNumbers) {
  struct Case {
    std::string remote, local;
    bool newer;
  };
  for (const Case& c : std::vector<Case>{
           {"v1.2", "1.2.0.0", false},
           {"1.10", "1.9.9.9", true},
           {"1.9.9.9", "1.10", false},
           {"1.0.0.0.9", "1.0.0.0", false},  // a fifth part does not count
           {"1.0.0.1.0", "1.0.0.0.9", true},
           {"1.2.3-beta", "1.2.0", false},   // "3-beta" counts 0
           {"1.2.1", "1.2.3-beta", true},
           {"V2", "1.9", true},
           {" V2 ", "1.9", false},  // lower-cased, then one "v" dropped, then trimmed: "v2" reads 0
           {"", "0.0.0.0", false},
       }) {
    EXPECT_EQ(detail::Newer(c.remote, c.local), c.newer) << c.remote << " vs " << c.local;
  }
  EXPECT_EQ(detail::NormalizeVersion("V2.0 "), "2.0.0.0");
  EXPECT_EQ(detail::NormalizeVersion("1.2.3.4.5"), "1.2.3.4");
  EXPECT_EQ(detail::NormalizeVersion(""), "0.0.0.0");
}

// The base against which a relative installer address is resolved: its last segment is dropped,
// leaving /download/veltrane/.
constexpr std::string_view kEndpoint = "https://dl.example.com/download/veltrane/stable.json";

// The digest only has the right form, 64 hex digits, since validation has no installer to hash.
// Signing comes last because the signature covers the fields set above it; a field in the signed
// text that is set later would break it.
Manifest makeGood() {
  Manifest m;
  m.channel = "stable";
  m.version = "2.0";
  m.url = "https://dl.example.com/files/QarvelVeltrane-2.0-setup.exe";
  m.size = 1000;
  m.sha256 = std::string(64, 'a');
  m.notes = "n";
  m.mandatory = true;
  m.signature = Signed(m);
  return m;
}

// The signed manifest is cached, so openssl signs it once, and returned by value, so each case can
// edit its own copy without spoiling the next.
Manifest Good() {
  static const Manifest m = makeGood();
  return m;
}

// Each case edits one good manifest and names the exact error it must give. With resign set, the
// edited text gets a valid signature, so a refusal must come from the field's own check; without
// it the old signature stays, which is how the signature errors are reached.
TEST(Validate, EveryFieldAndTheSignature) {
  const detail::Trust trust{false, "dl.example.com", Signer::Get().PublicKey()};
  struct Case {
    std::string name;
    std::function<void(Manifest&)> edit;
    bool resign;
    std::string want;  // "" passes
  };
  // Changes one bit and keeps the length at 64 bytes, so the signature still passes the format
  // check and has to fail in the verification itself.
  auto flipFirstByte = [](Manifest& m) {
    auto raw = *base64::Decode(m.signature);
    raw[0] = static_cast<char>(raw[0] ^ 1);
    m.signature = base64::Encode(raw);
  };
  // The size limit is inclusive: 200 × 1024 × 1024 = 209715200 passes and 209715201 does not. The
  // host comparison ignores case but counts the port, so the same name on 8443 is refused.
  std::vector<Case> cases = {
      {"as signed", [](Manifest&) {}, false, ""},
      {"no version", [](Manifest& m) { m.version = " "; }, true, "更新清单缺少版本号"},
      {"version with a slash", [](Manifest& m) { m.version = "2.0/../x"; }, true, "更新清单版本号格式不对"},
      {"version with a blank inside", [](Manifest& m) { m.version = "2 0"; }, true, "更新清单版本号格式不对"},
      {"no url", [](Manifest& m) { m.url = " "; }, true, "更新清单缺少下载地址"},
      {"size 0", [](Manifest& m) { m.size = 0; }, true, "更新包大小异常：0"},
      {"size -1", [](Manifest& m) { m.size = -1; }, true, "更新包大小异常：-1"},
      {"size above 200 MiB", [](Manifest& m) { m.size = 209715201; }, true, "更新包大小异常：209715201"},
      {"size of 200 MiB", [](Manifest& m) { m.size = 209715200; }, true, ""},
      {"63 hex digits", [](Manifest& m) { m.sha256 = std::string(63, 'a'); }, true, "更新包 SHA256 缺失"},
      {"a non-hex letter", [](Manifest& m) { m.sha256 = std::string(63, 'a') + "g"; }, true, "更新包 SHA256 格式不对"},
      {"capitals and a trailing blank", [](Manifest& m) { m.sha256 = std::string(64, 'A') + " "; }, true, ""},
      {"url that does not parse", [](Manifest& m) { m.url = "https://dl.example.com:99999/a"; }, true, "更新包下载地址格式不对"},
      {"http on the trusted host", [](Manifest& m) { m.url = "http://dl.example.com/a.exe"; }, true,
       "更新包地址不在受信域名：dl.example.com"},
      {"the host in capitals", [](Manifest& m) { m.url = "https://DL.Example.com/a.exe"; }, true, ""},
      {"another port", [](Manifest& m) { m.url = "https://dl.example.com:8443/a.exe"; }, true,
       "更新包地址不在受信域名：dl.example.com:8443"},
      {"another host", [](Manifest& m) { m.url = "https://evil.example.com/a.exe"; }, true,
       "更新包地址不在受信域名：evil.example.com"},
      {"no signature", [](Manifest& m) { m.signature = " "; }, false, "更新清单缺少签名"},
      {"one flipped byte", flipFirstByte, false, "更新清单签名校验失败"},
      {"63 bytes", [](Manifest& m) { m.signature = base64::Encode(std::string(63, 'x')); }, false, "更新签名格式无效"},
      {"not Base64", [](Manifest& m) { m.signature = "!" + m.signature.substr(1); }, false, "更新签名格式无效"},
      {"a signed field changed", [](Manifest& m) { m.mandatory = false; }, false, "更新清单签名校验失败"},
      {"an unsigned field changed", [](Manifest& m) { m.notes = "other"; m.published_at = "x"; }, false, ""},
  };
  for (const Case& c : cases) {
    Manifest m = Good();
    c.edit(m);
    // Must follow the edit and precede validation: the signature has to cover the changed fields.
    if (c.resign) m.signature = Signed(m);
    auto st = detail::ValidateManifest(m, kEndpoint, trust);
    EXPECT_EQ(st ? "" : st.error().text(), c.want) << c.name;
  }
}

TEST(Validate, KeyRelativeAddressAndDevEdition) {
  Manifest m = Good();
  // An Ed25519 public key has 32 bytes. "AAAA" decodes to 3 and the last entry to 31, so valid
  // Base64 alone is not enough; the manifest itself is good, which leaves the key as the cause.
  for (const std::string& key : std::vector<std::string>{"", "AAAA", base64::Encode(std::string(31, 'k'))}) {
    auto st = detail::ValidateManifest(m, kEndpoint, {false, "dl.example.com", key});
    EXPECT_EQ(st ? "" : st.error().text(), "更新公钥配置无效") << key;
  }
  const detail::Trust trust{false, "dl.example.com", Signer::Get().PublicKey()};
  // A relative address is signed and used in its resolved form.
  Manifest rel = Good();
  // Resolved against /download/veltrane/stable.json, ".." drops "veltrane", giving
  // /download/files/a.exe.
  rel.url = "../files/a.exe";
  Manifest resolved = rel;
  resolved.url = "https://dl.example.com/download/files/a.exe";
  rel.signature = Signed(resolved);
  // Copied before validation, because a successful call rewrites rel.url to the absolute form and
  // the relative text is needed again below.
  Manifest raw = rel;
  ASSERT_TRUE(detail::ValidateManifest(rel, kEndpoint, trust));
  EXPECT_EQ(rel.url, "https://dl.example.com/download/files/a.exe");
  raw.signature = Signed(raw);  // signed over the relative text: not what the program checks
  auto st = detail::ValidateManifest(raw, kEndpoint, trust);
  EXPECT_EQ(st ? "" : st.error().text(), "更新清单签名校验失败");
  // The dev edition takes any host and plain http.
  Manifest dev = Good();
  // The address is part of the signed text, so changing it calls for a new signature. The trust
  // passed below names no host, which the release edition's host check could not match.
  dev.url = "http://127.0.0.1:9/a.exe";
  dev.signature = Signed(dev);
  EXPECT_TRUE(detail::ValidateManifest(dev, kEndpoint, {true, "", Signer::Get().PublicKey()}));
}

// ---- against a loopback update server ----

struct Canned {
  // Used for ordinary replies; a reply that is cut or held is written by hand with a fixed 200
  // status line.
  int status = 200;
  std::string body;
  std::string location;
  bool cut = false;  // announce the whole body, send half, then close
};

class UpdateTest : public ::testing::Test {
 protected:
  UpdateTest() {
    m.SetEnv("VELTRANE_HOME", R"(C:\h)");
    // The loopback server's certificate comes from a test authority, which the HTTP client has to
    // accept before any https request to it can succeed.
    http::SetTestCA(srv.CAFile());
    // The updater's state outlives a test, so what an earlier one left goes first; origin and key
    // are then set before Init, as the header asks.
    detail::Reset();
    SetOrigin(srv.URL());
    SetPublicKey(Signer::Get().PublicKey());
    Init("1.0.0.49", "release");
  }
  ~UpdateTest() override {
    // If a test stopped early while a reply was held, the download would still be waiting for the
    // second half. Releasing it first lets Reset end the task; the other way round, Reset could
    // wait on a reply that is never finished.
    Release();
    detail::Reset();
    http::SetTestCA("");
  }

  void Answer(const std::string& path, Canned c) {
    // The server thread looks replies up while tests replace them. A later answer for the same
    // path takes the place of the earlier one, which is how tests swap the installer after a
    // check.
    std::lock_guard lk(mu);
    replies[path] = std::move(c);
  }
  // A manifest offering the installer bytes at a relative address, and the installer itself.
  Manifest Offer(std::string_view version, const std::string& installer, int64_t size = -1, std::string sha = "") {
    Manifest mf;
    mf.channel = "stable";
    mf.version = std::string(version);
    mf.url = "QarvelVeltrane-" + std::string(version) + ".exe";
    // A negative size, the default, means the installer's real length, and an empty digest its
    // real SHA-256; passing either lets a test announce something else.
    mf.size = size < 0 ? static_cast<int64_t>(installer.size()) : size;
    mf.sha256 = sha.empty() ? SHA256Hex(installer) : sha;
    mf.notes = "<b>x</b>";
    mf.published_at = "2026-12-01";
    // The served manifest keeps the relative address, but the signature covers the absolute one,
    // because the updater resolves the address before it verifies. The spelling here must
    // therefore equal the resolved form exactly.
    Manifest resolved = mf;
    resolved.url = srv.URL() + "/download/veltrane/" + mf.url;
    mf.signature = Signed(resolved);
    Answer("/download/veltrane/stable.json", {200, json::Encode(mf).value()});
    Answer("/download/veltrane/" + mf.url, {200, installer});
    // Returns the absolute form, so a test can strip the server's URL from it to get the path to
    // answer.
    return resolved;
  }
  // Holds the installer's reply after its first half until Release.
  void HoldMidway() { hold = std::make_shared<std::promise<void>>(); }
  void Release() {
    std::lock_guard lk(mu);
    // A promise can be fulfilled once; resetting the pointer makes a second Release, such as the
    // destructor's, do nothing. The waiting handler holds its own share, so the promise outlives
    // the reset.
    if (hold) hold->set_value();
    hold.reset();
  }
  // Download returns before the transfer is over, so the task must be waited for; otherwise State
  // could still say "downloading".
  Status Downloaded() {
    EXPECT_TRUE(Download());
    detail::WaitDownload();
    return State();
  }
  std::string SetupHost(std::string_view v = "2.0.0.0") const {
    return m.Host(fmt::format(R"(C:\h\updates\QarvelVeltrane-{}-setup.exe)", v));
  }
  bool HostExists(const std::string& p) const { return std::ifstream(p).good(); }

  testing::FakeMachine m;
  std::mutex mu;
  std::map<std::string, Canned> replies;
  std::shared_ptr<std::promise<void>> hold;
  // Fulfilled by the handler once half the body is written. It can be set and waited for once, so
  // a test may hold a single reply.
  std::promise<void> halfSent;
  // Declared last, so it is built after the members its handler uses and destroyed before them. A
  // path without an answer gets 404.
  testing::LoopbackServer srv{[this](const testing::Received& r, testing::Conn& c) {
                                Canned a{404, "{}"};
                                std::shared_ptr<std::promise<void>> h;
                                {
                                  // Reply and hold are copied under the lock, which is released
                                  // before the handler waits. Waiting with it held would deadlock,
                                  // since Release needs the same lock to fulfil the promise.
                                  std::lock_guard lk(mu);
                                  if (auto it = replies.find(r.target); it != replies.end()) a = it->second;
                                  // Manifests are exempt, so a held installer does not block a
                                  // check.
                                  if (a.status == 200 && !r.target.ends_with(".json")) h = hold;
                                }
                                std::vector<std::pair<std::string, std::string>> hs;
                                if (!a.location.empty()) hs.emplace_back("Location", a.location);
                                if (!a.cut && !h) return c.Reply(a.status, a.body, hs);
                                // Announces the full length, then sends half: for 1000 bytes, 500.
                                // Returning at that point leaves the client short of what was
                                // promised, which it must treat as an interrupted transfer.
                                c.Write(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", a.body.size()));
                                c.Write(a.body.substr(0, a.body.size() / 2));
                                if (a.cut) return;
                                halfSent.set_value();
                                h->get_future().wait();
                                c.Write(a.body.substr(a.body.size() / 2));
                              },
                              /*tls=*/true};
};

TEST_F(UpdateTest, CheckFindsANewerSignedVersion) {
  Offer("2.0", std::string(1000, 'x'));
  auto newer = Check();
  ASSERT_TRUE(newer) << newer.error().text();
  EXPECT_TRUE(*newer);
  Status s = State();
  EXPECT_EQ(s.phase, "available");
  EXPECT_EQ(s.remoteVersion, "2.0");
  EXPECT_EQ(s.notes, "<b>x</b>");
  EXPECT_EQ(s.publishedAt, "2026-12-01");
  EXPECT_EQ(s.size, 1000);
  EXPECT_EQ(s.currentVersion, "1.0.0.49");
  auto req = srv.Requests().back();
  EXPECT_EQ(req.target, "/download/veltrane/stable.json");
  EXPECT_EQ(req.Header("User-Agent"), "QarvelVeltrane/1.0.0.49");
  EXPECT_EQ(req.Header("Cache-Control"), "no-cache");
  EXPECT_EQ(req.Header("Pragma"), "no-cache");

  Offer("v1.0.0.49", "x");
  newer = Check();
  ASSERT_TRUE(newer);
  EXPECT_FALSE(*newer);
  EXPECT_EQ(State().phase, "latest");
}

TEST_F(UpdateTest, CheckFailuresEndInTheStatus) {
  testing::LoopbackServer other([](const testing::Received&, testing::Conn& c) { c.Reply(200, "{}"); }, true);
  const std::string json = "/download/veltrane/stable.json";
  struct Case {
    std::string name;
    std::function<void()> setup;
    // The text between may hold details from the parser or transport, so just the two ends are
    // compared; an empty suffix matches any ending.
    std::string prefix, suffix;
  };
  std::vector<Case> cases = {
      {"server error", [&] { Answer(json, {500, "{}"}); }, "更新服务器返回 500", ""},
      {"not JSON", [&] { Answer(json, {200, "<html>"}); }, "更新清单格式不对：", ""},
      {"unsigned", [&] { Answer(json, {200, R"({"version":"2","url":"a","size":1,"sha256":")" + std::string(64, '0') + "\"}"}); },
       "更新清单缺少签名", ""},
      {"five redirects", [&] {
         Answer(json, {302, "", "/r1"});
         // The manifest address leads to /r1, and /r1 to /r4 each lead one further, so the fifth
         // redirect points to /r5 and is the one refused.
         for (int i = 1; i < 5; ++i) Answer(fmt::format("/r{}", i), {302, "", fmt::format("/r{}", i + 1)});
       }, "连不上更新服务器：", "更新地址重定向次数过多"},
      {"a foreign host", [&] { Answer(json, {302, "", other.URL() + "/x"}); }, "连不上更新服务器：",
       fmt::format("更新地址重定向到非受信域名：127.0.0.1:{}", other.port())},
  };
  for (const Case& c : cases) {
    c.setup();
    auto r = Check();
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error().text(), StartsWith(c.prefix)) << c.name;
    EXPECT_THAT(r.error().text(), EndsWith(c.suffix)) << c.name;
    EXPECT_EQ(State().phase, "error") << c.name;
    EXPECT_EQ(State().error, r.error().text()) << c.name;
  }
  EXPECT_EQ(other.RequestCount(), 0u);
  // Four redirects are followed.
  Offer("2.0", "x");
  // Saved first, because the next line replaces the manifest's own reply with a redirect.
  auto body = replies[json].body;
  Answer(json, {302, "", "/r1"});
  for (int i = 1; i < 4; ++i) Answer(fmt::format("/r{}", i), {302, "", fmt::format("/r{}", i + 1)});
  // The relative address was signed as resolved under /download/veltrane/. That the check passes
  // shows the updater resolves it against the original manifest address, not against /r4 where the
  // redirects end.
  Answer("/r4", {200, body});
  ASSERT_TRUE(Check());
}

TEST_F(UpdateTest, AnUnsetOriginSendsNothing) {
  // Cleared after Init, so the check has to look at the current origin rather than one remembered
  // from start-up.
  SetOrigin("");
  auto r = Check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "更新服务器地址未配置");
  EXPECT_EQ(srv.RequestCount(), 0u);
  EXPECT_EQ(State().phase, "error");
}

TEST_F(UpdateTest, DownloadShowsProgressThenKeepsTheVerifiedInstaller) {
  std::string installer(1000, 'q');
  Offer("2.0", installer);
  ASSERT_TRUE(Check());
  // Has to precede Download, or the installer could be sent whole before the test looks.
  HoldMidway();
  ASSERT_TRUE(Download());
  halfSent.get_future().wait();
  // The first block always reports progress; wait until it has.
  Status s;
  // The server having sent 500 bytes does not mean the client has counted them, hence the polling.
  // The condition stores each snapshot in s, so the checks below look at the very one that ended
  // the wait.
  EXPECT_TRUE(testing::WaitUntil([&] { return (s = State()).downloaded != 0; }, 10s, 1ms))
      << "no progress reported for the first block";
  EXPECT_EQ(s.phase, "downloading");
  EXPECT_EQ(s.downloaded, 500);
  EXPECT_EQ(s.percent, 50);
  std::string part = platform::fs::Canonical(R"(C:\h\updates\QarvelVeltrane-2.0.0.0-setup.exe.part)").value();
  EXPECT_EQ(ActiveFiles(), (std::map<std::string, bool>{{part, true}}));
  Release();
  detail::WaitDownload();
  s = State();
  EXPECT_EQ(s.phase, "ready") << s.error;
  EXPECT_EQ(s.percent, 100);
  EXPECT_EQ(s.downloaded, 1000);
  EXPECT_FALSE(HostExists(SetupHost() + ".part"));
  // The file is hashed by sha256sum rather than by the program's own digest code; cut ends its
  // output with the newline expected here.
  EXPECT_EQ(testing::HostOutput("sha256sum " + testing::ShellQuote(SetupHost()) + " | cut -c1-64"), SHA256Hex(installer) + "\n");
  EXPECT_EQ(ActiveFiles(), (std::map<std::string, bool>{{R"(C:\h\updates\QarvelVeltrane-2.0.0.0-setup.exe)", true}}));
}

// Each case replaces the installer's reply after a successful check, so the manifest stays valid
// and the fault shows up in the transfer. The wrong-digest body has the right 1000 bytes, so it
// gets past the size check and fails on the hash.
TEST_F(UpdateTest, AFailedDownloadLeavesNoFile) {
  const std::string installer(1000, 'q');
  struct Case {
    std::string name;
    std::function<void(const Manifest&)> setup;
    std::string prefix;
  };
  std::vector<Case> cases = {
      {"cut midway", [&](const Manifest& mf) { Answer(mf.url.substr(srv.URL().size()), {200, installer, "", true}); }, "下载中断："},
      {"longer than its size", [&](const Manifest& mf) { Answer(mf.url.substr(srv.URL().size()), {200, installer + installer}); },
       "更新包大小不符（"},
      {"shorter than its size", [&](const Manifest& mf) { Answer(mf.url.substr(srv.URL().size()), {200, "q"}); },
       "更新包大小不符（1 / 1000）"},
      {"another digest", [&](const Manifest& mf) { Answer(mf.url.substr(srv.URL().size()), {200, std::string(1000, 'z')}); },
       "更新包 SHA256 校验失败，已丢弃"},
      {"not found", [&](const Manifest& mf) { Answer(mf.url.substr(srv.URL().size()), {404, "no"}); }, "下载失败：HTTP 404"},
  };
  for (const Case& c : cases) {
    Manifest mf = Offer("2.0", installer);
    ASSERT_TRUE(Check()) << c.name;
    c.setup(mf);
    Status s = Downloaded();
    EXPECT_EQ(s.phase, "error") << c.name;
    EXPECT_THAT(s.error, StartsWith(c.prefix)) << c.name;
    EXPECT_FALSE(HostExists(SetupHost() + ".part")) << c.name;
    EXPECT_FALSE(HostExists(SetupHost())) << c.name;
    EXPECT_TRUE(ActiveFiles().empty()) << c.name;
  }
  // From "error" the held manifest downloads again, from the first byte.
  Offer("2.0", installer);
  ASSERT_TRUE(Check());
  Answer("/download/veltrane/QarvelVeltrane-2.0.exe", {200, installer, "", true});
  EXPECT_EQ(Downloaded().phase, "error");
  // No check in between: after a failure the updater still holds the manifest, and Download
  // accepts the phase "error".
  Answer("/download/veltrane/QarvelVeltrane-2.0.exe", {200, installer});
  EXPECT_EQ(Downloaded().phase, "ready");
  EXPECT_EQ(srv.Requests().back().Header("Range"), "");
}

TEST_F(UpdateTest, AWriteFailureIsReported) {
  Offer("2.0", std::string(1000, 'q'));
  ASSERT_TRUE(Check());
  // Stays in force until the end of the test and so covers the background task, which writes to
  // the ".part" path.
  platform::fs::FaultScope faults(R"(C:\h\updates\QarvelVeltrane-2.0.0.0-setup.exe.part)", platform::fs::Fault::kAccessDenied);
  Status s = Downloaded();
  EXPECT_EQ(s.phase, "error");
  EXPECT_THAT(s.error, StartsWith("写下载文件失败："));
}

TEST_F(UpdateTest, DownloadAndCheckRefuseWhatThePhaseForbids) {
  auto d = Download();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "当前没有可下载的更新");
  Offer("2.0", std::string(1000, 'q'));
  ASSERT_TRUE(Check());
  HoldMidway();
  ASSERT_TRUE(Download());
  halfSent.get_future().wait();
  auto c = Check();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "正在更新，先等当前任务结束");
  EXPECT_EQ(Download().error().text(), "当前没有可下载的更新");
  // Without this the wait below would not end, as the server still keeps back the second half.
  Release();
  detail::WaitDownload();
}

TEST_F(UpdateTest, InstallLaunchesOnlyAnInstallerThatStillMatches) {
  std::vector<platform::shell::ExecuteCall> calls;
  // Captured by reference, so the test switches the outcome between calls. As with ShellExecute,
  // values above 32 mean success; for others the hook adds Windows error 1223, cancelled by the
  // user. The message text thus comes from 1223, while the number shown is the returned 5.
  int64_t answer = 42;
  platform::shell::ScopedExecuteHook hook([&](const platform::shell::ExecuteCall& c) {
    calls.push_back(c);
    return platform::shell::ExecuteResult{answer, answer > 32 ? 0u : 1223u};
  });
  EXPECT_EQ(Install().error().text(), "更新包还没下载好");
  Offer("1.0.0.49", "x");
  ASSERT_TRUE(Check());
  EXPECT_EQ(State().phase, "latest");
  EXPECT_EQ(Install().error().text(), "更新包还没下载好");

  std::string installer(1000, 'q');
  Offer("2.0", installer);
  ASSERT_TRUE(Check());
  ASSERT_EQ(Downloaded().phase, "ready");
  // Declined elevation: back to "ready", offered again.
  answer = 5;
  auto r = Install();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "操作已被用户取消。（代码 5）");
  EXPECT_EQ(State().phase, "ready");
  EXPECT_EQ(State().error, "拉起安装包失败：操作已被用户取消。（代码 5）");
  answer = 42;
  ASSERT_TRUE(Install());
  EXPECT_EQ(State().phase, "installing");
  // One call for the declined attempt and one for the accepted; the two refusals before the
  // download never reached the shell. After the decline the phase was "ready" again, so no second
  // download was needed.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].verb, "runas");
  EXPECT_EQ(calls[1].file, R"(C:\h\updates\QarvelVeltrane-2.0.0.0-setup.exe)");
  EXPECT_EQ(calls[1].args, "/SILENT /NORESTART /CLOSEAPPLICATIONS");
  EXPECT_EQ(calls[1].dir, R"(C:\h\updates)");
  EXPECT_EQ(calls[1].show, platform::shell::kSwShowNormal);
}

TEST_F(UpdateTest, InstallHereFailsAsWindowsDoesForAFileWithoutAHandler) {
  Offer("2.0", std::string(1000, 'q'));
  ASSERT_TRUE(Check());
  ASSERT_EQ(Downloaded().phase, "ready");
  // No hook is set, so the platform layer answers itself: 31 is the ShellExecute code for a file
  // type without an association. As after a declined prompt, the phase goes back to "ready".
  auto r = Install();
  ASSERT_FALSE(r);
  EXPECT_EQ(State().phase, "ready");
  EXPECT_EQ(State().error, "拉起安装包失败：没有应用程序与此操作的指定文件有关联。（代码 31）");
}

TEST_F(UpdateTest, AChangedOrMissingInstallerIsNeverLaunched) {
  int launched = 0;
  platform::shell::ScopedExecuteHook hook([&](const platform::shell::ExecuteCall&) {
    ++launched;
    return platform::shell::ExecuteResult{42, 0};
  });
  struct Case {
    std::string name;
    std::function<void(const std::string& host)> change;
    std::string error;
    bool removed;
  };
  // The installer is checked again at install time. Same length with other bytes is caught by the
  // hash, four appended bytes by the size (1004 against 1000), and either way the file is deleted.
  std::vector<Case> cases = {
      {"same size, other bytes", [](const std::string& h) { std::ofstream(h, std::ios::binary) << std::string(1000, 'z'); },
       "更新包 SHA256 校验失败，已丢弃", true},
      {"grown", [](const std::string& h) { std::ofstream(h, std::ios::app | std::ios::binary) << "tail"; },
       "更新包大小不符（1004 / 1000）", true},
      {"gone", [](const std::string& h) { std::remove(h.c_str()); }, "更新包不见了，请重新检查更新", true},
  };
  for (const Case& c : cases) {
    // The previous round ended in "error" without an installer, so each case checks and downloads
    // afresh.
    Offer("2.0", std::string(1000, 'q'));
    ASSERT_TRUE(Check());
    ASSERT_EQ(Downloaded().phase, "ready");
    c.change(SetupHost());
    EXPECT_FALSE(Install()) << c.name;
    EXPECT_EQ(State().phase, "error") << c.name;
    EXPECT_EQ(State().error, c.error) << c.name;
    EXPECT_FALSE(HostExists(SetupHost())) << c.name;
  }
  EXPECT_EQ(launched, 0);
}

TEST_F(UpdateTest, TheDevEditionNeverInstalls) {
  Init("1.0.0.49", "dev");
  EXPECT_FALSE(Enabled());
  Status s = State();
  EXPECT_EQ(s.channel, "beta");
  EXPECT_FALSE(s.enabled);
  EXPECT_EQ(Install().error().text(), "开发版不参与在线安装");
  // VELTRANE_UPDATE_URL replaces the manifest address, and any host is fine.
  testing::LoopbackServer other([](const testing::Received&, testing::Conn& c) { c.Reply(500, ""); });
  // The blanks around the address must be trimmed for the request to arrive. The 500 comes from
  // this second server, a plain http one, which shows that the origin was not used.
  m.SetEnv("VELTRANE_UPDATE_URL", " " + other.URL() + "/m.json ");
  EXPECT_EQ(Check().error().text(), "更新服务器返回 500");
  EXPECT_EQ(other.Requests().back().target, "/m.json");
}

TEST_F(UpdateTest, ThePreferenceFile) {
  struct Case {
    std::optional<std::string> file;
    bool want;
  };
  // Without a file, or with a damaged one or a value of the wrong type, automatic checks are on; a
  // well-formed object lacking the key turns them off.
  for (const Case& c : std::vector<Case>{{std::nullopt, true}, {"{}", false}, {R"({"auto_check":true})", true},
                                         {"{damaged", true}, {R"({"auto_check":"no"})", true}}) {
    std::remove(m.Host(R"(C:\h\update.json)").c_str());
    if (c.file) m.Write(R"(C:\h\update.json)", *c.file);
    // Init reads the preference again, so each case starts from the file just written; the last
    // part of the test uses the same step to show that a saved choice survives a restart.
    Init("1.0.0.49", "release");
    EXPECT_EQ(AutoCheckEnabled(), c.want) << c.file.value_or("(none)");
    EXPECT_EQ(State().autoCheck, c.want);
  }
  ASSERT_TRUE(SetAutoCheck(false));
  EXPECT_EQ(*platform::fs::ReadFile(R"(C:\h\update.json)"), "{\n  \"auto_check\": false\n}");
  Init("1.0.0.49", "release");
  EXPECT_FALSE(AutoCheckEnabled());
}

TEST_F(UpdateTest, TheLoopChecksAt20SecondsThenEverySixHours) {
  clock::FakeClock clk{Time::FromUnix(1700000000)};
  std::optional<clock::ScopedClock> useClock;
  useClock.emplace(clk);
  Offer("2.0", "x");
  // Declared after the clock, so if an assertion ends the test early the thread is stopped and
  // joined before the clock it sleeps on goes away.
  std::jthread loop([](std::stop_token st) { AutoLoop(st); });
  // Time may move only once the loop is asleep; an earlier advance would be missed and the 20
  // seconds would start late. After each check the same wait shows that the loop has finished it
  // and gone back to sleep, so the request count is settled.
  ASSERT_TRUE(clk.WaitForSleepers(1, 30s));
  clk.Advance(19s);
  EXPECT_EQ(srv.RequestCount(), 0u);
  clk.Advance(1s);
  ASSERT_TRUE(clk.WaitForSleepers(1, 30s));
  EXPECT_EQ(srv.RequestCount(), 1u);
  EXPECT_EQ(State().phase, "available");
  clk.Advance(6h - 1s);
  EXPECT_EQ(srv.RequestCount(), 1u);
  clk.Advance(1s);
  ASSERT_TRUE(clk.WaitForSleepers(1, 30s));
  EXPECT_EQ(srv.RequestCount(), 2u);
  // Switched off: the loop keeps its pace and sends nothing.
  ASSERT_TRUE(SetAutoCheck(false));
  clk.Advance(6h);
  ASSERT_TRUE(clk.WaitForSleepers(1, 30s));
  EXPECT_EQ(srv.RequestCount(), 2u);
  loop.request_stop();
  loop.join();
  // Done after the join, so the clock is not swapped while the loop still uses it.
  useClock.reset();  // the real clock again

  Init("1.0.0.49", "dev");
  // Called on the test's own thread with a default token, which can never be stopped; if the dev
  // edition did not return at once, the test would hang here.
  AutoLoop();  // returns at once
  EXPECT_EQ(srv.RequestCount(), 2u);
}

}  // namespace
}  // namespace veltrane::update
