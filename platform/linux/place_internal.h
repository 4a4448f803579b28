// What the judge's parts share on this system: the object held, a reading of the protected places,
// the resolution of a path to the folder holding it. Internal to platform/linux.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/place.h"

namespace veltrane::platform::place {

class Held {
 public:
  Held(int fd, std::string name);
  ~Held();
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  int fd() const { return fd_; }
  const std::string& name() const { return name_; }

 private:
  int fd_;
  std::string name_;  // host name inside fd_
};

struct Zone {
  std::string canon;
  Kind kind;
  bool hasId = false;
  uint64_t volume = 0, fileIndex = 0;
};

// What a reading was taken from; the reading is current while all of it is as it was.
struct ZoneStamp {
  std::string host;  // the place on the host, looked at without fs's mapping
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  bool dated = false;  // a profiles' folder: a profile added or removed changes its time
  struct timespec mtime {};
};

struct Zones::Data {
  std::vector<Zone> zones;
  std::string names;  // the variables and the machine's drives and program path the places were named by
  std::vector<ZoneStamp> stamps;
};

struct ZoneReader {
  // given when it is still current, else a reading now.
  static Zones Current(const Zones* given);
};

namespace resolve {

std::optional<std::string> Canon(std::string_view p);
std::string EnvOr(std::string_view name, std::string_view fallback);

Answer Refuse(Answer a, std::string reason);
// The object held is still the one judged (out: its lstat).
bool StillSame(const Answer& a, struct stat* out = nullptr);
// The mode and owner of the held object.
std::optional<struct stat> HeldStat(const Answer& a);

// Resolves path (its folders, and its end unless entry), opens the folder holding it without
// passing a link and fills a with what lies there; alts gets the other Windows paths the object
// lies at (a second name of a protected folder on the way, a bind mount). Refused only when the
// place cannot be determined.
Answer LocateHeld(std::string_view path, std::string_view act, const std::vector<Zone>& zs, std::vector<std::string>* alts,
                  bool entry = false);

// The host path with every link resolved, the missing tail kept as given.
std::optional<std::string> RealHost(std::string_view win);

}  // namespace resolve

namespace hooks {
ResolveHook Resolving();
CopiedHook Copied();
}  // namespace hooks

}  // namespace veltrane::platform::place
