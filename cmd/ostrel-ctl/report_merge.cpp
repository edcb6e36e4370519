#include "report_merge.h"

using ostrel::manager::TrafficStats;

std::vector<TrafficStats> ReportAssembler::add(std::size_t size, TrafficStats part, Clock::time_point now) {
  std::vector<TrafficStats> whole;
  if (pending_ && (part.empty() || pending_->empty() || part.begin()->first <= pending_->rbegin()->first)) {
    // Not the next share of the waiting report: that one was whole.
    whole.push_back(std::move(*pending_));
    pending_.reset();
  }
  if (!pending_) pending_ = TrafficStats{};
  pending_->merge(part);
  if (ostrel::manager::isLastReportPart(size)) {
    whole.push_back(std::move(*pending_));
    pending_.reset();
    waitUntil_ = Clock::time_point::max();
  } else {
    waitUntil_ = now + kPartWait;
  }
  return whole;
}

std::optional<TrafficStats> ReportAssembler::expire(Clock::time_point now) {
  if (!pending_ || now < waitUntil_) return std::nullopt;
  std::optional<TrafficStats> whole = std::move(pending_);
  pending_.reset();
  waitUntil_ = Clock::time_point::max();
  return whole;
}

ReportAssembler::Clock::time_point ReportAssembler::deadline() const {
  return waitUntil_;
}
