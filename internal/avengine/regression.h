// The engine's regression self-test: a manifest of samples with the verdict expected for each, disk
// samples judged by the full inspection, eleven built-in ones judged by the rules alone. A run
// passes when nothing expected as malware is missed and nothing clean is called malware.
//
// Files under DataDir()\regression: manifest.tsv (in force), manifest.default (the last default
// written, to tell an edited manifest from ours), result.json (the last run), samples\ (disk
// samples; manifest paths are relative to it). Nothing stays in memory; no lock of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace veltrane::av::engine {

// One manifest row: expected is "malware" or "clean"; path is "virtual:<name>" or a cleaned path
// relative to samples.
struct RegressionSample {
  std::string expected;
  std::string path;
  std::string note;
};

struct RegressionItem {
  std::string path;
  std::string expected;
  std::string actual;  // "malware", "suspicious" or "clean"
  std::string note;
  bool malware = false;
  bool hit = false;
  bool virtual_ = false;
};
VELTRANE_JSON_DECLARE(RegressionItem);

struct RegressionResult {
  Time ranAt;
  int64_t total = 0;
  int64_t disk = 0;
  int64_t virtual_ = 0;
  int64_t expectedMalware = 0;
  int64_t expectedClean = 0;
  int64_t detectedMalware = 0;
  int64_t suspiciousHits = 0;
  int64_t falseNegatives = 0;
  int64_t falsePositives = 0;
  int64_t cleanWarnings = 0;
  bool pass = false;
  std::vector<RegressionItem> entries;
};
VELTRANE_JSON_DECLARE(RegressionResult);

struct RegressionSummaryInfo {
  int64_t manifestCount = 0;
  int64_t diskCount = 0;
  int64_t virtualCount = 0;
  std::string manifestError;
  std::optional<RegressionResult> lastResult;
};
VELTRANE_JSON_DECLARE(RegressionSummaryInfo);

struct virtualSample {
  std::string Name;
  std::string Expected;
  std::string Note;
  std::string Content;
  std::string ManifestPath() const { return "virtual:" + Name; }
};

inline constexpr std::string_view kVirtualPrefix = "virtual:";
// A manifest line may be this long; a longer one ends the reading.
inline constexpr size_t kManifestMaxLine = 1 << 20;

std::string regressionDir();         // created
std::string regressionSamplesDir();  // created
std::string regressionManifestFile();
std::string regressionResultFile();
std::string regressionMarkerFile();

// The eleven built-in samples, rebuilt on every call; the EICAR one is joined from eicarParts here.
std::vector<virtualSample> virtualSamples();

// Writes each default disk sample whose name is free; stops at the first write error.
Status writeDefaultDiskSamples();
std::string defaultManifestBody();
// At engine start: the default samples, and the default manifest unless the user edited it.
Status EnsureDefaultRegression();

// The rows of a manifest text. A bad expected value or path gives no rows; a line over
// kManifestMaxLine gives the rows before it with the error.
struct manifestRows {
  std::vector<RegressionSample> rows;
  std::optional<Error> error;
};
manifestRows parseRegressionManifest(std::string_view body);
manifestRows LoadRegressionManifest();

// Judges every row and replaces result.json; an error leaves the previous result.json in place.
Result<RegressionResult> RunRegression();
// result.json, or none when it is missing or does not decode.
std::optional<RegressionResult> LoadRegressionResult();
RegressionSummaryInfo RegressionSummary();

}  // namespace veltrane::av::engine
