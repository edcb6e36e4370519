// The commands of ostrel-ctl, run against every manager given with -a.
#pragma once

#include <cstdio>

#include "ostrel-ctl/args.h"

// Runs the command; returns the exit status: 0 when every manager answered as
// hoped, 1 otherwise, 130 when interrupted (watch ends that way by design and
// returns 0). Results go to out, problems to err, one line each, "ostrel-ctl:"
// in front of the problems.
int runCtl(const CtlArgs& args, std::FILE* out, std::FILE* err);
