// The hang-up reload: re-read the configuration file and make the open ports
// match its port table, and the signal wait that runs it.
//
// Both run on the main thread only, so reloads never overlap one another.
// Port updates go through the server's port controller, which applies the
// updates of one port one after another, also against the manager's.
#pragma once

#include "ostrel/base/error.h"

class PortController;
class Server;

// The reload: the whole port table again from the file. A file that cannot
// be read or decoded, whose method is not supported or whose "timeout" is negative, is logged and changes
// nothing. Otherwise the file becomes the current configuration as read (the command line is not laid over
// it; an absent method is the default one; its "timeout" takes effect, and without one the time-out in force
// stays); ports it lists are opened or re-keyed, ports it no longer lists are closed. A port that cannot be
// opened is logged and the reload goes on: one that cannot be bound is tried again (PortController) and the
// reload warns "reload failed for port N: not open, tried again every 5 s". Succeeds when the file's port
// table was applied; the failure (already logged) says why it was not. A refused file, and a table with a
// port not open, count in ostrel_reload_failures_total. allOpen, when given, is set to whether every port of
// the applied table is open.
ostrel::Result<void> updatePasswd(Server& server, PortController& controller, bool* allOpen = nullptr);

// Tells the service manager the open and failed ports (service::status);
// the port controller's change callback.
void reportPorts(Server& server, const PortController& controller);

// Blocks the signals that waitSignal waits for (hang-up, termination,
// interrupt, SIGUSR2) in the calling thread; every thread started later inherits the
// mask, so only the signal wait ever receives them. Call first in main,
// before any other thread exists.
void blockServerSignals();

// Waits for signals: runs a reload for each hang-up (telling the service
// manager that it reloads and when it is done) and returns the first
// SIGTERM, SIGINT or SIGUSR2 (the upgrade, which start-up runs). A hang-up
// that asks for the outcome (reload_answer.h) is answered once the reload is
// done. The signals must be blocked in every thread
// (blockServerSignals): a pending signal is one slot, so a burst of hang-ups
// during a reload leaves exactly one more reload.
int waitSignal(Server& server, PortController& controller);
