#include "ostrel/protocol/replay.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <barrier>
#include <cstring>
#include <deque>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include <gtest/gtest.h>

namespace ostrel {
namespace {

using Vector = std::array<std::uint8_t, 16>;

// Distinct vectors from a counter and a tag (the way a test names them), so
// that no two of a test's vectors are equal by chance.
Vector vec(std::uint64_t n, std::uint64_t tag = 0) {
  Vector v{};
  std::memcpy(v.data(), &n, 8);
  std::memcpy(v.data() + 8, &tag, 8);
  return v;
}

TEST(ReplayFilter, ASecondVectorIsSeenAndOnlyItsOwnBytesCount) {
  const std::unique_ptr<ReplayFilter> made = ReplayFilter::make(1000).value();
  ReplayFilter& f = *made;
  EXPECT_FALSE(f.seenOrAdd(vec(1)));
  EXPECT_TRUE(f.seenOrAdd(vec(1)));
  EXPECT_TRUE(f.seenOrAdd(vec(1)));
  EXPECT_FALSE(f.seenOrAdd(vec(2)));
  // Length is part of the vector: a prefix or an 8-byte vector is another one.
  const Vector v = vec(3);
  EXPECT_FALSE(f.seenOrAdd(std::span(v).first(8)));
  EXPECT_FALSE(f.seenOrAdd(v));
  EXPECT_TRUE(f.seenOrAdd(std::span(v).first(8)));
}

TEST(ReplayFilter, MemoryIsFixedByTheWindowAndStatedForTheDefault) {
  const std::unique_ptr<ReplayFilter> made = ReplayFilter::make(5000).value();
  ReplayFilter& f = *made;
  EXPECT_EQ(f.memoryBytes(), ReplayFilter::memoryFor(5000));
  for (std::uint64_t i = 0; i < 50'000; ++i) f.seenOrAdd(vec(i));
  EXPECT_EQ(f.memoryBytes(), ReplayFilter::memoryFor(5000));
  // Two tables with room for a window each at 80 % at most: 20 bytes an
  // entry, which the man page gives as about 20 MiB at the default.
  const double perEntry = static_cast<double>(ReplayFilter::memoryFor(kDefaultReplayWindow)) /
                          static_cast<double>(kDefaultReplayWindow);
  EXPECT_GE(perEntry, 20.0);
  EXPECT_LT(perEntry, 20.1);
  EXPECT_EQ(ReplayFilter::memoryFor(kDefaultReplayWindow), 20'971'776u);  // as the man page says
  EXPECT_EQ(ReplayFilters(0).bytesPerKey(), 0u);
}

// Capacity: a full window is remembered whole, and the memory stays bounded,
// so what lies two windows back is forgotten.
TEST(ReplayFilter, RemembersAWholeWindowAndForgetsWhatIsTwoWindowsOld) {
  for (std::size_t window : {1u, 2u, 8u, 1000u, 65'536u}) {
    SCOPED_TRACE(window);
    const std::unique_ptr<ReplayFilter> made = ReplayFilter::make(window).value();
    ReplayFilter& f = *made;
    std::uint64_t next = 0;
    // Several generations first, so the window crosses a rotation.
    for (std::size_t i = 0; i < 3 * window + window / 2 + 1; ++i) ASSERT_FALSE(f.seenOrAdd(vec(next++)));
    for (std::uint64_t back = 1; back <= window; ++back)
      ASSERT_TRUE(f.seenOrAdd(vec(next - back))) << "forgot the vector " << back << " back";
    const std::uint64_t old = next;
    ASSERT_FALSE(f.seenOrAdd(vec(old)));
    for (std::size_t i = 0; i < 2 * window; ++i) f.seenOrAdd(vec(++next));
    EXPECT_FALSE(f.seenOrAdd(vec(old))) << "kept a vector two windows old";
  }
}

// False positives: a full filter (both tables at their fullest) takes no
// fresh vector for a repeat. At the design's rate (about 1e-18) a few
// million lookups must find none; a fingerprint cut short or a lookup that
// stops at the bucket would show here.
TEST(ReplayFilter, FreshVectorsAreNotTakenForRepeats) {
  constexpr std::size_t kWindow = 1 << 16;
  const std::unique_ptr<ReplayFilter> made = ReplayFilter::make(kWindow).value();
  ReplayFilter& f = *made;
  std::uint64_t n = 0;
  for (; n < 2 * kWindow - 1; ++n) ASSERT_FALSE(f.seenOrAdd(vec(n, 1)));
  std::mt19937_64 rng(42);
  std::size_t falsePositives = 0;
  for (int i = 0; i < 4'000'000; ++i) {
    Vector v;
    const std::uint64_t a = rng(), b = rng();
    std::memcpy(v.data(), &a, 8);
    std::memcpy(v.data() + 8, &b, 8);
    // Each fresh vector goes in too; the rotations that follow keep the
    // older table full and the current one filling throughout.
    if (f.seenOrAdd(v)) ++falsePositives;
  }
  EXPECT_EQ(falsePositives, 0u);
}

// Property: whatever the order of fresh vectors and repeats, a vector among
// the last `window` fresh ones is always found, and a fresh one never is.
TEST(ReplayFilter, NeverForgetsAVectorAmongTheLastWindow) {
  std::mt19937_64 rng(7);
  for (std::size_t window : {1u, 3u, 64u, 777u, 4096u}) {
    SCOPED_TRACE(window);
    const std::unique_ptr<ReplayFilter> made = ReplayFilter::make(window).value();
    ReplayFilter& f = *made;
    std::deque<std::uint64_t> recent;  // the last `window` fresh vectors
    std::uint64_t next = 0;
    for (int step = 0; step < 200'000; ++step) {
      if (!recent.empty() && rng() % 3 == 0) {
        const std::uint64_t v = recent[rng() % recent.size()];
        ASSERT_TRUE(f.seenOrAdd(vec(v))) << "step " << step << ": forgot " << v;
      } else {
        ASSERT_FALSE(f.seenOrAdd(vec(next))) << "step " << step << ": a fresh vector was seen";
        recent.push_back(next++);
        if (recent.size() > window) recent.pop_front();
      }
    }
  }
}

// Racing pairs: two threads offer the same vectors at the same moment,
// across many generations (a small window); for every vector exactly one
// of the two calls gets false.
TEST(ReplayFilter, OfTwoRacingCallsWithOneVectorExactlyOneIsServed) {
  constexpr std::size_t kWindow = 4096;
  constexpr int kPairs = 4;
  constexpr int kBlocks = 200;
  constexpr int kBlock = 256;  // vectors between two meetings of all threads
  const std::unique_ptr<ReplayFilter> made = ReplayFilter::make(kWindow).value();
  ReplayFilter& f = *made;
  std::vector<std::atomic<int>> served(static_cast<std::size_t>(kPairs) * kBlocks * kBlock);
  std::barrier meet(2 * kPairs);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2 * kPairs; ++t) {
    threads.emplace_back([&, t] {
      const int pair = t / 2;
      for (int block = 0; block < kBlocks; ++block) {
        meet.arrive_and_wait();
        for (int i = 0; i < kBlock; ++i) {
          const std::size_t id = (static_cast<std::size_t>(pair) * kBlocks + block) * kBlock + i;
          if (!f.seenOrAdd(vec(id, 9))) served[id].fetch_add(1);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  std::size_t wrong = 0;
  for (std::size_t id = 0; id < served.size(); ++id)
    if (served[id].load() != 1) ++wrong;
  EXPECT_EQ(wrong, 0u) << "vectors served twice or not at all";
}

// The same race at windows so small that a rotation comes with every
// insertion or few, so that more than one can fall inside one call. Each
// pair of threads has a filter of its own and the two meet before each of
// their vectors: no other call runs between the pair's two, so whether they
// overlapped or one came just after the other, the vector is served exactly
// once, at every window.
TEST(ReplayFilter, APairOfCallsServesAVectorOnceAtEveryWindow) {
  constexpr int kPairs = 4;
  constexpr std::size_t kPerPair = 10'000;  // 40,000 vectors raced a window
  for (const std::size_t window : {1u, 2u, 3u}) {
    SCOPED_TRACE(window);
    std::vector<std::unique_ptr<ReplayFilter>> filters;
    for (int p = 0; p < kPairs; ++p) filters.push_back(ReplayFilter::make(window).value());
    std::vector<std::atomic<int>> served(kPairs * kPerPair);
    std::vector<std::atomic<std::size_t>> arrived(kPairs);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2 * kPairs; ++t) {
      threads.emplace_back([&, t] {
        const int pair = t / 2;
        for (std::size_t i = 0; i < kPerPair; ++i) {
          // Both threads of the pair arrive, then go at once.
          arrived[pair].fetch_add(1);
          for (int spins = 0; arrived[pair].load() < 2 * (i + 1); ++spins)
            if (spins > 10'000) std::this_thread::yield();
          const std::size_t id = pair * kPerPair + i;
          if (!filters[pair]->seenOrAdd(vec(id, 10 + window))) served[id].fetch_add(1);
        }
      });
    }
    for (auto& th : threads) th.join();
    std::size_t twice = 0, never = 0;
    for (const auto& s : served) {
      twice += s.load() > 1 ? 1 : 0;
      never += s.load() == 0 ? 1 : 0;
    }
    EXPECT_EQ(twice, 0u) << "vectors served twice";
    EXPECT_EQ(never, 0u) << "vectors served by neither call";
  }
}

// Racing pairs on one filter, so that the other pairs' insertions start
// generations in the middle of a pair's calls. A vector served twice is a
// fault unless the filter may have forgotten it between the two calls: that
// takes `window` insertions after the first one's, and every call makes at
// most two, so a vector served twice while fewer than window / 2 other calls
// ran within the pair's span (told by a counter taken before and after each
// call) is one the filter failed.
TEST(ReplayFilter, RacingPairsOnOneFilterAreServedOnceAtEveryWindow) {
  constexpr int kPairs = 4;
  constexpr std::size_t kPerPair = 20'000;
  struct Call {
    std::uint64_t start = 0, end = 0;
    bool served = false;
  };
  for (const std::size_t window : {1u, 2u, 3u, 4u, 8u, 64u}) {
    SCOPED_TRACE(window);
    const std::unique_ptr<ReplayFilter> made = ReplayFilter::make(window).value();
    ReplayFilter& f = *made;
    std::atomic<std::uint64_t> clock{0};
    std::vector<std::array<Call, 2>> calls(kPairs * kPerPair);
    std::vector<std::atomic<std::size_t>> arrived(kPairs);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2 * kPairs; ++t) {
      threads.emplace_back([&, t] {
        const int pair = t / 2;
        for (std::size_t i = 0; i < kPerPair; ++i) {
          arrived[pair].fetch_add(1);
          for (int spins = 0; arrived[pair].load() < 2 * (i + 1); ++spins)
            if (spins > 10'000) std::this_thread::yield();
          const std::size_t id = pair * kPerPair + i;
          Call& c = calls[id][t % 2];
          c.start = clock.fetch_add(1);
          c.served = !f.seenOrAdd(vec(id, 20 + window));
          c.end = clock.fetch_add(1);
        }
      });
    }
    for (auto& th : threads) th.join();
    // The calls within a span: those started by its end less those ended
    // before its start.
    std::vector<std::uint64_t> starts, ends;
    for (const auto& pair : calls)
      for (const Call& c : pair) {
        starts.push_back(c.start);
        ends.push_back(c.end);
      }
    std::sort(starts.begin(), starts.end());
    std::sort(ends.begin(), ends.end());
    std::size_t failed = 0, never = 0;
    for (const auto& [a, b] : calls) {
      never += !a.served && !b.served ? 1 : 0;
      if (!a.served || !b.served) continue;
      const std::uint64_t from = std::min(a.start, b.start), to = std::max(a.end, b.end);
      const auto within =
          static_cast<std::size_t>((std::upper_bound(starts.begin(), starts.end(), to) - starts.begin()) -
                                   (std::lower_bound(ends.begin(), ends.end(), from) - ends.begin()));
      if ((within - 2) * 2 < window) ++failed;
    }
    EXPECT_EQ(failed, 0u) << "vectors served twice that the filter cannot have forgotten";
    EXPECT_EQ(never, 0u) << "vectors served by neither call";
  }
}

// A field of a /proc/self file given in kB ("VmSize:  1234 kB"), in bytes.
// smaps_rollup's Rss is counted from the page tables when read, so it is
// exact for a process that does nothing else meanwhile.
std::size_t procKiB(const char* file, const std::string& field) {
  std::ifstream in(file);
  std::string name;
  std::size_t kib = 0;
  while (in >> name) {
    if (name == field + ":") {
      in >> kib;
      return kib * 1024;
    }
    in.ignore(4096, '\n');
  }
  ADD_FAILURE() << "no " << field << " in " << file;
  return 0;
}
std::size_t mappedBytes() {
  return procKiB("/proc/self/status", "VmSize");
}
std::size_t residentBytes() {
  return procKiB("/proc/self/smaps_rollup", "Rss");
}

// The thread sanitizer keeps shadow memory for every page the program
// touches, resident beside it, so the process's resident size says nothing
// about the filter's pages there.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

// A filter's memory is its own mapping: nothing is resident until vectors
// land on it, and destroying it gives the whole of it back to the system,
// whatever the allocator keeps of what it was given before. One filter of
// the default window is made and destroyed first, as a re-keyed port's is:
// a malloc'd filter would raise glibc's mmap threshold with it, and the next
// one would come from the heap and stay there after its free.
TEST(ReplayFilter, TakesOnlyThePagesItsVectorsTouchAndGivesItsMappingBack) {
  if (kThreadSanitizer) GTEST_SKIP() << "resident sizes include the thread sanitizer's shadow";
  { const auto first = ReplayFilter::make(kDefaultReplayWindow).value(); }
  const std::size_t mappedBefore = mappedBytes();
  const std::size_t residentBefore = residentBytes();
  auto f = ReplayFilter::make(kDefaultReplayWindow).value();
  const std::size_t bytes = f->memoryBytes();
  EXPECT_GE(mappedBytes(), mappedBefore + bytes);
  EXPECT_LT(residentBytes(), residentBefore + bytes / 8) << "a new filter is resident already";

  // A quiet port: a thousand vectors touch at most two pages each (one
  // bucket of each table).
  for (std::uint64_t i = 0; i < 1000; ++i) ASSERT_FALSE(f->seenOrAdd(vec(i, 3)));
  EXPECT_LT(residentBytes(), residentBefore + 2000 * 4096 + bytes / 8);

  // A held block allocated after it: the heap below cannot shrink back.
  auto pin = std::make_unique<std::array<std::uint8_t, 4096>>();
  const std::size_t mappedWhole = mappedBytes();
  f.reset();
  EXPECT_LE(mappedBytes() + bytes, mappedWhole) << "the filter's memory was not given back";
  EXPECT_LE(mappedBytes(), mappedBefore + 4096 * 2);
}

// When a generation ends, the older table is cleared by giving its pages
// back: a busy port holds one full table and what the current one touched,
// not two full ones ever after.
TEST(ReplayFilter, ClearingTheOlderTableGivesItsPagesBack) {
  if (kThreadSanitizer) GTEST_SKIP() << "resident sizes include the thread sanitizer's shadow";
  constexpr std::size_t kWindow = kDefaultReplayWindow;
  const std::unique_ptr<ReplayFilter> made = ReplayFilter::make(kWindow).value();
  ReplayFilter& f = *made;
  const std::size_t table = f.memoryBytes() / 2;
  std::uint64_t n = 0;
  // Both tables full: the first ended a generation (clearing the empty
  // second), the second is one vector short of ending the next.
  for (; n < 2 * kWindow - 1; ++n) ASSERT_FALSE(f.seenOrAdd(vec(n, 4)));
  const std::size_t residentFull = residentBytes();
  ASSERT_FALSE(f.seenOrAdd(vec(n++, 4)));  // ends it: the first table is cleared
  EXPECT_LE(residentBytes() + table * 9 / 10, residentFull);
  // And cleared it is: the last window is still seen, what came before not.
  EXPECT_TRUE(f.seenOrAdd(vec(n - 1, 4)));
  EXPECT_TRUE(f.seenOrAdd(vec(n - kWindow, 4)));
  EXPECT_FALSE(f.seenOrAdd(vec(n - kWindow - 1, 4)));
}

// A window whose tables are larger than any address space: a failure that
// says why, not an exception.
TEST(ReplayFilter, AWindowBeyondTheAddressSpaceIsAFailure) {
  Result<std::unique_ptr<ReplayFilter>> f = ReplayFilter::make(std::size_t{1} << 50);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().code(), std::errc::not_enough_memory) << f.error().message();
  ReplayFilters all(std::size_t{1} << 50);
  const std::array<std::uint8_t, 4> key{1, 2, 3, 4};
  EXPECT_FALSE(all.forKey("8388", key));
  EXPECT_EQ(all.live(), 0u);
}

// Memory that cannot be had: with the address space capped at room for one
// table of two, the filter is refused (a failure, and no filter from
// ReplayFilters) and the table that was mapped goes back too. ASan reserves
// its shadow memory against the same limit, so it cannot run there.
TEST(ReplayFilter, AFilterThatCannotBeMappedIsRefusedWhole) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address-space limit would starve the sanitizer";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "the address-space limit would starve the sanitizer";
#endif
#endif
  const std::size_t table = ReplayFilter::memoryFor(kDefaultReplayWindow) / 2;
  const std::array<std::uint8_t, 4> key{1, 2, 3, 4};
  ReplayFilters all(kDefaultReplayWindow);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &old), 0);
  const std::size_t mappedBefore = mappedBytes();
  rlimit capped = old;
  capped.rlim_cur = mappedBefore + table + table / 2;
  if (old.rlim_cur != RLIM_INFINITY && old.rlim_cur < capped.rlim_cur)
    GTEST_SKIP() << "a lower limit already";
  ASSERT_EQ(setrlimit(RLIMIT_AS, &capped), 0);
  const bool refused = !ReplayFilter::make(kDefaultReplayWindow);
  const std::size_t mappedAfter = mappedBytes();
  Result<std::shared_ptr<ReplayFilter>> got = all.forKey("8388", key);
  ASSERT_EQ(setrlimit(RLIMIT_AS, &old), 0);
  EXPECT_TRUE(refused);
  EXPECT_LT(mappedAfter, mappedBefore + table / 2) << "the first table stayed mapped";
  EXPECT_FALSE(got);
  EXPECT_EQ(got.value_or(nullptr), nullptr);
  EXPECT_EQ(all.live(), 0u);
  // With the memory back, the port gets its filter.
  EXPECT_NE(all.forKey("8388", key).value(), nullptr);
}

TEST(ReplayFilters, OneFilterPerPortAndKeyFreedWithItsLastUser) {
  ReplayFilters all(100);
  const std::array<std::uint8_t, 4> keyA{1, 2, 3, 4}, keyB{5, 6, 7, 8};
  std::shared_ptr<ReplayFilter> a = all.forKey("8388", keyA).value();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(all.forKey("8388", keyA).value(), a);  // the stream and datagram sides share it
  EXPECT_EQ(a->window(), 100u);
  std::shared_ptr<ReplayFilter> rekeyed = all.forKey("8388", keyB).value();
  std::shared_ptr<ReplayFilter> otherPort = all.forKey("8389", keyA).value();
  EXPECT_NE(rekeyed, a);
  EXPECT_NE(otherPort, a);
  EXPECT_EQ(all.live(), 3u);

  // A vector seen under the old key is not refused under the new one.
  EXPECT_FALSE(a->seenOrAdd(vec(1)));
  EXPECT_FALSE(rekeyed->seenOrAdd(vec(1)));

  std::weak_ptr<ReplayFilter> gone = a;
  a.reset();
  EXPECT_TRUE(gone.expired());
  EXPECT_EQ(all.live(), 2u);
  // The same key again after its filter went: a new, empty one.
  EXPECT_FALSE(all.forKey("8388", keyA).value()->seenOrAdd(vec(1)));

  ReplayFilters off(0);
  EXPECT_EQ(off.forKey("8388", keyA).value(), nullptr);
}

}  // namespace
}  // namespace ostrel
