// What a server hands to the binary that replaces it (SIGUSR2), besides its
// listening sockets: the live port table and the manager's subscribers, so
// that the new process serves exactly the ports this one serves (those the
// manager added included, those it removed left out) and reports to the
// same managers without their pinging again.
//
// The state holds passwords, so it never goes on a command line or into the
// environment (both readable in /proc): it is written on a Unix socket pair
// that only the new process inherits, read once by the new process at
// start-up, before any other thread exists, and wiped from memory once
// applied. It is never logged.
//
// The text: a first line "ostrel-handover 1", then one line per item, a
// keyword and its fields separated by one space, every text field in
// lower-case hex (a password can hold any byte), then the line "end":
//   method HEX            the method in force
//   timeout N             the idle time-out in force, seconds
//   table PORT PASSWORD   the current configuration's table, which the next
//                         reload compares the file with
//   serve PORT PASSWORD   a port open now
//   retry PORT            a port of the table tried again until it opens
//   subscriber ADDR PORT  a manager subscriber (ADDR as the address's text,
//                         not hex), the latest ping first
// A text without its "end" line (the old process died while writing) is
// refused whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/base/error.h"
#include "ostrel/config/config.h"
#include "ostrel/net/addr.h"

class Manager;
class PortController;
class Server;

namespace handover {

struct State {
  std::string method;
  std::int64_t timeout = 0;
  std::map<std::string, std::string> table;  // port text -> password
  std::map<std::string, std::string> serve;  // port text -> password
  std::vector<std::string> retry;
  std::vector<ostrel::udp::endpoint> subscribers;  // the latest ping first

  // Overwrites the passwords' bytes before they are freed.
  void wipe();
};

// The state of a running server; manager may be null. Call with the
// manager paused and the controller flushed, so that it stays so.
State snapshot(Server& server, PortController& controller, const Manager* manager);

std::string encode(const State& state);
ostrel::Result<State> decode(std::string_view text);

// Lays the state over the configuration start-up read: the method, the
// time-out and the table of the process replaced.
void applyToConfig(const State& state, Config& config);

// Opens the ports the replaced process served (taking their inherited
// sockets) and queues those it tried again to be tried here; start-up's
// openConfiguredPorts for a hand-over. Fails at the first served port that
// cannot be opened.
ostrel::Result<void> openPorts(PortController& controller, const State& state);

// Writes what fd takes of text now (a non-blocking write, no SIGPIPE):
// the count written, 0 when it takes nothing now; an error when the reader
// has gone.
ostrel::Result<std::size_t> sendSome(int fd, std::string_view text);
// Reads fd to its end until deadline.
ostrel::Result<std::string> readAll(int fd, std::chrono::steady_clock::time_point deadline);

// Overwrites a text's bytes (which may be a password) so that no copy of it
// lingers in freed memory.
void wipe(std::string& text);

}  // namespace handover
