// Protection as the start sees it: its switches, read with the engine's settings, and its loops,
// started once the signature stores are in memory (internal/av/start.h runs the whole start).
#pragma once

namespace veltrane::av::protect {

// The real-time switch (realtime.json) and the behaviour settings (behavior.json).
void LoadProtectSettings();
// The process monitor and the driver client while the real-time switch is on, and the behaviour
// watchers behavior.json switches on.
void StartProtection();
// Tests: every loop stopped and ended, what they saw forgotten, the switch off.
void ResetProtectForTest();

}  // namespace veltrane::av::protect
