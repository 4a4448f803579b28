// The profile of the host itself: C:\ is the host root, the profile folders come from the host user,
// and the recycle bin of C: lives in the emulated state with a member on each file system holding
// the user's files.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/linux/machine_internal.h"

namespace veltrane::platform {

namespace detail {
namespace {

// The host file system of a path, or of its nearest existing parent when it is not made yet.
std::optional<dev_t> deviceOf(std::string p) {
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
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 0022) == 0;
}

// A folder other users share (sticky, such as /tmp and /var/tmp, one they may write into, or
// someone else's): emptying it as TEMP would touch their files.
bool sharedFolder(const std::string& p, uid_t uid) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return false;  // made as the user's own when first needed
  return (st.st_mode & (S_ISVTX | S_IWGRP | S_IWOTH)) != 0 || st.st_uid != uid;
}

// A value that is one absolute host path ("/home/u/x", not a ":"-separated list) seen on C:.
std::string hostValueToWindows(const Profile& p, const std::string& v) {
  if (v.empty() || v[0] != '/' || v.find(':') != std::string::npos || v.find('\n') != std::string::npos) return v;
  auto w = windowsPathIn(p, v);
  return w ? *w : v;
}

// The host user's home (HOME wins when absolute) and name.
std::string hostHome(uid_t uid, std::string* user) {
  std::string home;
  struct passwd pw{}, *res = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) == 0 && res) {
    if (user) *user = pw.pw_name ? pw.pw_name : "";
    home = pw.pw_dir ? pw.pw_dir : "";
  }
  if (std::string h = processEnv("HOME"); !h.empty() && h[0] == '/') home = h;
  if (home.empty()) home = "/";
  return cleanHost(home);
}

}  // namespace
}  // namespace detail

std::string HostTemp() {
  using namespace detail;
  uid_t uid = ::getuid();
  std::string home = hostHome(uid, nullptr);
  std::string t = processEnv("TMPDIR");
  // Never a folder shared with other users (the usual TMPDIR=/tmp among them).
  if (!t.empty() && t[0] == '/' && !sharedFolder(cleanHost(t), uid)) return cleanHost(t);
  return (home == "/" ? "" : home) + "/.cache/tmp";
}

Profile HostProfile() {
  using namespace detail;
  Profile p;
  p.hostProfile = true;
  p.mounts.push_back({R"(C:\)", "/"});
  // The host's own answers to what Windows keeps in these places, for reading only: the hosts
  // file and the crash dumps. A pending restart is Debian's flag file.
  p.mounts.push_back({R"(C:\Windows\System32\drivers\etc\hosts)", "/etc/hosts", false, {}, true});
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
  p.userSid = sidFrom("veltrane user:" + seed, static_cast<uint32_t>(uid) + 1000);
  p.computerName = hostName;
  // Root on this host is not Windows elevation: the program never runs elevated here.
  p.elevated = false;
  p.searchPath = defaultSearchPath();

  if (std::string exe = ownExe(); !exe.empty()) p.exePath = windowsPathIn(p, exe).value_or("");

  // The process environment, names kept, each host path in it seen as that path on C:.
  Env env = processEnviron();
  for (auto& kv : env) kv.second = hostValueToWindows(p, kv.second);

  auto win = [&](const std::string& host) { return windowsPathIn(p, host).value_or(""); };
  auto xdg = [&](const char* var, const char* fallback) {
    std::string v = processEnv(var);
    return (!v.empty() && v[0] == '/') ? cleanHost(v) : home + fallback;
  };
  std::string profileDir = win(home);
  std::string temp = win(HostTemp());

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
  std::vector<dev_t> seen;
  if (auto d = deviceOf(bin.host)) seen.push_back(*d);
  std::string tempHost = HostTemp();
  std::string tempParent = tempHost.substr(0, std::max<size_t>(1, tempHost.rfind('/')));
  std::pair<std::string, std::string> holders[] = {
      {home, home + "/.local/state/veltrane/RecycleBin"},
      {xdg("XDG_DATA_HOME", "/.local/share"), xdg("XDG_DATA_HOME", "/.local/share") + "/veltrane/RecycleBin"},
      // Beside TEMP, never in it (cleaning TEMP would empty the bin), and only in a folder of the
      // user's own (never the shared /tmp).
      {tempHost, ownedBy(tempParent, uid) ? tempParent + "/.veltrane-RecycleBin" : ""},
  };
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

}  // namespace veltrane::platform
