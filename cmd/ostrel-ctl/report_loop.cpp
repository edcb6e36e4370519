#include "report_loop.h"

#include <algorithm>
#include <optional>
#include <vector>

void followReports(std::span<ManagerClient> clients, ManagerClient::Clock::duration silence,
                   const ReportHandlers& handlers) {
  using Clock = ManagerClient::Clock;
  // When each manager was last heard from or asked again.
  std::vector<Clock::time_point> heard(clients.size(), Clock::now());
  while (!stopRequested()) {
    Clock::time_point deadline = handlers.nextWake ? handlers.nextWake() : Clock::time_point::max();
    for (Clock::time_point h : heard) deadline = std::min(deadline, h + silence);
    auto ready = waitReadable(clients, deadline);
    if (!ready) {
      if (ready.error() == WaitEnd::Interrupted) break;
      const Clock::time_point now = Clock::now();
      if (handlers.woke) handlers.woke(now);
      for (std::size_t i = 0; i < clients.size(); ++i) {
        if (now < heard[i] + silence) continue;
        if (handlers.resubscribe) handlers.resubscribe(i);
        (void)clients[i].send(ostrel::manager::kCommandPing);  // a refused send shows on the next receive
        heard[i] = Clock::now();
      }
      continue;
    }
    for (std::size_t i : *ready) {
      for (;;) {
        auto got = clients[i].receiveNow();
        if (!got) {
          if (handlers.receiveError) handlers.receiveError(i, got.error());
          break;
        }
        if (!*got) break;
        const std::optional<ostrel::manager::TrafficStats> totals = ostrel::manager::parseReport(**got);
        if (!totals) continue;  // a pong
        heard[i] = Clock::now();
        if (handlers.report) handlers.report(i, *totals, heard[i]);
      }
    }
    if (handlers.woke) handlers.woke(Clock::now());
  }
}
