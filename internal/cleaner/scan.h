// Expanding the catalogue's patterns, the removal safety test, bounded size measurement and the
// cached catalogue scan behind "/api/clean/scan". Nothing here reports an error: what cannot be
// read only makes a result smaller.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.h"
#include "internal/cleaner/catalogue.h"
#include "platform/place.h"

namespace veltrane::cleaner {

inline constexpr std::chrono::seconds scanBudget{8};     // measuring one catalogue item
inline constexpr std::chrono::seconds measureBudget{4};  // one recycle-bin root around emptying
inline constexpr std::chrono::seconds scanCacheTTL{60};

// The existing paths the patterns stand for, in pattern order, without de-duplication. A pattern
// with * or ? is matched element by element with Go's filepath.Match rules below its literal
// prefix (names compared with their case); a malformed pattern gives nothing.
std::vector<std::string> expand(const std::vector<std::string>& patterns);

// The machine's judge on where the removal root p really lies, for a root emptied whole: not the
// profile folder, the data directory, this program's folder or a protected folder, nor an ancestor
// of any of them, nor a drive root or a one-letter entry of one (a misset variable, TEMP set to the
// profile folder in any spelling or to a link into it, must not empty a whole profile). The
// catalogue's own caches inside Windows and ProgramData stay open, and the temp item ("usertemp")
// is taken only where TEMP is a temp folder (the reason logged otherwise). The answer holds the root
// to act on; zones is the reading of the protected places to judge against (read now when none).
platform::place::Answer judgeRoot(std::string_view key, std::string_view p, const platform::place::Zones* zones = nullptr);

// "X:\$Recycle.Bin" for each drive letter A..Z where it is a real folder.
std::vector<std::string> recycleRoots();

// Bytes below path (links counted as themselves, never entered); when the deadline passes the
// walk stops and the partial sum is returned. The clock is read every 2048 entries.
int64_t sizeOfDeadline(std::string_view path, Time deadline);

// Measures one item; the flag says whether it is listed.
std::pair<Item, bool> scanOne(Item item, Time deadline, const platform::place::Zones* zones = nullptr);

// The listed items of a fresh catalogue, in catalogue order, measured by four workers.
std::vector<Item> scanAll();

// scanAll, shared: one scan at a time, its result reused for 60 s. Callers get copies.
std::vector<Item> Scan();

// Drops the cached scan, so the next Scan measures again. Called at the end of every clean run.
void invalidate();

// The heavy items that exist and hold something, in table order, measured in parallel.
std::vector<Heavy> HeavyTargets();

}  // namespace veltrane::cleaner
