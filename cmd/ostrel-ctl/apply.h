// ostrel-ctl apply: a port table made true on every manager, once or, with
// --watch, every few seconds for as long as the tool runs, so that a server
// that restarted (and has only its file's ports) or joined gets them back.
#pragma once

#include <cstdio>
#include <span>

#include "ostrel-ctl/args.h"
#include "ostrel-ctl/manager_client.h"

// Runs apply; returns the exit status: one round, 0 when every manager
// converged, 1 when any did not answer or refused (each named on err), or
// when the table is bad (nothing is sent then). With --watch: 1 when the
// table is bad at the start, else 0 once SIGINT or SIGTERM ends it.
int runApply(std::span<ManagerClient> clients, const CtlArgs& args, std::FILE* out, std::FILE* err);
