// The shared "downloads" folder of the data directory: the store's installers, the runtime
// mirror's packages and winget's verification downloads. This package owns it: writers take their
// paths here and hold what they are writing or about to run, and the sweeper asks what is held.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace veltrane::downloads {

// The folder, and a name inside it (no folder is created).
std::string Dir();
std::string Path(std::string_view name);

// Marks a file of the folder in use for its lifetime. Holds of one path count: the path stays in
// use until the last of them ends.
class Hold {
 public:
  explicit Hold(std::string_view path);
  ~Hold();
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  std::string path_;  // cleaned
};

// The files held now, as cleaned Windows paths.
std::map<std::string, bool> InUse();

}  // namespace veltrane::downloads
