// A whole fake Windows machine in a temp folder, installed as the current profile for the life of
// the object (the previous profile comes back at destruction):
//
//   testing::FakeMachine m;                  // C:\ on <root>/c, user "u", profile folders made
//   m.AddDrive('D');                         // D:\ on <root>/d
//   m.Write(R"(C:\Users\u\Desktop\a.txt)", "hello");
//   m.SetEnv("VELTRANE_HOME", R"(C:\h)");
//
// Every change re-installs the profile and rewrites <root>/machine.json, so a child process started
// with VELTRANE_MACHINE=m.Dir() sees the same machine. Failures are reported as test failures.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine.h"
#include "testing/temp_dir.h"

namespace veltrane::testing {

class FakeMachine {
 public:
  FakeMachine();
  ~FakeMachine();
  FakeMachine(const FakeMachine&) = delete;
  FakeMachine& operator=(const FakeMachine&) = delete;

  // Mounts letter:\ on <root>/<letter in lower case> (created empty) and adds the drive.
  void AddDrive(char letter, std::string_view type = "fixed");
  // An extra mount: a Windows prefix served by a host folder (created when missing).
  void Mount(std::string_view winPrefix, const std::string& hostDir);
  // The user's bin on a drive as one folder over several host file systems: its own place under the
  // drive's folder merged with members (host folders, made on first use like the host profile's).
  void SpanBin(char letter, std::vector<std::string> members);

  // Writes a file, making its folders; the path resolves without regard to case like any other.
  void Write(std::string_view winPath, std::string_view data = "");
  void Mkdir(std::string_view winPath);
  void SetMtime(std::string_view winPath, std::chrono::system_clock::time_point t);
  // The host path of a Windows path (resolved without regard to case).
  std::string Host(std::string_view winPath) const;

  void SetEnv(std::string_view name, std::string_view value);
  void UnsetEnv(std::string_view name);
  void SetElevated(bool on);
  void SetUser(std::string_view name, std::string_view sid);
  void SetComputerName(std::string_view name);
  void SetExePath(std::string_view winPath);
  void SetSearchPath(std::vector<std::string> dirs);
  // Fixed figures in place of the host's: a drive's capacity and free bytes, the memory status.
  void SetDriveSpace(char letter, uint64_t totalBytes, uint64_t freeBytes);
  void SetMemory(platform::MemoryFigures m);
  // Adds or changes a service of the service manager ("running", "stopped", ...).
  void SetService(std::string_view name, std::string_view state);

  const std::string& Root() const { return tmp_.path(); }  // the temp folder
  const std::string& Dir() const { return tmp_.path(); }   // the folder holding machine.json
  const std::string& StateDir() const { return profile_.stateDir; }
  const platform::Profile& profile() const { return profile_; }
  // For changes the helpers above do not cover: edit, then Apply().
  platform::Profile& mutableProfile() { return profile_; }

  // Installs the profile and writes machine.json; the helpers above call it.
  void Apply();

 private:
  TempDir tmp_{"veltrane-machine"};
  platform::Profile profile_;
  platform::Profile previous_;
};

// Makes the registry read every hive file of the current machine again, as a restarted program
// does: each file's time moves on by a second, so the loaded copy no longer matches it.
void ReloadRegistry();

}  // namespace veltrane::testing
