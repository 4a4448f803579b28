// What an entry is: stat results as Info, folder entries, listing.

#include "platform/linux/fs_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/text.h"
#include "base/winpath.h"
#include "platform/linux/fs_chain.h"
#include "platform/linux/hostname_map.h"
#include "platform/linux/mapping.h"

namespace veltrane::platform::fs {

namespace {

// Turns host stat data into Windows-style Info records and lists folders with them. Stat and Lstat
// resolve a path through locate, make the system call and hand the result to infoOf, with the name
// taken from nameOf. List goes through listHost, whose readEntries examines each name in the open
// folder, and at the root of a merged folder it adds what the members hold. System call failures
// are reported under the caller's path, not the host path.
std::chrono::system_clock::time_point timeOf(const struct timespec& ts) {
  auto d = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(d));
}

}  // namespace

// An entry that is no file, folder or link, such as a fifo or socket, keeps Info's default type
// and takes its size from st_size.
Info infoOf(std::string name, const struct stat& st) {
  Info i;
  if (S_ISREG(st.st_mode)) {
    i.type = Type::kFile;
  } else if (S_ISDIR(st.st_mode)) {
    i.type = Type::kDir;
  } else if (S_ISLNK(st.st_mode)) {
    i.type = Type::kLink;
  }
  // Windows gives folders and links no size of their own.
  i.size = (i.type == Type::kDir || i.type == Type::kLink) ? 0 : static_cast<int64_t>(st.st_size);
  i.mtime = timeOf(st.st_mtim);
  i.atime = timeOf(st.st_atim);
  // Set when nobody has a write bit: 0444 is read-only, 0644 and 0200 are not. Whether this
  // process may write plays no part.
  i.readOnly = (st.st_mode & 0222) == 0;
  i.hidden = !name.empty() && name[0] == '.';
  i.volume = static_cast<uint64_t>(st.st_dev);
  i.fileIndex = static_cast<uint64_t>(st.st_ino);
  i.links = static_cast<uint32_t>(st.st_nlink);
  i.name = std::move(name);
  return i;
}

std::string nameOf(const Target& t) {
  if (t.IsRoot()) return winpath::Base(t.m.prefix);  // "\" for a drive root, as on Windows
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole host string is the
  // name.
  size_t i = t.host.rfind('/');
  return detail::WindowsName(std::string_view(t.host).substr(i + 1));
}

Entry entryOf(std::string_view host, Info info) {
  Entry e{std::move(info), {}};
  // An empty other makes host() return info.name, so changing info.name afterwards would also
  // change the name system calls get.
  if (e.info.name != host) e.other = std::string(host);
  return e;
}

void sortByName(std::vector<Entry>& v) {
  std::sort(v.begin(), v.end(), [](const Entry& a, const Entry& b) { return a.info.name < b.info.name; });
}

// The entries of an open folder, sorted by Windows name bytes.
std::vector<Entry> readEntries(DIR* d, bool hideRoot) {
  std::vector<Entry> out;
  // The descriptor belongs to d and must not be closed here. Entries are looked up relative to it,
  // so renaming the folder during the walk does no harm.
  int fd = ::dirfd(d);
  Volume here;
  (void)volumeOf(fd, &here);
  const uid_t me = ::geteuid();
  while (dirent* de = ::readdir(d)) {
    std::string_view name(de->d_name);
    if (name == "." || name == "..") continue;
    if (hideRoot && detail::HiddenRootName(name)) continue;
    struct stat st;
    Boundary b;
    if (boundaryAt(fd, de->d_name, here, &st, &b, me) != 0) continue;  // vanished meanwhile
    Info info = infoOf(detail::WindowsName(name), st);
    markBoundary(info, b);
    out.push_back(entryOf(name, std::move(info)));
  }
  sortByName(out);
  return out;
}

std::string joinWin(const std::string& dir, std::string_view name) {
  if (dir == ".") return std::string(name);  // as filepath.Join(".", name)
  std::string s = dir;
  if (s.empty() || s.back() != '\\') s += '\\';
  s += name;
  return s;
}

Result<Info> Stat(std::string_view path) {
  auto t = locate("stat", path);
  if (!t) return Fail(t.error());
  struct stat st;
  if (::stat(t->host.c_str(), &st) != 0) return Fail(osError("stat", path, errno, t->host));
  return infoOf(nameOf(*t), st);
}

// Describes a final link itself, where Stat follows it, so a dangling link can succeed here and
// fail there.
Result<Info> Lstat(std::string_view path) {
  auto t = locate("lstat", path);
  if (!t) return Fail(t.error());
  struct stat st;
  if (::lstat(t->host.c_str(), &st) != 0) return Fail(osError("lstat", path, errno, t->host));
  return infoOf(nameOf(*t), st);
}

// Every failure reads as absence, a refused lookup included.
bool Exists(std::string_view path) { return Lstat(path).has_value(); }

bool IsDir(std::string_view path) {
  auto i = Stat(path);
  return i && i->IsDir();
}

namespace {

Result<std::vector<Info>> listHost(std::string_view dir, const std::string& host, bool hideRoot) {
  int fd = ::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    // ENOTDIR has two causes. If access succeeds, the entry exists but is no folder; if it fails
    // too, something above it is not a folder, and the usual path error applies.
    if (errno == ENOTDIR && ::access(host.c_str(), F_OK) == 0) {
      return Fail(pathError("readdir", dir, kDirNameInvalid, Errc::kInvalid));
    }
    return Fail(osError("open", dir, errno, host));
  }
  DIR* d = ::fdopendir(fd);
  if (!d) {
    // errno is saved because close may overwrite it. Once fdopendir succeeds, closedir releases
    // the descriptor instead.
    int err = errno;
    ::close(fd);
    return Fail(osError("readdir", dir, err, host));
  }
  std::vector<Info> out;
  for (Entry& e : readEntries(d, hideRoot)) out.push_back(std::move(e.info));
  ::closedir(d);
  return out;
}

}  // namespace

Result<std::vector<Info>> List(std::string_view dir) {
  auto t = locate("open", dir);
  if (!t) return Fail(t.error());
  if (auto e = readFault("open", dir, t->m.win)) return Fail(*e);
  auto out = listHost(dir, t->host, t->m.hostProfile && t->IsRoot());
  if (!t->IsRoot() || t->m.members.empty()) return out;
  // A merged folder: the members' entries too, a name already listed kept from the first holder.
  bool any = out.has_value();
  std::vector<Info> all = out.value_or(std::vector<Info>{});
  for (const auto& member : t->m.members) {
    auto more = listHost(dir, member, false);
    // A member that cannot be listed is skipped; one readable folder is enough for success.
    if (!more) continue;
    any = true;
    for (auto& e : *more) {
      if (std::none_of(all.begin(), all.end(), [&](const Info& i) { return text::EqualFold(i.name, e.name); })) {
        all.push_back(std::move(e));
      }
    }
  }
  // No folder could be listed, so out still holds the first folder's error.
  if (!any) return out;
  // Members' entries were appended behind a sorted run, so the byte order readEntries gives must
  // be restored.
  std::sort(all.begin(), all.end(), [](const Info& a, const Info& b) { return a.name < b.name; });
  return all;
}

}  // namespace veltrane::platform::fs
