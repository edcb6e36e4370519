// A lone busy stream's encryption overlapped with its own I/O.
//
// One connection's pump reads a chunk, encrypts it and writes it, one after
// the other on its thread, so a stream moves at about 1 / (1/cipher +
// 1/copy): well below the copy's rate for a serial cipher (AES-CFB) or one
// slower than copying (ChaCha20, Salsa20, RC4, the 64-bit block ciphers).
// When the stream is the only busy one of its thread, the pump can hand each
// chunk's encryption to a helper thread of its worker (a Lane) and read and
// write meanwhile: the helper encrypts chunk n+1 while the worker writes
// chunk n and reads chunk n+2. The same serves decryption: a lone busy
// stream out of a connection whose method decrypts slower than the copy
// has the helper decrypt chunk n+1 while the worker writes chunk n
// (AheadPath, ostrel/stream). A Job is one call of a KeyStream in place,
// whichever way the stream codes.
//
// The helper takes only work that waits for it and sleeps on a condition
// variable between jobs; nothing spins. When the pump needs a chunk's
// ciphertext before the helper has started on it (no core free for the
// helper, or the helper still waking up), the pump takes the job back and
// encrypts it itself, as it would without a helper, so a helper that gets no
// core costs only the wake-up calls. A lane's jobs are encrypted strictly one
// after the other, in the order they were submitted (a stream's cipher state
// runs through them), whoever encrypts each.
//
// Ownership: the helper holds no coroutine and no completion, only jobs that
// a pump waits for in finish() on its own thread; its lanes share it, and a
// lane taken down with its context (on any thread) takes its jobs back. So
// nothing of a context is left in it when the context goes; the helper's
// thread ends with the worker thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>

#include "ostrel/base/error.h"
#include "ostrel/base/mutex.h"
#include "ostrel/base/thread_annotations.h"
#include "ostrel/crypto/key_stream.h"

namespace ostrel::encrypt_ahead {

// Lanes may use a helper on the calling thread from now on. Only for a
// worker thread, which runs its connections alone; the helper thread starts
// with the first lane and ends when the calling thread does. The environment
// switch OSTREL_ENCRYPT_AHEAD=0 keeps it off (to compare a run without it);
// OSTREL_ENCRYPT_AHEAD=always, or checkIdle false (tests), skips the idle
// check of coreFree.
void enableOnThisThread(bool checkIdle = true);
bool enabled();  // on the calling thread
// Off again on the calling thread (tests); a helper already started stays.
void disableOnThisThread();
// Whether a helper would find a core free now: enabled, and over the last
// 200 ms the CPUs the calling thread may run on were idle for half a core,
// the helper's own time included, and for a tenth of one beside it (the
// kernel's counts, looked up at most once per 200 ms per thread; false until
// a first window has passed). A pump asks before it encrypts ahead and between
// its turns, so that the helper only takes time no other thread wants.
bool coreFree();

// The calling thread's helper's jobs since it started: those it encrypted,
// and those their lanes took back. Zero while it has none (tests).
struct Counts {
  int ran = 0;
  int takenBack = 0;
};
Counts countsOnThisThread();

class Job;
class Lane;

// The helper of one worker thread (encrypt_ahead.cpp): a queue of jobs of
// that thread's lanes. Its mutex guards the queue, and each of its lanes'
// and their jobs' shared state.
struct Helper {
  Mutex mu;
  std::condition_variable work;  // the helper waits for a job it may take
  std::condition_variable done;  // lanes wait for a job the helper is on
  std::deque<Job*> queue GUARDED_BY(mu);
  bool stop GUARDED_BY(mu) = false;
  int ran GUARDED_BY(mu) = 0;  // jobs of every lane, for countsOnThisThread
  int takenBack GUARDED_BY(mu) = 0;

  // The first queued job whose lane is free, else end().
  std::deque<Job*>::iterator next() REQUIRES(mu);
  void erase(const Job& job) REQUIRES(mu);
  void run() EXCLUDES(mu);
};

// One pump's jobs on its thread's helper. Made and used on one thread (the
// one that called enableOnThisThread); destroyed anywhere after it.
class Lane {
 public:
  Lane();
  // Takes back the jobs the helper has not started and waits for the one it
  // is encrypting, if any: after it, nothing touches a job or its data.
  ~Lane();
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  // Queues job (idle: new, or finished) for the helper, after the lane's
  // earlier jobs. data must stay valid until finish(job) or the lane's end.
  void submit(Job& job, KeyStream& stream, std::span<std::uint8_t> data);
  // The job's result once its data is encrypted: by the helper, or here
  // when the helper has not started it yet. Jobs finish in submission order.
  Result<void> finish(Job& job);

  // Jobs of this lane the helper encrypted, and those taken back.
  int ran() const;
  int takenBack() const;

 private:
  friend struct Helper;
  friend class Job;  // its guards name its lane's helper
  const std::shared_ptr<Helper> helper_;
  bool ownerEncrypting_ GUARDED_BY(helper_->mu) = false;  // a job taken back is being encrypted here
  int running_ GUARDED_BY(helper_->mu) = 0;  // jobs of this lane the helper is encrypting
  int ran_ GUARDED_BY(helper_->mu) = 0;
  int takenBack_ GUARDED_BY(helper_->mu) = 0;
};

// One chunk's encryption: stream.xorKeyStream(data, data). Lives beside the
// chunk it encrypts; only its lane touches it. Its stream, data and lane are
// set while it is idle, before it is queued.
class Job {
 public:
  Job() = default;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

 private:
  friend struct Helper;
  friend class Lane;
  enum class State { Idle, Queued, Running, Done };
  // For the analysis, which cannot tell that a mutex held under another
  // name (the helper's own, its lane's helper's) is this job's lane's
  // helper's: the callers hold it, and a queued job's lane is always one of
  // the helper that holds it.
  void lockedHere() const ASSERT_CAPABILITY(lane_->helper_->mu) {}
  KeyStream* stream_ = nullptr;
  std::span<std::uint8_t> data_;
  Lane* lane_ = nullptr;
  Result<void> result_ GUARDED_BY(lane_->helper_->mu);
  State state_ GUARDED_BY(lane_->helper_->mu) = State::Idle;
};

}  // namespace ostrel::encrypt_ahead
