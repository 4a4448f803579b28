// The sweeper of the program's own download and browser-cache folders: stale installers in the
// updater's folder and the shared downloads folder and stale files in the browser profile's cache
// folders go; what each folder's owner reports in use stays. Nothing here fails outward.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "base/time.h"

namespace veltrane::cachegc {

inline constexpr std::chrono::seconds startupDelay{60};
inline constexpr std::chrono::hours sweepInterval{12};
inline constexpr std::chrono::hours staleAfter{7 * 24};

// Below "WebView2\EBWebView" of the data directory, in sweep order.
inline constexpr std::string_view wvCacheRelDirs[] = {
    "Default/Cache",
    "Default/Code Cache",
    "Default/GPUCache",
    "Default/DawnGraphiteCache",
    "Default/DawnWebGPUCache",
    "Default/ShaderCache",
    "Default/AutofillAiModelCache",
    "Default/optimization_guide_hint_cache_store",
    "GrShaderCache",
    "GPUPersistentCache",
    "ShaderCache",
    "component_crx_cache",
    "extensions_crx_cache",
    "Subresource Filter",
};

struct Report {
  int64_t freedBytes = 0;
  int64_t files = 0;
  int64_t skippedActive = 0;  // files of the two download folders spared because in use
};

// Starts the loop on a task of its own and returns: the first sweep after startupDelay, then one
// every sweepInterval for the life of the process.
void StartLoop();
Report Sweep();
// The browser cache folders alone (bytes freed, files deleted); run before the browser control starts.
std::pair<int64_t, int64_t> SweepWebView2();

// Internal, exposed for tests.
// The loop itself, until st is stopped.
void runLoop(std::stop_token st);
// Sweep, and the log line when something was deleted.
Report sweepOnce();
// One download folder's top level; a ".part" file goes at any age when anyAgePart is set.
Report sweepInstallers(const std::string& folder, const std::map<std::string, bool>& active, Time cutoff,
                       bool anyAgePart);
std::pair<int64_t, int64_t> sweepWebView2(Time cutoff);

}  // namespace veltrane::cachegc
