#include "internal/avprotect/driver.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "base/clock.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/task.h"
#include "internal/avengine/allow.h"
#include "internal/avengine/inspect.h"
#include "internal/avengine/rules.h"
#include "internal/avprotect/driver_msg.h"
#include "platform/filter.h"
#include "platform/fs.h"

namespace veltrane::av::protect {

VELTRANE_JSON(DriverEvent, time, path, name, score, action)
VELTRANE_JSON(DriverInfo, file, connected, blocks, lastBlock, lastError, note, events)

namespace {

namespace filter = platform::filter;

struct verdictHash {
  size_t operator()(const verdictKey& k) const {
    size_t h = std::hash<std::string>()(k.path);
    for (uint64_t v : {static_cast<uint64_t>(k.size), static_cast<uint64_t>(k.mtimeNs), k.volume, k.fileIndex}) {
      h = h * 1099511628211u ^ std::hash<uint64_t>()(v);
    }
    return h;
  }
};

struct drvVerdict {
  bool block = false;
  Time at;
};

struct driverClient {
  Mutex drvMu;
  std::condition_variable_any drvCv;  // a stop request, the loop's end
  std::shared_ptr<filter::Port> drvHandle GUARDED_BY(drvMu);
  bool drvRunning GUARDED_BY(drvMu) = false;
  bool drvStop GUARDED_BY(drvMu) = false;
  int64_t drvBlocks GUARDED_BY(drvMu) = 0;
  std::string drvLastPath GUARDED_BY(drvMu);
  std::string drvLastErr GUARDED_BY(drvMu);
  std::deque<DriverEvent> drvEvents GUARDED_BY(drvMu);

  Mutex drvCacheMu;
  std::unordered_map<verdictKey, drvVerdict, verdictHash> drvCache GUARDED_BY(drvCacheMu);

  Mutex fltlibMu;  // a once-only gate that a test can open again
  bool fltlibTried GUARDED_BY(fltlibMu) = false;
  bool fltlibOK GUARDED_BY(fltlibMu) = false;

  std::atomic<int64_t> inspections{0};
};

driverClient& drv() {
  static driverClient* d = new driverClient;  // loops may outlive static destruction
  return *d;
}

bool initFltlib() {
  driverClient& d = drv();
  MutexLock lk(d.fltlibMu);
  if (!d.fltlibTried) {
    d.fltlibOK = filter::Load();
    d.fltlibTried = true;
  }
  return d.fltlibOK;
}

// "" and the port, or why not.
std::string connectPort(std::shared_ptr<filter::Port>& out) {
  out.reset();
  if (!initFltlib()) return "fltlib.dll 加载失败";
  uint32_t hr = filter::Connect(kDriverPort, out);
  if (hr != 0 || !out) {
    out.reset();
    return hresultText(hr != 0 ? hr : filter::kInvalidHandle);
  }
  return "";
}

void servePort(filter::Port& port) {
  driverClient& d = drv();
  std::array<uint8_t, driverMsgBuf> buf;
  for (;;) {
    {
      MutexLock lk(d.drvMu);
      if (d.drvStop) return;
    }
    buf.fill(0);  // a shorter message must not read as the tail of the one before
    uint32_t hr = port.GetMessage(buf);
    if (hr != 0) {
      MutexLock lk(d.drvMu);
      d.drvLastErr = "收消息失败：" + hresultText(hr);
      return;
    }
    uint32_t verdict = judgeDriverMessage(buf);
    auto reply = driverReply(decodeDriverMessage(buf).id, verdict);
    (void)port.ReplyMessage(reply);
  }
}

// Up to secs, or until a stop is asked. lk holds d.drvMu.
void pause(driverClient& d, MutexLock& lk, int secs) REQUIRES(d.drvMu) {
  clock::WaitFor(d.drvCv, lk.Native(), std::chrono::seconds(secs), {}, [&]() REQUIRES(d.drvMu) { return d.drvStop; });
}

void driverLoop() {
  driverClient& d = drv();
  MutexLock lk(d.drvMu);
  while (!d.drvStop) {
    lk.Unlock();
    std::shared_ptr<filter::Port> port;
    std::string err = connectPort(port);
    lk.Lock();
    if (!port) {
      d.drvLastErr = err;
      pause(d, lk, kDriverRetrySec);
      continue;
    }
    if (d.drvStop) {
      lk.Unlock();
      port->Close();
      lk.Lock();
      break;
    }
    d.drvHandle = port;
    d.drvLastErr.clear();
    lk.Unlock();
    servePort(*port);
    lk.Lock();
    if (d.drvHandle == port) d.drvHandle.reset();
    // Closed here only, after the receive has returned: StopDriver merely wakes it, so no other
    // thread can close a descriptor that a receive is still using.
    lk.Unlock();
    port->Close();
    lk.Lock();
    pause(d, lk, kDriverReconnectSec);
  }
  d.drvRunning = false;
  d.drvCv.notify_all();
}

void recordBlock(const std::string& path, const engine::Finding* f) {
  driverClient& d = drv();
  MutexLock lk(d.drvMu);
  d.drvBlocks++;
  d.drvLastPath = path;
  if (!f) return;
  d.drvEvents.push_front(DriverEvent{Format(clock::Now().Local(), "15:04:05"), path, f->name, f->score, "block"});
  if (d.drvEvents.size() > kDriverEventsMax) d.drvEvents.pop_back();
}

}  // namespace

void StartDriver() {
  driverClient& d = drv();
  MutexLock lk(d.drvMu);
  d.drvStop = false;  // a loop still winding down goes on serving
  if (d.drvRunning) return;
  d.drvRunning = true;
  task::Go("av driver port", driverLoop);
}

void StopDriver() {
  driverClient& d = drv();
  std::shared_ptr<filter::Port> taken;
  {
    MutexLock lk(d.drvMu);
    d.drvStop = true;
    taken = std::move(d.drvHandle);
    d.drvHandle.reset();
    d.drvCv.notify_all();
  }
  if (taken) taken->Cancel();
}

bool DriverRunning() {
  driverClient& d = drv();
  MutexLock lk(d.drvMu);
  return d.drvRunning;
}

DriverInfo DriverStatus() {
  auto st = platform::fs::Stat(kDriverFile);
  bool file = st && !st->IsDir();
  driverClient& d = drv();
  MutexLock lk(d.drvMu);
  DriverInfo info;
  info.file = file;
  info.connected = d.drvHandle != nullptr;
  info.blocks = d.drvBlocks;
  info.lastBlock = d.drvLastPath;
  info.lastError = d.drvLastErr;
  info.note = info.connected ? "内核驱动已连接，文件打开事件由引擎实时判定"
              : file ? "驱动文件已就位但没连上：多半是 .sys 未签名被系统拒绝加载（错误 577），需要 attestation 签名或测试模式"
                     : "驱动尚未安装，当前由用户态引擎兜底";
  info.events.assign(d.drvEvents.begin(), d.drvEvents.end());
  return info;
}

std::string driverState() {
  DriverInfo i = DriverStatus();
  if (i.connected) return "已连接（内核实时拦截）";
  return i.file ? "驱动已安装未连接" : "offline";
}

std::string queryDosDevice(std::string_view name) { return filter::QueryDosDevice(name).value_or(""); }

std::string deviceToDos(std::string_view path) {
  return deviceToDos(path, [](std::string_view n) { return queryDosDevice(n); });
}

uint32_t judgeDriverMessage(std::span<const uint8_t> msg) {
  driverMessage m = decodeDriverMessage(msg);
  if (!m.path || m.path->empty()) return 0;
  std::string path = deviceToDos(*m.path);
  if (path.empty()) return 0;
  // Only risky files are ever inspected, and that needs nothing but the name: the cheap test first,
  // so the opens of everything else cost no look at the disk.
  if (!engine::riskyFile(path) || engine::Allowed(path)) return 0;
  auto st = platform::fs::Stat(path);
  // Not a regular file (a folder, a pipe or device named like a program) or empty: nothing to judge,
  // and reading a pipe would hold every later open.
  if (!st || !st->IsFile() || st->size == 0) return 0;
  verdictKey key{path, st->size,
                 std::chrono::duration_cast<std::chrono::nanoseconds>(st->mtime.time_since_epoch()).count(),
                 st->volume, st->fileIndex};
  if (auto [block, found] = cachedVerdict(key); found) {
    if (block) recordBlock(path, nullptr);
    return block ? 1 : 0;
  }
  drv().inspections++;
  auto f = engine::inspect(path, st->size);
  bool block = f && f->score >= engine::kMalwareScore;
  storeVerdict(key, block);
  if (!block) return 0;
  recordBlock(path, &*f);
  return 1;
}

std::pair<bool, bool> cachedVerdict(const verdictKey& k) {
  driverClient& d = drv();
  MutexLock lk(d.drvCacheMu);
  auto it = d.drvCache.find(k);
  if (it == d.drvCache.end()) return {false, false};
  if (clock::Now().Sub(it->second.at) > std::chrono::seconds(kVerdictTTLSec)) return {false, false};
  return {it->second.block, true};
}

void storeVerdict(const verdictKey& k, bool block) {
  driverClient& d = drv();
  MutexLock lk(d.drvCacheMu);
  if (d.drvCache.size() > kVerdictCacheMax) d.drvCache.clear();  // emptied, not trimmed: cheap and rare
  d.drvCache[k] = drvVerdict{block, clock::Now()};
}

void resetDriverForTest() {
  StopDriver();
  driverClient& d = drv();
  {
    MutexLock lk(d.drvMu);
    d.drvCv.wait(lk, [&]() REQUIRES(d.drvMu) { return !d.drvRunning; });
    d.drvStop = false;
    d.drvBlocks = 0;
    d.drvLastPath.clear();
    d.drvLastErr.clear();
    d.drvEvents.clear();
  }
  {
    MutexLock lk(d.drvCacheMu);
    d.drvCache.clear();
  }
  {
    MutexLock lk(d.fltlibMu);
    d.fltlibTried = false;
    d.fltlibOK = false;
  }
  d.inspections = 0;
}

namespace detail {
int64_t DriverInspections() { return drv().inspections; }
}  // namespace detail

}  // namespace veltrane::av::protect
