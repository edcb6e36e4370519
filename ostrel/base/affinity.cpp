#include "ostrel/base/affinity.h"

#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

namespace ostrel::affinity {

namespace {
// The mark of a context bound to a thread; its presence is the binding.
struct Bound : asio::execution_context::service {
  static asio::execution_context::id id;
  explicit Bound(asio::execution_context& ctx) : service(ctx) {}
  void shutdown() override {}
};
asio::execution_context::id Bound::id;
}  // namespace

void bind(asio::io_context& ctx) {
  if (!asio::has_service<Bound>(ctx)) asio::make_service<Bound>(ctx);
}

bool bound(asio::io_context& ctx) {
  return asio::has_service<Bound>(ctx);
}

void fail(const char* what, const char* file, int line) {
  const std::string text = fmt::format("{} used off its context's thread ({}:{})\n", what, file, line);
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
  std::abort();
}

}  // namespace ostrel::affinity
