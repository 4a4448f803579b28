// Discovery of cache folders the catalogue does not know: a shallow look through the local
// application-data folder for big folders whose names say cache, log, temp or dump.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "internal/cleaner/guardrail.h"

namespace veltrane::cleaner {

inline constexpr size_t maxDiscovered = 30;
inline constexpr std::string_view cacheKeywords[] = {"cache", "tmp", "temp", "logs", "log", "crash", "dump", "gpu"};

// Whether the lower-cased name contains one of cacheKeywords.
bool hitCacheKeyword(std::string_view name);

// The folders found, in the order found, ids "disc-1" onwards. covered holds the norm() forms of
// the listed catalogue hits; deadline bounds the size walks only. emit gets each candidate the
// moment it is found (the analysis turns it into its "enum" event); it may be empty.
std::vector<Candidate> discoverCandidatesStream(const std::set<std::string>& covered, Time deadline,
                                                const std::function<void(const Candidate&)>& emit);

// What the last analysis found, by id: a clean request may name a discovered folder only by a path
// recorded here and only while that folder on disk is the one found (its identity), so a request
// cannot point the cleaner at a folder of its own choosing. Replaced by the next analysis; a clean
// run's invalidate keeps it, as the page still shows those entries.
void rememberDiscovered(const std::vector<Candidate>& found);
std::optional<Candidate> rememberedDiscovered(std::string_view id);

}  // namespace veltrane::cleaner
