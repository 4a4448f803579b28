// Each function here breaks a rule of base/mutex.h once; scripts/thread-safety.sh expects clang to
// name every one, so a check that stopped seeing violations fails instead of passing everything.
#include "base/mutex.h"

namespace veltrane {

struct Probe {
  Mutex mu;
  int n GUARDED_BY(mu) = 0;
  SharedMutex smu;
  int r GUARDED_BY(smu) = 0;
  void bumpLocked() REQUIRES(mu) { n++; }

  void unlockedWrite() { n = 1; }                                 // probe: unlockedWrite
  void afterUnlock() { MutexLock lk(mu); lk.Unlock(); n = 2; }    // probe: afterUnlock
  void lockedCallUnlocked() { bumpLocked(); }                     // probe: lockedCallUnlocked
  void writeUnderReader() { ReaderLock lk(smu); r = 3; }          // probe: writeUnderReader
};

}  // namespace veltrane
