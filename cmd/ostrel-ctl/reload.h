// ostrel-ctl reload PID: the reload that tells its outcome, for the units'
// ExecReload= (a bare kill -HUP cannot fail when a port does not open).
#pragma once

#include <chrono>
#include <cstdio>

// Sends the server of process pid a hang-up that asks for the outcome
// (reload_answer.h) and waits up to `wait` for it. Returns 0 when the file
// was applied and every port of it is open, 1 when it was refused, a port is
// not open, the process could not be signalled or did not answer in time;
// one line to out (applied) or err (anything else).
int runReload(int pid, std::chrono::milliseconds wait, std::FILE* out, std::FILE* err);
