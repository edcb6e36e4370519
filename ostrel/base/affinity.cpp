#include "ostrel/base/affinity.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include <fmt/format.h>

namespace ostrel::affinity {

namespace {
// The mark of a context bound to a thread; its presence is the binding.
// A service cannot be taken away again, so unbind clears its flag.
struct Bound : asio::execution_context::service {
  static asio::execution_context::id id;
  explicit Bound(asio::execution_context& ctx) : service(ctx) {}
  void shutdown() override {}
  std::atomic<bool> on{true};
};
asio::execution_context::id Bound::id;
}  // namespace

void bind(asio::io_context& ctx) {
  if (!asio::has_service<Bound>(ctx)) asio::make_service<Bound>(ctx);
  else asio::use_service<Bound>(ctx).on.store(true);
}

void unbind(asio::io_context& ctx) {
  if (asio::has_service<Bound>(ctx)) asio::use_service<Bound>(ctx).on.store(false);
}

bool bound(asio::io_context& ctx) {
  return asio::has_service<Bound>(ctx) && asio::use_service<Bound>(ctx).on.load();
}

void fail(const char* what, const char* file, int line) {
  const std::string text = fmt::format("{} used off its context's thread ({}:{})\n", what, file, line);
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
  std::abort();
}

}  // namespace ostrel::affinity
