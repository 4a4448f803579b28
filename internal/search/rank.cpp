// Matching and ranking, apart from the caches so that it can be fuzzed on its own.
#include <algorithm>
#include <array>

#include "base/text.h"
#include "internal/search/search.h"

namespace veltrane::search {

namespace {

// A query that begins a row's keywords scores 85 and one found later in them 65, so the first word
// of each keyword list weighs most. Rows may share a target: the last three all point at the
// "settings" tab under titles of their own. The array size is fixed, so adding a row means raising
// 21, which the tests check as well.
constexpr std::array<toolDef, 21> kTools = {{
    {"首页", "健康分、一键优化、常用工具", "home 首页 体检 健康 一键优化", "tab", "home"},
    {"清理", "垃圾清理、磁盘占用排查", "clean 清理 垃圾 缓存 磁盘", "tab", "clean"},
    {"加速", "启动项、内存、进程占用", "boost 加速 内存 启动项 进程", "tab", "boost"},
    {"杀毒", "Qarvel查杀引擎、扫描历史", "guard 杀毒 病毒 扫描 隔离 白名单", "tab", "guard"},
    {"软件商店", "下载与已装软件、卸载", "software apps 软件 商店 下载 卸载 升级", "tab", "apps"},
    {"设置", "外观、巡检、账号、更新", "settings 设置 皮肤 账号 更新 隔离区 白名单 代理", "tab", "settings"},
    {"电脑体检", "启动项、服务、计划任务、hosts、外联", "health 体检 启动项 服务 计划任务 hosts 外联", "tool", "health"},
    {"系统修复", "DNS、图标、SFC、DISM、磁盘检查", "repair 修复 dns 图标 缩略图 sfc dism chkdsk", "tool", "repair"},
    {"系统急救箱", "磁盘、服务、DNS、hosts、蓝屏、待重启", "firstaid 急救箱 急救 急诊 蓝屏 待重启", "tool", "firstaid"},
    {"补丁更新", "读已装补丁与 Windows 更新", "patch 补丁 更新 windows update", "tool", "patch"},
    {"网络诊断", "网卡、网关、公网、DNS、后端", "netdiag 网络 诊断 网卡 网关 dns 公网", "tool", "netdiag"},
    {"大文件排查", "100 MB 大文件与重复文件", "filescan 大文件 重复文件 磁盘 占用", "tool", "filescan"},
    {"端口占用", "谁在监听哪个端口", "ports 端口 占用 进程 监听", "tool", "ports"},
    {"操作日志", "清理、扫描、隔离还原时间线", "logs 日志 操作 记录 时间线", "tool", "logs"},
    {"弹窗拦截", "枚举推广窗口，按分数关闭", "popups 弹窗 拦截 广告 推广", "tool", "popups"},
    {"权限雷达", "开机自启、失效启动项、推广弹窗", "radar 权限 雷达 自启 启动 弹窗 风险", "tool", "radar"},
    {"最近文档", "桌面/文档/下载 60 天内文件", "recent 最近 文档 文件 打开 定位", "tool", "recent"},
    {"硬件信息", "CPU、主板、BIOS、内存、显卡、磁盘", "hardware 硬件 cpu 主板 bios 内存 显卡 磁盘", "tool", "hardware"},
    {"在线更新", "检查、下载、安装新版本", "update 更新 升级 版本 检查", "tab", "settings"},
    {"隔离区", "查看、还原、删除隔离文件", "quarantine 隔离区 还原 病毒", "tab", "settings"},
    {"白名单", "信任路径不再报毒", "allowlist 白名单 信任 排除", "tab", "settings"},
}};

// Both stay below 65, the lowest score a title, keyword or name match gives, so a hit on a
// secondary field alone sorts after those.
constexpr int64_t kSubtitleScore = 45;
constexpr int64_t kSideScore = 40;  // a program's publisher, a document's path

// The first n code points; an invalid byte counts as one.
std::string_view firstRunes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); k++) {
    size_t w = 0;
    text::DecodeRune(s, i, w);
    // A width of 0 still advances one byte, so the loop cannot stall.
    i += w ? w : 1;
  }
  return s.substr(0, i);
}

// Serves both as sort order and as index into perKind, so results must stay within 0 to 2; an
// unknown kind falls in with the files.
int kindRank(std::string_view kind) { return kind == "tool" ? 0 : kind == "app" ? 1 : 2; }

// The main field's score, or fallback when only the side field matches.
int64_t scoreOr(std::string_view main, std::string_view side, std::string_view q, int64_t fallback) {
  // The main field wins even when the side one fits better: a name containing q gives 65 though
  // the publisher equals it.
  if (int64_t s = score(main, q)) return s;
  return score(side, q) > 0 ? fallback : 0;
}

std::string joinNonEmpty(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  return std::string(a) + " · " + std::string(b);
}

}  // namespace

std::span<const toolDef> tools() { return kTools; }

std::string normalize(std::string_view s) { return text::ToLower(text::TrimSpace(s)); }

int64_t score(std::string_view text, std::string_view q) {
  std::string t = normalize(text);
  // An empty q would count as a prefix of any text and score 85.
  if (t.empty() || q.empty()) return 0;
  if (t == q) return 100;
  if (t.starts_with(q)) return 85;
  if (t.find(q) != std::string::npos) return 65;
  return 0;
}

Report collect(std::string q, const std::vector<software::App>& apps,
               const std::optional<std::vector<recent::File>>& files) {
  Report rep;
  rep.query = std::move(q);
  // m points into rep.query, which must stay unchanged until matching is done.
  std::string_view m = firstRunes(rep.query, kMatchRunes);
  std::vector<Item> hits;
  for (const auto& t : kTools) {
    int64_t s = std::max(score(t.title, m), score(t.keywords, m));
    if (s == 0 && score(t.subtitle, m) > 0) s = kSubtitleScore;
    if (s == 0) continue;
    hits.push_back({"tool", std::string(t.title), std::string(t.subtitle), std::string(t.subtitle),
                    std::string(t.action), std::string(t.target), s});
  }
  for (const auto& a : apps) {
    // Without this a publisher match would yield a row with no title.
    if (text::TrimSpace(a.name).empty()) continue;
    int64_t s = scoreOr(a.name, a.publisher, m, kSideScore);
    if (s == 0) continue;
    std::string detail = joinNonEmpty(a.publisher, a.version);
    if (detail.empty()) detail = a.location;
    hits.push_back({"app", a.name, "已安装软件", std::move(detail), "app", a.id, s});
  }
  if (files) {
    // Set for an empty list too, which tells "no documents" from "no list yet".
    rep.filesReady = true;
    for (const auto& f : *files) {
      int64_t s = scoreOr(f.name, f.path, m, kSideScore);
      if (s == 0) continue;
      hits.push_back({"file", f.name, f.ext + " · " + f.modText, f.path, "file", f.path, s});
    }
  }
  // Sorted before the caps are applied, so that these drop the weakest hits. Full ties keep the
  // order of collection.
  std::stable_sort(hits.begin(), hits.end(), [](const Item& a, const Item& b) {
    if (a.score != b.score) return a.score > b.score;
    if (int ka = kindRank(a.kind), kb = kindRank(b.kind); ka != kb) return ka < kb;
    return a.title < b.title;
  });
  size_t perKind[3] = {0, 0, 0};
  for (auto& h : hits) {
    if (rep.items.size() >= kMaxItems) break;
    size_t& n = perKind[kindRank(h.kind)];
    // Skips rather than stops, since hits of other kinds may still follow.
    if (n >= kPerKind) continue;
    n++;
    rep.items.push_back(std::move(h));
  }
  // Counts what is returned after the caps: 12 equally scored hits of each kind give 10 + 10 + 4 =
  // 24, not 36.
  rep.total = static_cast<int64_t>(rep.items.size());
  return rep;
}

}  // namespace veltrane::search
