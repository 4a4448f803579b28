// robocopy.exe served in-process for the switches the program uses: a tree copied file by file with
// its times, links copied as links and never entered, a retry count and wait, and the logging
// switches. Exit codes as robocopy's: bit 1 files copied, bit 2 extra entries in the destination,
// 8 when anything failed to copy, 16 for a fatal error (bad arguments, no source).
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>

#include <fmt/core.h>

#include "base/clock.h"
#include "base/text.h"
#include "base/time.h"
#include "base/winerr.h"
#include "base/winpath.h"
#include "platform/fs.h"
#include "platform/linux/tools.h"

namespace veltrane::platform::exec::tools {
namespace {

struct Options {
  std::string src, dst;
  bool subdirs = false;  // /E
  int retries = 1000000;  // robocopy's defaults
  int waitSec = 30;
  bool noFileLines = false, noDirLines = false, noHeader = false, noSummary = false;
  bool noClass = false, noSize = false;
};

int winCode(const Error& e) {
  switch (e.code()) {
    case Errc::kNotFound: return 2;
    case Errc::kAccessDenied: return 5;
    case Errc::kInUse: return 32;
    case Errc::kExists: return 80;
    default: return 1;
  }
}

// The error's Windows sentence, without Go's "<op> <path>: " in front.
std::string winText(const Error& e) {
  const std::string& t = e.text();
  size_t i = t.rfind(": ");
  return i == std::string::npos ? t : t.substr(i + 2);
}

void errorLine(Console& con, std::string_view what, std::string_view path, const Error& e) {
  int code = winCode(e);
  con.Out(fmt::format("{} 错误 {} (0x{:08X}) {} {}\r\n{}\r\n", Format(clock::Now().Local(), "2006/01/02 15:04:05"),
                      code, code, what, path, winText(e)));
}

std::optional<int> parseCount(std::string_view v) {
  if (v.empty() || v.size() > 9) return std::nullopt;
  int n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// The options, or the fatal exit code after writing robocopy's complaint.
std::optional<Options> parse(const Command& cmd, Console& con, int& code) {
  Options o;
  std::vector<std::string> paths;
  for (size_t i = 0; i < cmd.args.size(); i++) {
    const std::string& a = cmd.args[i];
    if (a.empty() || a[0] != '/') {
      paths.push_back(a);
      continue;
    }
    std::string k = text::ToUpper(a);
    bool ok = true;
    if (k == "/E") o.subdirs = true;
    else if (k == "/NFL") o.noFileLines = true;
    else if (k == "/NDL") o.noDirLines = true;
    else if (k == "/NJH") o.noHeader = true;
    else if (k == "/NJS") o.noSummary = true;
    else if (k == "/NC") o.noClass = true;
    else if (k == "/NS") o.noSize = true;
    else if (k.starts_with("/R:")) {
      auto n = parseCount(std::string_view(k).substr(3));
      ok = n.has_value();
      if (n) o.retries = *n;
    } else if (k.starts_with("/W:")) {
      auto n = parseCount(std::string_view(k).substr(3));
      ok = n.has_value();
      if (n) o.waitSec = *n;
    } else {
      ok = false;
    }
    if (!ok) {
      con.Out(fmt::format("错误: 无效参数 #{} : \"{}\"\r\n", i + 1, a));
      code = 16;
      return std::nullopt;
    }
  }
  // File patterns are not served: the one use here copies whole trees.
  if (paths.size() != 2 || paths[0].empty() || paths[1].empty()) {
    con.Out("错误: 无效参数 : 需要源目录和目标目录。\r\n");
    code = 16;
    return std::nullopt;
  }
  o.src = winpath::Clean(ToolPath(cmd, paths[0]));
  o.dst = winpath::Clean(ToolPath(cmd, paths[1]));
  return o;
}

struct Copier {
  const Options& o;
  Console& con;
  bool copied = false, extra = false, failed = false;
  // Destination folders this run made or found empty: nothing in them needs comparing first.
  std::set<std::string> fresh;
  // Names put into fresh folders, case folded: a file whose name is not among them can be made
  // without looking for a differently cased twin.
  std::set<std::string> made;

  // Whether to is in a fresh folder and the first of its name there (it is counted as put there).
  bool firstInFresh(const std::string& to) {
    return fresh.count(winpath::Dir(to)) > 0 && made.insert(text::ToLower(text::ToUpper(to))).second;
  }

  // Runs op with robocopy's retries; the last error is reported.
  template <typename Op>
  bool withRetries(std::string_view what, const std::string& path, Op op) {
    for (int attempt = 0;; attempt++) {
      Status st = op();
      if (st) return true;
      if (attempt >= o.retries) {
        errorLine(con, what, path, st.error());
        failed = true;
        return false;
      }
      clock::Sleep(std::chrono::seconds(o.waitSec));
    }
  }

  void file(const std::string& from, const fs::Info& fi, const std::string& to) {
    bool isNew = fresh.count(winpath::Dir(to)) > 0;
    fs::NewName name = firstInFresh(to) ? fs::NewName::kExact : fs::NewName::kCaseBlind;
    if (!isNew) {
      auto have = fs::Lstat(to);
      if (have && have->IsFile() && have->size == fi.size && have->mtime == fi.mtime) return;  // unchanged
    }
    bool ok = withRetries("正在复制文件", from, [&]() -> Status {
      if (!isNew && fs::Exists(to)) {
        if (auto st = fs::Remove(to); !st) return st;
      }
      return fs::CopyFile(from, to, name);  // with its times and attributes
    });
    copied |= ok;
    if (!o.noFileLines && ok) {
      con.Out(fmt::format("\t{}{}\t{}\r\n", o.noClass ? "" : "新文件\t\t", o.noSize ? "" : fmt::format("{}", fi.size), from));
    }
  }

  void link(const std::string& from, const std::string& to) {
    (void)firstInFresh(to);
    if (auto have = fs::Lstat(to); have && have->IsLink()) return;  // a link already there stays
    copied |= withRetries("正在复制链接", from, [&]() -> Status {
      if (fs::Exists(to)) {
        if (auto st = fs::RemoveJunction(to); !st) return st;
      }
      return fs::CopyLink(from, to);
    });
  }

  void dir(const std::string& to) {
    (void)firstInFresh(to);
    if (fs::IsDir(to)) return;
    if (withRetries("正在创建目标目录", to, [&] { return fs::MkdirAll(to); })) fresh.insert(to);
    if (!o.noDirLines) con.Out(fmt::format("\t新目录\t{}\r\n", to));
  }

  // Entries of the destination that the source lacks (robocopy reports them, never deletes them).
  void noteExtras() {
    (void)fs::Walk(o.dst, [&](const std::string& path, const fs::Info& info) {
      if (path == o.dst) return fs::WalkAction::kContinue;
      auto rel = winpath::Rel(o.dst, path);
      if (rel && !fs::Exists(winpath::Join(o.src, *rel))) {
        extra = true;
        return fs::WalkAction::kStop;
      }
      return info.IsDir() && o.subdirs ? fs::WalkAction::kContinue : fs::WalkAction::kSkip;
    });
  }
};

}  // namespace

int RunRobocopy(const Command& cmd, Console& con) {
  int code = 0;
  auto o = parse(cmd, con, code);
  if (!o) return code;
  auto root = fs::Stat(o->src);
  if (!root || !root->IsDir()) {
    errorLine(con, "正在访问源目录", o->src,
              root ? Error(std::string(winerr::kDirNameInvalid), Errc::kInvalid) : root.error());
    return 16;
  }
  if (auto st = fs::MkdirAll(o->dst); !st) {
    errorLine(con, "正在创建目标目录", o->dst, st.error());
    return 16;
  }
  Copier c{*o, con};
  c.noteExtras();
  if (auto have = fs::List(o->dst); have && have->empty()) c.fresh.insert(o->dst);
  auto walked = fs::Walk(
      o->src,
      [&](const std::string& path, const fs::Info& info) {
        if (path == o->src) return fs::WalkAction::kContinue;
        auto rel = winpath::Rel(o->src, path);
        if (!rel) return fs::WalkAction::kSkip;
        std::string to = winpath::Join(o->dst, *rel);
        if (info.IsLink()) {
          c.link(path, to);
        } else if (info.IsDir()) {
          if (!o->subdirs) return fs::WalkAction::kSkip;
          c.dir(to);
        } else if (info.IsFile()) {
          c.file(path, info, to);
        }
        return fs::WalkAction::kContinue;
      },
      [&](const std::string& path, const Error& e) {
        errorLine(con, "正在扫描源目录", path, e);
        c.failed = true;
      });
  if (!walked) {
    errorLine(con, "正在访问源目录", o->src, walked.error());
    return 16;
  }
  if (!o->noSummary) {
    con.Out(fmt::format("\r\n{}\r\n", c.failed ? "部分文件复制失败。" : "复制完成。"));
  }
  return (c.copied ? 1 : 0) | (c.extra ? 2 : 0) | (c.failed ? 8 : 0);
}

}  // namespace veltrane::platform::exec::tools
