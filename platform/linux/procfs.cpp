/*
 * Turns the text of /proc tables, systemctl output and journal JSON lines into typed values, and
 * holds the folder those tables are read from. Many of the parsers are built on three helpers:
 * eachLine cuts a text into keys and rests, nextToken takes one word off a view, and number
 * accepts a word only when the whole of it is a figure. A required figure that is absent or
 * malformed gives nullopt, while the parsers that return lists drop the bad line and go on. The
 * one piece of shared state is rootDir, guarded by rootMu; ScopedRoot swaps it and Root copies it
 * out, and no parser reads it.
 */
#include "platform/linux/procfs.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/proc.h"

#include "base/mutex.h"

namespace veltrane::platform {

namespace {

Mutex rootMu;
std::string rootDir GUARDED_BY(rootMu) = "/proc";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Skips leading blanks, returns the next word and moves s past it, so repeated calls walk a line
// field by field. An empty result means only blanks were left: "  12 kB" yields "12", then "kB",
// then empty.
std::string_view nextToken(std::string_view& s) {
  size_t i = 0;
  while (i < s.size() && isSpace(s[i])) i++;
  size_t j = i;
  while (j < s.size() && !isSpace(s[j])) j++;
  std::string_view t = s.substr(i, j - i);
  s.remove_prefix(j);
  return t;
}

// True only when all of s is one number in T's range: "12x", "+5", "-5" for an unsigned type and
// an overflow all fail. from_chars skips no blanks, so callers cut the token out first.
template <class T>
bool number(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Each line's key (up to the separator) and the rest, for "Key: value" and "Key=value" texts.
template <class Fn>
void eachLine(std::string_view text, char sep, Fn fn) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The last line may lack its newline. Removing the full size then ends the loop, where npos +
    // 1 would wrap to 0 and repeat the line for ever.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    size_t at = line.find(sep);
    if (at == std::string_view::npos) continue;
    // cpuinfo pads its keys with tabs ("siblings\t: 8"), so trailing blanks go before the callback
    // compares names.
    std::string_view key = line.substr(0, at);
    while (!key.empty() && isSpace(key.back())) key.remove_suffix(1);
    // A callback that returns false ends the walk, which is how a first match wins.
    if (!fn(key, line.substr(at + 1))) return;
  }
}

// A meminfo value: "  16318644 kB".
std::optional<uint64_t> kiloBytes(std::string_view v) {
  std::string_view n = nextToken(v);
  uint64_t x = 0;
  // The bound is tested before multiplying so that the product cannot wrap. A figure without the
  // kB unit is returned as it stands.
  if (!number(n, x) || x > UINT64_MAX / 1024) return std::nullopt;
  return nextToken(v) == "kB" ? x * 1024 : x;
}

}  // namespace

// Keeps the replaced folder for the destructor, so scopes may nest but must end in reverse order;
// otherwise the inner one would put back a folder whose scope is over. An empty folder means
// "/proc".
proc::ScopedRoot::ScopedRoot(std::string folder) {
  MutexLock lk(rootMu);
  previous_ = std::exchange(rootDir, folder.empty() ? std::string("/proc") : std::move(folder));
}

proc::ScopedRoot::~ScopedRoot() {
  MutexLock lk(rootMu);
  rootDir = std::move(previous_);
}

namespace procfs {

// Returns a copy made under the lock, so a later swap cannot change a string the caller is using.
std::string Root() {
  MutexLock lk(rootMu);
  return rootDir;
}

std::optional<Stat> ParseStat(std::string_view text) {
  // The last ')' ends the name, which keeps one such as "a) b" whole. A text without '(' is
  // refused too, because npos compares greater than close.
  size_t close = text.rfind(')');
  if (close == std::string_view::npos || text.find('(') > close) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  // Fields after the name, from 3 (state) on; 24 is rss.
  std::string_view f[22];
  // Slot n holds field n + 3: ppid (4) is f[1], utime (14) is f[11], starttime (22) is f[19]. A
  // line that ends before field 24 is refused.
  for (auto& t : f) {
    t = nextToken(rest);
    if (t.empty()) return std::nullopt;
  }
  Stat s;
  size_t open = text.find('(');
  s.comm = text.substr(open + 1, close - open - 1);
  if (f[0].size() != 1) return std::nullopt;
  s.state = f[0][0];
  // These four and rss are required. session and flags are read further down without a check and
  // stay 0 when they do not parse.
  if (!number(f[1], s.ppid) || !number(f[11], s.utime) || !number(f[12], s.stime) ||
      !number(f[19], s.starttime)) {
    return std::nullopt;
  }
  int64_t rss = 0;  // printed signed
  if (!number(f[21], rss)) return std::nullopt;
  // A negative count would turn into a huge one as uint64_t, so it becomes 0.
  s.rss = rss > 0 ? static_cast<uint64_t>(rss) : 0;
  (void)number(f[3], s.session);
  (void)number(f[6], s.flags);
  return s;
}

std::optional<std::pair<uint32_t, uint32_t>> ParseUids(std::string_view status) {
  std::optional<std::pair<uint32_t, uint32_t>> out;
  eachLine(status, ':', [&](std::string_view k, std::string_view v) {
    // The line gives the real id first and the effective one second. The walk ends at the first
    // Uid line even when its numbers are bad, and the result is then nullopt.
    if (k != "Uid") return true;
    uint32_t real = 0, eff = 0;
    if (number(nextToken(v), real) && number(nextToken(v), eff)) out = std::pair{real, eff};
    return false;
  });
  return out;
}

std::optional<IO> ParseIO(std::string_view text) {
  IO io;
  int seen = 0;
  eachLine(text, ':', [&](std::string_view k, std::string_view v) {
    // Other keys of the table, such as read_bytes, get a null dst and are passed over.
    uint64_t* dst = k == "rchar" ? &io.rchar : k == "wchar" ? &io.wchar : nullptr;
    if (dst && number(nextToken(v), *dst)) seen++;
    return true;
  });
  if (seen != 2) return std::nullopt;
  return io;
}

std::optional<CpuTimes> ParseCpuTimes(std::string_view stat) {
  std::string_view line = stat.substr(0, stat.find('\n'));
  // Only the first line is looked at and the word must match exactly, so a per-core "cpu0" line is
  // refused.
  if (nextToken(line) != "cpu") return std::nullopt;
  // user nice system idle iowait irq softirq steal; guest time is inside user already.
  uint64_t v[8] = {};
  int n = 0;
  for (; n < 8; n++) {
    std::string_view t = nextToken(line);
    if (t.empty()) break;
    if (!number(t, v[n])) return std::nullopt;
  }
  // Columns that are not printed stay 0, but the first four must be there because idle is the
  // fourth.
  if (n < 4) return std::nullopt;
  CpuTimes c;
  for (int i = 0; i < n; i++) {
    // Unsigned addition wraps, so a sum below the old total means overflow. Once the total fits,
    // idle, a part of it, fits too. "cpu 10 0 5 80 5" gives total 100 and idle 85.
    if (c.total + v[i] < c.total) return std::nullopt;
    c.total += v[i];
  }
  c.idle = v[3] + v[4];
  return c;
}

std::optional<int64_t> ParseBootTime(std::string_view stat) {
  std::optional<int64_t> out;
  // With a blank as separator the key is the line's first word, so "btime 1700000000" matches.
  eachLine(stat, ' ', [&](std::string_view k, std::string_view v) {
    if (k != "btime") return true;
    int64_t t = 0;
    if (number(nextToken(v), t)) out = t;
    return false;
  });
  return out;
}

std::optional<MemInfo> ParseMemInfo(std::string_view text) {
  MemInfo m;
  std::optional<uint64_t> total, avail, limit, committed;
  eachLine(text, ':', [&](std::string_view k, std::string_view v) {
    if (k == "MemTotal") total = kiloBytes(v);
    else if (k == "MemAvailable") avail = kiloBytes(v);
    else if (k == "CommitLimit") limit = kiloBytes(v);
    else if (k == "Committed_AS") committed = kiloBytes(v);
    return true;
  });
  if (!total || !avail) return std::nullopt;
  m.total = *total;
  // The cap keeps total - available from wrapping below zero for whoever subtracts them.
  m.available = std::min(*avail, *total);
  // Without a CommitLimit this is 0, and the cap on committed then makes that 0 as well.
  m.commitLimit = limit.value_or(0);
  // Linux may commit past its limit; Windows never reports more than the limit.
  m.committed = std::min(committed.value_or(0), m.commitLimit);
  return m;
}

std::optional<int> ParseSiblings(std::string_view cpuinfo) {
  std::optional<int> out;
  int processors = 0;
  eachLine(cpuinfo, ':', [&](std::string_view k, std::string_view v) {
    // The second processor key ends the walk, so a first block without siblings gives nullopt and
    // not another processor's figure.
    if (k == "processor" && ++processors > 1) return false;
    if (k != "siblings") return true;
    int n = 0;
    if (number(nextToken(v), n) && n > 0) out = n;
    return false;
  });
  return out;
}

std::optional<uint64_t> ParseSystemdBootMs(std::string_view show) {
  std::optional<uint64_t> finish;
  eachLine(show, '=', [&](std::string_view k, std::string_view v) {
    uint64_t us = 0;
    // The value is cut at a carriage return because number allows no trailing characters.
    if (k == "FinishTimestampMonotonic" && number(v.substr(0, v.find_first_of("\r\n")), us)) finish = us;
    return true;
  });
  // The kernel starts at monotonic 0, so the finish stamp is kernel + initrd + userspace. Firmware
  // and loader stamps exist only for the running boot; adding them would make it the one slow boot.
  if (!finish || *finish == 0) return std::nullopt;
  return *finish / 1000;
}

namespace {

// A journal field as a whole number: the export writes them as text.
std::optional<uint64_t> journalNumber(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return std::nullopt;
  // The JSON library stores non-negative integers as unsigned. A negative or fractional number
  // fails here and, not being a string, gives nullopt.
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (!it->is_string()) return std::nullopt;
  const std::string& s = it->get_ref<const std::string&>();
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// A boot id in the journal's spelling: no dashes, no blanks, lower case.
std::string withoutDashes(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '-' || c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    out += static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
  }
  return out;
}

}  // namespace

std::vector<BootSpan> ParseStartupFinished(std::string_view jsonLines, std::string_view skipBootId) {
  std::string skip = withoutDashes(skipBootId);
  std::map<std::string, BootSpan> byBoot;
  while (!jsonLines.empty()) {
    size_t nl = jsonLines.find('\n');
    std::string_view line = jsonLines.substr(0, nl);
    jsonLines.remove_prefix(nl == std::string_view::npos ? jsonLines.size() : nl + 1);
    // With exceptions off, a malformed line yields a discarded value, which is not an object and
    // is skipped by the next test.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object()) continue;
    auto id = j.find("_BOOT_ID");
    if (id == j.end() || !id->is_string()) continue;
    std::string boot = withoutDashes(id->get<std::string>());
    if (boot.empty() || boot == skip) continue;
    auto real = journalNumber(j, "__REALTIME_TIMESTAMP");
    auto mono = journalNumber(j, "__MONOTONIC_TIMESTAMP");
    auto kernel = journalNumber(j, "KERNEL_USEC");
    auto user = journalNumber(j, "USERSPACE_USEC");
    // An entry with mono above real is dropped because the unsigned difference taken below would
    // wrap.
    if (!real || !mono || !kernel || !user || *mono > *real) continue;
    // The span of the current boot's figure; a firmware or loader field, were one written, is not.
    uint64_t us = *kernel + *user + journalNumber(j, "INITRD_USEC").value_or(0);
    if (us / 1000 == 0) continue;
    // Assigning replaces an earlier entry of the same boot. With real 1700000000000000, mono
    // 20000000, kernel 2500000 and user 7500000, the start is 1699999980000000 and the time 10000
    // ms.
    byBoot[boot] = BootSpan{boot, static_cast<int64_t>(*real - *mono), us / 1000};
  }
  std::vector<BootSpan> out;
  for (auto& [id, b] : byBoot) out.push_back(std::move(b));
  // The map is ordered by boot id, which says nothing about time, hence the sort.
  std::sort(out.begin(), out.end(), [](const BootSpan& a, const BootSpan& b) { return a.startUs > b.startUs; });
  return out;
}

std::vector<std::pair<uint64_t, uint64_t>> PageOutRanges(std::string_view maps) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  while (!maps.empty()) {
    size_t nl = maps.find('\n');
    std::string_view line = maps.substr(0, nl);
    maps.remove_prefix(nl == std::string_view::npos ? maps.size() : nl + 1);
    std::string_view range = nextToken(line);
    std::string_view perms = nextToken(line);
    for (int i = 0; i < 3; i++) (void)nextToken(line);  // offset, device, inode
    std::string_view name = nextToken(line);
    size_t dash = range.find('-');
    uint64_t lo = 0, hi = 0;
    if (dash == std::string_view::npos || perms.size() < 3) continue;
    auto [p1, e1] = std::from_chars(range.data(), range.data() + dash, lo, 16);
    auto [p2, e2] = std::from_chars(range.data() + dash + 1, range.data() + range.size(), hi, 16);
    // Both halves must be hex up to their ends, so "1000-20g0" is rejected and not read as ending
    // at 0x20.
    if (e1 != std::errc() || e2 != std::errc() || p1 != range.data() + dash || p2 != range.data() + range.size()) continue;
    if (lo >= hi || perms.substr(0, 3) == "---") continue;
    // Heap, stack and named anonymous memory are ordinary pages in spite of the bracket. A mapping
    // without a name has an empty one here and is kept.
    bool special = name.starts_with('[') && name != "[heap]" && name != "[stack]" && !name.starts_with("[anon");
    if (!special) out.emplace_back(lo, hi);
  }
  return out;
}

std::string_view StripDeleted(std::string_view target) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (target.ends_with(kDeleted)) target.remove_suffix(kDeleted.size());
  return target;
}

std::optional<unsigned> FdinfoFlags(std::string_view text) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.starts_with("flags:")) continue;
    line.remove_prefix(6);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    unsigned flags = 0;
    // The base must be given, as a leading 0 means nothing to from_chars: "0100002" is 32770. The
    // first "flags:" line decides, whether it parses or not.
    auto r = std::from_chars(line.data(), line.data() + line.size(), flags, 8);
    if (r.ec != std::errc()) return std::nullopt;
    return flags;
  }
  return std::nullopt;
}

std::optional<SharedWrite> SharedWritableMapping(std::string_view line) {
  std::string_view f[5];
  size_t at = 0;
  // Takes the five fields before the path by position. A short line leaves the remaining ones
  // empty, which the test of f[4] catches.
  for (std::string_view& field : f) {
    while (at < line.size() && line[at] == ' ') ++at;
    size_t end = line.find(' ', at);
    if (end == std::string_view::npos) end = line.size();
    field = line.substr(at, end - at);
    at = end;
  }
  std::string_view perms = f[1];
  if (f[4].empty() || perms.size() < 4 || perms[1] != 'w' || perms[3] != 's') return std::nullopt;
  SharedWrite out;
  if (std::from_chars(f[4].data(), f[4].data() + f[4].size(), out.inode).ec != std::errc()) return std::nullopt;
  std::string_view id = f[3];
  unsigned maj = 0, min = 0;
  size_t colon = id.find(':');
  // Device numbers are hex, so "fd:01" gives 253 and 1. A failure leaves only the device unset;
  // inode and path are still returned.
  if (colon != std::string_view::npos && std::from_chars(id.data(), id.data() + colon, maj, 16).ec == std::errc() &&
      std::from_chars(id.data() + colon + 1, id.data() + id.size(), min, 16).ec == std::errc()) {
    out.device = std::pair{maj, min};
  }
  // The search starts after the inode and takes the rest of the line, so a path with blanks stays
  // whole. It is a view into line, which must outlive the result.
  if (size_t slash = line.find('/', at); slash != std::string_view::npos) out.path = line.substr(slash);
  return out;
}

}  // namespace procfs

}  // namespace veltrane::platform
