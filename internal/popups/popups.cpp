/*
 * Finds desktop windows that look like advertising and asks them to close. Scan runs inspect on
 * each top-level window, sorts the ones that score high enough and records their handles with
 * owner paths in process-wide state; Close consults that record, so a handle must have been listed
 * by the latest scan. StartWatch repeats watchCycle, which reads the setting from disk, scans, and
 * passes the items from autoFrom up to Close and the log. The watch and direct callers share one
 * record, so a scan by either replaces what Close accepts.
 */
#include "internal/popups/popups.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <map>
#include <string_view>

#include "base/clock.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/task.h"
#include "base/text.h"
#include "base/time.h"
#include "base/winpath.h"
#include "internal/paths/paths.h"
#include "platform/desktop.h"
#include "platform/fs.h"
#include "platform/machine.h"

namespace veltrane::popups {

VELTRANE_JSON(Item, hwnd, title, process, path, (Class, "class"), width, height, score, reasons, foreground)
VELTRANE_JSON(Cfg, (Auto, "auto"))

namespace {

namespace desktop = platform::desktop;
namespace fs = platform::fs;

constexpr std::string_view cfgPath = "popups.json";
constexpr size_t maxTitle = 300;

// Both allow lists are compared whole with lower-cased text, so entries must be lower case. A
// match drops the window before any scoring.
constexpr std::array<std::string_view, 14> allowProcs = {
    "explorer.exe", "dwm.exe", "veltrane.exe", "textinputhost.exe", "searchhost.exe", "shellhost.exe",
    "startmenuexperiencehost.exe", "shelltreyexp", "applicationframehost.exe", "lockapp.exe", "logonui.exe",
    "taskmgr.exe", "systemsettings.exe", "backgroundtaskhost.exe"};
constexpr std::array<std::string_view, 8> allowClasses = {
    "progman", "workerw", "shell_traywnd", "shell_secondarytraywnd", "windows.ui.core.corewindow",
    "tooltips_class32", "notifyiconwndclass", "msctfime uielementwindow"};
// Order matters: the first entry found in the title is the one named in the reason, and only that
// one scores. "限时免费 快来领取" reports "领取", which stands earlier here, and gets 55 once.
constexpr std::array<std::string_view, 16> strongWords = {
    "推广", "广告", "福利", "红包", "抽奖", "领取", "秒杀", "特惠",
    "优惠券", "首充", "礼包", "立即下载", "免费下载", "下载安装", "限时免费", "今日特价"};
constexpr std::array<std::string_view, 9> weakWords = {"限时", "资讯", "热点", "新闻", "会员",
                                                       "试用", "充值", "活动", "推荐"};
// Searched for inside the lower-cased class name, so "chrome_widgetwin" also finds
// "Chrome_WidgetWin_1".
constexpr std::array<std::string_view, 4> webClasses = {"chrome_widgetwin", "internet explorer_server", "webview",
                                                        "mozilla"};
// The backslashes on both sides make only whole folder names match: "C:\Temp\x.exe" does,
// "C:\Temperature\x.exe" does not.
constexpr std::array<std::string_view, 3> tempDirs = {"\\temp\\", "\\downloads\\", "\\appdata\\local\\temp\\"};

template <size_t N>
bool in(const std::array<std::string_view, N>& set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

template <size_t N>
bool containsAny(std::string_view s, const std::array<std::string_view, N>& words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return s.find(w) != s.npos; });
}

struct state {
  // Held for a whole scan, so a slower, older scan cannot overwrite the record of a newer one.
  // lastMu is separate so that Close can read the record while a scan is still walking the
  // windows; Scan takes it second.
  Mutex scanMu;  // scans take turns
  Mutex lastMu;
  // The latest scan's handles, the only ones Close may reach, with their owners' paths: a display
  // hands a freed window id to the next window made, often another program's.
  std::map<uint64_t, std::string> lastCandidates GUARDED_BY(lastMu);
  std::once_flag watchOnce;
};

state& pkg() {
  static state s;
  return s;
}

// Control characters would let a title start a line of its own in the log.
std::string escapeControls(std::string_view s) {
  std::string out;
  // Unsigned, so that UTF-8 bytes from 0x80 up pass through unchanged; as negative chars they
  // would compare below 0x20 and be escaped. A line feed becomes the four characters \x0a.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) {
      static constexpr char hex[] = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

std::string cfgFile() { return paths::Join(cfgPath); }

// Gives nothing as soon as a property is missing or rules the window out, and scores only what is
// left. The foreground handle sets a flag and has no effect on the score.
std::optional<Item> inspect(uint64_t hwnd, uint64_t foreground) {
  desktop::Source& d = desktop::Current();
  if (!d.Visible(hwnd) || d.Iconic(hwnd)) return std::nullopt;
  uint64_t style = d.Style(hwnd);
  if (!(style & desktop::kStyleVisible)) return std::nullopt;

  auto raw = d.Title(hwnd);
  // The length is counted in UTF-16 units before trimming: 300 units pass, 301 do not.
  if (!raw || raw->empty() || raw->size() > maxTitle) return std::nullopt;
  std::string title(text::TrimSpace(text::FromUTF16(*raw)));
  if (title.empty()) return std::nullopt;

  auto cls = d.Class(hwnd);
  if (!cls) return std::nullopt;
  std::string lowerClass = text::ToLower(*cls);
  if (in(allowClasses, lowerClass)) return std::nullopt;

  auto path = d.OwnerPath(hwnd);
  if (!path || path->empty()) return std::nullopt;
  // Another user's window on the same display is theirs to close.
  if (!d.OwnedByUser(hwnd)) return std::nullopt;
  std::string process = text::ToLower(winpath::Base(*path));
  if (in(allowProcs, process)) return std::nullopt;

  auto r = d.Bounds(hwnd);
  if (!r) return std::nullopt;
  // Widened before subtracting, so extreme coordinates cannot overflow.
  int64_t w = int64_t(r->right) - r->left, h = int64_t(r->bottom) - r->top;
  // A window is too large only when both sides reach the limit: 1200 x 900 is dropped, 1199 x 900
  // and 1200 x 899 are scored.
  if (w <= 0 || h <= 0 || (w >= 1200 && h >= 900)) return std::nullopt;

  Item it{.hwnd = hwnd, .title = title, .process = process, .path = *path, .Class = *cls, .width = w, .height = h};
  auto add = [&](std::string reason, int64_t points) {
    it.reasons.push_back(std::move(reason));
    it.score += points;
  };
  std::string lowerTitle = text::ToLower(title);
  auto word = std::find_if(strongWords.begin(), strongWords.end(),
                           [&](std::string_view w) { return lowerTitle.find(w) != lowerTitle.npos; });
  if (word != strongWords.end()) {
    // Weak words are tried only when no strong word was found, so a title adds 55, 15 or nothing.
    add("标题含「" + std::string(*word) + "」", 55);
  } else if (auto weak = std::find_if(weakWords.begin(), weakWords.end(),
                                      [&](std::string_view w) { return lowerTitle.find(w) != lowerTitle.npos; });
             weak != weakWords.end()) {
    add("标题含「" + std::string(*weak) + "」", 15);
  }
  if (!(style & desktop::kStyleCaption) && (style & desktop::kStylePopup)) {
    add("无标题栏的浮层窗口", 20);
    if (w < 900 && h < 700) add("小尺寸弹窗", 10);
  }
  if (containsAny(lowerClass, webClasses)) add("网页控件承载（常见于资讯类推广）", 20);
  if (containsAny(text::ToLower(*path), tempDirs)) add("程序在临时/下载目录", 20);
  // Adds to the frameless size bonus above: a 300 x 200 pop-up without a caption gets 20 + 10 +
  // 10.
  if (w < 500 && h < 400) add("窗口很小", 10);
  // A weak word in a small frameless window gives 15 + 20 + 10 = 45 and is dropped; a web control
  // class adds 20, and 65 is listed.
  if (it.score < candidateFrom) return std::nullopt;
  it.foreground = hwnd == foreground;
  return it;
}

std::vector<Item> Scan() {
  MutexLock lk(pkg().scanMu);
  desktop::Source& d = desktop::Current();
  uint64_t fg = d.Foreground();
  std::vector<Item> out;
  for (uint64_t h : d.TopLevel()) {
    if (auto it = inspect(h, fg)) out.push_back(std::move(*it));
  }
  // Stable, so windows with equal scores keep the order in which the desktop gave them.
  std::stable_sort(out.begin(), out.end(), [](const Item& a, const Item& b) { return a.score > b.score; });
  std::map<uint64_t, std::string> seen;
  for (const Item& it : out) seen.emplace(it.hwnd, it.path);
  // Replaced in one step after the walk, so Close sees the previous scan's record or this one's,
  // never a mixture.
  MutexLock lk2(pkg().lastMu);
  pkg().lastCandidates = std::move(seen);
  return out;
}

int64_t Close(const std::vector<uint64_t>& hwnds) {
  std::map<uint64_t, std::string> allowed;
  {
    // Copied so that the lock is not held through the window calls and the wait below.
    MutexLock lk(pkg().lastMu);
    allowed = pkg().lastCandidates;
  }
  desktop::Source& d = desktop::Current();
  int64_t n = 0;
  for (uint64_t h : hwnds) {
    auto it = allowed.find(h);
    // The owner is read again because the handle may have passed to another window since the scan.
    // PostClose comes last: it runs only when every check has held.
    if (it != allowed.end() && d.Exists(h) && d.OwnerPath(h) == it->second && d.OwnedByUser(h) && d.PostClose(h)) ++n;
  }
  if (n > 0) clock::Sleep(std::chrono::milliseconds(400));
  return n;
}

bool LoadCfg() {
  auto body = fs::ReadFile(cfgFile(), 1 << 16);
  if (!body) return false;
  Cfg c;
  (void)json::Decode(*body, c);  // a field that cannot be read stays off
  return c.Auto;
}

Status SaveCfg(bool on) {
  if (auto st = fs::MkdirAll(paths::Home(), 0755); !st) return st;
  auto body = json::EncodeIndent(Cfg{on});
  if (!body) return std::unexpected(body.error());
  return fs::WriteFileAtomic(cfgFile(), *body, 0644);
}

// The line keeps its own time stamp; it goes through the process's logger, which holds the file.
void logAuto(const Item& it) {
  log::Raw(Format(clock::Now().Local(), "2006-01-02 15:04:05") + " popups: 自动关掉 [" + escapeControls(it.process) +
           "] " + escapeControls(it.title) + "\n");
}

void watchCycle() {
  // Read anew each cycle, so switching the mode off takes effect at the next one without any
  // signal to the task.
  if (!LoadCfg()) return;
  for (const Item& it : Scan()) {
    if (it.score < autoFrom) continue;
    Close({it.hwnd});
    logAuto(it);
  }
}

void StartWatch() {
  std::call_once(pkg().watchOnce, [] {
    task::Go("popups-watch", [] {
      clock::Ticker t(std::chrono::seconds(8));
      while (t.Wait()) watchCycle();
    });
  });
}

}  // namespace veltrane::popups
