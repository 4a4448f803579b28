// The mover's text rules: vendor folders by publisher, and the folders that must not move. Pure
// text, so the fuzz target links them alone.
#include <algorithm>

#include <fmt/core.h>

#include "base/text.h"
#include "base/winpath.h"
#include "internal/appmove/appmove.h"

namespace veltrane::appmove {

namespace {

struct vendorRule {
  std::string_view dir;
  std::vector<std::string_view> keywords;
};

const std::vector<vendorRule>& vendorRules() {
  static const std::vector<vendorRule> rules = {
      {"字节跳动", {"bytedance", "douyin", "lianmeng", "chuntian", "字节", "抖音"}},
      {"飞书", {"feishu", "飞书"}},
      {"Microsoft", {"microsoft"}},
      {"腾讯", {"tencent", "腾讯"}},
      {"阿里巴巴", {"alibaba", "alipay", "阿里"}},
      {"百度", {"baidu", "度友", "百度"}},
      {"360", {"360"}},
      {"Intel", {"intel"}},
      {"Adobe", {"adobe"}},
      {"Google", {"google", "alphabet"}},
      {"华为", {"huawei", "华为"}},
      {"Python", {"python"}},
      {"Node.js", {"node"}},
      {"PHP", {"php"}},
      {"Qarvel", {"qarvel"}},
  };
  return rules;
}

// p equals dir or lies below it; both cleaned and lower-cased.
bool atOrBelow(const std::string& p, const std::string& dir) {
  return p == dir || (p.size() > dir.size() && p.compare(0, dir.size(), dir) == 0 && p[dir.size()] == '\\');
}
bool below(const std::string& p, const std::string& dir) { return p != dir && atOrBelow(p, dir); }

}  // namespace

std::string VendorDir(std::string_view publisher, std::string_view name) {
  std::string s = text::ToLower(text::TrimSpace(publisher));
  if (s.empty()) s = text::ToLower(text::TrimSpace(name));
  if (s.empty()) return "未知厂商";
  for (const auto& r : vendorRules()) {
    for (auto k : r.keywords) {
      if (s.find(k) != std::string::npos) return std::string(r.dir);
    }
  }
  return text::TrimSpace(publisher).empty() ? "未知厂商" : "其他厂商";
}

std::string protectedBy(std::string_view path, const ProtectedEnv& env) {
  std::string p = text::ToLower(winpath::Clean(path));
  std::string vol = text::ToLower(winpath::VolumeName(p));
  if (p == vol || p == vol + "\\") return "盘根不搬";
  if (!env.windir.empty() && atOrBelow(p, env.windir)) return "Windows 目录内不能搬";
  for (const auto& [name, dir] : env.roots) {
    if (!dir.empty() && p == dir) return fmt::format("{} 根目录不能搬", name);
  }
  if (!env.exeDir.empty() && atOrBelow(p, env.exeDir)) return "管家自己的目录不能搬";
  if (!env.programData.empty() && below(p, env.programData)) return "ProgramData 下的共享组件和安装缓存不搬";
  std::string_view t = p;
  while (!t.empty() && t.front() == '\\') t.remove_prefix(1);
  while (!t.empty() && t.back() == '\\') t.remove_suffix(1);
  int elems = t.empty() ? 0 : 1 + static_cast<int>(std::count(t.begin(), t.end(), '\\'));
  if (elems < minDepth) return "目录层级太浅（一级目录不搬）";
  return "";
}

std::string serviceImage(std::string_view imagePath, std::string_view systemRoot,
                         const std::function<std::string(std::string_view)>& env) {
  std::string_view t = text::TrimSpace(imagePath);
  std::string p;
  if (!t.empty() && t.front() == '"') {
    t.remove_prefix(1);
    p = std::string(t.substr(0, t.find('"')));
  } else {
    // Unquoted, the arguments start after the first name that ends in .exe or .sys.
    std::string low = text::ToLower(t);
    size_t cut = std::string::npos;
    for (std::string_view ext : {".exe", ".sys"}) {
      for (size_t at = low.find(ext); at != std::string::npos; at = low.find(ext, at + 1)) {
        size_t end = at + ext.size();
        if (end == low.size() || low[end] == ' ' || low[end] == '\t') {
          cut = std::min(cut, end);
          break;
        }
      }
    }
    p = std::string(t.substr(0, cut));
  }
  // %name% as the service manager expands it; an unknown name leaves no file to judge.
  std::string out;
  for (size_t i = 0; i < p.size();) {
    size_t close = p[i] == '%' ? p.find('%', i + 1) : std::string::npos;
    if (close == std::string::npos) {
      out += p[i++];
      continue;
    }
    std::string v = env(std::string_view(p).substr(i + 1, close - i - 1));
    if (v.empty()) return "";
    out += v;
    i = close + 1;
  }
  std::string_view r = text::TrimSpace(out);
  for (std::string_view prefix : {R"(\??\)", R"(\\?\)"}) {
    if (text::HasPrefixFold(r, prefix)) r.remove_prefix(prefix.size());
  }
  std::string path;
  if (text::HasPrefixFold(r, R"(\SystemRoot\)")) {
    path = winpath::Join(systemRoot, r.substr(12));
  } else if (winpath::VolumeName(r).empty() && !r.empty() && r.front() != '\\' && r.front() != '/') {
    path = winpath::Join(systemRoot, r);  // the kernel loads a relative name below the system folder
  } else {
    path = std::string(r);
  }
  if (!winpath::IsAbs(path) || winpath::VolumeName(path).size() != 2) return "";
  return winpath::Clean(path);
}

}  // namespace veltrane::appmove
