#include "platform/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/file.h"
#include "base/winerr.h"
#include "base/text.h"
#include "platform/fs.h"
#include "platform/linux/hwdesc.h"
#include "platform/linux/regfile.h"
#include "platform/machine.h"
#include "platform/net.h"

namespace veltrane::platform::reg {

namespace {

constexpr std::string_view kNotFoundText = winerr::kFileNotFound;
constexpr std::string_view kDeniedText = winerr::kAccessDenied;
constexpr std::string_view kUnsupportedTypeText = "不支持这种类型的数据。";
constexpr std::string_view kInvalidParamText = "参数错误。";
constexpr std::string_view kKeyDeletedText = "试图在标记为删除的注册表项上进行非法操作。";
constexpr std::string_view kInvalidDataText = "数据无效。";

constexpr Access kWriteRights = SetValue | CreateSubKey | CreateLink | Delete | 0x40000 | 0x80000;
constexpr Access kViewBits = Wow64_32Key | Wow64_64Key;

std::unexpected<Error> notFound() { return Fail(std::string(kNotFoundText), Errc::kNotFound); }
std::unexpected<Error> denied() { return Fail(std::string(kDeniedText), Errc::kAccessDenied); }
std::unexpected<Error> invalidParam() { return Fail(std::string(kInvalidParamText), Errc::kInvalid); }
std::unexpected<Error> keyDeleted() { return Fail(std::string(kKeyDeletedText), Errc::kNotFound); }
std::unexpected<Error> badType() { return Fail(std::string(kUnsupportedTypeText), Errc::kInvalid); }

std::string upper(std::string_view s) { return text::ToUpper(s); }
bool same(std::string_view a, std::string_view b) { return upper(a) == upper(b); }

int64_t nowNs() { return clock::Now().UnixNano(); }

// ---- the tree ----

struct Node {
  std::string name;
  int64_t mtime = 0;
  bool isVolatile = false;  // made from the machine's state on load, never saved
  std::vector<Value> values;
  std::map<std::string, std::unique_ptr<Node>> kids;  // by upper-cased name: the enumeration order

  Node* kid(std::string_view n) const {
    auto it = kids.find(upper(n));
    return it == kids.end() ? nullptr : it->second.get();
  }
  const Value* value(std::string_view n) const {
    for (const auto& v : values) {
      if (same(v.name, n)) return &v;
    }
    return nullptr;
  }
};

// The key below n named part, made with the given time when missing. A key made in the saved tree
// changes its parent's time; a volatile one does not.
Node* kidOrMake(Node* n, const std::string& part, int64_t now, bool isVolatile) {
  if (Node* k = n->kid(part)) return k;
  auto nk = std::make_unique<Node>();
  nk->name = part;
  nk->mtime = now;
  nk->isVolatile = isVolatile;
  Node* k = nk.get();
  n->kids.emplace(upper(part), std::move(nk));
  if (!isVolatile) n->mtime = now;
  return k;
}

// ---- hives on disk ----

struct FileId {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtimeNs = 0;
  bool operator==(const FileId&) const = default;
};

FileId idOf(const struct stat& st) {
  return FileId{true, st.st_dev, st.st_ino, st.st_size,
                static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

struct Hive {
  std::string base;    // "HKLM" or "HKU.<sid>"
  std::string dir;     // host folder
  std::string prefix;  // "HKEY_LOCAL_MACHINE", "HKEY_USERS\<sid>"
  std::string sid;     // empty for HKLM
  bool loaded = false;
  FileId id;
  int pin = -1;  // keeps the loaded file's inode from being reused while we compare against it
  std::unique_ptr<Node> root;
  std::optional<Error> broken;
  uint64_t epoch = 0;
  uint64_t adapters = 0;  // the adapter generation its volatile keys were built from

  std::string file() const { return dir + "/" + base + ".reg"; }
  std::string lockFile() const { return dir + "/" + base + ".lock"; }
  ~Hive() {
    if (pin >= 0) ::close(pin);
  }
};

struct State {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<Hive>> hives;  // by file path
  uint64_t epoch = 0;
};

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

void resetTree(Hive& h) {
  h.root = std::make_unique<Node>();
  h.root->name = h.sid.empty() ? std::string() : h.sid;
}

Node* ensurePath(Node* n, const std::vector<std::string>& elems, int64_t now);

// A hive with no file yet holds the keys every Windows profile has, which programs open without
// creating them (the Run keys above all).
void freshTree(Hive& h) {
  resetTree(h);
  // Windows spells the machine's key SOFTWARE and the user's Software.
  static const std::vector<std::vector<std::string>> kMachine = {
      {"SOFTWARE", "Microsoft", "Windows", "CurrentVersion", "Run"},
      {"SOFTWARE", "WOW6432Node", "Microsoft", "Windows", "CurrentVersion", "Run"},
  };
  static const std::vector<std::vector<std::string>> kUser = {
      {"Software", "Microsoft", "Windows", "CurrentVersion", "Run"},
      {"Software", "Microsoft", "Windows", "CurrentVersion", "RunOnce"},
  };
  int64_t now = nowNs();
  for (const auto& path : h.sid.empty() ? kMachine : kUser) ensurePath(h.root.get(), path, now);
}

// Walks elems below the hive's root, making each missing key as a volatile one.
Node* volatileNode(Hive& h, const std::vector<std::string>& elems, int64_t now) {
  Node* n = h.root.get();
  for (const auto& part : elems) n = kidOrMake(n, part, now, true);
  return n;
}

Value szValue(std::string name, std::string v) { return Value{std::move(name), SZ, std::move(v), {}}; }

// Sets a value, replacing one of the same name.
void putValue(Node* n, Value v) {
  for (auto& old : n->values) {
    if (same(old.name, v.name)) {
      old = std::move(v);
      return;
    }
  }
  n->values.push_back(std::move(v));
}

// The adapters appear under the TCP/IP and network class keys as volatile keys, so programs find
// them by the registry walk Windows programs use; they are rebuilt on every load.
void graftAdapters(Hive& h) {
  if (!h.sid.empty()) return;
  h.adapters = net::AdapterGeneration();
  // Adapters a rebuild no longer lists go with their keys.
  for (const auto& parent : {std::vector<std::string>{"SYSTEM", "CurrentControlSet", "Services", "Tcpip", "Parameters", "Interfaces"},
                             std::vector<std::string>{"SYSTEM", "CurrentControlSet", "Control", "Network",
                                                      "{4D36E972-E325-11CE-BFC1-08002BE10318}"}}) {
    Node* n = h.root.get();
    for (const auto& part : parent) n = n ? n->kid(part) : nullptr;
    if (!n) continue;
    std::erase_if(n->kids, [](const auto& kv) { return kv.second->isVolatile; });
  }
  int64_t now = nowNs();
  auto multi = [](std::string name, std::vector<std::string> v) { return Value{std::move(name), MULTI_SZ, {}, std::move(v)}; };
  for (const auto& a : net::Adapters()) {
    if (a.guid.empty()) continue;
    Node* k = volatileNode(h, {"SYSTEM", "CurrentControlSet", "Services", "Tcpip", "Parameters", "Interfaces", a.guid}, now);
    std::string dw(4, '\0');
    dw[0] = a.dhcp ? 1 : 0;
    k->values = {Value{"EnableDHCP", DWORD, dw, {}}};
    std::vector<std::string> gw;
    if (!a.gateway.empty()) gw.push_back(a.gateway);
    if (a.dhcp) {
      k->values.push_back(szValue("DhcpIPAddress", a.addresses.empty() ? "" : a.addresses.front()));
      k->values.push_back(multi("DhcpDefaultGateway", gw));
    } else {
      k->values.push_back(multi("IPAddress", a.addresses));
      k->values.push_back(multi("DefaultGateway", gw));
    }
    k->values.push_back(szValue("NameServer", text::Join(a.staticDns, ",")));
    k->values.push_back(szValue("DhcpNameServer", text::Join(a.dhcpDns, " ")));
    Node* c = volatileNode(h, {"SYSTEM", "CurrentControlSet", "Control", "Network",
                               "{4D36E972-E325-11CE-BFC1-08002BE10318}", a.guid, "Connection"}, now);
    c->values = {szValue("Name", a.name)};
  }
}

// On the host the hardware description comes from the live machine, as Windows rebuilds it at
// boot: processor, board and BIOS, the display adapters' class keys and the product name. A fake
// machine keeps what its test seeded. A value set here in a key that the file already holds is
// written back with that key, and replaced again at the next load.
void graftHardware(Hive& h) {
  if (!h.sid.empty() || !Current().hostProfile) return;
  const auto& f = hwdesc::Host();
  int64_t now = nowNs();
  auto put = [&](Node* n, std::string name, const std::string& v) {
    if (!v.empty()) putValue(n, szValue(std::move(name), v));
  };
  Node* cpu = volatileNode(h, {"HARDWARE", "DESCRIPTION", "System", "CentralProcessor", "0"}, now);
  put(cpu, "ProcessorNameString", f.cpuName);
  Node* bios = volatileNode(h, {"HARDWARE", "DESCRIPTION", "System", "BIOS"}, now);
  put(bios, "BaseBoardManufacturer", f.boardVendor);
  put(bios, "BaseBoardProduct", f.boardName);
  put(bios, "BIOSVendor", f.biosVendor);
  put(bios, "BIOSVersion", f.biosVersion);
  put(bios, "BIOSReleaseDate", f.biosDate);
  for (size_t i = 0; i < f.gpus.size(); i++) {
    Node* g = volatileNode(h, {"SYSTEM", "CurrentControlSet", "Control", "Class",
                               "{4d36e968-e325-11ce-bfc1-08002be10318}", fmt::format("{:04}", i)}, now);
    put(g, "DriverDesc", f.gpus[i]);
  }
  Node* nt = volatileNode(h, {"SOFTWARE", "Microsoft", "Windows NT", "CurrentVersion"}, now);
  put(nt, "ProductName", f.productName);
}

// A restart the host is waiting for shows as Windows Update's RebootRequired key. Asked at every
// look, since the flag appears while the program runs; it goes only with the restart.
void graftReboot(Hive& h) {
  if (!h.sid.empty()) return;
  const std::string& flag = Current().rebootFlag;
  if (flag.empty() || ::access(flag.c_str(), F_OK) != 0) return;
  (void)volatileNode(h, {"SOFTWARE", "Microsoft", "Windows", "CurrentVersion", "WindowsUpdate", "Auto Update",
                         "RebootRequired"}, nowNs());
}

void graftMachine(Hive& h) {
  graftAdapters(h);
  graftHardware(h);
  graftReboot(h);
}

// Parses a hive file's text into h.root.
Status loadText(Hive& h, std::string_view text) {
  auto sc = detail::ParseScript(text);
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

// Brings the tree in line with the file when the file changed since it was read.
Status refresh(Hive& h) {
  struct stat st;
  if (::stat(h.file().c_str(), &st) != 0) {
    if (errno != ENOENT) return Fail(brokenError(h, Error(file::ErrnoText(errno))));
    if (!h.loaded || h.id.exists) {
      if (h.pin >= 0) ::close(h.pin);
      h.pin = -1;
      h.id = FileId{};
      h.broken.reset();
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
  int fd = ::open(h.file().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(brokenError(h, Error(file::ErrnoText(errno))));
  struct stat fst;
  ::fstat(fd, &fst);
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

void writeNode(std::string& out, const Node& n, const std::string& name) {
  if (n.isVolatile) return;
  out += "[" + name + "]\n";
  out += fmt::format(";mtime={}\n", n.mtime);
  for (const auto& v : n.values) detail::AppendValueLine(out, v, "\n");
  out += "\n";
  for (const auto& [_, k] : n.kids) writeNode(out, *k, name + "\\" + k->name);
}

Status save(Hive& h) {
  std::string out(detail::kHeader5);
  out += "\n; 本文件由程序整体改写，请勿在程序运行时编辑\n\n";
  writeNode(out, *h.root, h.prefix);
  if (auto s = file::WriteAtomic(h.file(), out, 0644); !s) return s;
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

class Op {
 public:
  Op(State& s, bool write, bool force = false)
      : st_(s), lk_(s.mu), write_(write), force_(force), dir_(registryDir()) {
    epoch_ = ++s.epoch;
  }
  ~Op() {
    if (!committed_) abort();
    for (int fd : locks_) ::close(fd);  // closing drops the flock
  }
  bool force() const { return force_; }
  const std::string& dir() const { return dir_; }

  Result<Hive*> hive(const std::string& base, const std::string& sid) {
    if (dir_.empty() && write_) return Fail("注册表不可用：机器配置没有状态文件夹", Errc::kOther);
    std::string key = dir_ + "/" + base;
    auto& slot = st_.hives[key];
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
      h->epoch = epoch_;
    }
    return h;
  }
  Result<Hive*> machine() { return hive("HKLM", ""); }
  Result<Hive*> user(const std::string& sid) { return hive("HKU." + sid, sid); }

  void dirty(Hive* h) { dirty_.insert(h); }

  Status commit() {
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

  void abort() {
    committed_ = true;
    for (Hive* h : dirty_) h->loaded = false;
  }

 private:
  Status lock(Hive& h) {
    if (auto s = file::MkdirAll(h.dir, 0755); !s) return s;
    // A fresh descriptor per operation: flock belongs to the open file, which a forked child
    // would otherwise share with us.
    int fd = ::open(h.lockFile().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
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

  State& st_;
  std::lock_guard<std::mutex> lk_;
  bool write_;
  bool force_;
  std::string dir_;
  uint64_t epoch_ = 0;
  bool committed_ = false;
  std::vector<int> locks_;
  std::set<Hive*> locked_;
  std::set<Hive*> dirty_;
};

// ---- paths and views ----

Result<std::vector<std::string>> splitPath(std::string_view p) {
  std::vector<std::string> out;
  if (!p.empty() && p.front() == '\\') p.remove_prefix(1);
  if (!p.empty() && p.back() == '\\') p.remove_suffix(1);
  if (p.empty()) return out;
  for (auto& part : text::Split(p, "\\")) {
    if (part.empty() || !detail::CleanName(part) || text::ToUTF16(part).size() > 255) return invalidParam();
    out.push_back(std::move(part));
  }
  return out;
}

std::string joinPath(const std::vector<std::string>& e) { return text::Join(e, "\\"); }

bool isClassesRedirected(std::string_view n) {
  for (std::string_view r : {"CLSID", "DirectShow", "Interface", "Media Type", "MediaFoundation"}) {
    if (same(n, r)) return true;
  }
  return false;
}

void classesRule(std::vector<std::string>& e, size_t i) {
  if (e.size() > i && isClassesRedirected(e[i])) e.insert(e.begin() + static_cast<long>(i), "WOW6432Node");
}

// The 32-bit view's name of a path (see the header).
void apply32(Root r, std::vector<std::string>& e) {
  auto is = [&](size_t i, std::string_view n) { return e.size() > i && same(e[i], n); };
  switch (r) {
    case HKLM:
      if (!is(0, "Software")) return;
      if (e.size() == 1) {
        e.push_back("WOW6432Node");
      } else if (is(1, "WOW6432Node")) {
      } else if (is(1, "Classes")) {
        classesRule(e, 2);
      } else {
        e.insert(e.begin() + 1, "WOW6432Node");
      }
      return;
    case HKCU:
      if (is(0, "Software") && is(1, "Classes")) classesRule(e, 2);
      return;
    case HKU:
      if (is(1, "Software") && is(2, "Classes")) classesRule(e, 3);
      return;
    case HKCR: classesRule(e, 0); return;
    case HKCC: return;
  }
}

const std::vector<std::string>& hkccPrefix() {
  static const std::vector<std::string> p{"SYSTEM", "CurrentControlSet", "Hardware Profiles", "Current"};
  return p;
}

std::vector<std::string> concat(const std::vector<std::string>& a, const std::vector<std::string>& b,
                                size_t from = 0) {
  std::vector<std::string> out = a;
  out.insert(out.end(), b.begin() + static_cast<long>(std::min(from, b.size())), b.end());
  return out;
}

// The hive users listed under HKEY_USERS: the current one and each that has a file.
std::vector<std::string> knownSids(const std::string& dir) {
  std::map<std::string, std::string> byUpper;
  std::string cur = currentSid();
  byUpper[upper(cur)] = cur;
  if (DIR* d = dir.empty() ? nullptr : ::opendir(dir.c_str())) {
    while (auto* ent = ::readdir(d)) {
      std::string_view n = ent->d_name;
      if (n.size() > 8 && n.starts_with("HKU.") && n.ends_with(".reg")) {
        std::string sid(n.substr(4, n.size() - 8));
        if (validSid(sid)) byUpper.emplace(upper(sid), sid);
      }
    }
    ::closedir(d);
  }
  std::vector<std::string> out;
  for (auto& [_, s] : byUpper) out.push_back(s);
  return out;
}

std::optional<std::string> matchSid(const std::string& dir, std::string_view name) {
  for (auto& s : knownSids(dir)) {
    if (same(s, name)) return s;
  }
  return std::nullopt;
}

// A key as read: one node, or for HKCR the user's and the machine's; the HKU root is a list of hives.
struct Ref {
  bool exists = false;
  bool hkuRoot = false;
  const Node* a = nullptr;  // the user's (HKCR) or the only node
  const Node* b = nullptr;  // the machine's (HKCR)
  Hive* ha = nullptr;
  Hive* hb = nullptr;

  const Node* primary() const { return a ? a : b; }
  Hive* primaryHive() const { return a ? ha : hb; }
};

const Node* walk(const Node* n, const std::vector<std::string>& e) {
  for (const auto& part : e) {
    if (!n) return nullptr;
    n = n->kid(part);
  }
  return n;
}

Result<Ref> rootRef(Op& op, Root r) {
  Ref ref;
  ref.exists = true;
  switch (r) {
    case HKLM: {
      auto h = op.machine();
      if (!h) return Fail(h.error());
      ref.a = (*h)->root.get();
      ref.ha = *h;
      return ref;
    }
    case HKCC: {
      auto h = op.machine();
      if (!h) return Fail(h.error());
      ref.a = walk((*h)->root.get(), hkccPrefix());
      ref.ha = *h;
      return ref;
    }
    case HKCU: {
      auto h = op.user(currentSid());
      if (!h) return Fail(h.error());
      ref.a = (*h)->root.get();
      ref.ha = *h;
      return ref;
    }
    case HKCR: {
      auto m = op.machine();  // machine before user: the one lock order of every operation
      if (!m) return Fail(m.error());
      auto u = op.user(currentSid());
      if (!u) return Fail(u.error());
      ref.a = walk((*u)->root.get(), {"Software", "Classes"});
      ref.b = walk((*m)->root.get(), {"Software", "Classes"});
      ref.ha = *u;
      ref.hb = *m;
      return ref;
    }
    case HKU: ref.hkuRoot = true; return ref;
  }
  return ref;
}

Result<Ref> childRef(Op& op, const Ref& p, std::string_view name) {
  Ref c;
  if (p.hkuRoot) {
    auto sid = matchSid(op.dir(), name);
    if (!sid) return c;
    auto h = op.user(*sid);
    if (!h) return Fail(h.error());
    c.exists = true;
    c.a = (*h)->root.get();
    c.ha = *h;
    return c;
  }
  c.ha = p.ha;
  c.hb = p.hb;
  c.a = p.a ? p.a->kid(name) : nullptr;
  c.b = p.b ? p.b->kid(name) : nullptr;
  c.exists = c.a || c.b;
  return c;
}

Result<Ref> lookup(Op& op, Root r, const std::vector<std::string>& e) {
  auto ref = rootRef(op, r);
  if (!ref) return ref;
  for (const auto& part : e) {
    if (!ref->exists) return ref;
    ref = childRef(op, *ref, part);
    if (!ref) return ref;
  }
  return ref;
}

// Sub-keys in enumeration order, as (stored name, upper name).
Result<std::vector<std::string>> subKeys(Op& op, const Ref& r) {
  std::vector<std::string> out;
  if (r.hkuRoot) return knownSids(op.dir());
  std::map<std::string, std::string> names;
  for (const Node* n : {r.b, r.a}) {  // the user's spelling wins
    if (!n) continue;
    for (const auto& [u, k] : n->kids) names[u] = k->name;
  }
  for (auto& [_, n] : names) out.push_back(n);
  return out;
}

const std::vector<Value>& valuesOf(const Ref& r) {
  static const std::vector<Value> none;
  const Node* n = r.primary();
  return n ? n->values : none;
}

// Where a write to the key lands: the hive and the path inside it. For HKCR the user's key when it
// exists there (or, for a key still to be made, when the nearest existing ancestor is the user's).
struct Target {
  Hive* hive = nullptr;
  std::vector<std::string> elems;
};

Result<Target> writeTarget(Op& op, Root r, const std::vector<std::string>& e) {
  Target t;
  switch (r) {
    case HKLM:
    case HKCC: {
      auto h = op.machine();
      if (!h) return Fail(h.error());
      t.hive = *h;
      t.elems = r == HKCC ? concat(hkccPrefix(), e) : e;
      return t;
    }
    case HKCU: {
      auto h = op.user(currentSid());
      if (!h) return Fail(h.error());
      t.hive = *h;
      t.elems = e;
      return t;
    }
    case HKU: {
      if (e.empty()) return denied();
      auto sid = matchSid(op.dir(), e[0]);
      if (!sid && op.force() && validSid(e[0])) sid = e[0];  // seeding may make a user's hive
      if (!sid) return denied();  // hives are loaded, not made, under HKEY_USERS
      auto h = op.user(*sid);
      if (!h) return Fail(h.error());
      t.hive = *h;
      t.elems.assign(e.begin() + 1, e.end());
      return t;
    }
    case HKCR: {
      auto m = op.machine();
      if (!m) return Fail(m.error());
      auto u = op.user(currentSid());
      if (!u) return Fail(u.error());
      std::vector<std::string> classes{"Software", "Classes"};
      const Node* un = walk((*u)->root.get(), classes);
      const Node* mn = walk((*m)->root.get(), classes);
      // How deep the path exists on each side (-1: not even Classes).
      auto depth = [&](const Node* n) {
        if (!n) return -1;
        int d = 0;
        for (const auto& part : e) {
          n = n->kid(part);
          if (!n) break;
          ++d;
        }
        return d;
      };
      int ud = depth(un), md = depth(mn), full = static_cast<int>(e.size());
      bool toUser;
      if (ud == full) toUser = true;
      else if (md == full) toUser = false;
      else toUser = ud >= 1 && ud >= md;  // a new top-level key goes to the machine's
      t.hive = toUser ? *u : *m;
      t.elems = concat(classes, e);
      return t;
    }
  }
  return t;
}

bool needsElevation(const Hive& h) { return h.sid.empty() || !same(h.sid, currentSid()); }

Status mayWrite(Op& op, const Hive& h) {
  if (!op.force() && needsElevation(h) && !Current().elevated) return denied();
  return Ok();
}

Node* walkMut(Hive& h, const std::vector<std::string>& e) { return const_cast<Node*>(walk(h.root.get(), e)); }

// Walks elems below n, creating each missing key with the given time.
Node* ensurePath(Node* n, const std::vector<std::string>& elems, int64_t now) {
  for (const auto& part : elems) {
    n = kidOrMake(n, part, now, false);
    n->isVolatile = false;  // a key created below an adapter's key keeps the path to it
  }
  return n;
}

// ---- views on handles ----

View viewOf(Access a) { return a & kViewBits; }

Result<std::vector<std::string>> resolvedPath(const Key& parent, std::string_view sub, View v) {
  auto base = splitPath(parent.path());
  if (!base) return base;
  auto more = splitPath(sub);
  if (!more) return more;
  auto e = concat(*base, *more);
  if ((v ? v : viewOf(parent.access())) == Wow64_32Key) apply32(parent.root(), e);
  return e;
}

}  // namespace

// Builds Keys for the free functions; Key's constructor is private so that every Key names a
// path that was opened.
struct KeyAccess {
  static Key make(Root r, std::string path, Access a) { return Key(r, std::move(path), a); }
};

namespace {

// The key of a handle as read; a handle whose key is gone fails.
Result<Ref> handleRef(Op& op, const Key& k) {
  auto e = splitPath(k.path());
  if (!e) return Fail(e.error());
  auto r = lookup(op, k.root(), *e);
  if (!r) return r;
  if (!r->exists) return keyDeleted();
  return r;
}

Status need(const Key& k, Access a) {
  if ((k.access() & a) != a) return denied();
  return Ok();
}

// The node a value write goes to.
Result<std::pair<Hive*, Node*>> valueTarget(Op& op, const Key& k) {
  auto e = splitPath(k.path());
  if (!e) return Fail(e.error());
  auto r = lookup(op, k.root(), *e);
  if (!r) return Fail(r.error());
  if (!r->exists || r->hkuRoot) return r->hkuRoot ? Result<std::pair<Hive*, Node*>>(denied()) : keyDeleted();
  Hive* h = r->primaryHive();
  Node* n = const_cast<Node*>(r->primary());
  if (!n) return keyDeleted();
  if (auto s = mayWrite(op, *h); !s) return Fail(s.error());
  return std::make_pair(h, n);
}

Status putValue(const Key& k, Value v) {
  if (auto s = need(k, SetValue); !s) return s;
  if (!detail::CleanName(v.name) || text::ToUTF16(v.name).size() > 16383) return invalidParam();
  Op op(state(), true);
  auto t = valueTarget(op, k);
  if (!t) return Fail(t.error());
  auto [h, n] = *t;
  auto it = std::find_if(n->values.begin(), n->values.end(), [&](const Value& x) { return same(x.name, v.name); });
  if (it != n->values.end()) {
    v.name = it->name;  // the first spelling stays, as on Windows
    *it = std::move(v);
  } else {
    n->values.push_back(std::move(v));
  }
  n->mtime = nowNs();
  op.dirty(h);
  return op.commit();
}

Result<Value> getValue(const Key& k, std::string_view name) {
  if (auto s = need(k, QueryValue); !s) return Fail(s.error());
  Op op(state(), false);
  auto r = handleRef(op, k);
  if (!r) return Fail(r.error());
  for (const auto& v : valuesOf(*r)) {
    if (same(v.name, name)) return v;
  }
  return notFound();
}

// Deletes parent\path, only a leaf unless recursive.
Status deleteKey(const Key& parent, std::string_view path, View view, bool recursive, bool force = false) {
  auto e = resolvedPath(parent, path, view);
  if (!e) return Fail(e.error());
  Root root = parent.root();
  if (e->empty() || (root == HKU && e->size() == 1)) return denied();  // roots and loaded hives stay
  Op op(state(), true, force);
  auto r = lookup(op, root, *e);
  if (!r) return Fail(r.error());
  if (!r->exists) return notFound();
  Hive* h = r->primaryHive();
  const Node* n = r->primary();
  if (auto s = mayWrite(op, *h); !s) return s;
  if (!recursive && !n->kids.empty()) return Fail(std::string(kDeniedText), Errc::kNotEmpty);
  // The node's path inside its hive: walk down again to find the parent to remove it from.
  std::vector<std::string> inHive;
  if (root == HKCC) inHive = concat(hkccPrefix(), *e);
  else if (root == HKU) inHive.assign(e->begin() + 1, e->end());
  else if (root == HKCR) inHive = concat({"Software", "Classes"}, *e);
  else inHive = *e;
  std::vector<std::string> up(inHive.begin(), inHive.end() - 1);
  Node* p = walkMut(*h, up);
  if (!p || inHive.empty()) return notFound();
  p->kids.erase(upper(inHive.back()));
  p->mtime = nowNs();
  op.dirty(h);
  return op.commit();
}

}  // namespace

// ---- Key ----

Result<std::string> Key::Name() const {
  Op op(state(), false);
  auto e = splitPath(path_);
  if (!e) return Fail(e.error());
  std::string out(RootName(root_));
  auto ref = rootRef(op, root_);
  if (!ref) return Fail(ref.error());
  for (const auto& part : *e) {
    auto names = subKeys(op, *ref);
    if (!names) return Fail(names.error());
    std::string stored = part;
    for (auto& n : *names) {
      if (same(n, part)) stored = n;
    }
    ref = childRef(op, *ref, part);
    if (!ref) return Fail(ref.error());
    if (!ref->exists) return keyDeleted();
    out += "\\" + stored;
  }
  return out;
}

Result<std::string> Key::GetStringValue(std::string_view name, ValueType* type) const {
  auto v = getValue(*this, name);
  if (!v) return Fail(v.error());
  if (type) *type = v->type;
  if (v->type != SZ && v->type != EXPAND_SZ) return badType();
  return v->data.substr(0, v->data.find('\0'));
}

Result<uint64_t> Key::GetIntegerValue(std::string_view name, ValueType* type) const {
  auto v = getValue(*this, name);
  if (!v) return Fail(v.error());
  if (type) *type = v->type;
  size_t want = v->type == DWORD ? 4 : v->type == QWORD ? 8 : 0;
  if (want == 0) return badType();
  if (v->data.size() != want) return Fail(std::string(kInvalidDataText), Errc::kInvalid);
  uint64_t x = 0;
  for (size_t i = want; i-- > 0;) x = (x << 8) | static_cast<uint8_t>(v->data[i]);
  return x;
}

Result<std::string> Key::GetBinaryValue(std::string_view name, ValueType* type) const {
  auto v = getValue(*this, name);
  if (!v) return Fail(v.error());
  if (type) *type = v->type;
  if (v->type != BINARY) return badType();
  return v->data;
}

Result<std::vector<std::string>> Key::GetStringsValue(std::string_view name, ValueType* type) const {
  auto v = getValue(*this, name);
  if (!v) return Fail(v.error());
  if (type) *type = v->type;
  if (v->type != MULTI_SZ) return badType();
  return v->strings;
}

Result<Value> Key::GetValue(std::string_view name) const { return getValue(*this, name); }

Result<std::vector<Value>> Key::ReadValues() const {
  if (auto s = need(*this, QueryValue); !s) return Fail(s.error());
  Op op(state(), false);
  auto r = handleRef(op, *this);
  if (!r) return Fail(r.error());
  return valuesOf(*r);
}

Result<std::vector<std::string>> Key::ReadSubKeyNames(int n) const {
  if (auto s = need(*this, EnumerateSubKeys); !s) return Fail(s.error());
  Op op(state(), false);
  auto r = handleRef(op, *this);
  if (!r) return Fail(r.error());
  auto names = subKeys(op, *r);
  if (names && n > 0 && names->size() > static_cast<size_t>(n)) names->resize(static_cast<size_t>(n));
  return names;
}

Result<std::vector<std::string>> Key::ReadValueNames(int n) const {
  auto vals = ReadValues();
  if (!vals) return Fail(vals.error());
  std::vector<std::string> out;
  for (const auto& v : *vals) {
    if (n > 0 && out.size() >= static_cast<size_t>(n)) break;
    out.push_back(v.name);
  }
  return out;
}

Result<KeyInfo> Key::Stat() const {
  if (auto s = need(*this, QueryValue); !s) return Fail(s.error());
  Op op(state(), false);
  auto r = handleRef(op, *this);
  if (!r) return Fail(r.error());
  auto names = subKeys(op, *r);
  if (!names) return Fail(names.error());
  KeyInfo ki;
  ki.subKeyCount = static_cast<uint32_t>(names->size());
  for (auto& n : *names) ki.maxSubKeyLen = std::max<uint32_t>(ki.maxSubKeyLen, static_cast<uint32_t>(text::ToUTF16(n).size()));
  for (const auto& v : valuesOf(*r)) {
    ++ki.valueCount;
    ki.maxValueNameLen = std::max<uint32_t>(ki.maxValueNameLen, static_cast<uint32_t>(text::ToUTF16(v.name).size()));
    ki.maxValueLen = std::max<uint32_t>(ki.maxValueLen, static_cast<uint32_t>(v.Bytes().size()));
  }
  if (const Node* n = r->primary(); n && n->mtime != 0) ki.lastWriteTime = Time::FromUnixNano(n->mtime);
  return ki;
}

Status Key::SetStringValue(std::string_view name, std::string_view value) const {
  return putValue(*this, Value{std::string(name), SZ, std::string(value), {}});
}

Status Key::SetExpandStringValue(std::string_view name, std::string_view value) const {
  return putValue(*this, Value{std::string(name), EXPAND_SZ, std::string(value), {}});
}

Status Key::SetDWordValue(std::string_view name, uint32_t value) const {
  std::string d;
  for (int i = 0; i < 4; ++i) d += static_cast<char>((value >> (8 * i)) & 0xff);
  return putValue(*this, Value{std::string(name), DWORD, d, {}});
}

Status Key::SetQWordValue(std::string_view name, uint64_t value) const {
  std::string d;
  for (int i = 0; i < 8; ++i) d += static_cast<char>((value >> (8 * i)) & 0xff);
  return putValue(*this, Value{std::string(name), QWORD, d, {}});
}

Status Key::SetBinaryValue(std::string_view name, std::string_view value) const {
  return putValue(*this, Value{std::string(name), BINARY, std::string(value), {}});
}

Status Key::SetStringsValue(std::string_view name, const std::vector<std::string>& value) const {
  for (const auto& s : value) {
    if (s.find('\0') != std::string::npos) return invalidParam();
  }
  return putValue(*this, Value{std::string(name), MULTI_SZ, {}, value});
}

Status Key::SetRawValue(std::string_view name, ValueType type, std::string_view bytes) const {
  return putValue(*this, ValueFromBytes(std::string(name), type, bytes));
}

Status Key::DeleteValue(std::string_view name) const {
  if (auto s = need(*this, SetValue); !s) return s;
  Op op(state(), true);
  auto t = valueTarget(op, *this);
  if (!t) return Fail(t.error());
  auto [h, n] = *t;
  auto it = std::find_if(n->values.begin(), n->values.end(), [&](const Value& x) { return same(x.name, name); });
  if (it == n->values.end()) return notFound();
  n->values.erase(it);
  n->mtime = nowNs();
  op.dirty(h);
  return op.commit();
}

// ---- free functions ----

Result<Key> OpenKey(const Key& parent, std::string_view path, Access access) {
  View v = viewOf(access) ? viewOf(access) : viewOf(parent.access());
  auto e = resolvedPath(parent, path, v);
  if (!e) return Fail(e.error());
  Op op(state(), false);
  auto r = lookup(op, parent.root(), *e);
  if (!r) return Fail(r.error());
  if (!r->exists) return notFound();
  if (access & kWriteRights) {
    if (r->hkuRoot) return denied();
    if (auto s = mayWrite(op, *r->primaryHive()); !s) return Fail(s.error());
  }
  return KeyAccess::make(parent.root(), joinPath(*e), (access & ~kViewBits) | v);
}

namespace {

Result<std::pair<Key, bool>> createKey(const Key& parent, std::string_view path, Access access, bool force) {
  View v = viewOf(access) ? viewOf(access) : viewOf(parent.access());
  auto e = resolvedPath(parent, path, v);
  if (!e) return Fail(e.error());
  Key k = KeyAccess::make(parent.root(), joinPath(*e), (access & ~kViewBits) | v);
  Op op(state(), true, force);
  auto r = lookup(op, parent.root(), *e);
  if (!r) return Fail(r.error());
  if (r->exists) {
    if ((access & kWriteRights) && !r->hkuRoot) {
      if (auto s = mayWrite(op, *r->primaryHive()); !s) return Fail(s.error());
    }
    return std::make_pair(k, true);
  }
  auto t = writeTarget(op, parent.root(), *e);
  if (!t) return Fail(t.error());
  if (auto s = mayWrite(op, *t->hive); !s) return Fail(s.error());
  int64_t now = nowNs();
  (void)ensurePath(t->hive->root.get(), t->elems, now);
  op.dirty(t->hive);
  if (auto s = op.commit(); !s) return Fail(s.error());
  return std::make_pair(k, false);
}

}  // namespace

Result<std::pair<Key, bool>> CreateKey(const Key& parent, std::string_view path, Access access) {
  return createKey(parent, path, access, false);
}

Status DeleteKey(const Key& parent, std::string_view path, View view) {
  return deleteKey(parent, path, view, false);
}

Status DeleteTree(const Key& parent, std::string_view path, View view) {
  return deleteKey(parent, path, view, true);
}

std::string ExpandString(std::string_view s) { return ExpandEnvironmentStrings(s); }

std::string_view RootName(Root r) {
  switch (r) {
    case HKLM: return "HKEY_LOCAL_MACHINE";
    case HKCU: return "HKEY_CURRENT_USER";
    case HKCR: return "HKEY_CLASSES_ROOT";
    case HKU: return "HKEY_USERS";
    case HKCC: return "HKEY_CURRENT_CONFIG";
  }
  return "";
}

Result<std::pair<Root, std::string>> ParseKeyName(std::string_view keyName) {
  std::string_view s = text::TrimSpace(keyName);
  size_t bs = s.find('\\');
  std::string_view head = s.substr(0, bs);
  std::string_view rest = bs == std::string_view::npos ? std::string_view() : s.substr(bs + 1);
  static const std::pair<std::string_view, Root> names[] = {
      {"HKLM", HKLM}, {"HKEY_LOCAL_MACHINE", HKLM}, {"HKCU", HKCU}, {"HKEY_CURRENT_USER", HKCU},
      {"HKCR", HKCR}, {"HKEY_CLASSES_ROOT", HKCR},  {"HKU", HKU},   {"HKEY_USERS", HKU},
      {"HKCC", HKCC}, {"HKEY_CURRENT_CONFIG", HKCC}};
  for (auto [n, r] : names) {
    if (!same(head, n)) continue;
    while (!rest.empty() && rest.back() == '\\') rest.remove_suffix(1);
    if (!splitPath(rest)) break;
    return std::make_pair(r, std::string(rest));
  }
  return Fail("无效的项名。", Errc::kInvalid);
}

// ---- export and import ----

namespace {

Status exportRec(Op& op, const Ref& r, const std::string& name, std::string& out) {
  out += "[" + name + "]\r\n";
  for (const auto& v : valuesOf(r)) detail::AppendValueLine(out, v, "\r\n");
  out += "\r\n";
  auto kids = subKeys(op, r);
  if (!kids) return Fail(kids.error());
  for (const auto& k : *kids) {
    auto c = childRef(op, r, k);
    if (!c) return Fail(c.error());
    if (!c->exists) continue;
    if (auto s = exportRec(op, *c, name + "\\" + k, out); !s) return s;
  }
  return Ok();
}

}  // namespace

Status ExportKey(Root root, std::string_view path, View view, std::string& outUtf16Bytes) {
  auto e = resolvedPath(Key(root), path, viewOf(view));
  if (!e) return Fail(e.error());
  auto k = KeyAccess::make(root, joinPath(*e), Read);
  auto name = k.Name();
  if (!name) return Fail(name.error().Is(Errc::kNotFound) ? Error(std::string(kNotFoundText), Errc::kNotFound) : name.error());
  std::string text(detail::kHeader5);
  text += "\r\n\r\n";
  {
    Op op(state(), false);
    auto r = lookup(op, root, *e);
    if (!r) return Fail(r.error());
    if (!r->exists) return notFound();
    if (auto s = exportRec(op, *r, *name, text); !s) return s;
  }
  text += "\r\n";
  outUtf16Bytes = "\xff\xfe" + detail::Utf16LE(text);
  return Ok();
}

Status ExportFile(Root root, std::string_view path, View view, std::string_view winPath) {
  std::string bytes;
  if (auto s = ExportKey(root, path, view, bytes); !s) return s;
  return fs::WriteFileAtomic(winPath, bytes);
}

namespace {

struct Planned {
  Root root;
  std::vector<std::string> elems;
  const detail::Section* sec;
};

Status importScript(const detail::Script& sc, View view, bool force) {
  std::vector<Planned> plan;
  for (const auto& sec : sc.sections) {
    auto kn = ParseKeyName(sec.key);
    if (!kn) return Fail(fmt::format("注册表脚本第 {} 行的项名无效：{}", sec.line, text::ToValidUTF8(sec.key)), Errc::kInvalid);
    auto e = splitPath(kn->second);
    if (!e) return Fail(fmt::format("注册表脚本第 {} 行的项名无效：{}", sec.line, text::ToValidUTF8(sec.key)), Errc::kInvalid);
    if (view == Wow64_32Key) apply32(kn->first, *e);
    if (sec.remove && (e->empty() || (kn->first == HKU && e->size() == 1))) {
      return Fail(fmt::format("注册表脚本第 {} 行：不能删除根项 {}", sec.line, text::ToValidUTF8(sec.key)), Errc::kInvalid);
    }
    for (const auto& sv : sec.values) {
      if (!detail::CleanName(sv.value.name)) return Fail(fmt::format("注册表脚本第 {} 行的值名无效", sec.line), Errc::kInvalid);
    }
    plan.push_back(Planned{kn->first, std::move(*e), &sec});
  }
  Op op(state(), true, force);
  // Lock every hive the script touches, in one order, before anything is looked at.
  bool wantMachine = false, wantUser = false;
  std::set<std::string> others;
  for (const auto& p : plan) {
    if (p.root == HKLM || p.root == HKCC || p.root == HKCR) wantMachine = true;
    if (p.root == HKCU || p.root == HKCR) wantUser = true;
    if (p.root == HKU && !p.elems.empty()) {
      if (auto sid = matchSid(op.dir(), p.elems[0])) others.insert(*sid);
      else if (force && validSid(p.elems[0])) others.insert(p.elems[0]);
    }
  }
  if (wantMachine) {
    if (auto h = op.machine(); !h) return Fail(h.error());
  }
  if (wantUser) others.insert(currentSid());
  for (const auto& sid : others) {
    if (auto h = op.user(sid); !h) return Fail(h.error());
  }
  // Check first: a key that may not be written stops the whole import.
  for (const auto& p : plan) {
    auto t = writeTarget(op, p.root, p.elems);
    if (!t) return Fail(t.error().Wrap(fmt::format("注册表脚本第 {} 行", p.sec->line)));
    if (auto s = mayWrite(op, *t->hive); !s) {
      return Fail(s.error().Wrap(fmt::format("无法写入 {}", text::ToValidUTF8(p.sec->key))));
    }
  }
  int64_t now = nowNs();
  for (const auto& p : plan) {
    auto t = writeTarget(op, p.root, p.elems);
    if (!t) return Fail(t.error());
    Hive* h = t->hive;
    if (p.sec->remove) {
      if (t->elems.empty()) continue;
      std::vector<std::string> up(t->elems.begin(), t->elems.end() - 1);
      if (Node* parent = walkMut(*h, up); parent && parent->kids.erase(upper(t->elems.back()))) {
        parent->mtime = now;
        op.dirty(h);
      }
      continue;
    }
    Node* n = ensurePath(h->root.get(), t->elems, now);
    for (const auto& sv : p.sec->values) {
      auto it = std::find_if(n->values.begin(), n->values.end(), [&](const Value& x) { return same(x.name, sv.value.name); });
      if (sv.remove) {
        if (it != n->values.end()) n->values.erase(it);
      } else if (it != n->values.end()) {
        std::string keep = it->name;
        *it = sv.value;
        it->name = keep;
      } else {
        n->values.push_back(sv.value);
      }
      n->mtime = now;
    }
    op.dirty(h);
  }
  return op.commit();
}

}  // namespace

Status ImportText(std::string_view bytes, View view) {
  auto sc = detail::ParseScript(detail::DecodeScriptBytes(bytes));
  if (!sc) return Fail(sc.error());
  return importScript(*sc, viewOf(view), false);
}

Status ImportFile(std::string_view winPath, View view) {
  auto data = fs::ReadFile(winPath, 256u << 20);
  if (!data) return Fail(data.error());
  return ImportText(*data, view);
}

Status Seed(std::string_view regText) {
  std::string t = detail::DecodeScriptBytes(regText);
  std::string_view head = text::TrimLeftSpace(t);
  if (!text::HasPrefixFold(head, detail::kHeader5) && !text::HasPrefixFold(head, detail::kHeader4)) {
    t = std::string(detail::kHeader5) + "\n" + t;
  }
  auto sc = detail::ParseScript(t);
  if (!sc) return Fail(sc.error());
  return importScript(*sc, 0, true);
}

void ResetForTest() {
  State& s = state();
  std::lock_guard lk(s.mu);
  s.hives.clear();
}

}  // namespace veltrane::platform::reg
