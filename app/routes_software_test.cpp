/*
 * Drives the software routes through the complete route table against a fake machine, a seeded
 * registry and a fake clock. The fixture installs one complete program and one without a folder,
 * and collects what would have been opened instead of opening it. Tests send requests through
 * route(), then compare status and body with exact text and look at the side effects: recorded
 * commands, cached icon files and the uninstall record. Table rows run in order and share state,
 * so moving one can change what later rows should expect.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <sstream>

#include "app/route_test_util.h"
#include "app/routes.h"
#include "base/clock.h"
#include "base/text.h"
#include "base/time.h"
#include "internal/iconcache/iconcache.h"
#include "internal/software/software.h"
#include "platform/exec.h"
#include "platform/fs.h"
#include "platform/registry.h"
#include "platform/shell.h"
#include "testing/fake_machine.h"
#include "testing/wait.h"

namespace veltrane::app {
namespace {

namespace reg = platform::reg;
namespace exec = platform::exec;

// Through the whole table, with the query split off as the server does.
Reply route(std::string method, std::string path, std::string body = "") {
  // Built on the first call and reused by the later ones, so the tests share one table while their
  // requests and replies stay separate.
  static const Mux mux = buildMux().value();
  Request r;
  r.method = std::move(method);
  // Just "?id=" is recognised, and %7C is the one escape decoded.
  // "/api/software/detail?id=HKLM64%7CApp" becomes the path "/api/software/detail" and the id
  // "HKLM64|App"; q + 4 skips the four characters of "?id=". Another query form would stay in the
  // path.
  if (auto q = path.find("?id="); q != std::string::npos) {
    r.query = {{"id", text::ReplaceAll(path.substr(q + 4), "%7C", "|")}};
    // Cut after the id has been copied out, since the id is the tail that this drops.
    path.resize(q);
  }
  r.path = std::move(path);
  r.body = std::move(body);
  r.headers = {{"Host", std::string(testutil::kHost)}};
  r.localPort = 8787;
  Reply w;
  Handle(mux, testutil::kHost, true, r, w);
  return w;
}

// The clock and open overrides are held in optionals so that SetUp can install them after the
// environment is ready. useClock_ is declared after fc and is therefore destroyed before it, so
// the override never outlives the clock it refers to.
struct SoftwareRoutes : ::testing::Test {
  void SetUp() override {
    m.SetEnv("VELTRANE_HOME", R"(C:\h)");
    m.SetEnv("ProgramFiles", R"(C:\Program Files)");
    useClock_.emplace(fc);
    fc.Advance(std::chrono::hours(1));  // a fresh list for every test
    // "App" has a folder and an icon for the success paths. "NoDir" has nothing but a name, which
    // makes opening it and asking for its icon fail. The ids built from these keys are HKLM64|App
    // and HKLM64|NoDir.
    ASSERT_TRUE(reg::Seed(R"([HKEY_LOCAL_MACHINE\Software\Microsoft\Windows\CurrentVersion\Uninstall\App]
"DisplayName"="App"
"DisplayVersion"="1.0"
"InstallLocation"="C:\\Program Files\\App"
"DisplayIcon"="C:\\Program Files\\App\\app.svg"
[HKEY_LOCAL_MACHINE\Software\Microsoft\Windows\CurrentVersion\Uninstall\NoDir]
"DisplayName"="Nowhere"
)"));
    m.Write(R"(C:\Program Files\App\App.exe)", "#!/bin/sh\n");
    // The script element makes this an SVG with active content, which is why the icon test insists
    // on the sandboxing header.
    m.Write(R"(C:\Program Files\App\app.svg)", "<svg xmlns=\"http://www.w3.org/2000/svg\"><script/></svg>");
    // Notes the path and reports success, so opening a folder needs no desktop on the host.
    openHook_.emplace([this](const std::string& t) -> Status {
      opened.push_back(t);
      return {};
    });
  }
  testing::FakeMachine m;
  clock::FakeClock fc{Time::FromUnix(1800000000)};
  std::optional<clock::ScopedClock> useClock_;
  std::optional<platform::shell::ScopedOpenHook> openHook_;
  std::vector<std::string> opened;
};

// Checks the detail, open and list answers, then what was really started. The run row launches a
// script on the host, and its working directory is read back from the file it writes.
TEST_F(SoftwareRoutes, ListDetailOpen) {
  // A real start: the script notes the folder it was started in.
  m.Write(R"(C:\Program Files\App\App.exe)", "#!/bin/sh\npwd > started\n");
  // The host refuses to execute a script without the execute bit.
  std::filesystem::permissions(m.Host(R"(C:\Program Files\App\App.exe)"), std::filesystem::perms::owner_all);
  // Must exist before the requests, because the command count below covers all of them.
  exec::Recorder rec;
  struct {
    const char* method;
    std::string path;
    std::string body;
    int status;
    std::string want;
  } cases[] = {
      {"GET", "/api/software/detail?id=HKLM64%7CApp", "", 200,
       R"({"id":"HKLM64|App","name":"App","version":"1.0","publisher":"","location":"C:\\Program Files\\App",)"
       R"("sizeMB":0,"installDate":"","scope":"HKLM64","uninstallString":"",)"
       R"("mainExe":"C:\\Program Files\\App\\App.exe","installDir":"C:\\Program Files\\App","dirExists":true})"
       "\n"},
      {"GET", "/api/software/detail?id=nope", "", 404, "{\"error\":\"没找到这个软件\"}\n"},
      {"GET", "/api/software/open", "", 405, "{\"error\":\"POST only\"}\n"},
      {"POST", "/api/software/open", "{", 400, "{\"error\":\"bad json\"}\n"},
      {"POST", "/api/software/open", R"({"id":"x"})", 404, "{\"error\":\"没找到这个软件\"}\n"},
      {"POST", "/api/software/open", R"({"id":"HKLM64|App","target":"run"})", 200,
       "{\"message\":\"已启动 C:\\\\Program Files\\\\App\\\\App.exe\"}\n"},
      {"POST", "/api/software/open", R"({"id":"HKLM64|App","target":"folder"})", 200,
       "{\"message\":\"已打开 C:\\\\Program Files\\\\App\"}\n"},
      {"POST", "/api/software/open", R"({"id":"HKLM64|App"})", 200, "{\"message\":\"已打开 C:\\\\Program Files\\\\App\"}\n"},
      {"POST", "/api/software/open", R"({"id":"HKLM64|NoDir","target":"run"})", 400,
       "{\"error\":\"这个软件没登记安装位置，也不在常见安装目录里，找不到它的目录\"}\n"},
  };
  for (auto& c : cases) {
    auto w = route(c.method, c.path, c.body);
    EXPECT_EQ(w.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(w.body, c.want) << c.path << " " << c.body;
  }
  std::string marker = m.Host(R"(C:\Program Files\App)") + "/started";
  // The route answers without waiting for the program to finish, so the file may appear later; the
  // wait gives up after ten seconds.
  EXPECT_TRUE(testing::WaitUntil([&] { return std::filesystem::exists(marker); }, std::chrono::seconds(10)))
      << "the started program never wrote " << marker;
  std::ifstream in(marker);
  std::string cwd;
  std::getline(in, cwd);
  // The program must start in its own install folder, not in that of the test process. The script
  // sees the host path, hence the translation by m.Host.
  EXPECT_EQ(cwd, m.Host(R"(C:\Program Files\App)"));
  auto cmds = rec.Commands();
  // Three open rows succeed: run, folder and no target. The rows that end in 400, 404 or 405 must
  // not add a command.
  ASSERT_EQ(cmds.size(), 3u);
  EXPECT_EQ(cmds[0].program, R"(C:\Program Files\App\App.exe)");
  EXPECT_EQ(cmds[0].dir, R"(C:\Program Files\App)");
  // The program the user asked for must not be started hidden, whereas the command after it is.
  EXPECT_FALSE(cmds[0].hidden);
  EXPECT_TRUE(cmds[1].hidden);
  // Two openings, from the "folder" row and from the row without a target, which shows the
  // fallback to the folder.
  EXPECT_EQ(opened.size(), 2u);
  for (auto& o : opened) EXPECT_EQ(o, m.Host(R"(C:\Program Files\App)"));

  auto list = route("GET", "/api/software");
  EXPECT_EQ(list.status, 200);
  // A program without a known folder still belongs in the list, even though opening it fails.
  EXPECT_NE(list.body.find(R"("id":"HKLM64|NoDir")"), std::string::npos);
}

// Follows an icon from its source into the cache and out again, then the ways to get none, and
// last the delay with which a new program becomes visible to the cached lookups.
TEST_F(SoftwareRoutes, IconCachedAndFenced) {
  auto w = route("GET", "/api/software/icon?id=HKLM64%7CApp");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.Header("Content-Type").value_or(""), "image/svg+xml");
  EXPECT_EQ(w.Header("Cache-Control").value_or(""), "max-age=86400");
  // Opened directly, an SVG is a document that could run its script. The sandbox directive without
  // allowances and default-src 'none' stop that, while inline styles keep working.
  EXPECT_EQ(w.Header("Content-Security-Policy").value_or(""),
            "default-src 'none'; style-src 'unsafe-inline'; sandbox; frame-ancestors 'none'");
  auto a = software::FindCached("HKLM64|App");
  ASSERT_TRUE(a);
  std::string key = iconcache::ProgramKey(*a);
  // Three characters for "sw-" and twelve more make 15.
  EXPECT_EQ(key.size(), 15u);
  EXPECT_TRUE(text::HasPrefix(key, "sw-"));
  // The cache file is named .png although it holds an SVG, so the content type of the second
  // request cannot come from the extension.
  EXPECT_TRUE(platform::fs::Exists(std::string(R"(C:\h\icons\)") + key + ".png"));
  // Served from the cache once the source is gone, still as SVG.
  ASSERT_TRUE(platform::fs::Remove(R"(C:\Program Files\App\app.svg)"));
  w = route("GET", "/api/software/icon?id=HKLM64%7CApp");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.Header("Content-Type").value_or(""), "image/svg+xml");

  // Lower-case "app" finds "App", so case is ignored. A blank name must match nothing, and
  // "Nowhere" is installed but has no icon to give.
  EXPECT_TRUE(iconcache::ProgramNamed("app"));
  EXPECT_FALSE(iconcache::ProgramNamed("  "));
  EXPECT_FALSE(iconcache::ProgramNamed("Nowhere"));

  // The two misses stop at different steps: the first id is not in the list, the second is found
  // but offers no icon source.
  struct {
    std::string path;
    std::string body;
  } misses[] = {
      {"/api/software/icon?id=nope", "没有这个软件\n"},
      {"/api/software/icon?id=HKLM64%7CNoDir", "这个软件没找到图标来源\n"},
  };
  for (auto& c : misses) {
    auto r = route("GET", c.path);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("Content-Type").value_or(""), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Header("X-Content-Type-Options").value_or(""), "nosniff");
  }

  // A program added after a cached read is listed at once; detail and icon wait for the cache.
  ASSERT_TRUE(reg::Seed(R"([HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Uninstall\Late]
"DisplayName"="Late"
)"));
  // The list route reads afresh without renewing the cached copy: the next two requests come after
  // it and still do not know the program.
  EXPECT_NE(route("GET", "/api/software").body.find("HKCU|Late"), std::string::npos);
  EXPECT_EQ(route("GET", "/api/software/detail?id=HKCU%7CLate").status, 404);
  EXPECT_EQ(route("GET", "/api/software/icon?id=HKCU%7CLate").body, "没有这个软件\n");
  // Sixty seconds on the fake clock are enough to expire the cached list, with no real waiting.
  fc.Advance(std::chrono::seconds(60));
  EXPECT_EQ(route("GET", "/api/software/detail?id=HKCU%7CLate").status, 200);
}


// Walks one record through its life: absent, written by an uninstall that fails to start, kept
// through refused requests, and dropped by forget. The folder must survive all of it.
TEST_F(SoftwareRoutes, UninstallRecordsFirstAndLeftovers) {
  ASSERT_TRUE(reg::Seed(R"([HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tool]
"DisplayName"="Tool"
"InstallLocation"="C:\\Program Files\\App"
"UninstallString"="C:\\Program Files\\App\\gone.exe /S"
)"));
  // Answers commands with a start error, so no uninstaller runs; the error text returns inside the
  // message of the uninstall route.
  exec::ScopedHook hook([](const exec::Command&) -> std::optional<exec::HookReply> {
    return exec::HookReply{.startError = Error("系统找不到指定的文件。")};
  });
  const std::string watchFile = R"(C:\h\uninstall-watch.json)";
  // Reads the file again at each call. A file that does not exist yet reads as empty, which counts
  // as not recorded.
  auto watched = [&] { return platform::fs::ReadFile(watchFile).value_or(""); };
  struct {
    const char* method;
    std::string path, body;
    int status;
    std::string want;
    bool recorded;
  } cases[] = {
      {"GET", "/api/software/uninstall", "", 405, R"({"error":"POST only"})", false},
      {"POST", "/api/software/uninstall", "{", 400, R"({"error":"bad json"})", false},
      {"POST", "/api/software/uninstall", R"({"id":"HKCU|Nope"})", 400,
       R"({"error":"没找到这个软件，列表可能已经变化，请刷新后再试"})", false},
      // The uninstaller cannot start, and the record is there all the same.
      {"POST", "/api/software/uninstall", R"({"id":"HKCU|Tool"})", 400,
       R"({"error":"启动卸载程序失败：系统找不到指定的文件。"})", true},
      {"GET", "/api/software/leftovers", "", 200, "[]", true},  // still installed
      {"GET", "/api/software/leftovers/remove", "", 405, R"({"error":"POST only"})", true},
      {"POST", "/api/software/leftovers/remove", "{", 400, R"({"error":"bad json"})", true},
      {"POST", "/api/software/leftovers/remove", R"({"id":"HKCU|Other"})", 400, R"({"error":"找不到这条残留记录"})", true},
      {"POST", "/api/software/leftovers/remove", R"({"id":"HKCU|Other","forget":true})", 200,
       R"({"message":"已从残留列表里移除记录，目录没动"})", true},
      {"POST", "/api/software/leftovers/remove", R"({"id":"HKCU|Tool","forget":true})", 200,
       R"({"message":"已从残留列表里移除记录，目录没动"})", false},
  };
  for (auto& c : cases) {
    auto w = route(c.method, c.path, c.body);
    EXPECT_EQ(w.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(w.body, c.want + "\n") << c.path << " " << c.body;
    // Looks for Tool alone, so forgetting HKCU|Other must leave this true. The blank after the
    // colon is part of the search text and ties it to the way the file is laid out.
    EXPECT_EQ(watched().find(R"("id": "HKCU|Tool")") != std::string::npos, c.recorded) << c.path << " " << c.body;
  }
  // Forgetting drops the record and must leave the directory in place.
  EXPECT_TRUE(platform::fs::IsDir(R"(C:\Program Files\App)"));
}

// Resident memory of this process in KiB. For a line such as "VmRSS:   5120 kB", substr(6) drops
// the label and stol skips the blanks and stops at the unit, giving 5120. Without such a line the
// result is -1.
long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// An icon named by an uninstall entry may be a huge file, a device or a FIFO: each gets the "no
// icon" answer at once, nothing of it is held, and nothing goes into the icon cache.
TEST_F(SoftwareRoutes, IconsNamedByOutsideDataAreReadBounded) {
  // Three entries name image files. The fourth names an .exe with an icon index after the comma,
  // so a FIFO is also met where an executable is expected.
  ASSERT_TRUE(reg::Seed(R"([HKEY_LOCAL_MACHINE\Software\Microsoft\Windows\CurrentVersion\Uninstall\Big]
"DisplayName"="Big"
"DisplayIcon"="C:\\x\\big.png"
[HKEY_LOCAL_MACHINE\Software\Microsoft\Windows\CurrentVersion\Uninstall\Zero]
"DisplayName"="Zero"
"DisplayIcon"="C:\\x\\zero.png"
[HKEY_LOCAL_MACHINE\Software\Microsoft\Windows\CurrentVersion\Uninstall\Pipe]
"DisplayName"="Pipe"
"DisplayIcon"="C:\\x\\pipe.png"
[HKEY_LOCAL_MACHINE\Software\Microsoft\Windows\CurrentVersion\Uninstall\PipeExe]
"DisplayName"="PipeExe"
"DisplayIcon"="C:\\x\\pipe.exe,0"
)"));
  m.Mkdir(R"(C:\x)");
  std::string dir = m.Host(R"(C:\x)");
  {
    // The file opens with the PNG signature, so a look at its first bytes would not rule it out.
    // The inner scope closes the stream, flushing those bytes before the file is resized.
    std::ofstream big(dir + "/big.png");
    big << "\x89PNG\r\n\x1a\n";
  }
  // 600 << 20 is 629,145,600 bytes, or 600 MiB; the added part reads as zeros and takes up hardly
  // any disk space.
  std::filesystem::resize_file(dir + "/big.png", 600ull << 20);  // sparse
  // Reading this device never reaches an end, so waiting for end of file would go on forever.
  std::filesystem::create_symlink("/dev/zero", dir + "/zero.png");
  // Nobody writes to these pipes, and an ordinary blocking open for reading would hang the test
  // here.
  ASSERT_EQ(mkfifo((dir + "/pipe.png").c_str(), 0644), 0);
  ASSERT_EQ(mkfifo((dir + "/pipe.exe").c_str(), 0644), 0);
  // Drops the cached list so that the lookups below see the entries just seeded.
  software::detail::ForgetCachedListForTest();
  long before = rssKiB();
  for (std::string id : {"Big", "Zero", "Pipe", "PipeExe"}) {
    auto w = route("GET", "/api/software/icon?id=HKLM64%7C" + id);
    EXPECT_EQ(w.status, 404) << id;
    EXPECT_TRUE(w.body.starts_with("本机图标取不出来：")) << id << ": " << w.body;
    auto a = software::FindCached("HKLM64|" + id);
    ASSERT_TRUE(a) << id;
    // Checks both extensions, so a rejected file cannot linger in the cache under either name.
    for (std::string ext : {".png", ".ico"}) {
      EXPECT_FALSE(platform::fs::Exists(std::string(R"(C:\h\icons\)") + iconcache::ProgramKey(*a) + ext)) << id;
    }
  }
  EXPECT_EQ(route("GET", "/api/software/icon?id=HKLM64%7CBig").body, "本机图标取不出来：图标文件读不出来\n");
  // 20 << 10 is 20,480 KiB, or 20 MiB. Loading the 600 MiB file whole would go far past that,
  // while ordinary allocations have room.
  EXPECT_LT(rssKiB() - before, 20 << 10) << "KiB more resident after the reads";
}

}  // namespace
}  // namespace veltrane::app
