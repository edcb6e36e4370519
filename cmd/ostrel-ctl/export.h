// ostrel-ctl export: keeps every manager's reports subscribed and serves the
// latest totals on /metrics in the Prometheus text format.
#pragma once

#include <cstdio>
#include <span>
#include <string>

#include "manager_client.h"

// Runs until SIGINT or SIGTERM, then unsubscribes; returns the exit status
// (1 when the listen address cannot be served).
int runExport(std::span<ManagerClient> clients, const std::string& listen, std::FILE* out, std::FILE* err);
