// From a Windows path to the host entry: mapping, case-blind lookup, canonical spelling.

#include "platform/linux/fs_internal.h"

#include <dirent.h>
#include <sys/stat.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>

#include "base/text.h"
#include "base/winpath.h"
#include "platform/linux/hostname_map.h"
#include "platform/linux/mapping.h"
#include "platform/machine.h"

namespace veltrane::platform::fs {

namespace {

// Turns a Windows path into the host path of its entry, and for Canonical back into a Windows one.
// resolveMapped tries the mapped path as spelled, then goes element by element, listing a folder
// only where a name is not found. A missing tail is no error there, so locate and Resolve can
// return a path that does not exist. Canonical then follows links with realpath and picks the
// mount holding the result. The counter grows by one per attempted listing.
std::atomic<uint64_t> gResolveCount{0};

}  // namespace

std::string joinHost(const std::string& dir, std::string_view name) {
  std::string s = dir;
  if (s.empty() || s.back() != '/') s += '/';
  s += name;
  return s;
}

std::string resolveMapped(const Mapped& m, NewName last) {
  std::string full = m.Host();
  struct stat st;
  if (::lstat(full.c_str(), &st) == 0) return full;  // the common case: the exact name exists
  std::string cur = m.root;
  size_t from = 0;
  bool lastMissing = false;
  // A new entry in a folder named exactly: only its own name needs the case-blind look.
  if (m.elems.size() > 1 && errno == ENOENT) {
    std::string parent = full.substr(0, full.rfind('/'));
    if (::lstat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      // The caller takes the new name as given, so the parent is not listed even if it holds the
      // same name in another case.
      if (last == NewName::kExact) return full;
      cur = std::move(parent);
      from = m.elems.size() - 1;
      lastMissing = true;
    }
  }
  for (size_t i = from; i < m.elems.size(); i++) {
    const std::string& e = m.elems[i];
    std::string next = joinHost(cur, m.hosts[i]);
    if (lastMissing) {
      errno = ENOENT;  // just looked up as the full path
    } else if (::lstat(next.c_str(), &st) == 0) {
      cur = std::move(next);
      continue;
    }
    std::optional<std::string> best;
    // Other errors, such as a folder that may not be searched, skip the listing and leave the rest
    // of the path as given.
    if (errno == ENOENT) {
      gResolveCount.fetch_add(1, std::memory_order_relaxed);
      if (DIR* d = ::opendir(cur.c_str())) {
        while (dirent* de = ::readdir(d)) {
          std::string_view name(de->d_name);
          if (name == "." || name == "..") continue;
          // The lowest name in byte order wins, so the result does not depend on readdir order:
          // for "readme", "README" is taken before "Readme".
          if (text::EqualFold(detail::WindowsName(name), e) && (!best || name < *best)) best = std::string(name);
        }
        ::closedir(d);
      }
    }
    if (!best) {  // the tail that does not exist yet stays as given
      for (size_t k = i; k < m.hosts.size(); k++) cur = joinHost(cur, m.hosts[k]);
      return cur;
    }
    cur = joinHost(cur, *best);
  }
  return cur;
}

Result<Target> locate(std::string_view op, std::string_view path, NewName last) {
  auto m = detail::Map(path);
  if (!m) return Fail(pathError(op, path, m.error().text(), m.error().code()));
  Target t{std::move(*m), {}};
  placeInMember(t.m);
  t.host = resolveMapped(t.m, last);
  return t;
}

Result<std::string> Resolve(std::string_view winPath) {
  auto m = detail::Map(winPath);
  if (!m) return Fail(m.error());
  placeInMember(*m);
  return resolveMapped(*m);
}

Result<std::string> Canonical(std::string_view winPath) {
  auto m = detail::Map(winPath);
  if (!m) return Fail(pathError("open", winPath, m.error().text(), m.error().code()));
  placeInMember(*m);
  std::string head = resolveMapped(*m), tail;
  std::string real;
  for (;;) {
    char* r = ::realpath(head.c_str(), nullptr);
    if (r) {
      real = r;
      ::free(r);
      break;
    }
    // Only a missing element moves into the tail; other errors end the call. With just /srv/a
    // existing, /srv/a/new/x becomes head /srv/a and tail /new/x.
    if ((errno != ENOENT && errno != ENOTDIR) || head == "/") return Fail(osError("open", winPath, errno, head));
    size_t i = head.rfind('/');
    tail = head.substr(i) + tail;
    head = i == 0 ? "/" : head.substr(0, i);
  }
  // Cleared so that a tail does not give "//new"; with no tail the slash is put back below.
  if (real == "/") real.clear();
  real += tail;
  if (real.empty()) real = "/";
  // Back to Windows under the mount whose real folder holds it; the mounts' own folders may be
  // reached through links too.
  const Profile& p = Current();
  const Mount* best = nullptr;
  std::string bestRoot;
  for (const Mount& mt : p.mounts) {
    auto consider = [&](const std::string& host) {
      char* r = ::realpath(host.c_str(), nullptr);
      // A mount folder that realpath cannot resolve is compared as spelled.
      std::string root = r ? std::string(r) : host;
      ::free(r);
      // The slash after the root keeps /srv/data from claiming /srv/database.
      bool under = root == "/" || real == root ||
                   (real.size() > root.size() && real.compare(0, root.size(), root) == 0 && real[root.size()] == '/');
      // The longest root wins, so a nested mount beats the one around it; on equal length the
      // earlier one stays.
      if (under && (!best || root.size() > bestRoot.size())) {
        best = &mt;
        bestRoot = std::move(root);
      }
    };
    consider(mt.host);
    for (const auto& h : mt.members) consider(h);
  }
  auto noWindowsPath = [&] { return Fail(pathError("open", winPath, kPathNotFound, Errc::kNotFound)); };
  if (!best) return noWindowsPath();
  // The extra one skips the separator: /srv/data/a under /srv/data leaves "a". When both are
  // equal, min keeps substr within the string and rest is empty.
  std::string rest = real.substr(std::min(real.size(), bestRoot == "/" ? size_t{1} : bestRoot.size() + 1));
  std::vector<std::string> elems;
  for (size_t i = 0; i < rest.size();) {
    size_t j = std::min(rest.find('/', i), rest.size());
    std::string e = detail::WindowsName(std::string_view(rest).substr(i, j - i));
    // Only the first element below the host's own root is tested, the same name deeper down
    // passes.
    if (elems.empty() && p.hostProfile && bestRoot == "/" && detail::HiddenRootName(e)) return noWindowsPath();
    elems.push_back(std::move(e));
    i = j + 1;
  }
  std::string out = best->prefix;
  for (const std::string& e : elems) out = joinWin(out, e);
  return winpath::Clean(out);
}

uint64_t ResolveCount() { return gResolveCount.load(std::memory_order_relaxed); }

}  // namespace veltrane::platform::fs
