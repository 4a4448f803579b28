#include "internal/av/start.h"

#include <chrono>

#include "base/clock.h"
#include "base/log.h"
#include "base/task.h"
#include "internal/avdb/dbjobs.h"
#include "internal/avdb/dbstatus.h"
#include "internal/avengine/engine.h"
#include "internal/avengine/hashdb.h"
#include "internal/avengine/load.h"
#include "internal/avengine/own.h"
#include "internal/avprotect/protect.h"
#include "internal/avquarantine/quarantine.h"

namespace veltrane::av {

namespace {

Seam<std::function<void()>> loadHook;

// The quick half: files of a few lines each, so the routes find the switches and rules in place.
void initSettings() {
  engine::LoadEngineSettings();
  protect::LoadProtectSettings();
}

// The slow half: the stores, then what reads them. Lookups wait until it ends.
void loadStores() {
  struct ended {
    ~ended() { engine::endLoad(); }
  } atEnd;  // also when a step throws: nothing may wait for ever
  if (auto hook = loadHook.Get()) hook();
  Time began = clock::Now();
  engine::LoadEngineStores();
  db::RefillCoverage();  // reviewed and pending signature names of the bootstrap store
  log::Printf("[av] 病毒库已载入：引导库 {} 条、自有库 {} 条，用时 {:.2f} 秒", engine::HashCount(), engine::OwnCount(),
              std::chrono::duration<double>(clock::Now().Sub(began)).count());
  protect::StartProtection();
}

}  // namespace

detail::ScopedLoadHook::ScopedLoadHook(std::function<void()> fn) : Scoped(loadHook, std::move(fn)) {}

void Init() {
  engine::beginLoad();
  initSettings();
  loadStores();
}

void StartInit() {
  engine::beginLoad();
  initSettings();
  task::Go("av-load", loadStores);
}

void Close() { engine::FlushShadow(); }

void ResetForTest() {
  engine::WaitLoaded();  // a load still running would refill what is reset below
  protect::ResetProtectForTest();  // the loops first: they read the state reset below
  engine::ResetEngineForTest();
  quarantine::resetQuarantineForTest();
  db::resetDBStateForTest();
}

}  // namespace veltrane::av
