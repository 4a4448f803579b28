// Hive files: one text file per hive under the machine's state folder, read again whenever it
// changed on disk, locked with flock for every write, saved whole through a rename.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/file.h"
#include "base/log.h"
#include "base/time.h"
#include "platform/linux/regfile.h"
#include "platform/linux/registry_store.h"
#include "platform/machine.h"
#include "platform/net.h"

namespace veltrane::platform::reg::store {

namespace {

FileId idOf(const struct stat& st) {
  return FileId{true, st.st_dev, st.st_ino, st.st_size,
                static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

Status loadText(Hive& h, std::string_view text) {
  auto sc = detail::ParseScript(text, &h.deepLine);
  if (!sc) return Fail(sc.error());
  resetTree(h);
  for (auto& sec : sc->sections) {
    std::string_view key = sec.key;
    if (!text::HasPrefixFold(key, h.prefix)) return Failf("第 {} 行的项不属于 {}", sec.line, h.prefix);
    key.remove_prefix(h.prefix.size());
    Node* n = h.root.get();
    if (!key.empty()) {
      if (key.front() != '\\') return Failf("第 {} 行的项不属于 {}", sec.line, h.prefix);
      for (auto& part : text::Split(key.substr(1), "\\")) {
        if (part.empty()) return Failf("第 {} 行的项名无效", sec.line);
        Node* k = n->kid(part);
        if (!k) {
          auto nk = std::make_unique<Node>();
          nk->name = part;
          k = nk.get();
          n->kids.emplace(upper(part), std::move(nk));
        }
        n = k;
      }
    }
    if (sec.mtime) n->mtime = *sec.mtime;
    for (auto& sv : sec.values) {
      if (sv.remove) continue;
      auto it = std::find_if(n->values.begin(), n->values.end(), [&](const Value& v) { return same(v.name, sv.value.name); });
      if (it != n->values.end()) *it = std::move(sv.value);
      else n->values.push_back(std::move(sv.value));
    }
  }
  return Ok();
}

Result<std::string> readFd(int fd) {
  std::string out;
  char buf[65536];
  for (off_t off = 0;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(file::ErrnoText(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    off += n;
  }
  return out;
}

Error brokenError(const Hive& h, const Error& cause) {
  return Error(fmt::format("注册表文件 {} 无法读取：{}", h.file(), cause.text()), Errc::kOther);
}

// Each key, then the keys below it in enumeration order.
void writeTree(std::string& out, const Node& root, const std::string& rootName) {
  std::vector<std::pair<const Node*, std::string>> todo{{&root, rootName}};
  while (!todo.empty()) {
    auto [n, name] = std::move(todo.back());
    todo.pop_back();
    if (n->isVolatile) continue;
    out += "[" + name + "]\n";
    out += fmt::format(";mtime={}\n", n->mtime);
    for (const auto& v : n->values) detail::AppendValueLine(out, v, "\n");
    out += "\n";
    for (auto it = n->kids.rbegin(); it != n->kids.rend(); ++it) todo.emplace_back(it->second.get(), name + "\\" + it->second->name);
  }
}

constexpr std::string_view kAside = ".damaged-";

// A hive file holding a key past the depth limit is moved aside whole and what was read of it is
// written in its place, so the copy keeps everything and no later save overwrites it. Called with
// the hive's lock held.
Status keepAside(Hive& h) {
  std::string aside = h.file() + std::string(kAside) + Format(clock::Now().Local(), "20060102-150405.000");
  if (::rename(h.file().c_str(), aside.c_str()) != 0) {
    int e = errno;
    log::Printf("注册表文件 {} 第 {} 行的项超过 {} 层，且无法移开：{}", h.file(), h.deepLine, kMaxDepth, file::ErrnoText(e));
    h.broken = brokenError(h, Error(fmt::format("第 {} 行：{}；无法移开：{}", h.deepLine, kDeepImportText, file::ErrnoText(e))));
    resetTree(h);
    return Fail(*h.broken);
  }
  log::Printf("注册表文件 {} 第 {} 行的项超过 {} 层，已移到 {}", h.file(), h.deepLine, kMaxDepth, aside);
  h.deepLine = 0;
  return save(h);
}

}  // namespace

State& state() {
  static State* s = new State;  // never destroyed: tasks may still read at exit
  return *s;
}
std::string registryDir() {
  const auto& sd = Current().stateDir;
  return sd.empty() ? std::string() : sd + "/registry";
}

bool validSid(std::string_view sid) {
  if (sid.empty() || sid.size() > 200) return false;
  for (char c : sid) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_' || c == '.';
    if (!ok) return false;
  }
  return sid != "." && sid != "..";
}

std::string currentSid() {
  const auto& s = Current().userSid;
  return s.empty() ? std::string(".DEFAULT") : s;
}

Status refresh(Hive& h) {
  struct stat st;
  if (::stat(h.file().c_str(), &st) != 0) {
    if (errno != ENOENT) return Fail(brokenError(h, Error(file::ErrnoText(errno))));
    if (!h.loaded || h.id.exists) {
      if (h.pin >= 0) ::close(h.pin);
      h.pin = -1;
      h.id = FileId{};
      h.broken.reset();
      h.deepLine = 0;
      freshTree(h);
      graftMachine(h);
      h.loaded = true;
    } else if (h.sid.empty() && h.adapters != net::AdapterGeneration()) {
      graftAdapters(h);
    }
    graftReboot(h);
    return Ok();
  }
  if (h.loaded && h.id == idOf(st)) {
    if (h.broken) return Fail(*h.broken);
    if (h.sid.empty() && h.adapters != net::AdapterGeneration()) graftAdapters(h);
    graftReboot(h);
    return Ok();
  }
  // O_NONBLOCK: a FIFO or device in a hive's place must not hold every registry call.
  int fd = ::open(h.file().c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Fail(brokenError(h, Error(file::ErrnoText(errno))));
  struct stat fst;
  if (::fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode)) {
    ::close(fd);
    return Fail(brokenError(h, Error(file::ErrnoText(EACCES))));
  }
  auto data = readFd(fd);
  if (h.pin >= 0) ::close(h.pin);
  h.pin = fd;
  h.id = idOf(fst);
  h.loaded = true;
  h.broken.reset();
  Status s = data ? loadText(h, *data) : Status(Fail(data.error()));
  if (!s) {
    // A damaged file is never written over: reads and writes fail until it is repaired.
    h.broken = brokenError(h, s.error());
    resetTree(h);
    return Fail(*h.broken);
  }
  graftMachine(h);
  return Ok();
}

Status save(Hive& h) {
  std::string out(detail::kHeader5);
  out += "\n; 本文件由程序整体改写，请勿在程序运行时编辑\n\n";
  writeTree(out, *h.root, h.prefix);
  if (auto s = file::WriteAtomic(h.file(), out, 0600); !s) return s;
  struct stat st;
  int fd = ::open(h.file().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    if (fd >= 0) ::close(fd);
    h.loaded = false;
    return Ok();
  }
  if (h.pin >= 0) ::close(h.pin);
  h.pin = fd;
  h.id = idOf(st);
  return Ok();
}

// ---- one operation: which hives it read and locked, which it changed ----

Op::Op(State& s, bool write, bool force)
    : st_(s), lk_(s.mu), write_(write), force_(force), dir_(registryDir()) {
  epoch_ = ++s.epoch;
  // The hives of another machine's folder (a test swapped the profile) are not this machine's.
  if (s.dir != dir_) {
    s.hives.clear();
    s.dir = dir_;
  }
}

Op::~Op() {
  if (!committed_) abort();
  for (int fd : locks_) ::close(fd);  // closing drops the flock
}

Result<Hive*> Op::hive(const std::string& base, const std::string& sid) {
  if (dir_.empty() && write_) return Fail("注册表不可用：机器配置没有状态文件夹", Errc::kOther);
  std::string key = dir_ + "/" + base;
  auto& slot = slotOf(key);
  if (!slot) {
    slot = std::make_unique<Hive>();
    slot->base = base;
    slot->dir = dir_;
    slot->sid = sid;
    slot->prefix = sid.empty() ? std::string("HKEY_LOCAL_MACHINE") : "HKEY_USERS\\" + sid;
  }
  Hive* h = slot.get();
  if (write_ && !locked_.count(h)) {
    if (auto s = lock(*h); !s) return Fail(s.error());
    h->epoch = 0;  // read again under the lock
  }
  if (h->epoch != epoch_) {
    if (dir_.empty()) {
      if (!h->loaded) {
        freshTree(*h);  // no state folder: a fresh machine to read
        h->loaded = true;
      }
    } else if (auto s = refresh(*h); !s) {
      return Fail(s.error());
    }
    if (h->deepLine && !locked_.count(h)) {
      // Read again under the lock: the move aside must not take another writer's file.
      if (auto s = lock(*h); !s) return Fail(s.error());
      h->loaded = false;
      if (auto s = refresh(*h); !s) return Fail(s.error());
    }
    if (h->deepLine) {
      if (auto s = keepAside(*h); !s) {
        h->loaded = false;
        return Fail(s.error());
      }
    }
    h->epoch = epoch_;
  }
  return h;
}

Status Op::commit() {
  committed_ = true;
  Status first = Ok();
  for (Hive* h : dirty_) {
    if (auto s = save(*h); !s) {
      h->loaded = false;  // drop what was not saved
      if (first) first = s;
    }
  }
  return first;
}

void Op::abort() {
  committed_ = true;
  for (Hive* h : dirty_) h->loaded = false;
}

Status Op::lock(Hive& h) {
  if (auto s = file::MkdirAll(h.dir, 0700); !s) return s;
  // A fresh descriptor per operation: flock belongs to the open file, which a forked child
  // would otherwise share with us.
  int fd = ::open(h.lockFile().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(file::ErrnoError("open", h.lockFile(), errno));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      int e = errno;
      ::close(fd);
      return Fail(file::ErrnoError("flock", h.lockFile(), e));
    }
  }
  locks_.push_back(fd);
  locked_.insert(&h);
  return Ok();
}

std::optional<std::string> damagedNotice(const std::string& dir) {
  std::vector<std::string> copies;
  if (DIR* d = dir.empty() ? nullptr : ::opendir(dir.c_str())) {
    while (auto* ent = ::readdir(d)) {
      std::string_view n = ent->d_name;
      size_t at = n.find(kAside);
      if (at != std::string_view::npos && at > 4 && n.substr(at - 4, 4) == ".reg") copies.emplace_back(n);
    }
    ::closedir(d);
  }
  if (copies.empty()) return std::nullopt;
  std::sort(copies.begin(), copies.end());
  return fmt::format("注册表文件里有超过 {} 层的项，已原样另存为 {}（在 {}）；其余的项照常可用，处理好后删掉副本，这条提示就不再出现。",
                     kMaxDepth, text::Join(copies, "、"), dir);
}

}  // namespace veltrane::platform::reg::store
