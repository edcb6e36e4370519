// A standard mutex that clang's thread-safety analysis knows
// (thread_annotations.h): members guarded by it are GUARDED_BY(mu), and
// MutexLock holds it for a scope, also across waits on a condition variable.
#pragma once

#include <condition_variable>
#include <mutex>

#include "ostrel/base/thread_annotations.h"

namespace ostrel {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  // Tells the analysis that this mutex is held where it cannot see it: the
  // caller holds it under another name (one mutex reached by two paths).
  // Checks nothing at run time.
  void assertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds a Mutex from construction to destruction, except between unlock()
// and lock() and, inside wait, while it waits.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() ACQUIRE() { lock_.lock(); }
  void unlock() RELEASE() { lock_.unlock(); }
  // Gives the mutex up until cv is notified (or wakes spuriously), then
  // holds it again: callers loop on their condition.
  void wait(std::condition_variable& cv) { cv.wait(lock_); }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace ostrel
