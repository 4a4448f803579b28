// The filter port. No minifilter exists here: without a backend the library is missing, as on a
// Windows machine without the Filter Manager's user library; machine.json may ask for fanotify,
// which asks about opens the way the driver would.
#include "platform/filter.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "base/text.h"
#include "platform/linux/filter_fanotify.h"
#include "platform/machine.h"

namespace veltrane::platform::filter {

namespace {

// Connect leaves the port argument untouched; the free Connect below has already reset it, so the
// caller ends up with a null port beside the error.
class NoBackend : public Backend {
 public:
  bool Load() override { return false; }
  uint32_t Connect(std::string_view, std::shared_ptr<Port>&) override { return HResultFromWin32(126); }
};

Seam<std::shared_ptr<Backend>> testBackend;

// A backend in the seam wins, then fanotify when folders are configured, then the shared
// NoBackend. The fanotify backend is built anew on each call, so Load and Connect reach different
// objects and nothing may be kept in one for the other.
std::shared_ptr<Backend> current() {
  if (auto b = testBackend.Get()) return b;
  const auto& folders = Current().fanotifyFolders;
  if (!folders.empty()) return MakeFanotifyBackend(folders);
  static auto none = std::make_shared<NoBackend>();
  return none;
}

// Lowest byte first: 0x11223344 is stored as 44 33 22 11.
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

std::array<uint8_t, kMessageSize> MakeMessage(uint64_t id, uint32_t bodyField, std::u16string_view path) {
  std::array<uint8_t, kMessageSize> m{};
  put32(m.data(), static_cast<uint32_t>(kReplySize));
  put32(m.data() + 8, static_cast<uint32_t>(id));
  put32(m.data() + 12, static_cast<uint32_t>(id >> 32));
  put32(m.data() + 16, bodyField);
  // A longer path is cut at kPathUnits; after a shorter one the zeros from the initialiser remain.
  size_t n = std::min(path.size(), kPathUnits);
  for (size_t i = 0; i < n; i++) {
    m[kPathOffset + 2 * i] = static_cast<uint8_t>(path[i]);
    m[kPathOffset + 2 * i + 1] = static_cast<uint8_t>(path[i] >> 8);
  }
  return m;
}

bool Load() { return current()->Load(); }

uint32_t Connect(std::string_view portName, std::shared_ptr<Port>& out) {
  out.reset();
  return current()->Connect(portName, out);
}

// Accepts exactly a letter and a colon, without a backslash. The letter is raised to upper case
// before the comparison, so "c:" finds the drive stored as 'C'.
std::optional<std::string> QueryDosDevice(std::string_view name) {
  if (name.size() != 2 || name[1] != ':') return std::nullopt;
  char letter = text::ToUpper(name.substr(0, 1))[0];
  const auto& drives = Current().drives;
  for (size_t i = 0; i < drives.size(); i++) {
    if (drives[i].letter != letter) continue;
    if (!drives[i].device.empty()) return drives[i].device;
    // Without a device of its own a drive is numbered by its place in the list: the third one,
    // index 2, becomes \Device\HarddiskVolume3.
    return fmt::format("\\Device\\HarddiskVolume{}", i + 1);
  }
  return std::nullopt;
}

ScopedBackend::ScopedBackend(std::shared_ptr<Backend> b) : Scoped(testBackend, std::move(b)) {}

}  // namespace veltrane::platform::filter
