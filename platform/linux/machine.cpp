/*
 * Presents a Linux host as a Windows machine described by a Profile, which is either derived from
 * the host or read from machine.json. The first call to Current loads it, and later calls read it
 * through an atomic pointer without a lock. detail::Map turns a Windows path into a host path by
 * the longest matching mount prefix, and windowsPathIn goes the other way by the longest matching
 * host folder. Installing a profile also fills a separate, changeable environment block, which the
 * environment functions use under its own mutex.
 */
#include "platform/machine.h"

#include <openssl/evp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/text.h"
#include "base/winpath.h"
#include "platform/linux/hostname_map.h"
#include "platform/linux/mapping.h"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace veltrane::platform {

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// ---- host facts ---------------------------------------------------------------------------------

std::string processEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

Env processEnviron() {
  Env out;
  for (char** e = environ; e && *e; e++) {
    std::string_view kv(*e);
    size_t eq = kv.find('=', 1);  // Windows keeps "=C:"-style names; a leading '=' is part of the name
    // An entry without a separator is skipped. "=C:=C:\x" splits at index 3 into the name "=C:"
    // and the value "C:\x".
    if (eq == std::string_view::npos) continue;
    out.emplace_back(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return out;
}

// Gives "" when getcwd fails, for instance after the folder was deleted; absHost then resolves a
// relative path from the root.
std::string cwd() {
  std::string buf(PATH_MAX, '\0');
  if (!::getcwd(buf.data(), buf.size())) return {};
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

// POSIX clean of an absolute path: no "//", ".", "..", no trailing "/" (except the root).
std::string cleanHost(std::string_view p) {
  // Works on the text alone and follows no symbolic links. A ".." at the root has nothing to
  // remove: "/a/../../b" pushes a, pops it, ignores the second ".." and gives "/b".
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    if (e == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!e.empty() && e != ".") {
      parts.push_back(e);
    }
    i = j + 1;
  }
  std::string out;
  for (auto e : parts) {
    out += '/';
    out += e;
  }
  return out.empty() ? "/" : out;
}

std::string absHost(std::string_view p) {
  if (!p.empty() && p[0] == '/') return cleanHost(p);
  return cleanHost(cwd() + "/" + std::string(p));
}

std::string absHost(std::string_view p, const std::string& base) {
  if (!p.empty() && p[0] == '/') return cleanHost(p);
  return cleanHost(base + "/" + std::string(p));
}

// The real path when the folder exists, so host paths met later (/proc/self/exe, getcwd) match.
std::string canonical(const std::string& p) {
  char buf[PATH_MAX];
  // realpath fails for a folder that is not made yet; the path then comes back as given, with
  // links in its parents unresolved.
  if (::realpath(p.c_str(), buf)) return buf;
  return p;
}

// The host file system of a path, or of its nearest existing parent when it is not made yet.
std::optional<dev_t> deviceOf(std::string p) {
  // Climbs one parent at a time, "/a/b" then "/a" then "/", until stat succeeds. The test for "/"
  // ends the loop when even the root cannot be read.
  for (;;) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) return st.st_dev;
    if (p == "/" || p.empty()) return std::nullopt;
    size_t i = p.rfind('/');
    p = i == 0 || i == std::string::npos ? "/" : p.substr(0, i);
  }
}

bool ownedBy(const std::string& p, uid_t uid) {
  struct stat st;
  // A link to a folder counts as that folder, since stat follows links. The mask 0022 refuses
  // folders that group or others may write to.
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 0022) == 0;
}

// A folder other users share (sticky, such as /tmp and /var/tmp, or someone else's): emptying it
// as TEMP would touch their files.
bool sharedFolder(const std::string& p, uid_t uid) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return false;  // made as the user's own when first needed
  return (st.st_mode & S_ISVTX) != 0 || st.st_uid != uid;
}

std::array<unsigned char, 32> sha256(std::string_view s) {
  std::array<unsigned char, 32> d{};
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d.data(), &n, EVP_sha256(), nullptr);
  return d;
}

// Widens each byte before shifting and fixes the byte order, so a digest gives the same numbers on
// any processor: 01 02 03 04 is 0x01020304.
uint32_t be32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// The machine id is private to the host: only salted digests of it leave this file.
std::string machineSeed() {
  // The first file with non-blank content wins. Without one, the host name stands in, so renaming
  // such a host changes the ids derived from this seed.
  for (const char* f : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    auto r = file::ReadRegular(f, 256);
    if (r) {
      std::string id(text::TrimSpace(*r));
      if (!id.empty()) return id;
    }
  }
  // Zero-filled and passed with one byte less than its size, so the text is terminated even when
  // the name is cut short.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  return std::string("host:") + host;
}

std::string guidFrom(std::string_view seed) {
  // The first 16 digest bytes give 32 hex digits, cut 8-4-4-4-12. The same seed gives the same
  // GUID, which keeps volume ids stable between runs.
  auto d = sha256(seed);
  std::string hex;
  for (int i = 0; i < 16; i++) hex += fmt::format("{:02x}", d[i]);
  return fmt::format("{{{}-{}-{}-{}-{}}}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20, 12));
}

// Uses digest bytes 16 to 19, which guidFrom leaves out, so a GUID and a serial made from one seed
// share no digest bytes.
uint32_t serialFrom(std::string_view seed) { return be32(sha256(seed).data() + 16); }

std::string sidFrom(std::string_view seed, uint32_t rid) {
  auto d = sha256(seed);
  // The first 12 digest bytes make the three machine numbers of the SID; rid is the last part and
  // tells accounts of one machine apart.
  return fmt::format("S-1-5-21-{}-{}-{}-{}", be32(d.data()), be32(d.data() + 4), be32(d.data() + 8), rid);
}

std::vector<std::string> defaultSearchPath() {
  return {R"(C:\Windows\System32)", R"(C:\Windows)", R"(C:\Windows\System32\WindowsPowerShell\v1.0)"};
}

// ---- environment block helpers ------------------------------------------------------------------

Env::iterator findVar(Env& env, std::string_view name) {
  // Windows variable names ignore case, so "Path" finds "PATH". The result is env.end() when the
  // name is absent.
  return std::find_if(env.begin(), env.end(), [&](const auto& kv) { return text::EqualFold(kv.first, name); });
}

void setVar(Env& env, std::string_view name, std::string_view value) {
  auto it = findVar(env, name);
  if (it != env.end()) {
    // The spelling already in the block stays: setting "PATH" over an existing "Path" changes the
    // value and keeps "Path".
    it->second = value;
  } else {
    env.emplace_back(std::string(name), std::string(value));
  }
}

void setDefault(Env& env, std::string_view name, std::string_view value) {
  // A variable that is present but empty counts as set and is left alone.
  if (findVar(env, name) == env.end()) env.emplace_back(std::string(name), std::string(value));
}

// One entry per name (case-insensitively, the later value wins), in the order of first appearance.
Env dedupe(const Env& in) {
  Env out;
  // Path=a, HOME=b, PATH=c becomes Path=c, HOME=b: the first spelling and place with the last
  // value.
  for (const auto& [k, v] : in) setVar(out, k, v);
  return out;
}

// ---- the mapping on a given profile ------------------------------------------------------------

std::vector<std::string> splitWin(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  // Runs up to and including the end so the last element is taken; i then passes the size and the
  // loop stops. Empty elements are dropped, so a leading, doubled or trailing backslash adds none.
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
  // "C:\Users\x" gives "C:", "Users", "x", and "C:\" gives just "C:". Map relies on the volume
  // being element 0.
  std::vector<std::string> out{vol};
  auto rest = splitWin(clean.substr(vol.size()));
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// Finds the mount whose host folder or member is the longest one containing the path, then spells
// the rest below that mount's prefix. The path need not exist. nullopt means that no writable
// mount covers it or that it lies in a hidden root folder.
std::optional<std::string> windowsPathIn(const Profile& p, std::string_view hostPath) {
  std::string h = absHost(hostPath);
  const Mount* best = nullptr;
  std::string_view bestRoot;
  for (const auto& m : p.mounts) {
    // A read-only view of a host file shows it at a second place; its own stays its name.
    if (m.readOnly) continue;
    auto consider = [&](const std::string& r) {
      // The character after the root must be a slash, so "/data/x" does not claim "/data/xy". The
      // root "/" is tested apart because it already ends in one.
      bool under = r == "/" || h == r || (h.size() > r.size() && h.compare(0, r.size(), r) == 0 && h[r.size()] == '/');
      // Strictly longer wins, so the earlier mount keeps a tie. bestRoot is a view into the
      // profile's own strings, so consider must not be given a temporary.
      if (under && (!best || r.size() > bestRoot.size())) {
        best = &m;
        bestRoot = r;
      }
    };
    consider(m.host);
    for (const auto& r : m.members) consider(r);
  }
  if (!best) return std::nullopt;
  // For "/data/x" below "/data", cuts 6 characters and leaves "x". When the path is the root
  // itself, min keeps the offset at its length, which gives "" instead of an exception.
  std::string rest = bestRoot == "/" ? h.substr(1) : h.substr(std::min(h.size(), bestRoot.size() + 1));
  if (p.hostProfile && bestRoot == "/" && !rest.empty()) {
    // The first name below "/" decides, so a path anywhere inside /proc, for example, has no
    // Windows spelling on the host profile.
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

// A value that is one absolute host path ("/home/u/x", not a ":"-separated list) seen on C:.
std::string hostValueToWindows(const Profile& p, const std::string& v) {
  // A colon marks a list such as "/usr/bin:/bin", which cannot be mapped as one path. Such values,
  // and paths no mount covers, stay as they are.
  if (v.empty() || v[0] != '/' || v.find(':') != std::string::npos || v.find('\n') != std::string::npos) return v;
  auto w = windowsPathIn(p, v);
  return w ? *w : v;
}

// ---- machine.json --------------------------------------------------------------------------------

using nlohmann::json;

// Typed access to machine.json. A wrong type is noted and a fallback returned, so LoadProfile can
// go on filling the profile and check err once at the end; a profile with an error is never
// returned.
struct Reader {
  std::string file;
  std::optional<Error> err;

  void bad(std::string_view what) {
    // Keeps the first problem, the one nearest the top of the checks, and drops later ones.
    if (!err) err = Error(fmt::format("机器配置 {} 有误：{}", file, what), Errc::kInvalid);
  }
  // A missing key and an explicit null both mean the default. An empty string is a value and is
  // returned as such.
  std::string str(const json& j, const char* key, std::string def = {}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return def;
    if (!it->is_string()) {
      bad(fmt::format("“{}”应为字符串", key));
      return def;
    }
    return it->get<std::string>();
  }
  std::optional<uint64_t> bytes(const json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    // Negative and fractional numbers fail here instead of being converted.
    if (!it->is_number_unsigned()) {
      bad(fmt::format("“{}”应为非负整数（字节数）", key));
      return std::nullopt;
    }
    return it->get<uint64_t>();
  }
};

// A mount's value: its host folder, or an object naming it with the flags of a bin's mount.
std::optional<Mount> parseMount(const json& v, const std::string& folder) {
  // A relative host folder is taken from the profile's folder, not the working folder, so a
  // profile folder can be moved with its data.
  auto hostOf = [&](const json& h) -> std::optional<std::string> {
    if (!h.is_string() || h.get<std::string>().empty()) return std::nullopt;
    return canonical(absHost(h.get<std::string>(), folder));
  };
  Mount m;
  // The short form, a plain string, sets the host folder and leaves the flags at their defaults.
  if (!v.is_object()) {
    auto h = hostOf(v);
    if (!h) return std::nullopt;
    m.host = *h;
    return m;
  }
  auto h = v.find("host");
  auto host = h == v.end() ? std::nullopt : hostOf(*h);
  if (!host) return std::nullopt;
  m.host = *host;
  // An absent or null flag keeps its default, while a value of another type refuses the whole
  // mount.
  if (auto o = v.find("ofItsDrive"); o != v.end() && !o->is_null()) {
    if (!o->is_boolean()) return std::nullopt;
    m.ofItsDrive = o->get<bool>();
  }
  if (auto o = v.find("readOnly"); o != v.end() && !o->is_null()) {
    if (!o->is_boolean()) return std::nullopt;
    m.readOnly = o->get<bool>();
  }
  if (auto ms = v.find("members"); ms != v.end() && !ms->is_null()) {
    if (!ms->is_array()) return std::nullopt;
    for (const auto& e : *ms) {
      auto mh = hostOf(e);
      // One bad member refuses the mount too, rather than loading it with fewer folders than were
      // asked for.
      if (!mh) return std::nullopt;
      m.members.push_back(*mh);
    }
  }
  return m;
}

Result<uint32_t> parseSerial(const json& j) {
  // Takes a JSON number up to 32 bits, or hexadecimal text with dashes removed: "1A2B-3C4D"
  // becomes "1A2B3C4D", that is 439041101. A larger number falls through to the failure below.
  if (j.is_number_unsigned() && j.get<uint64_t>() <= UINT32_MAX) return static_cast<uint32_t>(j.get<uint64_t>());
  if (j.is_string()) {
    std::string s = j.get<std::string>();
    s.erase(std::remove(s.begin(), s.end(), '-'), s.end());
    char* end = nullptr;
    unsigned long v = std::strtoul(s.c_str(), &end, 16);
    // Eight digits at most keep the value within 32 bits, and the end test refuses text that
    // strtoul read only in part.
    if (!s.empty() && s.size() <= 8 && end && *end == '\0') return static_cast<uint32_t>(v);
  }
  return Fail("", Errc::kInvalid);
}

Result<char> parseLetter(const std::string& s) {
  std::string_view v(s);
  // Accepts "c" and "c:" alike and gives 'C'; longer text such as "cd" fails the length test
  // below.
  if (v.size() == 2 && v[1] == ':') v.remove_suffix(1);
  if (v.size() != 1 || !std::isalpha(static_cast<unsigned char>(v[0]))) return Fail("", Errc::kInvalid);
  return static_cast<char>(std::toupper(static_cast<unsigned char>(v[0])));
}

// ---- current machine ---------------------------------------------------------------------------

struct State {
  std::mutex mu;  // guards loading, cur's replacement, retired and loadErr
  // Null until the first load. Readers take it without mu; changes are made with mu held.
  std::atomic<const Profile*> cur{nullptr};
  // Replaced profiles stay alive: a reference handed out before an Install must not dangle.
  std::vector<std::unique_ptr<Profile>> retired;
  std::optional<Error> loadErr;

  // Guards env. installLocked takes it while mu is held, so code holding envMu must not call
  // Current, which may need mu.
  std::mutex envMu;
  Env env;
};

State& state() {
  static State* s = new State;  // never destroyed: tasks may read it while the process ends
  return *s;
}

// The caller holds mu. Fills the environment first and publishes the pointer last, so a thread
// that finds a first profile through cur also finds its environment in place. Variables changed by
// Setenv in the old block are lost.
void installLocked(State& s, Profile p) {
  auto owned = std::make_unique<Profile>(std::move(p));
  {
    std::lock_guard lk(s.envMu);
    s.env = dedupe(owned->env);
  }
  // The release store pairs with the acquire loads of cur: whoever sees the pointer sees the
  // finished profile behind it.
  s.cur.store(owned.get(), std::memory_order_release);
  // Moving the unique_ptr leaves the Profile at its address, so cur stays valid. The current
  // profile sits in this list as well as the replaced ones.
  s.retired.push_back(std::move(owned));
}

const Profile& loadLocked(State& s) {
  // Looked at again under mu, since another thread may have finished the load, or an Install,
  // while this one waited.
  if (auto* p = s.cur.load(std::memory_order_acquire)) return *p;
  std::string folder = processEnv("VELTRANE_MACHINE");
  if (folder.empty()) {
    installLocked(s, HostProfile());
  } else if (auto p = LoadProfile(folder)) {
    installLocked(s, std::move(*p));
  } else {
    // A failed load is kept for LoadError and an empty profile installed in its place, so the load
    // is not tried again on the next call.
    s.loadErr = p.error();
    Profile none;  // no mounts: every path fails rather than touching the host
    none.env = processEnviron();
    installLocked(s, std::move(none));
  }
  return *s.cur.load(std::memory_order_acquire);
}

}  // namespace

// ---- detail: the mapping shared with fs ---------------------------------------------------------

namespace detail {

// A root of "/" already ends in a slash, so the test avoids "//etc"; "/srv/c" with "a" gives
// "/srv/c/a".
std::string Mapped::Host() const {
  std::string h = root;
  for (const auto& e : hosts) {
    if (h.empty() || h.back() != '/') h += '/';
    h += e;
  }
  return h;
}

// Ignores case as Windows paths do, so C:\PROC is hidden along with C:\proc.
bool HiddenRootName(std::string_view name) {
  for (std::string_view h : {"proc", "sys", "dev", "run"}) {
    if (text::EqualFold(name, h)) return true;
  }
  return false;
}

// Strips the device prefix, makes the path absolute, cleans it, converts each name to its host
// spelling, then picks the mount. It does not check that the file exists. A path without a mount
// is kNotFound; a name that HostName refuses is kInvalid.
Result<Mapped> Map(std::string_view winPath) {
  const Profile& p = Current();
  std::string s = winpath::FromSlash(winPath);
  if (s.empty()) return Fail(std::string(kPathNotFound), Errc::kNotFound);
  // \\?\C:\x is C:\x; \\?\UNC\h\s is \\h\s; other device paths (\\.\COM1) are no files here.
  if (s.starts_with(R"(\\?\)") || s.starts_with(R"(\??\)")) {
    // Both prefixes are four characters long. \\?\UNC\srv\share leaves UNC\srv\share, and cutting
    // four more gives \\srv\share.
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
    // Empty when the working folder has no Windows spelling in this profile; a plain relative path
    // then fails, while the other forms can still be resolved.
    std::optional<std::string> here = windowsPathIn(p, cwd());
    if (vol.size() == 2) {  // "C:x": relative to the working folder when it is on that drive
      std::string rest = s.substr(2);
      if (here && text::EqualFold(winpath::VolumeName(*here), vol)) {
        s = winpath::Join(*here, rest);
      } else {
        // The working folder is on another drive, or has no spelling, so "D:x" is taken from the
        // root as "D:\x".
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
  // Cleaning has to come before the split: HostName refuses "..", and a mount must be chosen by
  // the final path.
  m.win = winpath::Clean(s);
  auto elems = winElems(m.win);
  // A two-character volume is a drive, so "1:" is refused as a name rather than looked up as a
  // mount.
  if (elems[0].size() == 2 && !std::isalpha(static_cast<unsigned char>(elems[0][0]))) {
    return Fail(std::string(kInvalidName), Errc::kInvalid);
  }
  // Slot 0 stands for the volume and stays empty, so that elems and hosts share their indexes.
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
    // Skips prefixes longer than the path and those that would not beat the best match so far; on
    // equal length the earlier mount stays.
    if (pe.size() > elems.size() || (best && pe.size() <= bestLen)) continue;
    bool ok = true;
    // Compares whole elements, so the prefix C:\Win does not match C:\Windows.
    for (size_t i = 0; i < pe.size() && ok; i++) ok = text::EqualFold(pe[i], elems[i]);
    if (ok) {
      best = &mt;
      bestLen = pe.size();
    }
  }
  if (!best) return Fail(std::string(kPathNotFound), Errc::kNotFound);
  m.prefix = best->prefix;
  m.root = best->host;
  // Both lists are cut at the same place and stay parallel. A prefix has at least the volume
  // element, so the empty slot 0 of hosts never reaches the result.
  m.elems.assign(elems.begin() + static_cast<std::ptrdiff_t>(bestLen), elems.end());
  m.hosts.assign(hosts.begin() + static_cast<std::ptrdiff_t>(bestLen), hosts.end());
  // Set only for paths served by the "/" mount of the host profile, since the hidden names mean
  // something at that root alone.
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

// ---- profile -------------------------------------------------------------------------------------

const Profile& Current() {
  // After the first load this is one atomic read. The lock is needed only while no profile is
  // installed; loadLocked then repeats the check.
  State& s = state();
  if (auto* p = s.cur.load(std::memory_order_acquire)) return *p;
  std::lock_guard lk(s.mu);
  return loadLocked(s);
}

// An Install before the first Current also prevents the usual load, because loadLocked finds cur
// already set. References to the old profile stay valid.
void Install(Profile p) {
  State& s = state();
  std::lock_guard lk(s.mu);
  s.loadErr.reset();
  installLocked(s, std::move(p));
}

std::optional<Error> LoadError() {
  State& s = state();
  std::lock_guard lk(s.mu);
  // Forces the load, so that an empty answer means the profile loaded and not that nobody has
  // asked for it yet.
  loadLocked(s);
  return s.loadErr;
}

namespace {

// The host user's home (HOME wins when absolute) and name.
std::string hostHome(uid_t uid, std::string* user) {
  std::string home;
  struct passwd pw{}, *res = nullptr;
  // The text fields of pw point into this buffer, so they are copied into strings before it goes
  // away.
  std::vector<char> buf(16384);
  // getpwuid_r also returns 0 when the user has no entry; res is null then, and only HOME or the
  // "/" fallback is left.
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) == 0 && res) {
    if (user) *user = pw.pw_name ? pw.pw_name : "";
    home = pw.pw_dir ? pw.pw_dir : "";
  }
  if (std::string h = processEnv("HOME"); !h.empty() && h[0] == '/') home = h;
  if (home.empty()) home = "/";
  return cleanHost(home);
}

}  // namespace

std::string HostTemp() {
  uid_t uid = ::getuid();
  std::string home = hostHome(uid, nullptr);
  std::string t = processEnv("TMPDIR");
  // Never a folder shared with other users (the usual TMPDIR=/tmp among them).
  if (!t.empty() && t[0] == '/' && !sharedFolder(cleanHost(t), uid)) return cleanHost(t);
  // With a home of "/" the prefix is dropped, giving "/.cache/tmp" and not "//.cache/tmp".
  return (home == "/" ? "" : home) + "/.cache/tmp";
}

// Describes this host as a Windows machine. The order matters: the mounts come first because the
// executable path, the environment values and the folder defaults are all translated through them
// by windowsPathIn.
Profile HostProfile() {
  Profile p;
  p.hostProfile = true;
  p.mounts.push_back({R"(C:\)", "/"});
  // The host's own answers to what Windows keeps in these places, for reading only: the hosts
  // file and the crash dumps. A pending restart is Debian's flag file.
  p.mounts.push_back({R"(C:\Windows\System32\drivers\etc\hosts)", "/etc/hosts", false, {}, true});
  // Being read-only, this mount is skipped by windowsPathIn, so "/var/crash" is still spelled
  // C:\var\crash on the way back.
  p.mounts.push_back({R"(C:\Windows\Minidump)", "/var/crash", false, {}, true});
  p.rebootFlag = "/run/reboot-required";

  std::string seed = machineSeed();
  Drive c;
  c.letter = 'C';
  c.type = "fixed";
  c.volumeGuid = guidFrom("veltrane volume C:" + seed);
  c.serial = serialFrom("veltrane volume C:" + seed);
  c.fileSystem = "NTFS";
  p.drives.push_back(c);

  uid_t uid = ::getuid();
  std::string user;
  std::string home = hostHome(uid, &user);
  if (user.empty()) user = processEnv("USER");
  if (user.empty()) user = "user";
  char hostName[256] = {};
  ::gethostname(hostName, sizeof hostName - 1);

  p.userName = user;
  // The offset puts the account number at 1000 or above: uid 0 gives 1000 and uid 1000 gives 2000.
  p.userSid = sidFrom("veltrane user:" + seed, static_cast<uint32_t>(uid) + 1000);
  p.computerName = hostName;
  // Root on this host is not Windows elevation: the program never runs elevated here.
  p.elevated = false;
  p.searchPath = defaultSearchPath();

  char exe[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  // readlink adds no terminator, hence the spare byte in the size passed above and the one written
  // here. On failure exePath stays empty.
  if (n > 0) {
    exe[n] = '\0';
    p.exePath = windowsPathIn(p, exe).value_or("");
  }

  // The process environment, names kept, each host path in it seen as that path on C:.
  Env env = processEnviron();
  // Comes before the defaults below, which are Windows text already. Variable names are not
  // changed.
  for (auto& kv : env) kv.second = hostValueToWindows(p, kv.second);

  // A host folder without a Windows spelling, such as a home below /run, gives "".
  auto win = [&](const std::string& host) { return windowsPathIn(p, host).value_or(""); };
  // A relative value is ignored and the folder below the home is used instead.
  auto xdg = [&](const char* var, const char* fallback) {
    std::string v = processEnv(var);
    return (!v.empty() && v[0] == '/') ? cleanHost(v) : home + fallback;
  };
  std::string profileDir = win(home);
  std::string temp = win(HostTemp());

  // From here on the defaults fill gaps: a variable the process already has, in any case of
  // letters, keeps its value.
  setDefault(env, "USERPROFILE", profileDir);
  setDefault(env, "APPDATA", win(xdg("XDG_CONFIG_HOME", "/.config")));
  setDefault(env, "LOCALAPPDATA", win(xdg("XDG_DATA_HOME", "/.local/share")));
  setDefault(env, "TEMP", temp);
  setDefault(env, "TMP", temp);
  setDefault(env, "USERNAME", user);
  setDefault(env, "USERDOMAIN", hostName);
  setDefault(env, "COMPUTERNAME", hostName);
  setDefault(env, "SystemRoot", R"(C:\Windows)");
  setDefault(env, "windir", R"(C:\Windows)");
  setDefault(env, "SystemDrive", "C:");
  setDefault(env, "ProgramFiles", R"(C:\Program Files)");
  setDefault(env, "ProgramFiles(x86)", R"(C:\Program Files (x86))");
  setDefault(env, "ProgramW6432", R"(C:\Program Files)");
  setDefault(env, "CommonProgramFiles", R"(C:\Program Files\Common Files)");
  setDefault(env, "CommonProgramFiles(x86)", R"(C:\Program Files (x86)\Common Files)");
  setDefault(env, "ProgramData", R"(C:\ProgramData)");
  setDefault(env, "ALLUSERSPROFILE", R"(C:\ProgramData)");
  setDefault(env, "PUBLIC", R"(C:\Users\Public)");
  setDefault(env, "HOMEDRIVE", "C:");
  setDefault(env, "HOMEPATH", profileDir.size() > 2 ? profileDir.substr(2) : "\\");
  setDefault(env, "ComSpec", R"(C:\Windows\system32\cmd.exe)");
  setDefault(env, "OS", "Windows_NT");
  setDefault(env, "PROCESSOR_ARCHITECTURE", "AMD64");
  // sysconf gives -1 when it cannot tell; the floor keeps the count at 1 or more.
  setDefault(env, "NUMBER_OF_PROCESSORS", std::to_string(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN))));
  setDefault(env, "PATHEXT", ".COM;.EXE;.BAT;.CMD;.VBS;.VBE;.JS;.JSE;.WSF;.WSH;.MSC");
  // The host's PATH is a ":" list of Linux folders, meaningless to a Windows program.
  setVar(env, "PATH", R"(C:\Windows\system32;C:\Windows)");
  p.env = std::move(env);

  if (std::string st = processEnv("XDG_STATE_HOME"); !st.empty() && st[0] == '/') {
    p.stateDir = cleanHost(st) + "/veltrane";
  } else {
    p.stateDir = (home == "/" ? "" : home) + "/.local/state/veltrane";
  }
  // "/$Recycle.Bin" is not the user's to write: C:'s bin of this user lives in the emulated state,
  // and has a member on each other host file system holding the user's files, so that deleting
  // them to it stays a rename.
  Mount bin{R"(C:\$Recycle.Bin\)" + p.userSid, p.stateDir + "/RecycleBin", true, {}};
  // File systems that already have a bin folder. The main bin's own comes first, so no member is
  // added beside it.
  std::vector<dev_t> seen;
  if (auto d = deviceOf(bin.host)) seen.push_back(*d);
  std::string tempHost = HostTemp();
  // Everything before the last slash, but at least one character: "/home/u/.cache/tmp" gives
  // "/home/u/.cache" and "/tmp" gives "/".
  std::string tempParent = tempHost.substr(0, std::max<size_t>(1, tempHost.rfind('/')));
  std::pair<std::string, std::string> holders[] = {
      {home, home + "/.local/state/veltrane/RecycleBin"},
      {xdg("XDG_DATA_HOME", "/.local/share"), xdg("XDG_DATA_HOME", "/.local/share") + "/veltrane/RecycleBin"},
      // Beside TEMP, never in it (cleaning TEMP would empty the bin), and only in a folder of the
      // user's own (never the shared /tmp).
      {tempHost, ownedBy(tempParent, uid) ? tempParent + "/.veltrane-RecycleBin" : ""},
  };
  // Order decides when two holders share a file system: the first one usable gets the member and
  // the later one is skipped. An empty member means the folder did not qualify.
  for (const auto& [folder, member] : holders) {
    auto d = deviceOf(folder);
    if (!d || member.empty() || std::find(seen.begin(), seen.end(), *d) != seen.end()) continue;
    if (deviceOf(member) != d) continue;  // a mount point between them: not this file system after all
    seen.push_back(*d);
    bin.members.push_back(member);
  }
  p.mounts.push_back(std::move(bin));
  return p;
}

// An unreadable file, bad JSON or a top level that is no object fails at once. Problems with
// single fields go to the Reader, and the first of them is returned at the end, so a caller gets a
// complete profile or an error.
Result<Profile> LoadProfile(const std::string& folderArg) {
  // The real path also seeds the default GUIDs and SID, so reaching an existing folder through a
  // link gives the same ids.
  std::string folder = canonical(absHost(folderArg));
  std::string file = folder + "/machine.json";
  auto text = file::ReadRegular(file, 16 << 20);
  if (!text) {
    return Fail(fmt::format("读取机器配置 {} 失败：{}", file, text.error().text()),
                text.error().code() == Errc::kNotFound ? Errc::kNotFound : Errc::kInvalid);
  }
  json j;
  try {
    j = json::parse(*text);
  } catch (const json::exception& e) {
    return Fail(fmt::format("机器配置 {} 不是有效的 JSON：{}", file, e.what()), Errc::kInvalid);
  }
  if (!j.is_object()) return Fail(fmt::format("机器配置 {} 有误：顶层应为对象", file), Errc::kInvalid);

  Reader rd{file, {}};
  Profile p;
  auto mounts = j.find("mounts");
  if (mounts == j.end() || !mounts->is_object() || mounts->empty()) {
    rd.bad("缺少挂载表“mounts”（Windows 路径前缀 → 主机文件夹）");
  } else {
    for (const auto& [prefix, host] : mounts->items()) {
      std::string pre = winpath::FromSlash(prefix);
      if (pre.size() == 2 && pre[1] == ':') pre += '\\';  // "C:" names the drive, not its working folder
      pre = winpath::Clean(pre);
      if (!winpath::IsAbs(pre)) {
        rd.bad(fmt::format("挂载前缀“{}”不是 Windows 绝对路径", prefix));
        continue;
      }
      auto m = parseMount(host, folder);
      if (!m) {
        rd.bad(fmt::format("挂载“{}”的主机文件夹应为非空字符串，或 {{\"host\": …, \"ofItsDrive\": …, \"members\": […]}}", prefix));
        continue;
      }
      // The derived drives below take their letter from here, and DriveOf compares with a capital.
      if (pre.size() >= 2 && pre[1] == ':') pre[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(pre[0])));
      m->prefix = pre;
      p.mounts.push_back(std::move(*m));
    }
  }

  if (auto drives = j.find("drives"); drives != j.end() && !drives->is_null()) {
    if (!drives->is_array()) rd.bad("“drives”应为数组");
    // A value of the wrong type is reported above and then read as an empty array, so the
    // remaining sections are still checked. The same pattern returns in the sections below.
    for (const auto& d : drives->is_array() ? *drives : json::array()) {
      if (!d.is_object()) {
        rd.bad("“drives”的每一项应为对象");
        continue;
      }
      Drive dr;
      auto letter = parseLetter(rd.str(d, "letter"));
      if (!letter) {
        rd.bad("盘符“letter”应为一个字母，如 \"C\"");
        continue;
      }
      dr.letter = *letter;
      dr.type = rd.str(d, "type", "fixed");
      // The default depends on the letter and the profile folder, so two drives of one profile
      // differ and each keeps its GUID between loads.
      dr.volumeGuid = rd.str(d, "volumeGuid", guidFrom(fmt::format("veltrane volume {}: {}", dr.letter, folder)));
      if (auto s = d.find("serial"); s != d.end() && !s->is_null()) {
        auto v = parseSerial(*s);
        if (!v) rd.bad("卷序列号“serial”应为 32 位无符号数或 \"XXXX-XXXX\"");
        dr.serial = v.value_or(0);
      } else {
        // Derived from the GUID, so a file that gives volumeGuid but no serial still gets a fixed
        // serial.
        dr.serial = serialFrom(dr.volumeGuid);
      }
      dr.label = rd.str(d, "label");
      dr.fileSystem = rd.str(d, "fileSystem", "NTFS");
      dr.totalBytes = rd.bytes(d, "totalBytes");
      dr.freeBytes = rd.bytes(d, "freeBytes");
      dr.device = rd.str(d, "device");
      p.drives.push_back(dr);
    }
  } else {
    // Without a drives section, each mount of a whole drive makes a fixed one: "D:\" has three
    // characters and qualifies, while "D:\data" does not. An empty array does not come here and
    // means no drives.
    for (const auto& m : p.mounts) {
      if (m.prefix.size() != 3 || m.prefix[1] != ':') continue;
      Drive dr;
      dr.letter = m.prefix[0];
      dr.type = "fixed";
      dr.volumeGuid = guidFrom(fmt::format("veltrane volume {}: {}", dr.letter, folder));
      dr.serial = serialFrom(dr.volumeGuid);
      dr.fileSystem = "NTFS";
      p.drives.push_back(dr);
    }
  }

  Env fileEnv;
  if (auto env = j.find("env"); env != j.end() && !env->is_null()) {
    if (!env->is_object()) {
      rd.bad("“env”应为对象（变量名 → 值）");
    } else {
      for (const auto& [k, v] : env->items()) {
        if (!v.is_string()) {
          rd.bad(fmt::format("环境变量“{}”的值应为字符串", k));
          continue;
        }
        fileEnv.emplace_back(k, v.get<std::string>());
      }
    }
  }
  // Starts from the process environment, so machine.json needs to name just the variables that
  // differ.
  Env env = processEnviron();
  for (const auto& [k, v] : fileEnv) {
    auto it = findVar(env, k);
    if (it != env.end()) {
      *it = {k, v};  // the file's spelling of the name too
    } else {
      env.emplace_back(k, v);
    }
  }
  // Linux allows http_proxy beside HTTP_PROXY; the Windows block has room for one of them.
  p.env = dedupe(env);

  p.userName = rd.str(j, "userName", "user");
  p.userSid = rd.str(j, "userSid", sidFrom("veltrane user:" + folder, 1001));
  p.computerName = rd.str(j, "computerName", "PC");
  if (auto e = j.find("elevated"); e != j.end() && !e->is_null()) {
    if (!e->is_boolean()) rd.bad("“elevated”应为 true 或 false");
    // A value that is not a boolean is reported and leaves the profile not elevated.
    p.elevated = e->is_boolean() && e->get<bool>();
  }
  if (auto sp = j.find("searchPath"); sp != j.end() && !sp->is_null()) {
    if (!sp->is_array()) rd.bad("“searchPath”应为字符串数组");
    for (const auto& d : sp->is_array() ? *sp : json::array()) {
      if (!d.is_string()) {
        rd.bad("“searchPath”应为字符串数组");
        continue;
      }
      p.searchPath.push_back(d.get<std::string>());
    }
  } else {
    // Used when the key is absent or null; an empty array gives an empty search path.
    p.searchPath = defaultSearchPath();
  }
  if (auto m = j.find("memory"); m != j.end() && !m->is_null()) {
    if (!m->is_object()) rd.bad("“memory”应为对象");
    // The conditional makes a temporary, and binding it to a const reference keeps it alive for
    // the reads below.
    const json& mj = m->is_object() ? *m : json::object();
    p.memory = MemoryFigures{rd.bytes(mj, "total").value_or(0), rd.bytes(mj, "avail").value_or(0),
                             rd.bytes(mj, "commitLimit").value_or(0), rd.bytes(mj, "committed").value_or(0)};
  }
  if (auto a = j.find("adapters"); a != j.end() && !a->is_null()) {
    if (!a->is_array()) rd.bad("“adapters”应为数组");
    // Set even for an empty array, which keeps "no adapters" apart from a file that says nothing
    // about them. SaveProfile writes the two differently.
    p.adapters.emplace();
    for (const auto& aj : a->is_array() ? *a : json::array()) {
      if (!aj.is_object()) {
        rd.bad("“adapters”的每一项应为对象");
        continue;
      }
      NetAdapter n;
      n.guid = rd.str(aj, "guid");
      n.name = rd.str(aj, "name");
      n.gateway = rd.str(aj, "gateway");
      auto d = aj.find("dhcp");
      // True unless the file says false outright.
      n.dhcp = d == aj.end() || !d->is_boolean() || d->get<bool>();
      // The address lists are read leniently: a key that is not an array is passed over, as are
      // entries that are not strings.
      auto strs = [&](const char* key, std::vector<std::string>& out) {
        auto it = aj.find(key);
        if (it == aj.end() || !it->is_array()) return;
        for (const auto& v : *it) {
          if (v.is_string()) out.push_back(v.get<std::string>());
        }
      };
      strs("addresses", n.addresses);
      strs("dhcpDns", n.dhcpDns);
      strs("staticDns", n.staticDns);
      p.adapters->push_back(std::move(n));
    }
  }
  if (auto sv = j.find("services"); sv != j.end() && !sv->is_null()) {
    if (!sv->is_array()) rd.bad("“services”应为数组");
    // As with the adapters, an empty list is kept apart from an absent section.
    p.services.emplace();
    for (const auto& e : sv->is_array() ? *sv : json::array()) {
      if (!e.is_object()) {
        rd.bad("“services”的每一项应为 {\"name\": …, \"state\": …}");
        continue;
      }
      p.services->emplace_back(rd.str(e, "name"), rd.str(e, "state"));
    }
  }
  if (auto f = j.find("filter"); f != j.end() && !f->is_null()) {
    // When filter is not an object, fa equals end() and the block below is skipped, leaving ok
    // false for the report.
    auto fa = f->is_object() ? f->find("fanotify") : f->end();
    bool ok = f->is_object();
    if (ok && fa != f->end() && !fa->is_null()) {
      ok = fa->is_array();
      for (const auto& d : fa->is_array() ? *fa : json::array()) {
        if (d.is_string()) p.fanotifyFolders.push_back(d.get<std::string>());
        else ok = false;
      }
    }
    if (!ok) rd.bad("“filter”应为 {\"fanotify\": [Windows 文件夹, …]}");
  }
  p.stateDir = absHost(rd.str(j, "stateDir", "state"), folder);
  // The empty test matters: absHost would turn "" into the profile folder itself.
  if (std::string rf = rd.str(j, "rebootFlag"); !rf.empty()) p.rebootFlag = absHost(rf, folder);
  p.exePath = rd.str(j, "exePath");
  // Needs the mounts read above, since the running program's path is translated through this
  // profile and not the current one.
  if (p.exePath.empty()) {
    char exe[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
      exe[n] = '\0';
      p.exePath = windowsPathIn(p, exe).value_or("");
    }
  }
  // The single exit for the problems collected by the Reader.
  if (rd.err) return Fail(*rd.err);
  return p;
}

// Writes the keys LoadProfile reads. Optional parts are left out when unset, so they are unset
// again after loading.
Status SaveProfile(const Profile& p, const std::string& folder) {
  json j = json::object();
  json mounts = json::object();
  for (const auto& m : p.mounts) {
    // A mount without flags or members is written in the short string form that parseMount also
    // accepts.
    if (!m.ofItsDrive && m.members.empty() && !m.readOnly) {
      mounts[m.prefix] = m.host;
    } else {
      mounts[m.prefix] = {{"host", m.host}, {"ofItsDrive", m.ofItsDrive}, {"members", m.members}};
      if (m.readOnly) mounts[m.prefix]["readOnly"] = true;
    }
  }
  j["mounts"] = mounts;
  json drives = json::array();
  for (const auto& d : p.drives) {
    drives.push_back({{"letter", std::string(1, d.letter)},
                      {"type", d.type},
                      {"volumeGuid", d.volumeGuid},
                      {"serial", d.serial},
                      {"label", d.label},
                      {"fileSystem", d.fileSystem}});
    // An unknown size is omitted rather than written as 0, which would read back as a known size.
    if (d.totalBytes) drives.back()["totalBytes"] = *d.totalBytes;
    if (d.freeBytes) drives.back()["freeBytes"] = *d.freeBytes;
    if (!d.device.empty()) drives.back()["device"] = d.device;
  }
  j["drives"] = drives;
  json env = json::object();
  // JSON object keys are kept sorted here, so the order of the block is not preserved.
  for (const auto& [k, v] : p.env) env[k] = v;
  j["env"] = env;
  j["userName"] = p.userName;
  j["userSid"] = p.userSid;
  j["computerName"] = p.computerName;
  j["elevated"] = p.elevated;
  j["exePath"] = p.exePath;
  j["searchPath"] = p.searchPath;
  j["stateDir"] = p.stateDir;
  if (!p.rebootFlag.empty()) j["rebootFlag"] = p.rebootFlag;
  if (p.memory) {
    j["memory"] = {{"total", p.memory->total}, {"avail", p.memory->avail}, {"commitLimit", p.memory->commitLimit},
                   {"committed", p.memory->committed}};
  }
  if (p.adapters) {
    json as = json::array();
    for (const auto& a : *p.adapters) {
      as.push_back({{"guid", a.guid}, {"name", a.name}, {"addresses", a.addresses}, {"gateway", a.gateway},
                    {"dhcp", a.dhcp}, {"dhcpDns", a.dhcpDns}, {"staticDns", a.staticDns}});
    }
    j["adapters"] = as;
  }
  if (p.services) {
    json sv = json::array();
    for (const auto& [name, st] : *p.services) sv.push_back({{"name", name}, {"state", st}});
    j["services"] = sv;
  }
  if (!p.fanotifyFolders.empty()) j["filter"] = {{"fanotify", p.fanotifyFolders}};
  // A host string may hold bytes that are not UTF-8, on which dump throws by default; replace
  // writes U+FFFD for them instead.
  std::string body = j.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
  if (auto st = file::WriteAtomic(folder + "/machine.json", body, 0644); !st) {
    return Fail(st.error().Wrap("保存机器配置失败"));
  }
  return Ok();
}

// ---- environment ---------------------------------------------------------------------------------

std::optional<std::string> LookupEnv(std::string_view name) {
  // Called for its effect: the first load fills s.env. It has to come before the lock, because
  // that load takes envMu itself and would deadlock under it.
  Current();
  State& s = state();
  std::lock_guard lk(s.envMu);
  auto it = findVar(s.env, name);
  if (it == s.env.end()) return std::nullopt;
  return it->second;
}

// An unset variable and an empty one look the same here; LookupEnv tells them apart.
std::string Getenv(std::string_view name) { return LookupEnv(name).value_or(""); }

void Setenv(std::string_view name, std::string_view value) {
  Current();
  State& s = state();
  std::lock_guard lk(s.envMu);
  // Changes this block alone. The process's own environ is untouched, and the next Install
  // replaces the block.
  setVar(s.env, name, value);
}

void Unsetenv(std::string_view name) {
  Current();
  State& s = state();
  std::lock_guard lk(s.envMu);
  auto it = findVar(s.env, name);
  if (it != s.env.end()) s.env.erase(it);
}

std::vector<std::pair<std::string, std::string>> Environ() {
  Current();
  State& s = state();
  std::lock_guard lk(s.envMu);
  // A copy made while the lock is held, so the caller can walk it freely while others change
  // variables.
  return s.env;
}

std::string ExpandEnvironmentStrings(std::string_view src) {
  Current();
  State& s = state();
  // Held for the whole expansion, so all names are looked up in one state of the block.
  std::lock_guard lk(s.envMu);
  std::string out;
  size_t i = 0;
  while (i < src.size()) {
    size_t pct = src.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(src.substr(i));
      break;
    }
    out.append(src.substr(i, pct - i));
    size_t end = src.find('%', pct + 1);
    if (end == std::string_view::npos) {  // unterminated: the rest as it is
      out.append(src.substr(pct));
      break;
    }
    std::string_view name = src.substr(pct + 1, end - pct - 1);
    // "%%" has an empty name and is kept as two percent signs. An inserted value is not scanned
    // again, so percent signs in it stay.
    auto it = name.empty() ? s.env.end() : findVar(s.env, name);
    if (it != s.env.end()) {
      out += it->second;
    } else {
      out.append(src.substr(pct, end - pct + 1));  // "%NAME%" kept whole, scanning goes on after it
    }
    // Goes on after the closing percent sign even when the name was unknown: with X unset, "%X%A%"
    // keeps "%X%", and the "A%" left over is unterminated and stays too.
    i = end + 1;
  }
  return out;
}

// ---- drives and paths ----------------------------------------------------------------------------

std::optional<Drive> DriveOf(char letter) {
  // Letters are stored as capitals, so 'c' and 'C' find the same drive.
  char up = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  for (const auto& d : Current().drives) {
    if (d.letter == up) return d;
  }
  return std::nullopt;
}

std::optional<std::string> HostPath(std::string_view winPath) {
  auto m = detail::Map(winPath);
  // Map's reasons for failing are dropped here: an unmapped path and an invalid name both give
  // nullopt.
  if (!m) return std::nullopt;
  return m->Host();
}

std::optional<std::string> WindowsPath(std::string_view hostPath) {
  // Without this test an empty path would be resolved to the working folder.
  if (hostPath.empty()) return std::nullopt;
  return windowsPathIn(Current(), hostPath);
}

}  // namespace veltrane::platform
