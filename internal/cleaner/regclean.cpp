#include "internal/cleaner/regclean.h"

#include <optional>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/json_record.h"
#include "base/text.h"
#include "base/time.h"
#include "base/winpath.h"
#include "internal/executil/executil.h"
#include "internal/paths/paths.h"
#include "platform/exec.h"
#include "platform/fs.h"
#include "platform/registry.h"

namespace veltrane::cleaner {

VELTRANE_JSON(RegIssue, hive, keyPath, displayName, reason, backup)

namespace {

namespace reg = platform::reg;
namespace fs = platform::fs;

struct RegRoot {
  std::string_view label;
  reg::Root root;
  reg::View view;
};

// Scanned in this order; every open of a root uses its view.
constexpr RegRoot regRoots[] = {
    {"HKLM64", reg::HKLM, reg::Wow64_64Key},
    {"HKLM32", reg::HKLM, reg::Wow64_32Key},
    {"HKCU", reg::HKCU, 0},
};

const RegRoot* rootOf(std::string_view label) {
  for (const RegRoot& r : regRoots) {
    if (r.label == label) return &r;
  }
  return nullptr;
}

std::string entryPath(std::string_view name) { return fmt::format("{}\\{}", uninstallRootPath, name); }

// Whether the path is there. A failure other than "not there" (a share that does not answer, a
// folder that refuses) gives nullopt: such a program must not look removed.
std::optional<bool> present(const std::string& path) {
  auto st = fs::Stat(path);
  if (st) return true;
  // A name Windows refuses cannot be on disk either.
  if (st.error().Is(Errc::kNotFound) || st.error().Is(Errc::kInvalid)) return false;
  return std::nullopt;
}

struct Orphan {
  std::string_view reason;
  std::string displayName;
};

// Why the entry name of root is orphaned, or nullopt when it is not listed (or cannot be read).
std::optional<Orphan> orphanOf(const RegRoot& r, std::string_view name) {
  auto k = reg::OpenKey(reg::Key(r.root), entryPath(name), reg::QueryValue | r.view);
  if (!k) return std::nullopt;
  // Installer-managed, not removable or hidden system entries are never listed.
  for (std::string_view flag : {"WindowsInstaller", "NoRemove", "SystemComponent"}) {
    if (auto v = k->GetIntegerValue(flag); v && *v == 1) return std::nullopt;
  }
  auto info = k->Stat();
  if (!info) return std::nullopt;
  std::string displayName = k->GetStringValue("DisplayName").value_or("");
  std::vector<std::string> commands;
  for (std::string_view value : {"UninstallString", "QuietUninstallString"}) {
    std::string c = k->GetStringValue(value).value_or("");
    if (!text::TrimSpace(c).empty()) commands.push_back(std::move(c));
  }
  if (commands.empty()) {
    if (info->valueCount == 0 && !isProtectedSubKey(name)) return Orphan{reasonEmpty, std::move(displayName)};
    return std::nullopt;
  }
  for (const std::string& c : commands) {
    if (commandTargetStatus(c).status != TargetStatus::kMissing) return std::nullopt;
  }
  return Orphan{reasonMissing, std::move(displayName)};
}

// The sub-key name of an item that names an entry right below the uninstall root, else nullopt.
std::optional<std::string_view> entryName(std::string_view keyPath) {
  if (!text::HasPrefixFold(keyPath, uninstallRootPath)) return std::nullopt;
  std::string_view rest = keyPath.substr(uninstallRootPath.size());
  if (rest.size() < 2 || rest[0] != '\\') return std::nullopt;
  rest.remove_prefix(1);
  if (rest.find('\\') != std::string_view::npos) return std::nullopt;
  return rest;
}

// A backup file name in folder that is not taken: "<name>.reg", then "<name>_2.reg", ... A backup
// never replaces another (the same key of the other view, an earlier request in the same second,
// or another key whose name was cut to the same tail).
std::string freshBackupPath(const std::string& folder, std::string_view keyPath) {
  std::string base = safeFileName(keyPath);
  std::string path = winpath::Join(folder, base + ".reg");
  for (int n = 2; fs::Exists(path); n++) path = winpath::Join(folder, fmt::format("{}_{}.reg", base, n));
  return path;
}

}  // namespace

CommandTarget commandTargetStatus(std::string_view command) {
  std::vector<std::string> tries = commandCandidates(reg::ExpandString(command));
  CommandTarget out;
  for (const std::string& t : tries) {
    out.target = t;
    auto there = present(t);
    if (!there) {
      out.status = TargetStatus::kUnknown;
      return out;
    }
    if (*there) {
      out.status = TargetStatus::kExists;
      return out;
    }
  }
  out.status = tries.empty() ? TargetStatus::kUnknown : TargetStatus::kMissing;
  return out;
}

std::vector<RegIssue> ScanReg() {
  std::vector<RegIssue> out;
  for (const RegRoot& r : regRoots) {
    auto k = reg::OpenKey(reg::Key(r.root), uninstallRootPath, reg::QueryValue | reg::EnumerateSubKeys | r.view);
    if (!k) continue;
    auto names = k->ReadSubKeyNames();
    if (!names) continue;
    for (const std::string& name : *names) {
      if (auto o = orphanOf(r, name)) {
        out.push_back({std::string(r.label), entryPath(name), std::move(o->displayName), std::string(o->reason), ""});
      }
    }
  }
  return out;
}

Status exportReg(std::string_view hive, std::string_view keyPath, std::string_view dest) {
  std::string keyName = fmt::format("{}\\{}", hive == "HKCU" ? "HKCU" : "HKLM", keyPath);
  if (auto st = fs::MkdirAll(winpath::Dir(dest), 0755); !st) return st;
  // No "/y": the destination is fresh, and a file that appeared meanwhile must not be replaced.
  platform::exec::Command cmd{.program = "reg", .args = {"export", keyName, std::string(dest)}};
  if (hive == "HKLM32") cmd.args.push_back("/reg:32");
  cmd.combineOutput = true;
  executil::Hidden(cmd);
  auto o = platform::exec::Run(cmd);
  if (!o) return Fail(o.error().text());
  if (o->exitCode != 0) return Failf("{} {}", platform::exec::ExitText(*o), text::TrimSpace(o->out));
  return Ok();
}

Status deleteRegKey(std::string_view hive, std::string_view keyPath) {
  size_t cut = keyPath.rfind('\\');
  if (cut == std::string_view::npos || cut == 0) return Fail("注册表路径不对，拒绝删除");
  std::string_view parent = keyPath.substr(0, cut), leaf = keyPath.substr(cut + 1);
  if (leaf.empty() || text::EqualFold(leaf, "Uninstall")) return Fail("目标位置太关键，拒绝删除");
  reg::Root root = hive == "HKCU" ? reg::HKCU : reg::HKLM;
  reg::View view = hive == "HKCU" ? 0 : hive == "HKLM32" ? reg::Wow64_32Key : reg::Wow64_64Key;
  auto p = reg::OpenKey(reg::Key(root), parent, regDeleteConst | view);
  if (!p) return Fail(p.error().Wrap("打不开上级键"));
  // The plain deletion: a key that still has sub-keys stays.
  if (auto st = reg::DeleteKey(*p, leaf); !st) return Fail(st.error().Wrap("删不掉（可能含子键）"));
  return Ok();
}

std::vector<RegIssue> CleanReg(const std::vector<RegIssue>& items) {
  std::string folder = paths::Join("regbackups", Format(clock::Now().Local(), "20060102-150405"));
  std::vector<RegIssue> out;
  out.reserve(items.size());
  for (RegIssue it : items) {
    // The body is only a wish list: each key must be orphaned on the live registry right now.
    const RegRoot* r = rootOf(it.hive);
    auto name = entryName(it.keyPath);
    auto orphan = r && name ? orphanOf(*r, *name) : std::nullopt;
    if (!orphan) {
      it.reason = "删除失败：注册表路径不对，拒绝删除";
      out.push_back(std::move(it));
      continue;
    }
    std::string keyPath = entryPath(*name);
    std::string file = freshBackupPath(folder, keyPath);
    if (auto st = exportReg(r->label, keyPath, file); !st) {
      it.reason = "备份失败，已跳过：" + st.error().text();
      out.push_back(std::move(it));
      continue;
    }
    it.backup = file;
    auto st = deleteRegKey(r->label, keyPath);
    it.reason = st ? std::string(orphan->reason) : "删除失败：" + st.error().text();
    out.push_back(std::move(it));
  }
  return out;
}

}  // namespace veltrane::cleaner
