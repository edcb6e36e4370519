// How ostrel-ctl prints traffic reports: a table of ports, byte totals and
// their human-readable form, and for watch the rate since the last report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ostrel/protocol/manager_protocol.h"

// 1023 -> "1023 B", 1536 -> "1.5 KiB", ... up to EiB; negative totals keep their sign.
std::string humanBytes(std::int64_t bytes);

// The table of one report: PORT, BYTES, HUMAN, and with `previous` (the
// report before, `seconds` earlier) a RATE column: bytes per second since
// then, "new" for a port it did not have, "reset" for a total that fell
// (a re-keyed or removed port counts from 0 again). "(no ports)" under the
// header when the report is empty.
std::string renderReport(const ostrel::manager::TrafficStats& totals,
                         const ostrel::manager::TrafficStats* previous = nullptr, double seconds = 0);
