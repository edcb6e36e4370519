#include "ostrel-ctl/report_merge.h"

#include <fmt/format.h>

#include <iterator>
#include <utility>

using ostrel::manager::TrafficStats;

bool ReportAssembler::follows(const TrafficStats& part) const {
  return !part.empty() && !lastPort_.empty() && part.begin()->first > lastPort_;
}

std::vector<TrafficStats> ReportAssembler::add(std::size_t size, TrafficStats part, Clock::time_point now) {
  std::vector<TrafficStats> whole;
  const bool last = ostrel::manager::isLastReportPart(size);
  if (dropping_) {
    if (follows(part)) {
      // More of the report that was cut: dropped, only where it stands is kept.
      lastPort_ = part.rbegin()->first;
      dropping_ = !last;
      waitUntil_ = dropping_ ? now + kPartWait : Clock::time_point::max();
      return whole;
    }
    dropping_ = false;  // the next report begins
  }
  if (pending_ && !follows(part)) {
    // Not the next share of the waiting report: that one was whole.
    whole.push_back(std::move(*pending_));
    pending_.reset();
  }
  if (!pending_) pending_ = TrafficStats{};
  if (!part.empty()) lastPort_ = part.rbegin()->first;
  pending_->merge(part);
  if (pending_->size() > kMaxPorts) {
    // Cut: the first kMaxPorts ports make the report, the rest goes.
    pending_->erase(std::next(pending_->begin(), static_cast<std::ptrdiff_t>(kMaxPorts)), pending_->end());
    overflowed_ = true;
    dropping_ = !last;
    whole.push_back(std::move(*pending_));
    pending_.reset();
    waitUntil_ = dropping_ ? now + kPartWait : Clock::time_point::max();
    return whole;
  }
  if (last) {
    whole.push_back(std::move(*pending_));
    pending_.reset();
    waitUntil_ = Clock::time_point::max();
  } else {
    waitUntil_ = now + kPartWait;
  }
  return whole;
}

std::optional<TrafficStats> ReportAssembler::expire(Clock::time_point now) {
  if (now < waitUntil_) return std::nullopt;
  waitUntil_ = Clock::time_point::max();
  dropping_ = false;
  if (!pending_) return std::nullopt;
  std::optional<TrafficStats> whole = std::move(pending_);
  pending_.reset();
  return whole;
}

ReportAssembler::Clock::time_point ReportAssembler::deadline() const {
  return waitUntil_;
}

bool ReportAssembler::overflowed() {
  return std::exchange(overflowed_, false);
}

std::string overflowLine(const std::string& manager) {
  return fmt::format("the report from {} holds more than {} ports; the rest of it is dropped", manager,
                     ReportAssembler::kMaxPorts);
}
