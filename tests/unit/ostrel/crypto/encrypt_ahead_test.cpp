#include "ostrel/crypto/encrypt_ahead.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ostrel/crypto/cipher.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using encrypt_ahead::Job;
using encrypt_ahead::Lane;
using Bytes = std::vector<std::uint8_t>;

// Opened once; wait() returns as soon as it is open.
class Gate {
 public:
  void open() {
    {
      const std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

std::uint8_t keyByte(std::size_t pos) {
  return static_cast<std::uint8_t>(pos * 131 + pos / 7 + 1);
}

// A key stream whose bytes depend on their position, so that output is right
// only when the calls come in the stream's order. Each call is recorded (its
// first input byte, its thread) and may run a hook first; a call may fail.
class TestStream final : public KeyStream {
 public:
  struct Call {
    std::uint8_t tag;
    std::thread::id thread;
  };

  Result<void> xorKeyStream(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src) override {
    if (inCall_.exchange(true)) overlapped_ = true;
    {
      const std::lock_guard lock(mu_);
      calls_.push_back({src.empty() ? std::uint8_t{0} : src[0], std::this_thread::get_id()});
    }
    if (hook) hook(callCount() - 1);
    Result<void> r;
    if (fails) {
      r = std::unexpected(Error("key stream: counter exhausted"));
    } else {
      for (std::size_t i = 0; i < src.size(); ++i) dst[i] = src[i] ^ keyByte(pos_ + i);
      pos_ += src.size();
    }
    inCall_ = false;
    return r;
  }

  std::vector<Call> calls() const {
    const std::lock_guard lock(mu_);
    return calls_;
  }
  std::size_t callCount() const {
    const std::lock_guard lock(mu_);
    return calls_.size();
  }
  bool overlapped() const { return overlapped_; }

  std::function<void(std::size_t call)> hook;  // runs at the start of each call, with its index
  bool fails = false;

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::size_t pos_ = 0;
  std::atomic<bool> inCall_{false};
  std::atomic<bool> overlapped_{false};
};

// The bytes TestStream makes of `plain` from position `pos` on.
Bytes expected(const Bytes& plain, std::size_t pos) {
  Bytes out(plain.size());
  for (std::size_t i = 0; i < plain.size(); ++i) out[i] = plain[i] ^ keyByte(pos + i);
  return out;
}

// A lane whose helper is kept busy: a job of another lane that starts on the
// helper and waits there until release().
class BusyHelper {
 public:
  BusyHelper() {
    stream_.hook = [this](std::size_t) {
      started_.open();
      release_.wait();
    };
    lane_.submit(job_, stream_, data_);
    started_.wait();
  }
  ~BusyHelper() {
    release();
    EXPECT_TRUE(lane_.finish(job_));
  }
  void release() { release_.open(); }

 private:
  TestStream stream_;
  Bytes data_ = Bytes(16, 0x55);
  Job job_;
  Gate started_, release_;
  Lane lane_;
};

TEST(EncryptAheadTest, JobsOfALaneAreEncryptedInTheirOrderWhoeverEncryptsEach) {
  // Two lanes on the thread's one helper, each a ring of three chunks as a
  // pump uses it: a chunk is submitted as soon as its slot is free, so at
  // times the helper has it first and at times its lane takes it back.
  struct Pump {
    TestStream stream;
    std::vector<Bytes> plain, out;
    std::array<Job, 3> jobs;
    std::array<Bytes, 3> slots;
    std::array<std::size_t, 3> index{};
    Lane lane;
  };
  std::vector<std::unique_ptr<Pump>> pumps;
  for (int p = 0; p < 2; ++p) {
    auto pump = std::make_unique<Pump>();
    for (int i = 0; i < 120; ++i) {
      Bytes b(1 + (static_cast<std::size_t>(i) * 977 + static_cast<std::size_t>(p) * 31) % 5000);
      for (std::size_t k = 0; k < b.size(); ++k) b[k] = static_cast<std::uint8_t>(i + k * (p + 3));
      b[0] = static_cast<std::uint8_t>(i);  // the call's tag
      pump->plain.push_back(std::move(b));
    }
    pumps.push_back(std::move(pump));
  }
  const encrypt_ahead::Counts before = encrypt_ahead::countsOnThisThread();
  std::size_t submitted = 0, finished = 0;
  const std::size_t n = pumps[0]->plain.size();
  const auto submitNext = [&](Pump& p) {
    const std::size_t s = submitted % 3;
    p.slots[s] = p.plain[submitted];
    p.index[s] = submitted;
    p.lane.submit(p.jobs[s], p.stream, p.slots[s]);
  };
  for (; submitted < 3; ++submitted)
    for (auto& p : pumps) submitNext(*p);
  for (; finished < n; ++finished) {
    for (auto& p : pumps) {
      const std::size_t s = finished % 3;
      ASSERT_TRUE(p->lane.finish(p->jobs[s]));
      ASSERT_EQ(p->index[s], finished);
      p->out.push_back(p->slots[s]);
    }
    if (finished % 4 == 1) std::this_thread::sleep_for(200us);  // the helper's chance to get ahead
    if (submitted < n) {
      for (auto& p : pumps) submitNext(*p);
      ++submitted;
    }
  }
  for (auto& p : pumps) {
    std::size_t pos = 0;
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_EQ(p->out[i], expected(p->plain[i], pos)) << "chunk " << i;
      pos += p->plain[i].size();
    }
    const std::vector<TestStream::Call> calls = p->stream.calls();
    ASSERT_EQ(calls.size(), n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(calls[i].tag, static_cast<std::uint8_t>(i));
    EXPECT_FALSE(p->stream.overlapped()) << "two jobs of one stream ran at once";
    EXPECT_EQ(p->lane.ran() + p->lane.takenBack(), static_cast<int>(n));
  }
  const encrypt_ahead::Counts after = encrypt_ahead::countsOnThisThread();
  EXPECT_EQ(after.ran - before.ran + after.takenBack - before.takenBack, static_cast<int>(2 * n));
}

TEST(EncryptAheadTest, AJobNotStartedIsTakenBackAndTheLanesLaterJobsWaitForIt) {
  TestStream stream;
  Bytes first(100, 1), second(200, 2);
  const Bytes plainFirst = first, plainSecond = second;
  Job j1, j2;
  Lane lane;
  std::optional<BusyHelper> busy;
  busy.emplace();
  // j1 is taken back and encrypted here. Meanwhile the helper is freed: it
  // must not start j2, which follows j1 in the stream, before j1 is done.
  stream.hook = [&](std::size_t call) {
    if (call == 0) {
      busy->release();
      std::this_thread::sleep_for(20ms);
    }
  };
  lane.submit(j1, stream, first);
  lane.submit(j2, stream, second);
  ASSERT_TRUE(lane.finish(j1));
  EXPECT_EQ(lane.takenBack(), 1);
  // Once j1 is done the freed helper may take j2 at any moment, so whether it
  // has by now is not fixed; that it did not start before j1 was done is what
  // the order of the calls and their not overlapping show below.
  ASSERT_TRUE(lane.finish(j2));
  EXPECT_EQ(lane.ran() + lane.takenBack(), 2);
  busy.reset();

  EXPECT_EQ(first, expected(plainFirst, 0));
  EXPECT_EQ(second, expected(plainSecond, plainFirst.size()));
  const std::vector<TestStream::Call> calls = stream.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].tag, 1);
  EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
  EXPECT_EQ(calls[1].tag, 2);
  EXPECT_FALSE(stream.overlapped());
}

TEST(EncryptAheadTest, ALaneEndsAfterTheJobTheHelperIsOnAndDropsTheJobsNotStarted) {
  TestStream stream;
  Gate started, release;
  std::atomic<bool> done{false};
  stream.hook = [&](std::size_t call) {
    if (call != 0) return;
    started.open();
    release.wait();
    std::this_thread::sleep_for(20ms);
    done = true;
  };
  {
    // Heap jobs and data, freed right after the lane: a helper that touched
    // one later would be caught by the address sanitizer.
    auto data = std::make_unique<Bytes>(3 * 64, 7);
    auto jobs = std::make_unique<std::array<Job, 3>>();
    auto lane = std::make_unique<Lane>();
    for (int i = 0; i < 3; ++i) lane->submit((*jobs)[i], stream, std::span(*data).subspan(64 * i, 64));
    started.wait();
    std::thread opener([&] {
      std::this_thread::sleep_for(10ms);
      release.open();
    });
    lane.reset();
    EXPECT_TRUE(done) << "the lane ended while the helper was still encrypting its job";
    opener.join();
  }
  // The helper goes on with other lanes and never comes back to the dropped jobs.
  TestStream other;
  Bytes b(32, 9);
  const Bytes plain = b;
  Job j;
  Lane lane;
  lane.submit(j, other, b);
  ASSERT_TRUE(lane.finish(j));
  EXPECT_EQ(b, expected(plain, 0));
  EXPECT_EQ(stream.callCount(), 1u);
}

TEST(EncryptAheadTest, AFailedEncryptionIsItsJobsResultOnEitherPath) {
  for (const bool byHelper : {true, false}) {
    SCOPED_TRACE(byHelper ? "encrypted by the helper" : "taken back");
    TestStream stream;
    stream.fails = true;
    Gate started;
    stream.hook = [&](std::size_t) { started.open(); };
    Bytes data(48, 3);
    Job job;
    Lane lane;
    std::optional<BusyHelper> busy;
    if (!byHelper) busy.emplace();
    lane.submit(job, stream, data);
    if (byHelper) started.wait();  // the helper is on it
    const Result<void> r = lane.finish(job);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "key stream: counter exhausted");
    EXPECT_EQ(lane.ran(), byHelper ? 1 : 0);
    EXPECT_EQ(lane.takenBack(), byHelper ? 0 : 1);
    // The job is idle again and may be submitted anew.
    stream.fails = false;
    lane.submit(job, stream, data);
    EXPECT_TRUE(lane.finish(job));
  }
}

// Encrypts data with stream as a job the helper itself runs: a job of
// another lane queued behind it starts on the helper only once the helper
// is done with this one (it takes them in their order, and the lane does
// not take this one back before then).
void encryptOnTheHelper(KeyStream& stream, std::span<std::uint8_t> data) {
  TestStream follower;
  Gate reached;
  follower.hook = [&](std::size_t) { reached.open(); };
  Bytes mark(1);
  Job job, behind;
  Lane lane, other;
  lane.submit(job, stream, data);
  other.submit(behind, follower, mark);
  reached.wait();
  EXPECT_TRUE(lane.finish(job));
  EXPECT_EQ(lane.ran(), 1) << "the job was not encrypted on the helper";
  EXPECT_TRUE(other.finish(behind));
}

// A stream made after another one was freed (the allocator hands the freed
// stream's memory out again at once, in a build without a sanitizer) has
// its own key stream on the helper too, though the freed one ran there last
// and the new one reaches the same position: whatever the helper's thread
// keeps for the streams it ran must not take the new one for the old. The
// same for the streams of both directions: a helper decrypts ahead as well.
TEST(EncryptAheadTest, AStreamMadeAfterAFreedOneGetsItsOwnKeyStreamOnTheHelper) {
  constexpr std::size_t kJob = 32 * 1024;
  for (const bool decrypting : {false, true}) {
    for (const char* method : {"chacha20", "chacha20-ietf", "salsa20", "aes-256-cfb", "rc4-md5", "bf-cfb"}) {
      SCOPED_TRACE(std::string(method) + (decrypting ? " decrypting" : " encrypting"));
      auto port = newCipher(method, "relay password");
      ASSERT_TRUE(port);
      const auto ivLen = port->info().ivBytes();
      Bytes plain(2 * kJob);
      for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
      // The stream under test, set up with a vector of its own: it encrypts
      // `plain`, or decrypts what `plain` encrypts to under that vector.
      const auto start = [&](Cipher& c, Bytes& iv, Bytes& in) -> KeyStream* {
        if (!decrypting) {
          if (!c.initEncrypt(iv)) return nullptr;
          in = plain;
          return c.encStream();
        }
        Cipher enc = port->copy();
        if (!enc.initEncrypt(iv) || !c.initDecrypt(iv)) return nullptr;
        in.resize(plain.size());
        if (!enc.encrypt(in, plain)) return nullptr;
        return c.decStream();
      };

      std::optional<Cipher> first = port->copy();
      Bytes firstIv(ivLen), firstIn;
      KeyStream* firstStream = start(*first, firstIv, firstIn);
      ASSERT_NE(firstStream, nullptr);
      encryptOnTheHelper(*firstStream, std::span(firstIn).first(kJob));
      first.reset();

      Cipher second = port->copy();
      Bytes secondIv(ivLen), out;
      KeyStream* stream = start(second, secondIv, out);
      ASSERT_NE(stream, nullptr);
      ASSERT_TRUE(stream->xorKeyStream(std::span(out).first(kJob), std::span(out).first(kJob)));  // here
      encryptOnTheHelper(*stream, std::span(out).subspan(kJob));

      if (decrypting) {
        EXPECT_TRUE(out == plain) << "the helper did not go on with the second stream's own key stream";
        continue;
      }
      Cipher reference = port->copy();
      ASSERT_TRUE(reference.initDecrypt(secondIv));
      Bytes back(out.size());
      ASSERT_TRUE(reference.decrypt(back, out));
      EXPECT_TRUE(back == plain) << "the helper did not go on with the second stream's own key stream";
    }
  }
}

// Every method that decrypts ahead (CipherInfo::decryptsAhead), its
// decryption split into jobs of a lane as a pump splits a stream (reads of
// any length, ending anywhere in a block, one byte and a whole chunk alike),
// some decrypted by the helper and some taken back: the bytes are the
// serial decryption's.
TEST(EncryptAheadTest, DecryptedAheadEqualsTheSerialDecryptionForEveryMethod) {
  const std::size_t sizes[] = {32768, 1, 7, 64, 65, 4321, 32768, 100, 16, 8191, 3, 32768, 15};
  constexpr std::size_t kRing = 3;
  int methods = 0;
  for (const auto& [method, info] : cipherMethod()) {
    if (!info.decryptsAhead) continue;
    ++methods;
    SCOPED_TRACE(method);
    auto port = newCipher(method, "relay password");
    ASSERT_TRUE(port);
    Cipher enc = port->copy(), dec = port->copy(), serial = port->copy();
    Bytes iv(info.ivBytes());
    ASSERT_TRUE(enc.initEncrypt(iv));
    ASSERT_TRUE(dec.initDecrypt(iv));
    ASSERT_TRUE(serial.initDecrypt(iv));
    std::vector<Bytes> plain, wire;
    for (int round = 0; round < 3; ++round) {
      for (const std::size_t n : sizes) {
        Bytes p(n);
        for (std::size_t k = 0; k < n; ++k) p[k] = static_cast<std::uint8_t>(plain.size() * 31 + k * 7);
        Bytes w(n);
        ASSERT_TRUE(enc.encrypt(w, p));
        plain.push_back(std::move(p));
        wire.push_back(std::move(w));
      }
    }
    std::array<Job, kRing> jobs;
    std::array<Bytes, kRing> slots;
    Lane lane;
    std::size_t submitted = 0;
    const auto submitNext = [&] {
      Bytes& slot = slots[submitted % kRing];
      slot = wire[submitted];
      lane.submit(jobs[submitted % kRing], *dec.decStream(), slot);
      ++submitted;
    };
    while (submitted < kRing) submitNext();
    std::optional<BusyHelper> busy;
    for (std::size_t i = 0; i < wire.size(); ++i) {
      // Now and then the helper is kept busy (once it is done with the jobs
      // queued now) for longer than the ring: the jobs submitted meanwhile
      // are taken back.
      if (i % 10 == 0) busy.emplace();
      ASSERT_TRUE(lane.finish(jobs[i % kRing]));
      if (i % 10 == kRing + 2) busy.reset();
      Bytes expect = wire[i];
      ASSERT_TRUE(serial.decrypt(expect, expect));
      ASSERT_EQ(expect, plain[i]);
      ASSERT_EQ(slots[i % kRing], plain[i]) << "job " << i;
      if (i % 4 == 1) std::this_thread::sleep_for(200us);  // the helper's chance to get ahead
      if (submitted < wire.size()) submitNext();
    }
    EXPECT_GT(lane.takenBack(), 0);
    EXPECT_EQ(lane.ran() + lane.takenBack(), static_cast<int>(wire.size()));
  }
  EXPECT_GE(methods, 8);  // des, bf, cast5, both rc4-md5, both chacha20, salsa20
}

}  // namespace
}  // namespace ostrel
