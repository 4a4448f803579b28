// Where a Windows path lives on the host and back: the longest mount covering it, each element in
// its one host spelling (hostname_map.h).
#include <algorithm>
#include <cctype>

#include "base/text.h"
#include "base/winpath.h"
#include "platform/linux/hostname_map.h"
#include "platform/linux/machine_internal.h"
#include "platform/linux/mapping.h"

namespace veltrane::platform {

namespace detail {

namespace {

std::vector<std::string> splitWin(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find('\\', i);
    if (j == std::string_view::npos) j = s.size();
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Elements of a cleaned absolute Windows path: the volume first, then the names.
std::vector<std::string> winElems(std::string_view clean) {
  std::string vol = winpath::VolumeName(clean);
  std::vector<std::string> out{vol};
  auto rest = splitWin(clean.substr(vol.size()));
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

}  // namespace

std::optional<std::string> windowsPathIn(const Profile& p, std::string_view hostPath) {
  std::string h = absHost(hostPath);
  const Mount* best = nullptr;
  std::string_view bestRoot;
  for (const auto& m : p.mounts) {
    // A read-only view of a host file shows it at a second place; its own stays its name.
    if (m.readOnly) continue;
    auto consider = [&](const std::string& r) {
      bool under = r == "/" || h == r || (h.size() > r.size() && h.compare(0, r.size(), r) == 0 && h[r.size()] == '/');
      if (under && (!best || r.size() > bestRoot.size())) {
        best = &m;
        bestRoot = r;
      }
    };
    consider(m.host);
    for (const auto& r : m.members) consider(r);
  }
  if (!best) return std::nullopt;
  std::string rest = bestRoot == "/" ? h.substr(1) : h.substr(std::min(h.size(), bestRoot.size() + 1));
  if (p.hostProfile && bestRoot == "/" && !rest.empty()) {
    if (detail::HiddenRootName(rest.substr(0, rest.find('/')))) return std::nullopt;
  }
  // Each host name in its one Windows spelling (empty elements of "a//b" stay empty).
  std::string win;
  for (size_t i = 0; i <= rest.size();) {
    size_t j = std::min(rest.find('/', i), rest.size());
    if (i > 0) win += '\\';
    if (j > i) win += detail::WindowsName(std::string_view(rest).substr(i, j - i));
    i = j + 1;
  }
  return winpath::Join(best->prefix, win);
}


std::string Mapped::Host() const {
  std::string h = root;
  for (const auto& e : hosts) {
    if (h.empty() || h.back() != '/') h += '/';
    h += e;
  }
  return h;
}

bool HiddenRootName(std::string_view name) {
  for (std::string_view h : {"proc", "sys", "dev", "run"}) {
    if (text::EqualFold(name, h)) return true;
  }
  return false;
}

Result<Mapped> Map(std::string_view winPath) {
  const Profile& p = Current();
  std::string s = winpath::FromSlash(winPath);
  if (s.empty()) return Fail(std::string(kPathNotFound), Errc::kNotFound);
  // \\?\C:\x is C:\x; \\?\UNC\h\s is \\h\s; other device paths (\\.\COM1) are no files here.
  if (s.starts_with(R"(\\?\)") || s.starts_with(R"(\??\)")) {
    std::string rest = s.substr(4);
    if (rest.size() >= 4 && text::EqualFold(rest.substr(0, 4), R"(UNC\)")) {
      s = R"(\\)" + rest.substr(4);
    } else {
      s = rest;
    }
  } else if (s.starts_with(R"(\\.\)")) {
    return Fail(std::string(kPathNotFound), Errc::kNotFound);
  }
  std::string vol = winpath::VolumeName(s);
  if (!winpath::IsAbs(s)) {
    std::optional<std::string> here = windowsPathIn(p, cwd());
    if (vol.size() == 2) {  // "C:x": relative to the working folder when it is on that drive
      std::string rest = s.substr(2);
      if (here && text::EqualFold(winpath::VolumeName(*here), vol)) {
        s = winpath::Join(*here, rest);
      } else {
        s = vol + "\\" + rest;
      }
    } else if (!s.empty() && s[0] == '\\') {
      s = "C:" + s;  // rooted without a drive: the system drive
    } else {
      if (!here) return Fail(std::string(kPathNotFound), Errc::kNotFound);
      s = winpath::Join(*here, s);
    }
  }
  Mapped m;
  m.win = winpath::Clean(s);
  auto elems = winElems(m.win);
  if (elems[0].size() == 2 && !std::isalpha(static_cast<unsigned char>(elems[0][0]))) {
    return Fail(std::string(kInvalidName), Errc::kInvalid);
  }
  std::vector<std::string> hosts(elems.size());
  for (size_t i = 1; i < elems.size(); i++) {
    auto h = HostName(elems[i]);
    if (!h) return Fail(std::string(kInvalidName), Errc::kInvalid);
    hosts[i] = std::move(*h);
  }
  const Mount* best = nullptr;
  size_t bestLen = 0;
  for (const auto& mt : p.mounts) {
    auto pe = winElems(mt.prefix);
    if (pe.size() > elems.size() || (best && pe.size() <= bestLen)) continue;
    bool ok = true;
    for (size_t i = 0; i < pe.size() && ok; i++) ok = text::EqualFold(pe[i], elems[i]);
    if (ok) {
      best = &mt;
      bestLen = pe.size();
    }
  }
  if (!best) return Fail(std::string(kPathNotFound), Errc::kNotFound);
  m.prefix = best->prefix;
  m.root = best->host;
  m.elems.assign(elems.begin() + static_cast<std::ptrdiff_t>(bestLen), elems.end());
  m.hosts.assign(hosts.begin() + static_cast<std::ptrdiff_t>(bestLen), hosts.end());
  m.hostProfile = p.hostProfile && best->host == "/";
  m.ofItsDrive = best->ofItsDrive;
  m.members = best->members;
  m.readOnly = best->readOnly;
  if (m.hostProfile && !m.elems.empty() && HiddenRootName(m.elems[0])) {
    return Fail(std::string(kPathNotFound), Errc::kNotFound);
  }
  return m;
}

}  // namespace detail

std::optional<std::string> HostPath(std::string_view winPath) {
  auto m = detail::Map(winPath);
  if (!m) return std::nullopt;
  return m->Host();
}

std::optional<std::string> WindowsPath(std::string_view hostPath) {
  if (hostPath.empty()) return std::nullopt;
  return detail::windowsPathIn(Current(), hostPath);
}

}  // namespace veltrane::platform
