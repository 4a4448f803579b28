// Children of the test for the process actions: the only processes a test may signal.
//
//   testing::Child c;                       // sleeps until the object goes
//   testing::Child m(Child::MapFile(path)); // maps path and touches every page first
//   testing::Child s(Child::MapShared(path)); // maps path shared and writable
//   testing::Child o(Child::Orphan());      // handed to init: not a descendant of the test
//   testing::Child h(Child::Hold(path));    // keeps path open (Lock: with a write lock on it; Read: only to read)
//   testing::Child w(Child::WorkIn(dir));   // its current folder is dir
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace veltrane::testing {

class Child {
 public:
  struct Options {
    std::string mapFile;  // mapped private and read through before the child reports ready
    bool mapShared = false;  // mapFile mapped shared and writable instead
    bool orphan = false;  // started through a middle process that exits at once
    std::string exec;     // a program to run in place of the sleeping fork (argv[0] only)
    std::string holdFile;  // kept open for reading and appending
    bool lock = false;     // with a write lock on all of holdFile
    std::string workIn;    // the child's current folder
    bool readOnly = false;  // holdFile kept open for reading only
  };
  static Options MapFile(std::string path) { return {.mapFile = std::move(path)}; }
  static Options MapShared(std::string path) { return {.mapFile = std::move(path), .mapShared = true}; }
  static Options Orphan() { return {.orphan = true}; }
  static Options Exec(std::string program) { return {.exec = std::move(program)}; }
  static Options Hold(std::string path) { return {.holdFile = std::move(path)}; }
  static Options Lock(std::string path) { return {.holdFile = std::move(path), .lock = true}; }
  static Options Read(std::string path) { return {.holdFile = std::move(path), .readOnly = true}; }
  static Options WorkIn(std::string dir) { return {.workIn = std::move(dir)}; }

  Child() : Child(Options{}) {}
  explicit Child(const Options& o);  // returns once the child is ready (or has failed: not Alive)
  ~Child();                          // SIGKILL, and reaped when it is ours
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // kill(pid, 0) succeeds: the process is still there (a zombie of ours counts as gone).
  bool Alive() const;
  // Ends and reaps it now; pid() then names no process of ours.
  void Reap();

 private:
  pid_t pid_ = -1;
  bool ours_ = true;
  int pidfd_ = -1;  // an orphan's, which no later process can take over
};

// A field of /proc/<pid>/status in kB ("RssFile"); -1 when missing.
int64_t StatusKiB(pid_t pid, const std::string& field);
// The one-letter state of /proc/<pid>/stat ('T' when stopped); '?' when gone.
char ProcState(pid_t pid);
// Polls until the state is (or is not) want, for at most a few seconds; the last state seen.
char AwaitState(pid_t pid, char want, bool is = true);

}  // namespace veltrane::testing
