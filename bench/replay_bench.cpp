// The replay filter's cost per stream or datagram and its memory: seenOrAdd
// of fresh vectors (the honest case) on a filter of the default window,
// from one thread and from several at once (one filter shared, as a port's
// workers share it), over enough vectors that both tables fill and rotate.
//
// Benchmarks are named replay/<threads>; each reports the filter's memory
// in bytes as the counter "memory". bench/run prints them as a line.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>

#include <benchmark/benchmark.h>

#include "ostrel/protocol/replay.h"

namespace {

std::unique_ptr<ostrel::ReplayFilter> filter;
std::atomic<std::uint64_t> nextBase{0};

void freshVectors(benchmark::State& state) {
  if (state.thread_index() == 0) filter = ostrel::ReplayFilter::make(ostrel::kDefaultReplayWindow).value();
  // Each thread its own run of distinct vectors.
  std::uint64_t n = nextBase.fetch_add(std::uint64_t{1} << 40);
  std::uint8_t v[16] = {};
  std::uint64_t seen = 0;
  for (auto _ : state) {
    ++n;
    std::memcpy(v, &n, 8);
    seen += filter->seenOrAdd(v) ? 1 : 0;
  }
  if (seen != 0) state.SkipWithError("a fresh vector was taken for a repeat");
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0)
    state.counters["memory"] =
        static_cast<double>(ostrel::ReplayFilter::memoryFor(ostrel::kDefaultReplayWindow));
}

BENCHMARK(freshVectors)->Name("replay")->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
