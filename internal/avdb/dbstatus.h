// The signature-database panel: the snapshot that joins the record of the current or last database
// job (internal/avdb/dbjobs.h) with the stores, the review settings and the review feed, and the list
// of mirrors the update job downloads main.cvd and daily.cvd from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "internal/avengine/hashdb.h"
#include "internal/avreview/llm.h"

namespace veltrane::av::db {

// ---- download sources ----

struct BootstrapSource {
  std::string name;
  std::string base;  // main.cvd and daily.cvd lie under it
  bool enabled = false;
};
VELTRANE_JSON_DECLARE(BootstrapSource);

// The base URL of the default source; kept with exactly one trailing "/".
void SetDefaultSourceBase(std::string base);
std::string DefaultSourceBase();

std::string bootstrapSourcesFile();
// The file's list; the default one when the file is missing, unreadable, damaged or empty.
std::vector<BootstrapSource> LoadBootstrapSources();
// Whether base may be a download source: a whole https address naming a host. Plain http can be
// changed on the way, so it is taken only for a loopback host, and only after
// AllowLoopbackHTTPSources(true), which test builds call.
Status CheckSourceBase(std::string_view base);
void AllowLoopbackHTTPSources(bool yes);

// Stores the entries as given; an empty list, or one with a base CheckSourceBase refuses, is
// refused and the file left as it was.
Status SaveBootstrapSources(const std::vector<BootstrapSource>& list);
// The enabled sources with a base, in list order, each base with one trailing "/" and an empty
// name replaced by that base.
std::vector<BootstrapSource> enabledSources(const std::vector<BootstrapSource>& list);

// ---- status ----

struct DBStatus {
  bool running = false;
  std::string stage;
  int64_t percent = 0;
  int64_t entries = 0;
  std::string version;
  Time updated;
  std::string error;
  std::string preFilter;
  std::string llm;
  int64_t reviewed = 0;
  int64_t dropLlm = 0;
  int64_t cached = 0;
  int64_t pending = 0;
  bool reviewing = false;
  std::string channel;
  std::string model;
  bool chatReady = false;
  std::vector<std::string> current;
  std::vector<review::ReviewItem> recent;
  int64_t ownEntries = 0;
  int64_t bootstrapEntries = 0;
  std::string bootstrapMode;
  engine::ShadowStats shadow;
  std::string source;
  bool cache = false;
  std::vector<std::string> sources;
};
VELTRANE_JSON_DECLARE(DBStatus);

// Shown as the model when the review settings name none.
inline constexpr std::string_view kGatewayDefaultModel = "qarvel-pro（网关默认）";

// The job record with the stores' counts and times, mode, shadow, review settings and feed, and the
// enabled sources. Never fails.
DBStatus DBStatusSnapshot();

// Tests: an empty job record and the default source base.
void resetDBStateForTest();

}  // namespace veltrane::av::db
