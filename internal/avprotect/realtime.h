// Real-time protection: one switch (realtime.json) for two loops, the process monitor here and the
// filter-driver port client (internal/avprotect/driver.h). The monitor scores every process that starts
// by its name, image and command line with the text rules and hands malware-level images to the
// sample report.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/seam.h"

namespace veltrane::av::protect {

// The process monitor's tick; its first pass comes one tick after the start.
inline constexpr int kMonitorEverySec = 5;

std::string realtimeFile();
// The switch from realtime.json when it exists and decodes; otherwise it stays as it is.
void loadRealtime();
bool RealtimeOn();
// Stores the switch (the file's write failure is ignored), then starts both loops or stops both.
bool SetRealtime(bool on);

// Nothing when a monitor loop exists; a loop that was asked to stop and has not ended yet is kept
// running instead, so the switch and the loops agree.
void startMonitor();
// Asks the loop to end; a pass in progress finishes first.
void stopMonitor();
// One pass: every process not judged before (by pid and start time) is judged once.
void scanProcesses();
// A monitor loop exists.
bool MonitorRunning();

// Tests: stops the loop, waits for it to end and forgets the processes seen.
void resetRealtimeForTest();

namespace detail {
// Tests and the bench: where a flagged image goes (reportSamplePath unless set), and a call after
// every monitor pass, for the life of the object.
using SampleFn = std::function<void(std::string_view path, std::string_view level)>;
class ScopedSampleHook : public Seam<SampleFn>::Scoped {
 public:
  explicit ScopedSampleHook(SampleFn fn);
};
class ScopedPassHook : public Seam<std::function<void()>>::Scoped {
 public:
  explicit ScopedPassHook(std::function<void()> fn);
};
}  // namespace detail

}  // namespace veltrane::av::protect
