/*
 * Measures interface throughput and groups TCP connections by process. Scan holds one lock for the
 * whole reading: it returns the cached snapshot while that is fresh, otherwise it calls ifaces for
 * the rates and procs for the connection table, then stores the result. Rates come from the
 * difference to the counters kept from the previous reading, so the first reading after a start or
 * a failure shows zero. Process names have their own cache under a second lock, taken inside the
 * first.
 */
#include "internal/netflow/netflow.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <unordered_map>

#include "base/clock.h"
#include "base/json_record.h"
#include "base/mutex.h"
#include "base/text.h"
#include "base/time.h"
#include "platform/net.h"
#include "platform/proc.h"

namespace veltrane::netflow {

VELTRANE_JSON(Iface, name, recvKBps, sentKBps, linkMbps, util)
VELTRANE_JSON(ProcFlow, pid, name, conns, estab, listen, remotes)
VELTRANE_JSON(Snapshot, time, ifaces, procs, totalUp, totalDn, totalConns, note)

namespace {

constexpr auto cacheTTL = std::chrono::seconds(2);
constexpr size_t kMaxProcs = 40;
constexpr size_t kMaxRemotes = 4;
constexpr size_t kMaxNames = 3000;

struct Sample {
  uint64_t rx = 0, tx = 0;
};

struct State {
  Mutex mu;
  std::optional<Snapshot> cached GUARDED_BY(mu);
  Time at GUARDED_BY(mu);
  // The previous counter reading, for rates: the counters only ever grow.
  std::map<std::string, Sample> prev GUARDED_BY(mu);
  Time prevAt GUARDED_BY(mu);
  Mutex nameMu;
  std::unordered_map<uint32_t, std::string> names GUARDED_BY(nameMu);
};

// The state is created on first use and never destroyed, so a thread still scanning during program
// exit does not touch a dead object.
State& st() {
  static State* s = new State;
  return *s;
}

// Rounds half up to one decimal: 1.25 becomes 12.5, then 13, then 1.3.
double round1(double v) { return std::floor(v * 10 + 0.5) / 10; }

struct IfaceReading {
  std::optional<std::vector<Iface>> list;
  double up = 0, dn = 0;
};

IfaceReading ifaces(State& s) REQUIRES(s.mu) {
  IfaceReading out;
  auto rows = platform::net::Counters();
  Time now = clock::Now();
  if (!rows) {
    // Without a baseline the next good reading starts from zero rates, instead of averaging the
    // traffic over the whole gap.
    s.prev.clear();
    return out;
  }
  double secs = s.prevAt.IsZero() ? 0 : now.Sub(s.prevAt).count() / 1e9;
  std::map<std::string, Sample> next;
  out.list.emplace();
  for (const auto& r : *rows) {
    // Recorded before the filters, so an interface that is left out of the list still has a
    // baseline next time. The new map replaces the old one, which forgets interfaces that have
    // gone.
    next[r.name] = {r.rxBytes, r.txBytes};
    if (skipIface(r.name)) continue;
    double rx = 0, tx = 0;
    if (auto p = s.prev.find(r.name); p != s.prev.end() && secs > 0) {
      // A counter below its previous value has been reset. The subtraction is unsigned and would
      // wrap to a huge rate, so the rate is taken as 0.
      rx = r.rxBytes >= p->second.rx ? (r.rxBytes - p->second.rx) / secs : 0;
      tx = r.txBytes >= p->second.tx ? (r.txBytes - p->second.tx) / secs : 0;
    }
    double bw = static_cast<double>(r.speedMbps) * 1e6;
    // An interface with no known speed and no traffic says nothing useful. On the first reading,
    // every interface without a speed is left out this way.
    if (bw == 0 && rx == 0 && tx == 0) continue;
    Iface f;
    f.name = r.name;
    f.recvKBps = round1(rx / 1024);
    f.sentKBps = round1(tx / 1024);
    f.linkMbps = round1(bw / 1e6);
    // Bytes become bits, and both directions are summed against the link speed: 1,000,000 B/s in
    // total on a 100 Mbit/s link gives 8.
    f.util = bw > 0 ? round1(8 * (rx + tx) / bw * 100) : 0;
    // The totals add the unrounded rates and are rounded once at the end, so rounding errors do
    // not pile up.
    out.dn += rx / 1024;
    out.up += tx / 1024;
    out.list->push_back(std::move(f));
  }
  s.prev = std::move(next);
  s.prevAt = now;
  std::stable_sort(out.list->begin(), out.list->end(), [](const Iface& a, const Iface& b) {
    return a.recvKBps + a.sentKBps > b.recvKBps + b.sentKBps;
  });
  out.up = round1(out.up);
  out.dn = round1(out.dn);
  return out;
}

std::string procName(int32_t pid) {
  if (pid <= 0) return "System";
  State& s = st();
  {
    MutexLock lk(s.nameMu);
    if (auto it = s.names.find(static_cast<uint32_t>(pid)); it != s.names.end()) return it->second;
  }
  // The process query runs without the name lock. A failed query is cached as "pid N" like a real
  // name, and the cache is emptied whole once it has passed kMaxNames.
  auto p = platform::proc::Get(pid, platform::proc::kImage);
  std::string name = p && !p->name.empty() ? p->name : "pid " + std::to_string(pid);
  MutexLock lk(s.nameMu);
  if (s.names.size() > kMaxNames) s.names.clear();
  s.names[static_cast<uint32_t>(pid)] = name;
  return name;
}

// `total` counts the whole connection table, including connections of processes cut from the list.
// An unreadable table gives nullopt and a total of 0.
std::optional<std::vector<ProcFlow>> procs(int& total) {
  total = 0;
  auto table = platform::net::TcpTable();
  if (!table) return std::nullopt;
  std::map<int32_t, ProcFlow> by;
  std::map<int32_t, std::vector<std::string>> remotes;
  for (const auto& r : *table) {
    auto& f = by[r.pid];
    f.pid = static_cast<uint32_t>(r.pid);
    ++f.conns;
    std::string state = text::ToUpper(r.state);
    if (state == "LISTEN") ++f.listen;
    if (state == "ESTABLISHED") {
      ++f.estab;
      if (!r.remoteAddr.empty() && r.remoteAddr != "0.0.0.0" && r.remoteAddr != "::") {
        auto& rs = remotes[r.pid];
        if (std::find(rs.begin(), rs.end(), r.remoteAddr) == rs.end()) rs.push_back(r.remoteAddr);
      }
    }
  }
  std::vector<ProcFlow> list;
  for (auto& [pid, f] : by) {
    auto& rs = remotes[pid];
    // Sorting before the cut makes the choice independent of table order, so the shown remotes do
    // not flicker between readings.
    std::sort(rs.begin(), rs.end());
    if (rs.size() > kMaxRemotes) rs.resize(kMaxRemotes);
    f.remotes = std::move(rs);
    list.push_back(std::move(f));
  }
  std::stable_sort(list.begin(), list.end(), [](const ProcFlow& a, const ProcFlow& b) {
    if (a.estab != b.estab) return a.estab > b.estab;
    return a.conns > b.conns;
  });
  if (list.size() > kMaxProcs) list.resize(kMaxProcs);
  // Names only for the rows that are shown.
  for (auto& f : list) f.name = procName(static_cast<int32_t>(f.pid));
  total = static_cast<int>(table->size());
  return list;
}

}  // namespace

bool skipIface(std::string_view name) {
  std::string n = text::ToLower(name);
  for (std::string_view bad : {"isatap", "teredo", "loopback", "pseudo", "6to4", "bluetooth"}) {
    if (n.find(bad) != std::string::npos) return true;
  }
  return false;
}

Snapshot Scan() {
  State& s = st();
  MutexLock lk(s.mu);
  Time now = clock::Now();
  // Callers that arrive during a scan wait for the lock and then find the fresh result here, so
  // they start no scan of their own.
  if (s.cached && now.Sub(s.at) < cacheTTL) return *s.cached;
  Snapshot snap;
  snap.time = Format(now.Local(), "15:04:05");
  auto f = ifaces(s);
  snap.ifaces = std::move(f.list);
  snap.totalUp = f.up;
  snap.totalDn = f.dn;
  snap.procs = procs(snap.totalConns);
  if (!snap.ifaces) snap.note = "性能计数器读取失败，网卡速率暂不可用";
  s.cached = snap;
  s.at = now;
  return snap;
}

void ResetForTest() {
  State& s = st();
  MutexLock lk(s.mu);
  s.cached.reset();
  s.prev.clear();
  s.prevAt = Time{};
  // The locks are taken in the same order as in Scan, which reaches procName while holding mu; the
  // reverse order could deadlock.
  MutexLock nk(s.nameMu);
  s.names.clear();
}

}  // namespace veltrane::netflow
