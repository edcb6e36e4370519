// The filter of initialisation vectors seen, one per port key: the vectors of
// the streams and datagrams received on a port and of those the server sent
// from it. Honest peers draw a fresh random vector for every stream and
// datagram, so a vector seen before is a replay (or a reflection of the
// server's own output) and is refused.
//
// ReplayFilter remembers at least the last `window` vectors it was given, in
// memory fixed when it is made: two tables ("generations") of 64-bit keyed
// hashes, each with room for `window` entries at a load of at most 0.8. New
// vectors go into the current table; when it holds `window` of them, the
// other (older) table is cleared and becomes the current one. A lookup reads
// one 64-byte bucket of each table (more only when a bucket has overflowed
// into its neighbour). The hash is SipHash-2-4 with a random key of the
// filter's own, so a client cannot aim its vectors at one bucket; a fresh
// vector is taken for a repeat only when its 64-bit hash equals that of one
// of the twenty-odd entries it is compared with: about 1 in 10^18.
//
// What is remembered is up to the caller: a vector received is looked up at
// once (seen) but remembered (seenOrAdd) only once its stream or datagram
// has shown it was made with the key, so that bytes sent without the key
// can neither push a recorded vector out of the window nor make the
// filter's pages resident.
//
// Threading: seen and seenOrAdd may run on any number of threads at once.
// A call of seenOrAdd counts itself in for the generation it started in and
// takes no lock (compare-and-swap on one slot); the call whose insertion
// fills the current table clears the older one, by dropping its pages, once
// per `window` insertions, after the calls still running from the
// generation before have ended (a few hundred nanoseconds each). Two calls
// with the same vector at once: exactly one of them returns false, at any
// window.
//
// ReplayFilters hands out the filter of a port key; it is what the server
// keeps. Nothing is written to disk: a restart forgets every vector.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "ostrel/base/error.h"
#include "ostrel/base/mutex.h"

namespace ostrel {

// The failure of a read whose vector the port's filter has seen (a stream's
// first read, a datagram): "replayed initialisation vector".
inline const Error kErrReplayedVector("replayed initialisation vector", Errc::ReplayedVector);

// -replay-window's default: vectors remembered per port key.
inline constexpr std::size_t kDefaultReplayWindow = 1 << 20;
// The largest window taken (about 5 GiB a port key).
inline constexpr std::size_t kMaxReplayWindow = std::size_t{1} << 28;

class ReplayFilter {
 public:
  // window > 0. Maps memoryFor(window) bytes, of which only the pages
  // vectors have touched are resident; they all go back to the system when
  // the filter goes. Fails with the mapping's error (ENOMEM) when they
  // cannot be had.
  static Result<std::unique_ptr<ReplayFilter>> make(std::size_t window);
  ~ReplayFilter();
  ReplayFilter(const ReplayFilter&) = delete;
  ReplayFilter& operator=(const ReplayFilter&) = delete;

  // A vector's entry: its keyed hash (never 0). What a caller keeps of a
  // vector it will remember later.
  using Entry = std::uint64_t;
  Entry entryOf(std::span<const std::uint8_t> vector) const;

  // Whether the entry is among those this filter remembers; remembers
  // nothing. A quick refusal: a vector not seen now may still be seen by
  // seenOrAdd when its turn comes.
  bool seen(Entry e) const;
  bool seen(std::span<const std::uint8_t> vector) const { return seen(entryOf(vector)); }

  // True when the entry is among those this filter remembers; otherwise
  // remembers it and returns false. One atomic step per entry: of two calls
  // with the same entry, at whatever moment, only the first returns false.
  bool seenOrAdd(Entry e);
  bool seenOrAdd(std::span<const std::uint8_t> vector) { return seenOrAdd(entryOf(vector)); }

  std::size_t window() const { return window_; }
  std::size_t memoryBytes() const { return 2 * tableBytes_; }
  // The memory a filter of that window takes, in bytes.
  static std::size_t memoryFor(std::size_t window);

 private:
  enum class Insert { Added, Present, Full };
  struct Table {
    std::uint64_t* slots = nullptr;  // nBuckets * kBucketSlots, a mapping of its own
    // Entries added while current, and the calls of seenOrAdd running that
    // started while it was current: one cache line that every call touches.
    alignas(64) std::atomic<std::size_t> count{0};
    std::atomic<std::size_t> calls{0};
  };
  static constexpr std::size_t kBucketSlots = 8;  // one cache line of 64-bit entries

  explicit ReplayFilter(std::size_t window);  // maps nothing: see make
  static std::size_t bucketsFor(std::size_t window);
  std::size_t bucketOf(std::uint64_t h) const;
  bool contains(const Table& t, std::uint64_t h) const;
  Insert insert(Table& t, std::uint64_t h);
  // Counts the call in for the current generation; returns its epoch.
  std::uint64_t enter();
  // Adds h to the current table of `epoch` and counts it; true when that
  // insertion filled it (the caller then starts the next generation).
  Insert insertCounted(std::uint64_t epoch, std::uint64_t h, bool& filled);
  // Starts the generation after `epoch`, whose current table is full.
  void rotate(std::uint64_t epoch);

  const std::size_t window_;
  const std::size_t nBuckets_;
  const std::size_t tableBytes_;
  std::array<std::uint8_t, 16> hashKey_{};
  std::array<Table, 2> tables_;
  // Its low bit is the current table's index.
  alignas(64) std::atomic<std::uint64_t> epoch_{0};
};

// The filter of each port key. The server asks once per port key (when a
// port's cipher is made) and gives the filter to every connection and socket
// of that key, which keep it alive: a re-keyed port gets a new filter, and a
// removed or re-keyed port's filter is freed with the last task that used it.
// A port re-keyed back to a password still in use gets that key's filter.
class ReplayFilters {
 public:
  // window 0: the defence is off and forKey returns null.
  explicit ReplayFilters(std::size_t window) : window_(window) {}

  // The filter for this port and key, made when there is none alive. Safe
  // from any thread (one mutex, held for a map operation and, for a new
  // filter, its allocation). Null when off; a failure when the memory cannot
  // be had (then a log line says the port's replays are not refused).
  Result<std::shared_ptr<ReplayFilter>> forKey(std::string_view port, std::span<const std::uint8_t> key)
      EXCLUDES(mu_);

  std::size_t window() const { return window_; }
  // The memory one port key's filter takes (0 when off).
  std::size_t bytesPerKey() const { return window_ == 0 ? 0 : ReplayFilter::memoryFor(window_); }
  // Filters alive now.
  std::size_t live() const EXCLUDES(mu_);

 private:
  const std::size_t window_;
  mutable Mutex mu_;
  // Port text, a zero byte, and a digest of the key (never the key itself).
  std::map<std::string, std::weak_ptr<ReplayFilter>> filters_ GUARDED_BY(mu_);
};

}  // namespace ostrel
