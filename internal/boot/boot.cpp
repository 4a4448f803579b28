/*
 * Turns boot-time records into the newest boot and a typical duration. Read gets the text from the
 * PowerShell query or, when that cannot be run, from the machine's own boot record; both have the
 * same line format and go through parse. parse relies on the newest line coming first, for the
 * last boot as well as for the recent ones it averages. Every failure ends as an unavailable Info
 * with a note.
 */
#include "internal/boot/boot.h"

#include <algorithm>
#include <cmath>

#include "base/json_record.h"
#include "base/num.h"
#include "base/text.h"
#include "internal/executil/executil.h"
#include "platform/sys.h"

namespace veltrane::boot {

VELTRANE_JSON(Record, at, bootSec, mainSec, postSec)
VELTRANE_JSON(Info, available, (last, ",omitempty"), avgSec, count, records, (note, ",omitempty"))

namespace {

// Older records are still listed but do not enter the median or the mean.
constexpr size_t kMedianOf = 7;

// parse reads the four printed fields by position, so their order and number must change together
// with it.
constexpr std::string_view kQuery =
    "$ev = Get-WinEvent -LogName 'Microsoft-Windows-Diagnostics-Performance/Operational' "
    "-FilterXPath '*[System[EventID=100]]' -MaxEvents 12 -ErrorAction SilentlyContinue\n"
    "foreach ($e in $ev) {\n"
    "  $x = [xml]$e.ToXml()\n"
    "  $d = @{}\n"
    "  foreach ($i in $x.Event.EventData.Data) { $d[$i.Name] = $i.'#text' }\n"
    "  '{0}|{1}|{2}|{3}' -f $e.TimeCreated.ToString('yyyy-MM-dd HH:mm:ss'), $d['BootTime'], "
    "$d['MainPathBootTime'], $d['BootPostBootTime']\n"
    "}\n";

// Milliseconds as seconds with one decimal; a field that does not parse counts 0.
double seconds(std::string_view field) {
  auto v = num::ParseFloat(text::TrimSpace(field));
  if (!v || !std::isfinite(*v)) return 0;
  return num::Round1(*v / 1000);
}

Info unavailable(std::string_view note) {
  Info i;
  i.note = std::string(note);
  return i;
}

}  // namespace

Info parse(std::string_view out) {
  std::vector<Record> recs;
  while (!out.empty()) {
    size_t nl = out.find('\n');
    std::string_view line = text::TrimSpace(out.substr(0, nl));
    // A last line without a newline consumes the rest, which ends the loop.
    out.remove_prefix(nl == std::string_view::npos ? out.size() : nl + 1);
    if (line.find('|') == std::string_view::npos) continue;
    auto f = text::Split(line, "|");
    if (f.size() != 4) continue;
    auto boot = num::ParseFloat(text::TrimSpace(f[1]));
    // An infinite boot time passes "above 0" but could never be averaged and encoded.
    if (!boot || !(*boot > 0) || !std::isfinite(*boot)) continue;
    recs.push_back({f[0], num::Round1(*boot / 1000), seconds(f[2]), seconds(f[3])});
  }
  if (recs.empty()) return unavailable(noRecordNote);

  std::vector<double> recent;
  for (size_t i = 0; i < recs.size() && i < kMedianOf; i++) recent.push_back(recs[i].bootSec);
  std::sort(recent.begin(), recent.end());
  size_t n = recent.size();
  // For 30, 32, 35, 31 and 120 seconds the median is 32. 120 exceeds twice that and is set aside,
  // and the other four average 32.
  double median = n % 2 ? recent[n / 2] : (recent[n / 2 - 1] + recent[n / 2]) / 2;
  double sum = 0;
  int kept = 0;
  for (double v : recent) {
    if (v <= 2 * median) {
      sum += v;
      kept++;
    }
  }
  Info info;
  info.available = true;
  info.last = recs.front();
  info.avgSec = kept ? num::Round1(sum / kept) : 0;
  info.count = kept;
  info.records = std::move(recs);
  info.note = std::string(sourceNote);
  return info;
}

Info Read() {
  auto run = platform::exec::Run(executil::PowerShell(kQuery));
  if (run) {
    // A failed run that still printed something is parsed; only one without output counts as an
    // unreadable log.
    if (run->exitCode != 0 && text::TrimSpace(run->out).empty()) return unavailable(noLogNote);
    return parse(run->out);
  }
  // No PowerShell on this machine: its own record of the current boot stands in for the log.
  auto rec = platform::sys::BootRecord();
  if (!rec) return unavailable(noLogNote);
  return parse(*rec);
}

}  // namespace veltrane::boot
