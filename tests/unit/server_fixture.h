// Helpers for tests that run a whole Server: a configuration with a method,
// and waiting for a condition that other threads bring about.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "config.h"

inline std::shared_ptr<const Config> withMethod(std::string method) {
  auto cfg = std::make_shared<Config>();
  cfg->method = std::move(method);
  return cfg;
}

// Polls pred until it holds (true) or five seconds have passed (false).
template <class Pred>
bool eventually(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}
