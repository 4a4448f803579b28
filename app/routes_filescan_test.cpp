/*
 * Drives the disk usage and recycle bin handlers directly, on a fake machine whose Downloads
 * folder holds two equal files of 1 MiB. The data flows from reply to request: a finished scan
 * gives the paths, the group hash and the suggested keeper, the reveal and removal requests quote
 * them, and the bin listing gives the ids that the restore takes. Tests that name a duplicate
 * group therefore scan first. Commands that would start Explorer go to a recorder instead.
 */
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/routes.h"
#include "base/json.h"
#include "platform/exec.h"
#include "platform/fs.h"
#include "testing/fake_machine.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace veltrane::app {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Builds the request by hand and calls the handler without any route lookup, so a test must not
// expect the 405 replies that the route table gives.
Reply call(void (*h)(const Request&, Reply&), std::string method, std::string body = "", Pairs query = {}) {
  Request r;
  r.method = std::move(method);
  r.body = std::move(body);
  r.query = std::move(query);
  Reply w;
  h(r, w);
  return w;
}

// A body that does not parse fails the test but comes back as null, so the helper never
// dereferences an empty result.
json::Value parsed(const Reply& w) {
  auto v = json::Parse(w.body);
  EXPECT_TRUE(v.has_value()) << w.body;
  return v ? *v : json::Value();
}

// Each test gets its own fake machine, filled with the two copies before the test body runs.
class FilescanRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"one.bin", "two.bin"}) {
      std::string p = std::string(kDir) + "\\" + name;
      m.Write(p, "x");
      // The one written byte is extended with zeros to 1 MiB, so the two files are equal byte for
      // byte and form one duplicate group, and their sizes come out as whole megabytes.
      std::filesystem::resize_file(m.Host(p), 1048576);
    }
  }

  // Starts a scan of the common folders and waits for its end.
  json::Value scanned() {
    // The body does not parse on purpose: the handler decodes it leniently to an empty root, which
    // stands for the common folders.
    Reply w = call(handleFilescanStart, "POST", "not json");
    EXPECT_EQ(w.status, 200);
    std::string id = parsed(w)["id"].get<std::string>();
    json::Value v;
    bool done = testing::WaitUntil(
        [&] {
          // v lives outside the lambda, so after the wait it holds the last record polled, the one
          // with done set. A reply without that key, such as the 404 error, counts as not
          // finished.
          v = parsed(call(handleFilescanProgress, "GET", "", {{"id", id}}));
          return v.value("done", false);
        },
        std::chrono::seconds(30));
    EXPECT_TRUE(done) << "scan did not end";
    return done ? v : json::Value();
  }

  static constexpr const char* kDir = R"(C:\Users\u\Downloads\A b, c'd&e)";
  testing::FakeMachine m;
};

TEST_F(FilescanRoutes, ScanFindsTheCopiesAndRevealShowsOnlyListedPaths) {
  json::Value rec = scanned();
  EXPECT_EQ(rec["root"], "常用目录");
  ASSERT_EQ(rec["dups"].size(), 1u);
  std::string listed = rec["dups"][0]["files"][0].get<std::string>();
  EXPECT_EQ(listed, std::string(kDir) + R"(\one.bin)");
  // One of the two 1 MiB copies has to stay, so the group wastes 1 MB and not 2.
  EXPECT_EQ(rec["dups"][0]["wasteMB"], 1);
  EXPECT_FALSE(rec.contains("error"));
  EXPECT_EQ(parsed(call(handleFilescanProgress, "GET", "", {{"id", "scan-19990101-000000"}}))["error"],
            "没有正在进行的扫描");

  // From here on each command is recorded and answered with a default reply, so no Explorer starts
  // and the arguments can be checked.
  platform::exec::Recorder rec2([](const platform::exec::Command&) {
    return std::optional<platform::exec::HookReply>(platform::exec::HookReply{});
  });
  // The first two cases end at the missing path and the third at a file that is gone. The last two
  // name things that exist but are not listed: the final one is one.bin spelled with an extra
  // ".\", which shows that another spelling of a listed path is refused too.
  struct {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"not json", 400, "缺少路径"},
      {R"({"path":""})", 400, "缺少路径"},
      {R"({"path":"C:\\Users\\u\\gone.txt"})", 404, "文件已不存在"},
      {R"({"path":"C:\\Users\\u\\Downloads"})", 400, "只能定位扫描结果里的文件或目录"},
      {json::Marshal(json::Value::object({{"path", std::string(kDir) + R"(\.\one.bin)"}})).value(), 400,
       "只能定位扫描结果里的文件或目录"},
  };
  for (auto& c : cases) {
    Reply w = call(handleFilescanReveal, "POST", c.body);
    EXPECT_EQ(w.status, c.status) << c.body;
    EXPECT_EQ(parsed(w)["error"], c.error) << c.body;
  }
  // Checked before the successful reveal, because the recorder keeps adding to the same list.
  EXPECT_THAT(rec2.Argvs(), IsEmpty());

  Reply ok = call(handleFilescanReveal, "POST", json::Marshal(json::Value::object({{"path", listed}})).value());
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(parsed(ok)["message"], "已在资源管理器打开");
  // The switch and the path travel as one argument, even though the path itself holds spaces and a
  // comma.
  EXPECT_THAT(rec2.Argvs(), ElementsAre(ElementsAre("explorer.exe", "/select," + listed)));
  EXPECT_TRUE(rec2.Commands()[0].hidden);
  EXPECT_EQ(rec2.Commands()[0].creationFlags, platform::exec::kCreateNoWindow);

  // A drill-down's rows may be revealed too.
  Reply rows = call(handleFilescanDirRank, "GET", "", {{"path", R"(C:\Users\u\Downloads)"}});
  ASSERT_EQ(rows.status, 200) << rows.body;
  json::Value v = parsed(rows);
  ASSERT_EQ(v["rows"].size(), 1u);
  EXPECT_EQ(v["rows"][0]["path"], kDir);
  Reply dir = call(handleFilescanReveal, "POST", json::Marshal(json::Value::object({{"path", kDir}})).value());
  EXPECT_EQ(dir.status, 200) << dir.body;
}

TEST_F(FilescanRoutes, DirRankAnswers) {
  struct {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"", 400, R"({"error":"缺少路径"})"},
      {"  ", 400, R"({"error":"缺少路径"})"},
      {R"(C:\nope)", 404, R"({"error":"目录已不存在"})"},
      {std::string(kDir) + R"(\one.bin)", 400, R"({"error":"不是目录"})"},
      {R"(C:\Users\u\Downloads\)", 200,
       R"({"path":"C:\\Users\\u\\Downloads\\","rows":[{"path":"C:\\Users\\u\\Downloads\\A b, c'd\u0026e","sizeMB":2,"files":2}]})"},
      {R"(C:\Users\u)", 200, R"({"path":"C:\\Users\\u","rows":[{"path":"C:\\Users\\u\\Downloads","sizeMB":2,"files":2}]})"},
      {kDir, 200, R"({"path":"C:\\Users\\u\\Downloads\\A b, c'd\u0026e","rows":[{"path":"C:\\Users\\u\\Downloads\\A b, c'd\u0026e","sizeMB":2,"files":2}]})"},
  };
  for (auto& c : cases) {
    Reply w = call(handleFilescanDirRank, "GET", "", {{"path", c.path}});
    EXPECT_EQ(w.status, c.status) << c.path;
    EXPECT_EQ(w.body, c.body + "\n") << c.path;
  }
  json::Value roots = parsed(call(handleFilescanRoots, "GET"));
  ASSERT_EQ(roots.size(), 3u);
  EXPECT_EQ(roots[0]["key"], "common");
}

TEST_F(FilescanRoutes, RemovedCopyListsInTheBinAndComesBack) {
  json::Value rec = scanned();
  ASSERT_EQ(rec["dups"].size(), 1u);
  std::string hash = rec["dups"][0]["hash"].get<std::string>();
  // The test removes the very file the scan suggests keeping, so keptPath in the reply must name
  // the other copy: the caller's choice decides, not the suggestion.
  std::string keep = rec["dups"][0]["keep"].get<std::string>();
  // Taking the second file as the other copy relies on the suggested keeper being the first in the
  // list.
  std::string other = rec["dups"][0]["files"][1].get<std::string>();

  // The first three are refused by the handler itself. The last is well formed and gets as far as
  // RemoveDups, which finds no group with that hash; its error is sent as 400 as well.
  struct {
    std::string body;
    std::string error;
  } refusals[] = {
      {"not json", "参数读不懂"},
      {R"({"hash":"","paths":["x"]})", "缺少分组或路径"},
      {json::Marshal(json::Value::object({{"hash", hash}, {"paths", json::Value::array()}})).value(), "缺少分组或路径"},
      {R"({"hash":"ffffffffffff","paths":["x"]})", "没找到这一组重复文件，请重新扫描后再清理"},
  };
  for (auto& c : refusals) {
    Reply w = call(handleFilescanDupRemove, "POST", c.body);
    EXPECT_EQ(w.status, 400) << c.body;
    EXPECT_EQ(parsed(w)["error"], c.error) << c.body;
  }

  Reply w = call(handleFilescanDupRemove, "POST",
                 json::Marshal(json::Value::object({{"hash", hash}, {"paths", {keep}}})).value());
  ASSERT_EQ(w.status, 200) << w.body;
  json::Value res = parsed(w);
  EXPECT_EQ(res["removed"], json::Value::array({keep}));
  // With nothing failed this field is null, whereas the restore reply further down has an empty
  // array there.
  EXPECT_TRUE(res["failed"].is_null());
  EXPECT_EQ(res["freedMB"], 1);
  EXPECT_EQ(res["keptPath"], other);
  EXPECT_FALSE(platform::fs::Exists(keep));

  json::Value items = parsed(call(handleRecoverList, "GET"));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["origPath"], keep);
  EXPECT_EQ(items[0]["drive"], "C:");
  EXPECT_EQ(items[0]["sizeMB"], 1);
  EXPECT_THAT(items[0]["deletedAt"].get<std::string>(), ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}"));
  EXPECT_FALSE(items[0]["broken"].get<bool>());

  for (auto [body, error] : {std::pair{"not json", "参数读不懂"}, std::pair{R"({"ids":[]})", "没选要还原的项"}}) {
    Reply bad = call(handleRecoverRestore, "POST", body);
    EXPECT_EQ(bad.status, 400) << body;
    EXPECT_EQ(parsed(bad)["error"], error) << body;
  }
  Reply back = call(handleRecoverRestore, "POST",
                    json::Marshal(json::Value::object({{"ids", {items[0]["id"]}}})).value());
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(parsed(back), json::Value::object({{"restored", {keep}}, {"failed", json::Value::array()}}));
  EXPECT_TRUE(platform::fs::Exists(keep));
  // An item's id is also the path of its file in the bin, so its absence shows that the restore
  // moved the file and left no copy behind.
  EXPECT_FALSE(platform::fs::Exists(items[0]["id"].get<std::string>()));
  EXPECT_EQ(call(handleRecoverList, "GET").body, "[]\n");
}

// Repeats the removal and restore with the profile folder on a different host file system from the
// rest of the fake drive, and with a bin folder beside it. Hosts with only one file system skip
// it.
TEST_F(FilescanRoutes, ProfileOnASecondFileSystemRecyclesThereAndComesBack) {
  auto second = testing::SecondFileSystem();
  if (!second) GTEST_SKIP() << "only one host file system here";
  testing::TempDir far("veltrane-second-fs", *second);
  m.Mount(R"(C:\Users\u)", far.Join("u"));
  m.SpanBin('C', {far.Join("bin")});
  // The fixture already wrote the copies before the mount existed, so they have to be written
  // again to land under the new folder.
  SetUp();  // the copies again, now on the second file system

  json::Value rec = scanned();
  ASSERT_EQ(rec["dups"].size(), 1u);
  std::string keep = rec["dups"][0]["keep"].get<std::string>();
  Reply w = call(handleFilescanDupRemove, "POST",
                 json::Marshal(json::Value::object({{"hash", rec["dups"][0]["hash"]}, {"paths", {keep}}})).value());
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(parsed(w)["removed"], json::Value::array({keep}));
  EXPECT_FALSE(platform::fs::Exists(keep));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(far.Join("bin")), {}), 2);  // its $I and $R

  json::Value items = parsed(call(handleRecoverList, "GET"));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["origPath"], keep);
  EXPECT_EQ(items[0]["drive"], "C:");
  EXPECT_FALSE(items[0]["broken"].get<bool>());
  Reply back = call(handleRecoverRestore, "POST", json::Marshal(json::Value::object({{"ids", {items[0]["id"]}}})).value());
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(parsed(back)["restored"], json::Value::array({keep}));
  std::string host = m.Host(keep);
  // rfind with position 0 can match only at the start, so this is a prefix test: the restored file
  // is back under the second file system's folder.
  EXPECT_EQ(host.rfind(far.path(), 0), 0u) << host;
  EXPECT_EQ(std::filesystem::file_size(host), 1048576u);
  // Both bin files have to go; a leftover would mean that the restore did not finish its work in
  // the bin.
  EXPECT_TRUE(std::filesystem::is_empty(far.Join("bin")));
}

TEST_F(FilescanRoutes, RecycleStatusOfNoPathsIsAnEmptyList) {
  // Unreadable bodies count as no paths, and a network path has no drive letter, so it adds no
  // entry either.
  for (const char* body : {"", "not json", R"({"paths":[]})", R"({"paths":["\\\\srv\\s\\x"]})"})
    EXPECT_EQ(call(handleFilescanRecycleStatus, "POST", body).body, "[]\n") << body;
  // The lower-case drive letter in the request comes back as "C:".
  EXPECT_EQ(call(handleFilescanRecycleStatus, "GET", R"({"paths":["c:\\x"]})").body,
            "[{\"drive\":\"C:\",\"enabled\":true}]\n");
}

}  // namespace
}  // namespace veltrane::app
