#include "ostrel/protocol/replay.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <optional>
#include <thread>

#include <sodium.h>

#include "ostrel/base/log.h"

namespace ostrel {

namespace {

// The entry 0 marks an empty slot; a hash of 0 is stored as 1.
constexpr std::uint64_t kEmpty = 0;
// Entries per slot of room: a table is at most this full when it is
// rotated (some more go in while the older table is being cleared).
constexpr double kMaxLoad = 0.8;

using Slot = std::atomic_ref<std::uint64_t>;
__extension__ using Wide = unsigned __int128;

// A table's memory: a private anonymous mapping of its own, page-aligned
// (buckets need 64 bytes) and zero. The kernel commits a page when a vector
// first touches it, and munmap gives it all back at once, whatever the
// allocator would have kept.
Result<std::uint64_t*> mapTable(std::size_t bytes) {
  void* at = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED)
    return std::unexpected(Error::system("replay filter", std::error_code(errno, std::system_category())));
  return static_cast<std::uint64_t*>(at);
}

void unmapTable(std::uint64_t* slots, std::size_t bytes) {
  if (slots != nullptr) munmap(slots, bytes);
}

}  // namespace

std::size_t ReplayFilter::bucketsFor(std::size_t window) {
  const auto slots = static_cast<std::size_t>(static_cast<double>(window) / kMaxLoad) + 1;
  return (slots + kBucketSlots - 1) / kBucketSlots + 1;
}

std::size_t ReplayFilter::memoryFor(std::size_t window) {
  return 2 * bucketsFor(window) * kBucketSlots * sizeof(std::uint64_t);
}

ReplayFilter::ReplayFilter(std::size_t window)
    : window_(window == 0 ? 1 : window),
      nBuckets_(bucketsFor(window_)),
      tableBytes_(nBuckets_ * kBucketSlots * sizeof(std::uint64_t)) {
  if (sodium_init() < 0) std::abort();
  randombytes_buf(hashKey_.data(), hashKey_.size());
}

Result<std::unique_ptr<ReplayFilter>> ReplayFilter::make(std::size_t window) {
  std::unique_ptr<ReplayFilter> f(new ReplayFilter(window));
  // Mapped zero: nothing to clear, and no page is taken before a vector
  // lands on it. If the second table cannot be had, the first goes back
  // with the filter.
  for (Table& t : f->tables_) {
    Result<std::uint64_t*> mapped = mapTable(f->tableBytes_);
    if (!mapped) return std::unexpected(std::move(mapped.error()));
    t.slots = *mapped;
  }
  return f;
}

ReplayFilter::~ReplayFilter() {
  for (Table& t : tables_) unmapTable(t.slots, tableBytes_);
}

ReplayFilter::Entry ReplayFilter::entryOf(std::span<const std::uint8_t> vector) const {
  std::uint64_t h = 0;
  crypto_shorthash_siphash24(reinterpret_cast<unsigned char*>(&h), vector.data(), vector.size(),
                             hashKey_.data());
  return h == kEmpty ? 1 : h;
}

std::size_t ReplayFilter::bucketOf(std::uint64_t h) const {
  // The hash's high bits scaled to the bucket count (no division).
  return static_cast<std::size_t>((static_cast<Wide>(h) * nBuckets_) >> 64);
}

bool ReplayFilter::contains(const Table& t, std::uint64_t h) const {
  std::size_t b = bucketOf(h);
  for (std::size_t scanned = 0; scanned < nBuckets_; ++scanned) {
    std::uint64_t* bucket = t.slots + b * kBucketSlots;
    for (std::size_t i = 0; i < kBucketSlots; ++i) {
      const std::uint64_t v = Slot(bucket[i]).load();
      if (v == h) return true;
      if (v == kEmpty) return false;
    }
    if (++b == nBuckets_) b = 0;
  }
  return false;
}

// Entries are only ever put into empty slots and stay until the table is
// cleared, and every insertion of a hash scans the same slots in the same
// order and stops at the first empty one. So of two insertions of one hash,
// the second meets the first's entry (or loses the race for its slot and
// then reads it): it finds the hash present.
ReplayFilter::Insert ReplayFilter::insert(Table& t, std::uint64_t h) {
  std::size_t b = bucketOf(h);
  for (std::size_t scanned = 0; scanned < nBuckets_; ++scanned) {
    std::uint64_t* bucket = t.slots + b * kBucketSlots;
    for (std::size_t i = 0; i < kBucketSlots; ++i) {
      Slot slot(bucket[i]);
      std::uint64_t v = slot.load();
      if (v == kEmpty) {
        if (slot.compare_exchange_strong(v, h)) return Insert::Added;
        // Taken meanwhile; v is what took it.
      }
      if (v == h) return Insert::Present;
    }
    if (++b == nBuckets_) b = 0;
  }
  return Insert::Full;
}

// Epochs count generations; the low bit of one is the index of its current
// table. A call of seenOrAdd is counted in the `calls` of its epoch's
// current table while it runs, and a generation starts only once the calls
// from the one before it have ended. So while a call runs, at most one
// generation starts: the call sees its epoch e or e + 1, its current table
// is not cleared, nor is the older table once it has become the current
// one of e + 1.
std::uint64_t ReplayFilter::enter() {
  for (;;) {
    const std::uint64_t epoch = epoch_.load();
    std::atomic<std::size_t>& calls = tables_[epoch & 1].calls;
    calls.fetch_add(1);
    // Counted before the epoch is read again: a rotation that waits for
    // this count to drain either sees the call, or the call sees the new epoch.
    if (epoch_.load() == epoch) return epoch;
    calls.fetch_sub(1);
  }
}

ReplayFilter::Insert ReplayFilter::insertCounted(std::uint64_t epoch, std::uint64_t h, bool& filled) {
  Table& t = tables_[epoch & 1];
  const Insert r = insert(t, h);
  // Exactly one insertion per generation brings the count to `window`.
  if (r == Insert::Added && t.count.fetch_add(1) + 1 == window_) filled = true;
  return r;
}

void ReplayFilter::rotate(std::uint64_t epoch) {
  // Only the insertion that filled epoch's current table gets here, once per
  // generation, and no later generation starts meanwhile. The other table
  // holds only vectors older than the full table's `window`: they may go,
  // once the calls of the generation before (which were adding to it, or
  // meeting a vector in the full one) have ended. Calls of this epoch are
  // not waited for: they may look in the table being cleared, and miss only
  // what is going anyway.
  Table& older = tables_[(epoch & 1) ^ 1];
  for (int spins = 0; older.calls.load() != 0; ++spins)
    if (spins > 64) std::this_thread::yield();
  // Dropping its pages clears it (they read as zero again) and hands them
  // back until vectors come to them; should that fail, it is cleared by hand.
  if (madvise(older.slots, tableBytes_, MADV_DONTNEED) != 0) {
    const std::size_t n = nBuckets_ * kBucketSlots;
    for (std::size_t i = 0; i < n; ++i) Slot(older.slots[i]).store(kEmpty, std::memory_order_relaxed);
  }
  older.count.store(0);
  epoch_.store(epoch + 1);
}

bool ReplayFilter::seen(Entry h) const {
  const std::size_t cur = epoch_.load() & 1;
  return contains(tables_[cur ^ 1], h) || contains(tables_[cur], h);
}

bool ReplayFilter::seenOrAdd(Entry h) {
  // Both tables' buckets at once: their two cache misses overlap.
  const std::size_t b = bucketOf(h) * kBucketSlots;
  __builtin_prefetch(tables_[0].slots + b);
  __builtin_prefetch(tables_[1].slots + b);
  for (;;) {
    const std::uint64_t epoch = enter();
    Table& current = tables_[epoch & 1];
    bool found = contains(tables_[(epoch & 1) ^ 1], h);
    bool filled = false, filledNext = false;
    // A full table (its generation should have ended a quarter window ago,
    // but the rotation waits for a call from before): this call added
    // nothing, so it goes again in the next generation.
    std::optional<std::uint64_t> again;
    if (!found) {
      const Insert r = insertCounted(epoch, h, filled);
      found = r == Insert::Present;
      if (r == Insert::Full) again = epoch;
      // A new generation began while this call ran (never one this call
      // must start itself): a call with the same vector that started after
      // it looked in this table as the older one, perhaps before this entry
      // was there. Meet it in the new current table too, so that one of the
      // two finds the other; this also keeps the vector for a full window
      // from now. That table is full only when the vector is not in it.
      if (r == Insert::Added && !filled && epoch_.load() != epoch) {
        const Insert next = insertCounted(epoch + 1, h, filledNext);
        found = next == Insert::Present;
        if (next == Insert::Full) again = epoch + 1;  // then its entry here goes with that generation
      }
    }
    current.calls.fetch_sub(1);
    if (filled) rotate(epoch);
    if (filledNext) rotate(epoch + 1);
    if (!again) return found;
    // A table was full: wait for the generation after it (and, when this
    // call left an entry in the table before, for that one to be cleared),
    // so that going again this call meets only other calls' entries.
    for (int spins = 0; epoch_.load() <= *again; ++spins)
      if (spins > 64) std::this_thread::yield();
  }
}

Result<std::shared_ptr<ReplayFilter>> ReplayFilters::forKey(std::string_view port,
                                                            std::span<const std::uint8_t> key) {
  if (window_ == 0) return std::shared_ptr<ReplayFilter>();
  std::array<unsigned char, crypto_generichash_BYTES> digest{};
  crypto_generichash(digest.data(), digest.size(), key.data(), key.size(), nullptr, 0);
  std::string name(port);
  name.push_back('\0');
  name.append(reinterpret_cast<const char*>(digest.data()), digest.size());

  const MutexLock lock(mu_);
  // Forget the filters no task holds any more (ports removed or re-keyed).
  for (auto it = filters_.begin(); it != filters_.end();)
    it = it->second.expired() ? filters_.erase(it) : std::next(it);
  std::weak_ptr<ReplayFilter>& slot = filters_[name];
  if (std::shared_ptr<ReplayFilter> alive = slot.lock()) return alive;
  Result<std::unique_ptr<ReplayFilter>> made = ReplayFilter::make(window_);
  if (!made) {
    log::printf("no memory for the replay filter of port {}: its replays are not refused\n", port);
    filters_.erase(name);
    return std::unexpected(std::move(made.error()));
  }
  std::shared_ptr<ReplayFilter> filter = std::move(*made);
  slot = filter;
  return filter;
}

std::size_t ReplayFilters::live() const {
  const MutexLock lock(mu_);
  std::size_t n = 0;
  for (const auto& [name, weak] : filters_) n += weak.expired() ? 0 : 1;
  return n;
}

}  // namespace ostrel
