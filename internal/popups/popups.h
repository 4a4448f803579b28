// Advertising pop-ups among the desktop's visible top-level windows: each window scored by fixed
// rules, candidates closed by the close message alone (never injected, suspended or ended), and a
// watch that closes the high scorers every 8 seconds while the automatic mode is on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace veltrane::popups {

struct Item {
  uint64_t hwnd = 0;
  std::string title;
  std::string process;  // lower-case file name of the owner's executable
  std::string path;
  std::string Class;
  int64_t width = 0;
  int64_t height = 0;
  int64_t score = 0;
  std::vector<std::string> reasons;
  bool foreground = false;
};
VELTRANE_JSON_DECLARE(Item);

struct Cfg {
  bool Auto = false;
};
VELTRANE_JSON_DECLARE(Cfg);

inline constexpr int64_t candidateFrom = 55;
inline constexpr int64_t autoFrom = 80;

// Candidates, highest score first; never fails.
std::vector<Item> Scan();
// Sends the close message to each handle that was a candidate of the latest scan and still
// exists; returns how many. Waits 400 ms after a send so the windows can go.
int64_t Close(const std::vector<uint64_t>& hwnds);
// Off when "popups.json" is missing or unreadable.
bool LoadCfg();
Status SaveCfg(bool on);
// Starts the watch once; returns at once.
void StartWatch();

// Internal, exposed for tests.
std::optional<Item> inspect(uint64_t hwnd, uint64_t foreground);
void logAuto(const Item& it);
// One cycle of the watch.
void watchCycle();
std::string cfgFile();

}  // namespace veltrane::popups
