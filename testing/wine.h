// Wine as the outside judge of the registry files the program writes: one prefix for the whole test
// binary (making one takes seconds and hundreds of MB), ended and removed when the binary ends.
#pragma once

#include <string>
#include <vector>

namespace veltrane::testing {

class Wine {
 public:
  // The shared prefix; none when wine is not installed or the prefix cannot be made.
  static Wine* Get();

  // Runs a Wine program (argv[0] "wine" or "wineserver") with its output dropped; the exit code.
  int run(std::vector<std::string> argv);
  // The Windows name of a host path (Wine maps Z: to the host root).
  static std::string Z(const std::string& host);
  // A scratch folder beside the prefix.
  const std::string& dir() const;
  // Ends the prefix's wineserver and removes the prefix (at the end of the test binary).
  static void Stop();

  struct Impl;

 private:
  explicit Wine(Impl* impl) : impl_(impl) {}
  Impl* impl_;
};

}  // namespace veltrane::testing
