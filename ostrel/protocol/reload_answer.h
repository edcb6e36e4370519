// How a reload tells its outcome to whoever asked for it (ostrel-ctl
// reload, the units' ExecReload=): the asker blocks kAnswerSignal, sends the
// server SIGHUP with sigqueue(3) and the value kAsk, and waits for
// kAnswerSignal from the server's pid, queued with an Outcome as its value.
//
// A hang-up sent any other way (kill -HUP) is answered by nobody. The answer
// is SIGURG, whose default action is to be ignored: should the asker have
// gone and its pid been taken by another process of the same user, that
// process is left untouched.
#pragma once

#include <csignal>

namespace ostrel::reload_answer {

inline constexpr int kAsk = 0x52454c44;  // "RELD"
inline constexpr int kAnswerSignal = SIGURG;

enum class Outcome : int {
  Applied = 0,       // the file was read and every port of it is open
  Refused = 1,       // the file was refused; the ports are as they were
  PortsNotOpen = 2,  // applied, but a port of it is not open (tried again)
};

}  // namespace ostrel::reload_answer
