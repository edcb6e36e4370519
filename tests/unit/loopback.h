// Test helpers for stream code: connected TCP socket pairs on 127.0.0.1 and
// running coroutines on a context with a time bound.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include <asio.hpp>

namespace testing_loopback {

using asio::ip::tcp;

// A connected pair on 127.0.0.1: first is the dialled end, second the accepted end.
inline std::pair<tcp::socket, tcp::socket> loopbackPair(asio::io_context& ctx) {
  tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket dialled(ctx);
  dialled.connect(acceptor.local_endpoint());
  tcp::socket accepted = acceptor.accept();
  return {std::move(dialled), std::move(accepted)};
}

// Runs `task` on ctx until it finishes or `limit` passes; empty on time-out.
// Other work spawned on ctx runs meanwhile. Rethrows the task's exception.
template <class T>
std::optional<T> runFor(asio::io_context& ctx, asio::awaitable<T> task,
                        std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::optional<T> out;
  std::exception_ptr failure;
  bool done = false;
  asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) out.emplace(std::move(value));
    done = true;
  });
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < end) {
    if (ctx.stopped()) ctx.restart();
    ctx.run_one_until(end);
  }
  if (failure) std::rethrow_exception(failure);
  return out;
}

// Runs ctx until it has no more work or `limit` passes; true when it ran dry.
inline bool drain(asio::io_context& ctx, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  if (ctx.stopped()) ctx.restart();
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ctx.run_one_until(end) == 0 && ctx.stopped()) return true;
  }
  return ctx.stopped();
}

}  // namespace testing_loopback
