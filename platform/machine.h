// The Windows machine as the program sees it: drives, where each Windows path lives on the host,
// the Windows environment block and the identity of the user. Everything in platform/ and every
// package that reads a Windows environment variable goes through this profile.
//
// The profile comes from VELTRANE_MACHINE (a folder holding machine.json) when that variable is set,
// else from the host (C:\ is the host root, the profile folders come from the host user).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace veltrane::platform {

// A Windows path prefix served by a host folder. Prefixes are cleaned Windows paths ("C:\",
// "D:\Games"); the longest matching prefix wins, compared without regard to case.
struct Mount {
  std::string prefix;
  std::string host;
  // Served from elsewhere but part of its drive's volume: renames between it and the drive are
  // tried on the host (and fail there only across host file systems). The host profile's bin.
  bool ofItsDrive = false;
  // Further host folders shown merged into host's, one per host file system (a bin spanning them):
  // listings merge, an entry lives in the folder holding it, and a new entry goes to the one on the
  // file system of what is moved there (host's otherwise).
  std::vector<std::string> members;
  // Shown for reading only: every change under it is refused (the host's own files that the host
  // profile shows at their Windows places).
  bool readOnly = false;
};

struct Drive {
  char letter = 'C';         // upper case
  std::string type;          // "fixed", "removable", "network", "cdrom", "ramdisk"
  std::string volumeGuid;    // "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}"
  uint32_t serial = 0;
  std::string label;
  std::string fileSystem;    // "NTFS"
  std::string device;        // "\Device\HarddiskVolume3"; empty: by its place in the list (platform/filter.h)
  // Fixed capacity and free bytes (tests); without them the host folder's file system answers.
  std::optional<uint64_t> totalBytes;
  std::optional<uint64_t> freeBytes;
};

// Fixed memory figures in bytes (tests); without them the host's memory status answers.
struct MemoryFigures {
  uint64_t total = 0;
  uint64_t avail = 0;
  uint64_t commitLimit = 0;
  uint64_t committed = 0;
};

// A network adapter of the fake machine, as the TCP/IP registry keys describe it.
struct NetAdapter {
  std::string guid;  // "{xxxxxxxx-...}"
  std::string name;  // the connection name ("以太网")
  std::vector<std::string> addresses;  // IPv4 as text
  std::string gateway;
  bool dhcp = true;
  std::vector<std::string> dhcpDns;    // DhcpNameServer
  std::vector<std::string> staticDns;  // NameServer
};

struct Profile {
  std::vector<Mount> mounts;
  std::vector<Drive> drives;
  // The Windows environment block. Names compare without regard to case and keep their case.
  std::vector<std::pair<std::string, std::string>> env;
  std::string userName;
  std::string userSid;
  std::string computerName;
  bool elevated = false;
  std::string exePath;                  // this program's own Windows path
  std::vector<std::string> searchPath;  // Windows folders searched for tools, in order
  std::string stateDir;                 // host folder of the emulated stores (registry, tasks)
  bool hostProfile = false;             // true for the profile made from the host itself
  // Host file whose presence means a restart is pending (the host profile: Debian's
  // /run/reboot-required); the registry then shows Windows Update's RebootRequired key. Empty: none.
  std::string rebootFlag;
  std::optional<MemoryFigures> memory;
  // Listed adapters (tests); without them the host's are read.
  std::optional<std::vector<NetAdapter>> adapters;
  // The service manager's services and their states ("running", "stopped", ...), in order; none:
  // the machine has no service manager.
  std::optional<std::vector<std::pair<std::string, std::string>>> services;
  // Folders whose files the filter port asks about through fanotify (platform/filter.h); none:
  // no filter driver.
  std::vector<std::string> fanotifyFolders;
};

// The current machine. Loaded once on first use; tests replace it with Install. The returned
// reference stays valid until the next Install, which tests call only while no task runs.
const Profile& Current();

// Replaces the current machine (tests). Also resets the environment block to the profile's.
void Install(Profile p);

// Reads <folder>/machine.json. Relative host paths in it are taken relative to the folder. The
// environment block of the result is the process environment overlaid by the file's "env" (the
// file wins for the names it sets), so variables the user sets reach the program.
//
//   {"mounts": {"C:\\": "c", "D:\\": "/abs/d",          required, at least one
//               "C:\\$Recycle.Bin\\S-1-...": {"host": "bin", "ofItsDrive": true, "members": ["/fs2/bin"]},
//               "C:\\Windows\\Minidump": {"host": "/var/crash", "readOnly": true}},
//    "drives": [{"letter": "C", "type": "fixed", "volumeGuid": "{...}", "serial": 1234,
//                "label": "", "fileSystem": "NTFS",
//                "totalBytes": 5000000, "freeBytes": 99,
//                "device": "\\Device\\HarddiskVolume3"}],   default: one fixed drive per drive-root mount
//    "memory": {"total": 8589934592, "avail": 4294967296, "commitLimit": 0, "committed": 0},
//    "env": {"USERPROFILE": "C:\\Users\\u"},
//    "userName": "u", "userSid": "S-1-5-21-...", "computerName": "PC", "elevated": false,
//    "exePath": "C:\\...\\veltrane.exe",                 default: this binary's Windows path, if mounted
//    "searchPath": ["C:\\Windows\\System32", ...],       default: System32, Windows, WindowsPowerShell
//    "adapters": [{"guid": "{...}", "name": "以太网", "addresses": ["192.168.1.5"],
//                  "gateway": "192.168.1.1", "dhcp": true, "dhcpDns": [...], "staticDns": [...]}],
//    "services": [{"name": "BFE", "state": "running"}],   default: no service manager
//    "filter": {"fanotify": ["C:\\Users\\u\\Downloads"]},    default: no filter driver
//    "rebootFlag": "/run/reboot-required",               default: none
//    "stateDir": "state"}                                 default: <folder>/state
Result<Profile> LoadProfile(const std::string& folder);

// Writes p as <folder>/machine.json (atomically), host paths absolute, so that a child process
// pointed at the folder through VELTRANE_MACHINE sees the same machine.
Status SaveProfile(const Profile& p, const std::string& folder);

// Why VELTRANE_MACHINE could not be loaded, or nullopt. Current() then serves a machine with no
// mounts, so nothing on the host is touched by mistake; start-up reports this and stops.
std::optional<Error> LoadError();

// The profile of the host itself (see DESIGN: C:\ is "/", USERPROFILE is $HOME, ...). Reads the
// process environment and a few host facts; changes nothing (TEMP may name a folder not made yet).
Profile HostProfile();

// The host folder the host profile takes as TEMP: $TMPDIR unless it is shared with other users
// (sticky or someone else's, as /tmp is), else the per-user ~/.cache/tmp.
std::string HostTemp();

// The Windows environment, case-insensitive. Getenv answers "" for an unset name.
std::string Getenv(std::string_view name);
std::optional<std::string> LookupEnv(std::string_view name);
void Setenv(std::string_view name, std::string_view value);
void Unsetenv(std::string_view name);
std::vector<std::pair<std::string, std::string>> Environ();

// ExpandEnvironmentStrings: %NAME% replaced by the variable's value; unknown names and a lone "%"
// are kept as they are ("%NOPE%x" stays "%NOPE%x", "%%" stays "%%"), as the Windows function does.
std::string ExpandEnvironmentStrings(std::string_view s);

// The drive of a letter, or nullopt when the machine has no such drive.
std::optional<Drive> DriveOf(char letter);

// Pure text mapping of a Windows path to the host path under the longest matching mount, with no
// look at the disk (so no case resolution: fs::Resolve does that). nullopt when no mount covers it
// or a name spells no host name.
// A rooted path without a drive ("\x", "/x") is on the system drive, as on Windows.
std::optional<std::string> HostPath(std::string_view winPath);

// The reverse: the Windows path under which a host path appears, each host name in its one Windows
// spelling (fs.h), nullopt when none does.
std::optional<std::string> WindowsPath(std::string_view hostPath);

}  // namespace veltrane::platform
