#include "ostrel-ctl/report_view.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "ostrel/base/printable.h"

std::string humanBytes(std::int64_t bytes) {
  static constexpr std::array<const char*, 7> kUnits = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  const bool negative = bytes < 0;
  // Converted before taking the magnitude, because the lowest 64-bit integer has no positive
  // counterpart.
  double v = std::fabs(static_cast<double>(bytes));
  std::size_t unit = 0;
  // 1536 is divided once and prints as "1.5 KiB"; the unit bound stops the scaling at EiB.
  while (v >= 1024 && unit + 1 < kUnits.size()) {
    v /= 1024;
    ++unit;
  }
  const char* sign = negative ? "-" : "";
  if (unit == 0) return fmt::format("{}{} B", sign, static_cast<long long>(v));
  return fmt::format("{}{:.1f} {}", sign, v, kUnits[unit]);
}

std::string renderReport(const ostrel::manager::TrafficStats& totals,
                         const ostrel::manager::TrafficStats* previous, double seconds) {
  std::vector<std::array<std::string, 4>> rows;
  rows.push_back({"PORT", "BYTES", "HUMAN", "RATE"});
  for (const auto& [port, total] : totals) {
    std::string rate;
    if (previous) {
      auto before = previous->find(port);
      if (before == previous->end()) rate = "new";
      else if (total < before->second) rate = "reset";
      else if (seconds > 0)
        rate = humanBytes(static_cast<std::int64_t>(
                   std::llround(static_cast<double>(total - before->second) / seconds))) +
               "/s";
      else rate = "-";
    }
    // A port name is outside text: a hostile manager's must not drive the terminal.
    rows.push_back({ostrel::printable(port), std::to_string(total), humanBytes(total), rate});
  }
  const std::size_t columns = previous ? 4 : 3;
  std::array<std::size_t, 4> width{};
  for (const auto& r : rows)
    for (std::size_t c = 0; c < columns; ++c) width[c] = std::max(width[c], r[c].size());

  std::string out;
  for (const auto& r : rows) {
    std::string line;
    for (std::size_t c = 0; c < columns; ++c) {
      if (c > 0) line += "  ";
      // Numbers right-aligned, the port and the header's first cell left.
      line += c == 0 ? fmt::format("{:<{}}", r[c], width[c]) : fmt::format("{:>{}}", r[c], width[c]);
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  if (totals.empty()) out += "(no ports)\n";
  return out;
}
