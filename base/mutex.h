// Mutexes whose rules the compiler checks. Under clang's -Wthread-safety a member marked
// GUARDED_BY(mu) may be touched only with mu held, and a function marked REQUIRES(mu) called only
// with it held; the test command runs that check. Other compilers see plain std::mutex.
//
//   Mutex mu_;
//   int count_ GUARDED_BY(mu_);
//   void bumpLocked() REQUIRES(mu_);
//   { MutexLock lk(mu_); cv_.wait(lk.Native(), [&]() REQUIRES(mu_) { return count_ > 0; }); }
#pragma once

#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define VELTRANE_TSA(x) __attribute__((x))
#else
#define VELTRANE_TSA(x)
#endif

#define CAPABILITY(x) VELTRANE_TSA(capability(x))
#define SCOPED_CAPABILITY VELTRANE_TSA(scoped_lockable)
#define GUARDED_BY(x) VELTRANE_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) VELTRANE_TSA(pt_guarded_by(x))
#define REQUIRES(...) VELTRANE_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) VELTRANE_TSA(requires_shared_capability(__VA_ARGS__))
#define EXCLUSIVE_LOCKS_REQUIRED(...) REQUIRES(__VA_ARGS__)
#define ACQUIRE(...) VELTRANE_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) VELTRANE_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) VELTRANE_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) VELTRANE_TSA(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) VELTRANE_TSA(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VELTRANE_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) VELTRANE_TSA(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) VELTRANE_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VELTRANE_TSA(no_thread_safety_analysis)

namespace veltrane {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Lower case too, so that std::condition_variable_any and std::scoped_lock take it.
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds the mutex for its scope; Unlock and Lock let a scope step out and back in.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lk_(mu.mu_) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Lock() ACQUIRE() { lk_.lock(); }
  void Unlock() RELEASE() { lk_.unlock(); }
  // BasicLockable, for std::condition_variable_any.
  void lock() ACQUIRE() { lk_.lock(); }
  void unlock() RELEASE() { lk_.unlock(); }

  // For std::condition_variable: a wait releases and retakes the mutex inside the call, so the
  // analysis still sees it held around it.
  std::unique_lock<std::mutex>& Native() { return lk_; }

 private:
  std::unique_lock<std::mutex> lk_;
};

class CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a shared mutex alone for its scope.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a shared mutex beside other readers for its scope.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace veltrane
