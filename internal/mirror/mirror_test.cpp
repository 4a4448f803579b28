/*
 * Checks the version compare and the parsers directly, then drives whole resolve and install runs
 * against six loopback HTTPS servers, a fake machine and a recorder that answers process launches.
 * SetUp points the sources at those servers; a test publishes listings and installers on them,
 * scripts what PowerShell and the installer reply, and calls Resolve, List or Start. Installs run
 * in the background, so a result and the recorded stages are read after WaitIdle. Sources, test
 * CA, observer and tasks are process-wide, and TearDown clears them for the next test.
 */
#include "internal/mirror/mirror.h"

#include <sys/stat.h>

#include <future>
#include <map>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/digest.h"
#include "base/file.h"
#include "base/http.h"
#include "internal/downloads/downloads.h"
#include "internal/paths/paths.h"
#include "platform/exec.h"
#include "platform/fs.h"
#include "testing/fake_machine.h"
#include "testing/loopback.h"
#include "testing/temp_dir.h"

namespace veltrane::mirror {
namespace {

namespace ex = platform::exec;
namespace fs = platform::fs;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The rows fix the edge rules: a missing part counts 0 (20.11 equals 20.11.0), a fourth part is
// ignored, a part that is not a number counts 0 (x.1 equals 0.1), and parts compare as numbers, so
// 2 is below 10.
TEST(CompareVer, Numeric) {
  struct Case {
    const char *a, *b;
    int want;
  } cases[] = {
      {"20.11", "20.11.0", 0},  {"1.22.10", "1.22.9", 1}, {"1.22.9", "1.22.10", -1}, {"3.13.1", "3.13.1", 0},
      {"20.11.0.5", "20.11.0", 0}, {"x.1", "0.1", 0},     {"", "0.0.0", 0},          {"2", "10", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(compareVer(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(Parsers, SubjectOrg) {
  struct Case {
    const char *subject, *want;
  } cases[] = {
      {"CN=OpenJS Foundation, O=OpenJS Foundation, L=San Francisco, S=California, C=US", "OpenJS Foundation"},
      {"CN=Google LLC, OU=Go, O=Google LLC, C=US", "Google LLC"},
      {R"(CN="Python Software Foundation", O="Python, ""Software"" Foundation", C=US)",
       R"(Python, "Software" Foundation)"},
      {"CN=Node.js Foundation, OU=O=Node.js Foundation", ""},  // OU is not O
      {"CN=x", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::subjectOrg(c.subject), c.want) << c.subject;
}

// Query and fragment are cut before the name is looked at. A trailing slash leaves an empty name,
// %2e%2e fails because a percent sign is not in the allowed set, and x..msi is refused for its two
// dots although each of its characters is allowed.
TEST(Parsers, FileNameOfRefusesAnythingButAPlainName) {
  EXPECT_EQ(detail::fileNameOf("https://h/dl/go1.22.10.windows-amd64.msi").value(), "go1.22.10.windows-amd64.msi");
  EXPECT_EQ(detail::fileNameOf("https://h/a/node-v20.1.0-x64.msi?x=1#f").value(), "node-v20.1.0-x64.msi");
  for (const char* u : {"https://h/dl/..", "https://h/dl/..%5Cevil.msi", "https://h/dl/a%5cb.msi",
                        R"(https://h/dl/a\..\b.msi)", "https://h/dl/", "https://h/dl/%2e%2e", "https://h/dl/a b.msi",
                        "https://h/dl/x..msi"}) {
    auto r = detail::fileNameOf(u);
    ASSERT_FALSE(r) << u;
    EXPECT_THAT(r.error().text(), StartsWith("安装包文件名不合规")) << u;
  }
}

TEST(Parsers, ListingsAndOutputs) {
  // The first line's name merely starts with the wanted one, so it must not match; the star before
  // the second name is dropped and the hash comes back in lower case.
  EXPECT_EQ(detail::shasumFor("abc  node-v1.msi.zip\nDEF *node-v1.msi\n", "node-v1.msi").value(), "def");
  // A line with three fields is skipped even though the name in it fits.
  EXPECT_FALSE(detail::shasumFor("abc node-v1.msi extra\n", "node-v1.msi"));
  EXPECT_EQ(detail::versionIn("go version go1.22.10 windows/amd64\n"), "1.22.10");
  EXPECT_EQ(detail::versionIn("Python 3.13.1\r\n"), "3.13.1");
  EXPECT_EQ(detail::versionIn("v20"), "");
  // 3.14.0 is too new, 2.7.18 has the wrong major and 3.12 lacks a patch number. The repeated
  // 3.13.10 appears once, and sorts before 3.13.9 because patches compare as numbers.
  EXPECT_THAT(detail::pyVersionDirs(R"(<a href="3.9.9/">x</a> <a href="3.14.0/"> <a href="3.13.10/"> <a href="3.13.9/">
      <a href="3.13.10/"> <a href="2.7.18/"> <a href="3.12/">)"),
              ElementsAre("3.13.10", "3.13.9", "3.9.9"));
  // The rc1 build does not match since -amd64 must follow the patch digits directly, so 3.13.1
  // wins over 3.12.8 while 3.14.0 is over the limit.
  EXPECT_EQ(detail::pyFlat("python-3.12.8-amd64.exe python-3.14.0-amd64.exe python-3.13.1-amd64.exe "
                           "python-3.13.2rc1-amd64.exe python-3.13.0-arm64.exe")
                ->first,
            "python-3.13.1-amd64.exe");
}

// One HTTPS source: fixed replies by path (query included), 404 for the rest, or a handler of its own.
class Site {
 public:
  Site() : srv_([this](const testing::Received& r, testing::Conn& c) { serve(r, c); }, true) {}
  // Replaces any earlier reply for the path, so a test can change a source between two calls. The
  // path must include the query, as in /dl/?mode=json.
  void Set(const std::string& path, int status, std::string body) {
    std::lock_guard lk(mu_);
    fixed_[path] = {status, std::move(body)};
  }
  // A handler wins over a fixed reply for the same path, whichever was set first, and stays for
  // the life of the Site.
  void Custom(const std::string& path, testing::Handler h) {
    std::lock_guard lk(mu_);
    custom_[path] = std::move(h);
  }
  std::string URL() const { return srv_.URL(); }
  const std::string& CA() const { return srv_.CAFile(); }
  // Repeated requests stay in the result, so its size counts them.
  std::vector<std::string> Paths() const {
    std::vector<std::string> out;
    for (const auto& r : srv_.Requests()) out.push_back(r.target);
    return out;
  }
  bool Asked(const std::string& path) const {
    auto p = Paths();
    return std::find(p.begin(), p.end(), path) != p.end();
  }

 private:
  void serve(const testing::Received& r, testing::Conn& c) {
    testing::Handler h;
    std::pair<int, std::string> reply{404, "not found"};
    {
      std::lock_guard lk(mu_);
      if (auto it = custom_.find(r.target); it != custom_.end()) h = it->second;
      if (auto it = fixed_.find(r.target); it != fixed_.end()) reply = it->second;
    }
    // The handler is a copy and runs after mu_ is released. Some handlers block until the test
    // lets them go on, and holding the lock would stall other requests and calls to Set meanwhile.
    if (h) return h(r, c);
    c.Reply(reply.first, reply.second);
  }
  std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> fixed_;
  std::map<std::string, testing::Handler> custom_;
  // Declared last so that it is built after the maps and the mutex its handler uses, and destroyed
  // before them.
  testing::LoopbackServer srv_;
};

// Each of the first three entries fails one condition: two are not LTS, and v20.12.1 is LTS but
// has no Windows MSI. That leaves v20.12.0 as the expected pick, though it is the oldest.
constexpr std::string_view kNodeIndex = R"([
  {"version":"v23.1.0","lts":false,"files":["win-x64-msi","linux-x64"]},
  {"version":"v22.0.0","lts":false,"files":["win-x64-msi"]},
  {"version":"v20.12.1","lts":"Iron","files":["linux-x64"]},
  {"version":"v20.12.0","lts":"Iron","files":["linux-x64","win-x64-msi"]}
])";
constexpr std::string_view kMsiPath = "/nodejs/v20.12.0/node-v20.12.0-x64.msi";
constexpr std::string_view kShasums = "/dist/v20.12.0/SHASUMS256.txt";

// Builds a Go list where the wanted file is neither in the first release nor first in its own, so
// the stable flag, os, arch and kind all have to be checked. Name, hash and size of that file come
// from the caller.
std::string goList(std::string_view name, std::string_view sha, int64_t size) {
  std::string filename;
  // The name goes inside a JSON string, so a backslash has to be doubled. Nothing else is escaped;
  // a name with a quote would break the list.
  for (char c : name) filename += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return fmt::format(R"([
  {{"version":"go1.23rc1","stable":false,"files":[{{"filename":"go1.23rc1.windows-amd64.msi","os":"windows","arch":"amd64","kind":"installer","sha256":"00","size":1}}]}},
  {{"version":"go1.22.10","stable":true,"files":[
    {{"filename":"go1.22.10.windows-amd64.zip","os":"windows","arch":"amd64","kind":"archive","sha256":"11","size":2}},
    {{"filename":"go1.22.10.linux-amd64.tar.gz","os":"linux","arch":"amd64","kind":"archive","sha256":"22","size":3}},
    {{"filename":"{}","os":"windows","arch":"amd64","kind":"installer","sha256":"{}","size":{}}}]}}
])",
                     filename, sha, size);
}

std::string upper(std::string s) {
  // toupper is undefined for a negative char, hence the cast to unsigned char first.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class MirrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_.SetEnv("VELTRANE_HOME", R"(C:\h)");
    m_.Mkdir(R"(C:\Tools)");
    m_.SetSearchPath({R"(C:\Tools)"});
    std::string pem;
    // Each server has its own CA file, while the HTTP client is given a single path, so the
    // certificates are joined into one bundle.
    for (Site* s : {&nodeHw_, &nodeAli_, &nodeOff_, &go_, &pyHw_, &pyAli_}) pem += file::Read(s->CA()).value();
    caPath_ = ca_.Join("ca.pem");
    ASSERT_TRUE(file::WriteAtomic(caPath_, pem));
    http::SetTestCA(caPath_);
    // The order follows the fields of Sources.
    SetSources({nodeHw_.URL(), nodeAli_.URL(), nodeOff_.URL(), go_.URL(), pyHw_.URL(), pyAli_.URL()});
    // Answers PowerShell with the scripted signature and the installer with the scripted exit.
    // Anything else gets nullopt and goes on to run, which is how the shell scripts planted by
    // Tool report their versions.
    rec_ = std::make_unique<ex::Recorder>([this](const ex::Command& c) -> std::optional<ex::HookReply> {
      // The hook is called from the install's thread while the test may be setting the replies.
      std::lock_guard lk(mu_);
      if (c.program.find("powershell") != std::string::npos) return sig_;
      if (c.program == "msiexec.exe" || c.program.find(R"(\downloads\)") != std::string::npos) {
        // Taken at the moment the installer would start, since the holds are gone again by the
        // time a test can look.
        heldAtSetup_ = downloads::InUse();
        return setup_;
      }
      return std::nullopt;
    });
    detail::SetStageObserver([this](const std::string& s, int p) { stages_.push_back({s, p}); });
  }
  // The observer and the recorder's hook both capture this fixture, so they must be gone before it
  // is destroyed.
  void TearDown() override {
    detail::Reset();
    detail::SetStageObserver(nullptr);
    rec_.reset();
    SetSources({});
    http::SetTestCA("");
  }

  // With nullopt the PowerShell call is left unanswered, which the tests use for a check that
  // could not be made. Otherwise the text is what the script prints, such as OK| and the subject.
  void Signature(std::optional<std::string> out) {
    std::lock_guard lk(mu_);
    if (!out) return sig_.reset();
    sig_ = ex::HookReply{};
    sig_->out.out = *out;
  }
  // Must be called before an install that gets as far as the setup step, or the hook has no reply
  // for the installer.
  void SetupExit(int code, std::string out = "") {
    std::lock_guard lk(mu_);
    setup_ = ex::HookReply{};
    setup_->out.exitCode = code;
    setup_->out.out = std::move(out);
  }
  // Plants a shell script under a Windows path of the fake machine. It needs the execute bit,
  // because probing the local version really runs it.
  void Tool(const std::string& winPath, const std::string& version) {
    m_.Write(winPath, "#!/bin/sh\necho " + version + "\n");
    chmod(m_.Host(winPath).c_str(), 0755);
  }
  // Runs one install to its end.
  Task Install(std::string_view id) {
    auto t = Start(id);
    // An ASSERT cannot be used in a function that returns a value, so a refused Start is reported
    // here and the lines below still run.
    EXPECT_TRUE(t) << t.error().text();
    detail::WaitIdle();
    return GetTask(*t).value();
  }
  // Matches the program alone, not its arguments: the installer's path passed to msiexec does not
  // count as a run of that file.
  std::vector<std::vector<std::string>> Ran(std::string_view what) const {
    std::vector<std::vector<std::string>> out;
    for (auto& a : rec_->Argvs())
      if (a[0].find(what) != std::string::npos) out.push_back(a);
    return out;
  }
  // A downloads folder that does not exist gives an empty list too.
  std::vector<std::string> Downloads() const {
    auto l = fs::List(paths::Join("downloads"));
    std::vector<std::string> out;
    if (l)
      for (auto& e : *l) out.push_back(e.name);
    return out;
  }
  // The hash is made from the same bytes that are served, so the install passes without asking
  // PowerShell. Without it the official site answers 404 and the signer has to decide.
  void ServeNode(std::string body, bool withShasum = true) {
    nodeHw_.Set("/nodejs/index.json", 200, std::string(kNodeIndex));
    nodeHw_.Set(std::string(kMsiPath), 200, body);
    if (withShasum) nodeOff_.Set(std::string(kShasums), 200, SHA256Hex(body) + "  node-v20.12.0-x64.msi\n");
  }
  std::vector<std::pair<std::string, int>> StagesWithoutPercent() const {
    std::vector<std::pair<std::string, int>> out;
    for (auto& s : stages_)
      if (!s.first.starts_with("下载 ")) out.push_back(s);
    return out;
  }

  testing::FakeMachine m_;
  testing::TempDir ca_{"veltrane-mirror-ca"};
  std::string caPath_;
  Site nodeHw_, nodeAli_, nodeOff_, go_, pyHw_, pyAli_;
  // Held by pointer so that a test can drop it early and run commands without the hook.
  std::unique_ptr<ex::Recorder> rec_;
  // Appended by the observer during an install and read once WaitIdle has returned.
  std::vector<std::pair<std::string, int>> stages_;
  // Guards the two scripted replies and heldAtSetup_, not stages_.
  std::mutex mu_;
  // Empty means that the hook leaves that command unanswered.
  std::optional<ex::HookReply> sig_, setup_;
  std::map<std::string, bool> heldAtSetup_;  // what the downloads folder's owner held as the installer ran
};

TEST_F(MirrorTest, NodeSkipsNonLtsAndFallsToTheSecondSource) {
  // The first source has nothing published and answers 404, which is enough to move on to the
  // second.
  nodeAli_.Set("/mirrors/node/index.json", 200, std::string(kNodeIndex));
  auto p = Resolve("node");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->Version, "20.12.0");
  EXPECT_EQ(p->Source, "阿里云");
  EXPECT_EQ(p->URL, nodeAli_.URL() + "/mirrors/node/v20.12.0/node-v20.12.0-x64.msi");
  EXPECT_EQ(p->Kind, "msi");
  EXPECT_TRUE(nodeHw_.Asked("/nodejs/index.json"));

  // Now the first source is missing, the second sends broken JSON and the official one has no LTS
  // entry. The message gives the reason of the official source, the last one tried.
  nodeAli_.Set("/mirrors/node/index.json", 200, "{not json");
  nodeOff_.Set("/dist/index.json", 200, R"([{"version":"v23.0.0","lts":false,"files":["win-x64-msi"]}])");
  auto none = Resolve("node");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "Node.js 没找到可用安装包: 镜像里没有 LTS 的 win-x64-msi");
}

TEST_F(MirrorTest, GoTakesTheFirstStableWindowsInstaller) {
  // The hash is listed in upper case and expected in lower case below, the form in which a
  // computed hash is compared.
  go_.Set("/dl/?mode=json", 200, goList("go1.22.10.windows-amd64.msi", "ABCDEF", 68367565));
  auto p = Resolve("go");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->Version, "1.22.10");
  EXPECT_EQ(p->URL, go_.URL() + "/dl/go1.22.10.windows-amd64.msi");
  EXPECT_EQ(p->Size, 68367565);
  EXPECT_EQ(p->sha256, "abcdef");
  EXPECT_EQ(p->Source, "官方中国站");
  // A stable release without files is a valid list with nothing to pick, so the message differs
  // from that of a failed request.
  go_.Set("/dl/?mode=json", 200, R"([{"version":"go1.22.10","stable":true,"files":[]}])");
  EXPECT_EQ(Resolve("go").error().text(), "Go 官方清单里没有 windows/amd64 installer");
}

TEST_F(MirrorTest, PythonPassesOverTooNewAndEmptyFoldersThenFallsToTheFlatListing) {
  pyHw_.Set("/python/", 200,
            R"(<a href="3.12.8/">3.12.8/</a><a href="3.14.0/">3.14.0/</a><a href="3.13.2/">3.13.2/</a>)"
            R"(<a href="3.13.1/">3.13.1/</a>)");
  // Neither name fits: one is for arm64, the other has no architecture. The folder is passed over
  // and the next older one, 3.13.1, is tried.
  pyHw_.Set("/python/3.13.2/", 200, R"(<a href="python-3.13.2-arm64.exe">x</a> <a href="python-3.13.2.exe">y</a>)");
  pyHw_.Set("/python/3.13.1/", 200, R"(<a href="python-3.13.1-amd64.exe">python-3.13.1-amd64.exe</a>)");
  auto p = Resolve("python");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->Version, "3.13.1");
  EXPECT_EQ(p->URL, pyHw_.URL() + "/python/3.13.1/python-3.13.1-amd64.exe");
  EXPECT_EQ(p->Source, "华为云");
  // The minor version limit is applied to the folder's name, so a folder that is too new costs no
  // request.
  EXPECT_FALSE(pyHw_.Asked("/python/3.14.0/"));

  // With the folder source failing, the flat listing decides: 3.14.1 is over the limit and 3.13.1
  // beats 3.12.8.
  pyHw_.Set("/python/", 503, "busy");
  pyAli_.Set("/python-release/windows/", 200,
             "python-3.12.8-amd64.exe python-3.14.1-amd64.exe python-3.13.1-amd64.exe python-3.13.1-arm64.exe");
  p = Resolve("python");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->Source, "阿里云");
  EXPECT_EQ(p->URL, pyAli_.URL() + "/python-release/windows/python-3.13.1-amd64.exe");

  // Both sources fail here, and the general message replaces the single HTTP errors.
  pyAli_.Set("/python-release/windows/", 404, "");
  EXPECT_EQ(Resolve("python").error().text(), "Python 镜像里没找到 amd64 安装包");
}

TEST_F(MirrorTest, UnconfiguredSourcesSaySo) {
  SetSources({});
  auto items = List();
  ASSERT_EQ(items.size(), 3u);
  // A failed item carries the error in place of version, size and source. Node alone puts its own
  // prefix before the reason.
  EXPECT_EQ(json::Marshal(items[1]).value(), R"({"error":"源地址未配置","id":"go","name":"Go"})");
  EXPECT_EQ(json::Marshal(items[2]).value(), R"({"error":"源地址未配置","id":"python","name":"Python"})");
  EXPECT_EQ(items[0].value("error", ""), "Node.js 没找到可用安装包: 源地址未配置");

  // One mirror set and empty: the search did run, and found nothing.
  SetSources({.pyAliyun = pyAli_.URL()});
  pyAli_.Set("/python-release/windows/", 200, "python-3.13.1-arm64.exe");
  EXPECT_EQ(Resolve("python").error().text(), "Python 镜像里没找到 amd64 安装包");
}

TEST_F(MirrorTest, ListProbesOnlyTheProfilesSearchPath) {
  // A host "go" and "node" that the program must never take for the Windows tools.
  testing::TempDir hostBin("veltrane-host-bin");
  for (const char* n : {"node", "go", "python"}) {
    std::string p = hostBin.Join(n);
    ASSERT_TRUE(file::WriteAtomic(p, "#!/bin/sh\necho v99.0.0\n"));
    chmod(p.c_str(), 0755);
  }
  std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", (hostBin.path() + ":" + oldPath).c_str(), 1);
  Tool(R"(C:\Tools\node.exe)", "v20.12.0");
  nodeHw_.Set("/nodejs/index.json", 200, std::string(kNodeIndex));
  go_.Set("/dl/?mode=json", 200, goList("go1.22.10.windows-amd64.msi", "ab", 5));
  auto items = List();
  // Restored before the first assertion, since a failing ASSERT returns at once and would leave
  // the changed PATH to later tests.
  setenv("PATH", oldPath.c_str(), 1);
  ASSERT_EQ(items.size(), 3u);
  // The local version equals the mirror's, so there is nothing to install. The size is 0 because
  // Node's index lists none.
  EXPECT_EQ(json::Marshal(items[0]).value(),
            R"({"canInstall":false,"id":"node","installed":"20.12.0","name":"Node.js","size":0,"source":"华为云","version":"20.12.0"})");
  // No Go is found on the fake machine, so the installed key is absent rather than empty, and the
  // host's 99.0.0 does not show up.
  EXPECT_EQ(json::Marshal(items[1]).value(),
            R"({"canInstall":true,"id":"go","name":"Go","size":5,"source":"官方中国站","version":"1.22.10"})");
  EXPECT_EQ(json::Marshal(items[2]).value(), R"({"error":"Python 镜像里没找到 amd64 安装包","id":"python","name":"Python"})");
}

TEST_F(MirrorTest, SameLocalVersionEndsBeforeAnyDownload) {
  // This folder is not on the search path from SetUp, yet a version found there still has to stop
  // the install.
  Tool(R"(C:\Program Files\nodejs\node.exe)", "v20.12.0");
  ServeNode("msi");
  Task t = Install("node");
  EXPECT_TRUE(t.Done);
  EXPECT_EQ(t.Error, "本机已经是 v20.12.0，不低于镜像上的 v20.12.0，不做覆盖安装");
  // The local version is compared right after resolving, before any bytes of the installer are
  // fetched.
  EXPECT_FALSE(nodeHw_.Asked(std::string(kMsiPath)));
  EXPECT_TRUE(Ran("msiexec").empty());
}

TEST_F(MirrorTest, NodeInstallStagesHashFromTheOfficialSiteAndMsiexecArgv) {
  std::string body(1000, 'n');
  ServeNode(body);
  std::promise<void> halfSeen;
  auto half = halfSeen.get_future().share();
  // Takes the place of the fixture's observer, so it has to record the stages itself. A promise
  // can be set just once, and the flag guards against 44 being reported again.
  detail::SetStageObserver([&, seen = false](const std::string& s, int p) mutable {
    stages_.push_back({s, p});
    if (p == 44 && !seen) {
      seen = true;
      halfSeen.set_value();
    }
  });
  // Sends 500 of 1000 bytes and waits until the 44% stage has been seen, so the halfway report
  // does not depend on timing. If that stage stopped coming, the test would hang here.
  nodeHw_.Custom(std::string(kMsiPath), [&](const testing::Received&, testing::Conn& c) {
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n" + body.substr(0, 500));
    half.wait();
    c.Write(body.substr(500));
  });
  SetupExit(0);
  Task t = Install("node");
  EXPECT_EQ(t.Error, "");
  EXPECT_EQ(t.Stage, "完成");
  EXPECT_EQ(t.Version, "20.12.0");
  EXPECT_EQ(t.Source, "华为云");
  EXPECT_THAT(StagesWithoutPercent(), ElementsAre(std::pair<std::string, int>{"解析版本", 0},
                                                  std::pair<std::string, int>{"下载（华为云）", 1},
                                                  std::pair<std::string, int>{"校验安装包", 90},
                                                  std::pair<std::string, int>{"静默安装", 94},
                                                  std::pair<std::string, int>{"完成", 100}));
  // Half of the bytes give 44 and all of them 88, which leaves the numbers above for checking and
  // installing. A thousand bytes round to 0.0 MB.
  EXPECT_THAT(stages_, ::testing::Contains(std::pair<std::string, int>{"下载 44%（0.0 MB/0.0 MB）", 44}));
  EXPECT_THAT(stages_, ::testing::Contains(std::pair<std::string, int>{"下载 88%（0.0 MB/0.0 MB）", 88}));
  EXPECT_TRUE(nodeOff_.Asked(std::string(kShasums)));
  // The mirror served the installer, so its own hash list would prove nothing; the hash has to
  // come from the official site.
  EXPECT_FALSE(nodeHw_.Asked("/nodejs/v20.12.0/SHASUMS256.txt"));
  std::string file = paths::Join("downloads", "node-v20.12.0-x64.msi");
  EXPECT_THAT(Ran("msiexec"), ElementsAre(std::vector<std::string>{"msiexec.exe", "/i", file, "/qn", "/norestart"}));
  // The sweeper spares the package and its partial download while the install runs, not after.
  EXPECT_EQ(heldAtSetup_, (std::map<std::string, bool>{{file, true}, {file + ".part", true}}));
  EXPECT_TRUE(downloads::InUse().empty());
  // The .part file is gone: the download took its final name once it was verified.
  EXPECT_THAT(Downloads(), ElementsAre("node-v20.12.0-x64.msi"));
  EXPECT_EQ(fs::ReadFile(file).value(), body);
  // A matching published hash settles the check, so the signer is not asked.
  EXPECT_TRUE(Ran("powershell").empty());
}

TEST_F(MirrorTest, WithoutALengthTheStageStaysAtTheSource) {
  nodeHw_.Set("/nodejs/index.json", 200, std::string(kNodeIndex));
  nodeHw_.Custom(std::string(kMsiPath), [](const testing::Received&, testing::Conn& c) {
    // Without a Content-Length the body ends when the connection closes, and no percentage can be
    // worked out.
    c.Write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nmsi bytes");
  });
  // No hash list is published in this test, so the install needs a valid signer to go on.
  Signature("OK|CN=OpenJS Foundation, O=OpenJS Foundation, C=US");
  SetupExit(0);
  Task t = Install("node");
  EXPECT_EQ(t.Error, "");
  // Equal sizes mean that no progress line was filtered out.
  EXPECT_EQ(StagesWithoutPercent().size(), stages_.size());
  EXPECT_EQ(stages_[1], (std::pair<std::string, int>{"下载（华为云）", 1}));
  EXPECT_EQ(stages_[2], (std::pair<std::string, int>{"校验安装包", 90}));
}

// The official list lacks the file or cannot be read: the signer decides, by its O= exactly.
TEST_F(MirrorTest, NodeSignatureFallback) {
  struct Case {
    std::optional<std::string> answer;
    // True serves a list that names another file, false answers 404. Both must lead to the
    // signature check.
    bool officialHasList;
    std::string error;  // "" when the install goes on
  } cases[] = {
      {"OK|CN=OpenJS Foundation, O=OpenJS Foundation, C=US", true, ""},
      {R"(OK|CN="OpenJS Foundation", O="OpenJS Foundation")", false, ""},
      {"OK|CN=OpenJS Foundation, O=Not OpenJS Foundation", true,
       "签名主体不是预期的发布者（OK|CN=OpenJS Foundation, O=Not OpenJS Foundation），已中止"},
      {"OK|CN=OpenJS Foundation, OU=OpenJS Foundation", false,
       "签名主体不是预期的发布者（OK|CN=OpenJS Foundation, OU=OpenJS Foundation），已中止"},
      {"BAD|HashMismatch", true, "安装包签名无效（HashMismatch），已中止"},
      {std::nullopt, true, "签名核对调用失败: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.value_or("(no PowerShell)"));
    // Tasks, recorded commands and downloaded files are cleared so that each case counts its own
    // runs and files from zero.
    detail::Reset();
    rec_->Reset();
    (void)fs::RemoveAll(paths::Join("downloads"));
    ServeNode("msi body", false);
    nodeOff_.Set(std::string(kShasums), c.officialHasList ? 200 : 404, "0000  node-v20.12.0-x86.msi\n");
    Signature(c.answer);
    SetupExit(0);
    Task t = Install("node");
    ASSERT_EQ(Ran("powershell").size(), 1u);
    // The signature is checked on the .part file, before it gets the installer's name.
    EXPECT_THAT(Ran("powershell")[0].back(), HasSubstr("-LiteralPath '" + paths::Join("downloads", "node-v20.12.0-x64.msi.part") + "'"));
    if (c.error.empty()) {
      EXPECT_EQ(t.Error, "");
      EXPECT_EQ(Ran("msiexec").size(), 1u);
    } else {
      EXPECT_THAT(t.Error, StartsWith(c.error));
      EXPECT_TRUE(Ran("msiexec").empty());
      // A refused download keeps its .part name, so no file with the installer's name is left to
      // be run.
      EXPECT_THAT(Downloads(), ElementsAre("node-v20.12.0-x64.msi.part"));
    }
  }
}

TEST_F(MirrorTest, GoSizeAndHashAreCheckedBeforeAnythingRuns) {
  std::string body = "go installer bytes";
  struct Case {
    std::string sha;
    int64_t size;
    std::string error;
  } cases[] = {
      {upper(SHA256Hex(body)), static_cast<int64_t>(body.size()), ""},
      {SHA256Hex("other"), static_cast<int64_t>(body.size()),
       "哈希不符（" + SHA256Hex(body) + " ≠ " + SHA256Hex("other") + "），已中止"},
      {SHA256Hex(body), 5, fmt::format("安装包大小不符（{} ≠ 5），已中止", body.size())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    detail::Reset();
    rec_->Reset();
    (void)fs::RemoveAll(paths::Join("downloads"));
    go_.Set("/dl/?mode=json", 200, goList("go1.22.10.windows-amd64.msi", c.sha, c.size));
    go_.Set("/dl/go1.22.10.windows-amd64.msi", 200, body);
    SetupExit(0);
    Task t = Install("go");
    EXPECT_EQ(t.Error, c.error);
    std::string file = paths::Join("downloads", "go1.22.10.windows-amd64.msi");
    if (c.error.empty()) {
      EXPECT_THAT(Ran("msiexec"), ElementsAre(std::vector<std::string>{"msiexec.exe", "/i", file, "/qn", "/norestart"}));
    } else {
      EXPECT_TRUE(Ran("msiexec").empty());
      EXPECT_FALSE(fs::Exists(file));
    }
    // A listed hash decides by itself: after a mismatch the signer is not tried as a second
    // chance.
    EXPECT_TRUE(Ran("powershell").empty());
  }
}

TEST_F(MirrorTest, PythonInstallerArgvAndFailure) {
  pyHw_.Set("/python/", 200, R"(<a href="3.13.1/">)");
  pyHw_.Set("/python/3.13.1/", 200, R"(<a href="python-3.13.1-amd64.exe">)");
  pyHw_.Set("/python/3.13.1/python-3.13.1-amd64.exe", 200, "MZ python");
  // The Python listings carry no hash, so the signer is what lets the installer run.
  Signature("OK|CN=Python Software Foundation, O=Python Software Foundation, C=US");
  std::string file = paths::Join("downloads", "python-3.13.1-amd64.exe");
  for (bool elevated : {false, true}) {
    SCOPED_TRACE(elevated);
    detail::Reset();
    rec_->Reset();
    m_.SetElevated(elevated);
    // The output has spaces around it and is longer than the message may quote, to show that it is
    // trimmed and cut.
    SetupExit(1603, "  日志：" + std::string(300, 'x') + "  ");
    Task t = Install("python");
    // The quoted output is limited to 200 bytes, not characters: the three leading characters take
    // 9 bytes in UTF-8, leaving 191 of the 300 x.
    std::string want = "静默安装失败（exit status 1603）日志：" + std::string(200 - std::string("日志：").size(), 'x');
    // The hint about administrator rights is added when the process is not elevated; with rights
    // it would mislead.
    if (!elevated) want += "（可能需要管理员权限）";
    EXPECT_EQ(t.Error, want);
    // A failed task keeps the stage and percentage where it stopped.
    EXPECT_EQ(t.Stage, "静默安装");
    EXPECT_EQ(t.Percent, 94);
    // An exe package is run itself with its own switches, not through msiexec.
    EXPECT_THAT(Ran(file), ElementsAre(std::vector<std::string>{file, "/quiet", "InstallAllUsers=1", "PrependPath=1",
                                                                "Include_test=0"}));
  }
}

// Without the runner hook a downloaded Windows image never starts here.
TEST_F(MirrorTest, DownloadedWindowsImageDoesNotRunOnThisMachine) {
  m_.Write(R"(C:\h\downloads\python-3.13.1-amd64.exe)", "MZ\x90\x00");
  // The execute bit is set so that a refusal cannot come from file permissions.
  chmod(m_.Host(R"(C:\h\downloads\python-3.13.1-amd64.exe)").c_str(), 0755);
  rec_.reset();
  ex::Command c;
  c.program = R"(C:\h\downloads\python-3.13.1-amd64.exe)";
  auto r = ex::Run(c);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("不能运行 Windows 程序"));
  c.program = "msiexec.exe";  // no Windows Installer on this machine's search path
  EXPECT_THAT(ex::Run(c).error().text(), HasSubstr("系统找不到指定的文件"));
}

TEST_F(MirrorTest, UnsafeInstallerNamesAreRefusedBeforeDownloading) {
  // The name comes from the Go list and ends up in the URL, so each of these would reach the local
  // file path if it were not refused. For sub/.. the last element is the two dots, for x/ it is
  // empty.
  for (const char* name : {"..", "..%5C..%5Cevil.msi", R"(a\..\..\evil.msi)", "sub/..", "%2e%2e", "x/"}) {
    SCOPED_TRACE(name);
    detail::Reset();
    go_.Set("/dl/?mode=json", 200, goList(name, "00", 1));
    Task t = Install("go");
    EXPECT_THAT(t.Error, StartsWith("安装包文件名不合规"));
  }
  // Six names, one list request each; a download attempt would raise the count.
  EXPECT_EQ(go_.Paths().size(), 6u);  // the lists alone
  EXPECT_TRUE(Downloads().empty());
  EXPECT_TRUE(Ran("msiexec").empty());
}

TEST_F(MirrorTest, OneUnfinishedInstallPerRuntime) {
  ServeNode("msi");
  // Holds the first download open, so that install is certain to be unfinished when the second
  // Start comes.
  std::promise<void> release;
  auto go = release.get_future().share();
  nodeHw_.Custom(std::string(kMsiPath), [go](const testing::Received&, testing::Conn& c) {
    go.wait();
    c.Reply(200, "msi");
  });
  SetupExit(0);
  auto first = Start("node");
  ASSERT_TRUE(first);
  auto second = Start("node");
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(Errc::kExists));
  EXPECT_EQ(second.error().text(), "Node.js 正在安装，等这一次结束再试");
  EXPECT_EQ(Start("ruby").error().text(), "不支持直装的包: ruby");
  // Must come before WaitIdle, which would otherwise wait for an install whose download is still
  // held.
  release.set_value();
  detail::WaitIdle();
  EXPECT_EQ(GetTask(*first)->Error, "");
  // The handler is still in place, but its future is ready by now, so this download does not
  // block.
  EXPECT_TRUE(Start("node"));  // the first has ended
  detail::WaitIdle();
  EXPECT_EQ(*first, "mir1");
}

}  // namespace
}  // namespace veltrane::mirror
