/*
 * Lets one act at a time work on an object, keyed by volume and file index, so two names of one
 * file collide. ClaimObject enters the pair in a set shared under claimMu. The Claim it returns
 * takes the pair out again when destroyed or assigned over.
 */
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/mutex.h"
#include "platform/linux/place_internal.h"

// One act per object at a time.
namespace veltrane::platform::place {

namespace {

Mutex claimMu;
std::set<std::pair<uint64_t, uint64_t>>& claimed() REQUIRES(claimMu) {
  static std::set<std::pair<uint64_t, uint64_t>> s;
  return s;
}

}  // namespace

Claim::Claim(Claim&& o) noexcept : volume_(o.volume_), fileIndex_(o.fileIndex_), held_(std::exchange(o.held_, false)) {}
Claim& Claim::operator=(Claim&& o) noexcept {
  if (this != &o) {
    // The pair held so far must leave the set before its numbers are overwritten, or nothing could
    // erase it later.
    release();
    volume_ = o.volume_;
    fileIndex_ = o.fileIndex_;
    held_ = std::exchange(o.held_, false);
  }
  return *this;
}
Claim::~Claim() { release(); }

void Claim::release() {
  if (!held_) return;
  MutexLock lk(claimMu);
  claimed().erase({volume_, fileIndex_});
  held_ = false;
}

Result<Claim> ClaimObject(const Answer& a) {
  if (!a.exists) return Fail(fmt::format("没有找到要处理的文件：{}", a.asked), Errc::kNotFound);
  MutexLock lk(claimMu);
  if (!claimed().insert({a.info.volume, a.info.fileIndex}).second) {
    return Fail(fmt::format("另一项操作正在处理 {}，等它结束再试", a.real), Errc::kInUse);
  }
  Claim c;
  c.volume_ = a.info.volume;
  c.fileIndex_ = a.info.fileIndex;
  c.held_ = true;
  // Another act may have moved it between the answer and the claim.
  if (a.held && !resolve::StillSame(a)) {
    claimed().erase({a.info.volume, a.info.fileIndex});
    // c is destroyed before lk, so a claim still marked held would lock claimMu again in
    // release().
    c.held_ = false;
    return Fail(fmt::format("位置在检查之后被更换：{}", a.asked), Errc::kInvalid);
  }
  return c;
}

}  // namespace veltrane::platform::place
