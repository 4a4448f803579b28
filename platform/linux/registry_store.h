// The emulated registry's inside, shared by its files: the key tree in memory (registry_tree.cpp),
// the hive files and their locks (registry_hive.cpp), the host's facts shown as volatile keys
// (registry_host.cpp), key paths and the 32/64-bit views (registry_view.cpp). The Key API is in
// registry.cpp and the .reg scripts in registry_script.cpp.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/text.h"
#include "base/winerr.h"
#include "platform/registry.h"

namespace veltrane::platform::reg {

// Builds Keys for the free functions; Key's constructor is private so that every Key names a
// path that was opened.
struct KeyAccess {
  static Key make(Root r, std::string path, Access a) { return Key(r, std::move(path), a); }
};

namespace store {

inline constexpr std::string_view kNotFoundText = winerr::kFileNotFound;
inline constexpr std::string_view kDeniedText = winerr::kAccessDenied;
inline constexpr std::string_view kUnsupportedTypeText = "不支持这种类型的数据。";
inline constexpr std::string_view kInvalidParamText = "参数错误。";
inline constexpr std::string_view kKeyDeletedText = "试图在标记为删除的注册表项上进行非法操作。";
inline constexpr std::string_view kInvalidDataText = "数据无效。";

inline constexpr Access kWriteRights = SetValue | CreateSubKey | CreateLink | Delete | 0x40000 | 0x80000;
inline constexpr Access kViewBits = Wow64_32Key | Wow64_64Key;

inline std::unexpected<Error> notFound() { return Fail(std::string(kNotFoundText), Errc::kNotFound); }
inline std::unexpected<Error> denied() { return Fail(std::string(kDeniedText), Errc::kAccessDenied); }
inline std::unexpected<Error> invalidParam() { return Fail(std::string(kInvalidParamText), Errc::kInvalid); }
inline std::unexpected<Error> keyDeleted() { return Fail(std::string(kKeyDeletedText), Errc::kNotFound); }
inline std::unexpected<Error> badType() { return Fail(std::string(kUnsupportedTypeText), Errc::kInvalid); }

inline std::string upper(std::string_view s) { return text::ToUpper(s); }
inline bool same(std::string_view a, std::string_view b) { return upper(a) == upper(b); }

int64_t nowNs();

// ---- the tree (registry_tree.cpp) ----

struct Node {
  Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  ~Node();  // frees the keys below without a frame per level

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
Node* kidOrMake(Node* n, const std::string& part, int64_t now, bool isVolatile);
// How deep a path inside a hive may go.
inline Status depthOk(const std::vector<std::string>& elems) {
  if (elems.size() > kMaxDepth) return Fail(std::string(kDeepKeyText), Errc::kInvalid);
  return Ok();
}
// Walks elems below n, creating each missing key with the given time.
Node* ensurePath(Node* n, const std::vector<std::string>& elems, int64_t now);
Value szValue(std::string name, std::string v);
// Sets a value, replacing one of the same name.
void putValue(Node* n, Value v);

// ---- hives on disk (registry_hive.cpp) ----

struct FileId {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtimeNs = 0;
  bool operator==(const FileId&) const = default;
};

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
  int deepLine = 0;  // the file's first key past kMaxDepth, left out of root; the file is kept aside

  std::string file() const { return dir + "/" + base + ".reg"; }
  std::string lockFile() const { return dir + "/" + base + ".lock"; }
  ~Hive() {
    if (pin >= 0) ::close(pin);
  }
};

struct State {
  Mutex mu;
  std::map<std::string, std::unique_ptr<Hive>> hives GUARDED_BY(mu);  // by file path
  std::string dir GUARDED_BY(mu);  // the state folder the hives were loaded from
  uint64_t epoch GUARDED_BY(mu) = 0;
};

State& state();

// The machine's registry folder; empty when the profile has no state folder.
std::string registryDir();
bool validSid(std::string_view sid);
std::string currentSid();

void resetTree(Hive& h);
// A hive with no file yet holds the keys every Windows profile has.
void freshTree(Hive& h);
// Brings the tree in line with the file when the file changed since it was read.
Status refresh(Hive& h);
Status save(Hive& h);
// The notice while kept copies of damaged hive files lie in dir.
std::optional<std::string> damagedNotice(const std::string& dir);

// One operation: which hives it read and locked, which it changed. Holds the registry's mutex.
class SCOPED_CAPABILITY Op {
 public:
  Op(State& s, bool write, bool force = false) ACQUIRE(s.mu);
  ~Op() RELEASE();
  Op(const Op&) = delete;
  Op& operator=(const Op&) = delete;

  bool force() const { return force_; }
  const std::string& dir() const { return dir_; }

  Result<Hive*> hive(const std::string& base, const std::string& sid);
  Result<Hive*> machine() { return hive("HKLM", ""); }
  Result<Hive*> user(const std::string& sid) { return hive("HKU." + sid, sid); }

  void dirty(Hive* h) { dirty_.insert(h); }
  Status commit();
  void abort();

 private:
  Status lock(Hive& h);
  // st_.mu is held for the Op's life, which the analysis cannot see through st_.
  std::unique_ptr<Hive>& slotOf(const std::string& key) NO_THREAD_SAFETY_ANALYSIS { return st_.hives[key]; }

  State& st_;
  MutexLock lk_;
  bool write_;
  bool force_;
  std::string dir_;
  uint64_t epoch_ = 0;
  bool committed_ = false;
  std::vector<int> locks_;
  std::set<Hive*> locked_;
  std::set<Hive*> dirty_;
};

// ---- the host's facts as volatile keys (registry_host.cpp) ----

// Walks elems below the hive's root, making each missing key as a volatile one.
Node* volatileNode(Hive& h, const std::vector<std::string>& elems, int64_t now);
// The adapters' keys, rebuilt when the adapter generation changed.
void graftAdapters(Hive& h);
// The restart the host waits for; asked at every look.
void graftReboot(Hive& h);
// Everything the machine shows on load.
void graftMachine(Hive& h);

// ---- paths and views (registry_view.cpp) ----

Result<std::vector<std::string>> splitPath(std::string_view p);
std::string joinPath(const std::vector<std::string>& e);
// The 32-bit view's name of a path (see the header).
void apply32(Root r, std::vector<std::string>& e);
const std::vector<std::string>& hkccPrefix();
std::vector<std::string> concat(const std::vector<std::string>& a, const std::vector<std::string>& b,
                                size_t from = 0);
// The hive users listed under HKEY_USERS: the current one and each that has a file.
std::vector<std::string> knownSids(const std::string& dir);
std::optional<std::string> matchSid(const std::string& dir, std::string_view name);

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

const Node* walk(const Node* n, const std::vector<std::string>& e);
Node* walkMut(Hive& h, const std::vector<std::string>& e);
Result<Ref> rootRef(Op& op, Root r);
Result<Ref> childRef(Op& op, const Ref& p, std::string_view name);
Result<Ref> lookup(Op& op, Root r, const std::vector<std::string>& e);
// Sub-keys in enumeration order.
Result<std::vector<std::string>> subKeys(Op& op, const Ref& r);
const std::vector<Value>& valuesOf(const Ref& r);

// Where a write to the key lands: the hive and the path inside it. For HKCR the user's key when it
// exists there (or, for a key still to be made, when the nearest existing ancestor is the user's).
struct Target {
  Hive* hive = nullptr;
  std::vector<std::string> elems;
};
Result<Target> writeTarget(Op& op, Root r, const std::vector<std::string>& e);
Status mayWrite(Op& op, const Hive& h);

inline View viewOf(Access a) { return a & kViewBits; }
// parent\sub as hive path elements, in the view asked for (or the parent's).
Result<std::vector<std::string>> resolvedPath(const Key& parent, std::string_view sub, View v);

}  // namespace store
}  // namespace veltrane::platform::reg
