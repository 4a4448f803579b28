/*
 * Makes a Windows machine out of a temporary folder and a platform profile, and installs it as the
 * current one. Calls that change the machine edit profile_ and then Apply it, which installs the
 * whole profile again and saves it to Dir(). Write and Mkdir get their host path from Host, which
 * asks platform::fs rather than reading profile_. The destructor installs the profile that was
 * current at construction, so nested machines must end in reverse order.
 */
#include "testing/fake_machine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "platform/fs.h"

namespace veltrane::testing {

namespace {

// The GUID and serial come from the upper-case letter, so they differ between drives and repeat
// between runs: 'C' is 0x43, giving a GUID ending in 43 and serial 0x1A2B0043.
platform::Drive fakeDrive(char letter, std::string_view type) {
  platform::Drive d;
  d.letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  d.type = std::string(type);
  d.volumeGuid = fmt::format("{{5a1e0000-0000-4000-8000-0000000000{:02x}}}", static_cast<unsigned>(d.letter));
  d.serial = 0x1A2B0000u + static_cast<uint32_t>(d.letter);
  d.fileSystem = "NTFS";
  return d;
}

// Folders that exist already are no error, so callers need not check first.
void mkdirs(const std::string& host) {
  std::error_code ec;
  std::filesystem::create_directories(host, ec);
  if (ec) ADD_FAILURE() << "mkdir " << host << ": " << ec.message();
}

// Names match without regard to case, as on Windows: setting "PATH" changes the "Path" entry and
// keeps its spelling. A new name goes at the end.
void setVar(std::vector<std::pair<std::string, std::string>>& env, std::string_view name, std::string_view value) {
  for (auto& [k, v] : env) {
    if (text::EqualFold(k, name)) {
      v = std::string(value);
      return;
    }
  }
  env.emplace_back(std::string(name), std::string(value));
}

}  // namespace

// The old profile is taken here because Apply, at the end of the body, replaces it.
FakeMachine::FakeMachine() : previous_(platform::Current()) {
  auto& p = profile_;
  p.mounts.push_back({R"(C:\)", tmp_.Join("c")});
  p.drives.push_back(fakeDrive('C', "fixed"));
  p.userName = "u";
  p.userSid = "S-1-5-21-1004336348-1177238915-682003330-1001";
  p.computerName = "TESTPC";
  p.elevated = false;
  p.exePath = R"(C:\Program Files\Veltrane\veltrane.exe)";
  p.searchPath = {R"(C:\Windows\System32)", R"(C:\Windows)", R"(C:\Windows\System32\WindowsPowerShell\v1.0)"};
  p.stateDir = tmp_.Join("state");
  p.env = {
      {"ALLUSERSPROFILE", R"(C:\ProgramData)"},
      {"APPDATA", R"(C:\Users\u\AppData\Roaming)"},
      {"CommonProgramFiles", R"(C:\Program Files\Common Files)"},
      {"COMPUTERNAME", "TESTPC"},
      {"ComSpec", R"(C:\Windows\system32\cmd.exe)"},
      {"HOMEDRIVE", "C:"},
      {"HOMEPATH", R"(\Users\u)"},
      {"LOCALAPPDATA", R"(C:\Users\u\AppData\Local)"},
      {"OS", "Windows_NT"},
      {"Path", R"(C:\Windows\system32;C:\Windows)"},
      {"PATHEXT", ".COM;.EXE;.BAT;.CMD;.VBS;.VBE;.JS;.JSE;.WSF;.WSH;.MSC"},
      {"ProgramData", R"(C:\ProgramData)"},
      {"ProgramFiles", R"(C:\Program Files)"},
      {"ProgramFiles(x86)", R"(C:\Program Files (x86))"},
      {"ProgramW6432", R"(C:\Program Files)"},
      {"PUBLIC", R"(C:\Users\Public)"},
      {"SystemDrive", "C:"},
      {"SystemRoot", R"(C:\Windows)"},
      {"TEMP", R"(C:\Users\u\AppData\Local\Temp)"},
      {"TMP", R"(C:\Users\u\AppData\Local\Temp)"},
      {"USERDOMAIN", "TESTPC"},
      {"USERNAME", "u"},
      {"USERPROFILE", R"(C:\Users\u)"},
      {"windir", R"(C:\Windows)"},
  };
  mkdirs(tmp_.Join("c"));
  mkdirs(p.stateDir);
  // What every Windows machine has, so code that expects the profile folders finds them.
  for (const char* d : {"Users/u/AppData/Local/Temp", "Users/u/AppData/Roaming", "Users/Public", "Windows/System32",
                        "Program Files", "Program Files (x86)", "ProgramData"}) {
    mkdirs(tmp_.Join(std::string("c/") + d));
  }
  // Comes last, so the machine becomes current with its folders, stateDir among them, already
  // made.
  Apply();
}

FakeMachine::~FakeMachine() { platform::Install(std::move(previous_)); }

void FakeMachine::Apply() {
  platform::Install(profile_);
  // A failed save fails the test, but the profile stays installed.
  if (auto st = platform::SaveProfile(profile_, Dir()); !st) ADD_FAILURE() << st.error().text();
}

void FakeMachine::AddDrive(char letter, std::string_view type) {
  char up = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  // The host folder has the lower-case letter and the mount the upper-case one: 'd' or 'D' gives
  // folder d mounted as D:\.
  std::string host = tmp_.Join(std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(up)))));
  mkdirs(host);
  profile_.mounts.push_back({std::string(1, up) + ":\\", host});
  profile_.drives.push_back(fakeDrive(up, type));
  Apply();
}

// hostDir may lie outside the temporary folder; it is made when missing.
void FakeMachine::Mount(std::string_view winPrefix, const std::string& hostDir) {
  mkdirs(hostDir);
  profile_.mounts.push_back({std::string(winPrefix), hostDir});
  Apply();
}

// The prefix uses the user SID of this moment, so call SetUser first: a later change leaves this
// mount under the old SID.
void FakeMachine::SpanBin(char letter, std::vector<std::string> members) {
  std::string prefix = fmt::format("{}:\\$Recycle.Bin\\{}", static_cast<char>(std::toupper(static_cast<unsigned char>(letter))),
                                   profile_.userSid);
  // The first three characters are the drive root, such as D:\. A drive with no host path falls
  // back to the temporary folder itself. Unlike Mount, this makes no folder.
  std::string drive = platform::HostPath(prefix.substr(0, 3)).value_or(tmp_.path());
  profile_.mounts.push_back({prefix, drive + "/$Recycle.Bin/" + profile_.userSid, true, std::move(members)});
  Apply();
}

// An empty result means the failure is already reported, so Write and Mkdir just return on it.
std::string FakeMachine::Host(std::string_view winPath) const {
  auto h = platform::fs::Resolve(winPath);
  if (!h) {
    ADD_FAILURE() << "no host path for " << winPath << ": " << h.error().text();
    return {};
  }
  return *h;
}

// Makes the parent folders and replaces an existing file; empty data leaves an empty file.
void FakeMachine::Write(std::string_view winPath, std::string_view data) {
  std::string host = Host(winPath);
  if (host.empty()) return;
  mkdirs(std::filesystem::path(host).parent_path().string());
  int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    ADD_FAILURE() << "write " << host << ": " << std::strerror(errno);
    return;
  }
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) {
      ADD_FAILURE() << "write " << host << ": " << std::strerror(errno);
      break;
    }
    // write may take only part: if it takes 4 of 10 bytes, the next round goes on with the other
    // 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
}

void FakeMachine::Mkdir(std::string_view winPath) {
  std::string host = Host(winPath);
  if (!host.empty()) mkdirs(host);
}

void FakeMachine::SetMtime(std::string_view winPath, std::chrono::system_clock::time_point t) {
  if (auto st = platform::fs::Chtimes(winPath, t, t); !st) ADD_FAILURE() << st.error().text();
}

void FakeMachine::SetEnv(std::string_view name, std::string_view value) {
  setVar(profile_.env, name, value);
  Apply();
}

void FakeMachine::UnsetEnv(std::string_view name) {
  // Drops each entry whose name matches in either case; a name that is not there changes nothing.
  std::erase_if(profile_.env, [&](const auto& kv) { return text::EqualFold(kv.first, name); });
  Apply();
}

void FakeMachine::SetElevated(bool on) {
  profile_.elevated = on;
  Apply();
}

void FakeMachine::SetUser(std::string_view name, std::string_view sid) {
  profile_.userName = std::string(name);
  profile_.userSid = std::string(sid);
  setVar(profile_.env, "USERNAME", name);
  Apply();
}

// COMPUTERNAME follows, but USERDOMAIN keeps its value.
void FakeMachine::SetComputerName(std::string_view name) {
  profile_.computerName = std::string(name);
  setVar(profile_.env, "COMPUTERNAME", name);
  Apply();
}

void FakeMachine::SetExePath(std::string_view winPath) {
  profile_.exePath = std::string(winPath);
  Apply();
}

// Separate from the Path variable, which stays as it was.
void FakeMachine::SetSearchPath(std::vector<std::string> dirs) {
  profile_.searchPath = std::move(dirs);
  Apply();
}

}  // namespace veltrane::testing

namespace veltrane::testing {

// The drive must be in the profile already, from the constructor or AddDrive; otherwise the test
// fails and nothing is applied.
void FakeMachine::SetDriveSpace(char letter, uint64_t totalBytes, uint64_t freeBytes) {
  char up = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  for (auto& d : profile_.drives) {
    if (d.letter != up) continue;
    d.totalBytes = totalBytes;
    d.freeBytes = freeBytes;
    Apply();
    return;
  }
  ADD_FAILURE() << "no drive " << up << ":";
}

void FakeMachine::SetService(std::string_view name, std::string_view state) {
  // The list stays unset until the first service is named, which keeps "no list" apart from an
  // empty one.
  if (!profile_.services) profile_.services.emplace();
  auto& list = *profile_.services;
  // Service names match by exact case, unlike variables, so "Spooler" and "spooler" are two
  // entries.
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.first == name; });
  if (it == list.end()) {
    list.emplace_back(std::string(name), std::string(state));
  } else {
    it->second = state;
  }
  Apply();
}

void FakeMachine::SetMemory(platform::MemoryFigures m) {
  profile_.memory = m;
  Apply();
}

// Moves the modification time of each .reg file directly in the current profile's registry folder
// forward, leaving contents alone. It works on whichever machine is installed, not on a given
// object.
void ReloadRegistry() {
  const std::string& sd = platform::Current().stateDir;
  if (sd.empty()) return;
  std::error_code ec;
  // With the error code a missing registry folder gives an empty loop instead of an exception.
  for (const auto& e : std::filesystem::directory_iterator(sd + "/registry", ec)) {
    if (e.path().extension() != ".reg") continue;
    struct stat st;
    if (::stat(e.path().c_str(), &st) != 0) continue;
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    // Counts from the file's own time, not the clock, so each call gives a later time: 12.5 s
    // becomes 13.5, then 14.5. The access time is written back as read.
    times[1].tv_sec += 1;
    EXPECT_EQ(::utimensat(AT_FDCWD, e.path().c_str(), times, 0), 0) << e.path() << ": " << std::strerror(errno);
  }
}

}  // namespace veltrane::testing
