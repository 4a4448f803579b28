// The fault table: paths tests mark as in use or refused, and files this process holds open.

#include "platform/linux/fs_internal.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>

#include "base/winpath.h"
#include "platform/linux/mapping.h"

namespace veltrane::platform::fs {

// Keeps one process-wide table of Windows paths that must fail and turns matches into the errors
// file operations return. FaultScope::Add and HoldOpen insert rows; faultAt, diskFullAt and
// faultBelow search them; writeFault and readFault pick the kinds of fault that matter. The first
// held rows come from HoldOpen and the rest from scopes, a split that insertion and removal must
// keep. Rows change under mu together with the flag any, so searches skip the lock while the table
// is empty. The table is never freed, so it stays usable while static objects are destroyed.
Faults& faults() {
  static Faults* f = new Faults;
  return *f;
}

// The fault covering win (the path itself or a folder above it).
std::optional<Fault> faultAt(const std::string& win) {
  Faults& f = faults();
  if (!f.any.load(std::memory_order_acquire)) return std::nullopt;
  MutexLock lk(f.mu);
  std::optional<Fault> hit;
  for (const auto& [row, fault] : f.rows) {
    if (fault == Fault::kDiskFull) continue;  // only what writes bytes meets it
    // A refusal outranks an in-use mark whatever the row order: with C:\a in use and C:\a\b
    // refused, C:\a\b\c gives kAccessDenied. readFault depends on this, as it looks for a refusal
    // alone.
    if (winpath::IsUnder(win, row) && (!hit || fault == Fault::kAccessDenied)) hit = fault;
  }
  return hit;
}

bool diskFullAt(const std::string& win) {
  Faults& f = faults();
  if (!f.any.load(std::memory_order_acquire)) return false;
  MutexLock lk(f.mu);
  return std::any_of(f.rows.begin(), f.rows.end(), [&](const auto& r) {
    return r.second == Fault::kDiskFull && winpath::IsUnder(win, r.first);
  });
}

// A fault on something inside win: a folder holding an open file cannot be renamed.
std::optional<Fault> faultBelow(const std::string& win) {
  Faults& f = faults();
  if (!f.any.load(std::memory_order_acquire)) return std::nullopt;
  MutexLock lk(f.mu);
  for (const auto& [row, fault] : f.rows) {
    if (winpath::IsUnder(row, win)) return fault;
  }
  return std::nullopt;
}

Error faultError(std::string_view op, std::string_view path, Fault f) {
  switch (f) {
    case Fault::kInUse: return pathError(op, path, kInUseText, Errc::kInUse);
    case Fault::kDiskFull: return pathError(op, path, winerr::kDiskFull, Errc::kOther);
    case Fault::kAccessDenied: break;
  }
  return pathError(op, path, kAccessDeniedText, Errc::kAccessDenied);
}

namespace {

// Writing, removing and renaming meet both faults; reading only a refusal.
// A read-only mount takes no change at all.
bool readOnlyAt(const std::string& win) {
  auto m = detail::Map(win);
  return m && m->readOnly;
}

}  // namespace

// The order decides which error wins: read-only mount, then refusal or in-use mark, then full
// disk. op is compared as text, so a new operation that writes bytes meets a disk-full row only if
// its name is added here.
std::optional<Error> writeFault(std::string_view op, std::string_view path, const std::string& win) {
  if (readOnlyAt(win)) return pathError(op, path, kAccessDeniedText, Errc::kAccessDenied);
  if (auto f = faultAt(win)) return faultError(op, path, *f);
  if ((op == "open" || op == "mkdir") && diskFullAt(win)) return faultError(op, path, Fault::kDiskFull);
  return std::nullopt;
}

std::optional<Error> readFault(std::string_view op, std::string_view path, const std::string& win) {
  if (auto f = faultAt(win); f == Fault::kAccessDenied) return faultError(op, path, *f);
  return std::nullopt;
}

void FaultScope::Add(std::string_view path, Fault f) {
  auto m = detail::Map(path);
  std::string win = winpath::Clean(m ? m->win : winpath::Clean(path));
  Faults& ft = faults();
  MutexLock lk(ft.mu);
  ft.rows.emplace_back(win, f);
  ft.any.store(true, std::memory_order_release);
  // Clear finds its rows by equality, so the scope keeps the same cleaned path and fault that went
  // into the table.
  rows_.emplace_back(std::move(win), f);
}

void FaultScope::Clear() {
  if (rows_.empty()) return;
  Faults& ft = faults();
  MutexLock lk(ft.mu);
  for (const auto& row : rows_) {
    // The search runs from the back and stops before the held rows, so a scope that marked a file
    // in use cannot take away HoldOpen's equal row.
    auto own = std::find(ft.rows.rbegin(), ft.rows.rend() - static_cast<std::ptrdiff_t>(ft.held), row);
    // A reverse iterator's base() is one past its element: for a match at index 3, own.base() is
    // index 4 and std::next(own).base() is index 3.
    if (own != ft.rows.rend() - static_cast<std::ptrdiff_t>(ft.held)) ft.rows.erase(std::next(own).base());
  }
  rows_.clear();
  ft.any.store(!ft.rows.empty(), std::memory_order_release);
}

void HoldOpen(std::string_view path) {
  auto m = detail::Map(path);
  std::string win = m ? m->win : winpath::Clean(path);
  holdAcrossProcesses(path);
  Faults& ft = faults();
  MutexLock lk(ft.mu);
  // The row goes between the held rows and the scopes' rows: with held at 2 it lands at index 2
  // and held becomes 3. Appended at the end, it could fall outside the range Clear leaves alone.
  ft.rows.emplace(ft.rows.begin() + static_cast<std::ptrdiff_t>(ft.held), winpath::Clean(win), Fault::kInUse);
  ++ft.held;
  ft.any.store(true, std::memory_order_release);
}

bool HeldOpen(std::string_view path) {
  auto m = detail::Map(path);
  std::string win = m ? m->win : winpath::Clean(path);
  Faults& ft = faults();
  MutexLock lk(ft.mu);
  for (size_t i = 0; i < ft.held; ++i) {
    if (winpath::EqualFold(win, ft.rows[i].first)) return true;
  }
  return false;
}

}  // namespace veltrane::platform::fs
