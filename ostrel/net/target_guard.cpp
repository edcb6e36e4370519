#include "ostrel/net/target_guard.h"

#include <bit>
#include <charconv>
#include <cstring>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <fmt/format.h>

#include "ostrel/net/addr.h"

namespace ostrel {

namespace {

constexpr std::string_view kRefusing = "refusing target ";
constexpr auto kLocalRefresh = std::chrono::seconds(1);

asio::ip::address normalised(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6() && a.to_v6().scope_id() != 0) {
    // The zone does not change which host is reached.
    asio::ip::address_v6 plain = a.to_v6();
    plain.scope_id(0);
    return plain;
  }
  return a;
}

template <std::size_t N>
bool prefixEqual(const std::array<unsigned char, N>& x, const std::array<unsigned char, N>& y,
                 unsigned prefix) {
  for (std::size_t i = 0; i < N && prefix > 0; ++i) {
    const unsigned bits = prefix >= 8 ? 8 : prefix;
    const auto mask = static_cast<unsigned char>(0xFF << (8 - bits));
    if ((x[i] & mask) != (y[i] & mask)) return false;
    prefix -= bits;
  }
  return true;
}

template <std::size_t N>
std::array<unsigned char, N> masked(std::array<unsigned char, N> b, unsigned prefix) {
  for (std::size_t i = 0; i < N; ++i) {
    const unsigned bits = prefix >= 8 ? 8 : prefix;
    b[i] &= static_cast<unsigned char>(bits == 0 ? 0 : 0xFF << (8 - bits));
    prefix -= bits;
  }
  return b;
}

Error refusal(const asio::ip::address& a, std::uint16_t port, std::string_view why) {
  return Error(fmt::format("{}{}: {}", kRefusing, addrText(a, port), why), Errc::RefusedTarget);
}

}  // namespace

bool AddressRange::contains(const asio::ip::address& a) const {
  if (a.is_v4() != base.is_v4()) return false;
  if (a.is_v4()) return prefixEqual(a.to_v4().to_bytes(), base.to_v4().to_bytes(), prefix);
  return prefixEqual(a.to_v6().to_bytes(), base.to_v6().to_bytes(), prefix);
}

Result<AddressRange> parseAddressRange(std::string_view text) {
  const std::size_t slash = text.find('/');
  const std::string host(text.substr(0, slash));
  std::error_code ec;
  asio::ip::address a = asio::ip::make_address(host, ec);
  if (ec || host.find('%') != std::string::npos)
    return std::unexpected(Error(fmt::format("{:?} is not an IP address", host)));
  const unsigned maxPrefix = a.is_v4() ? 32 : 128;  // as written
  a = normalised(a);
  unsigned prefix = a.is_v4() ? 32 : 128;
  if (slash != std::string_view::npos) {
    const std::string_view p = text.substr(slash + 1);
    const auto [end, err] = std::from_chars(p.data(), p.data() + p.size(), prefix);
    if (p.empty() || err != std::errc{} || end != p.data() + p.size() || prefix > maxPrefix)
      return std::unexpected(Error(fmt::format("bad prefix length {:?}", p)));
    // An IPv4-mapped range, "::ffff:10.0.0.0/104", is the IPv4 one.
    if (a.is_v4() && host.find(':') != std::string::npos) {
      if (prefix < 96) return std::unexpected(Error(fmt::format("bad prefix length {:?}", p)));
      prefix -= 96;
    }
  }
  AddressRange r;
  r.prefix = prefix;
  if (a.is_v4()) r.base = asio::ip::address_v4(masked(a.to_v4().to_bytes(), prefix));
  else r.base = asio::ip::address_v6(masked(a.to_v6().to_bytes(), prefix));
  return r;
}

Result<std::vector<AddressRange>> parseAddressRanges(std::string_view text) {
  std::vector<AddressRange> out;
  if (text.empty()) return out;
  for (;;) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    Result<AddressRange> r = parseAddressRange(item);
    if (!r) return std::unexpected(std::move(r.error()));
    out.push_back(*r);
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

asio::ip::address reachedAddress(const asio::ip::address& a) {
  const asio::ip::address n = normalised(a);
  if (n.is_unspecified())
    return n.is_v4() ? asio::ip::address(asio::ip::address_v4::loopback())
                     : asio::ip::address(asio::ip::address_v6::loopback());
  return n;
}

bool isRefusal(const Error& e) {
  return e.code() == Errc::RefusedTarget;
}

TargetGuard::TargetGuard(std::vector<AddressRange> deny) : deny_(std::move(deny)) {}

void TargetGuard::addControlEndpoint(const asio::ip::address& address, std::uint16_t port) {
  std::lock_guard lock(addMu_);
  const std::size_t n = controlCount_.load();
  if (n == kMaxControlEndpoints) return;
  control_[n] = Endpoint{normalised(address), port};
  controlCount_.store(n + 1);
}

TargetGuard::LocalView TargetGuard::readLocalView(std::chrono::steady_clock::time_point now) {
  LocalView view;
  view.read = now;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return view;
  auto v4 = [](const sockaddr* sa) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return asio::ip::address_v4(b);
  };
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const asio::ip::address_v4 own = v4(i->ifa_addr);
      view.addresses.push_back(own);
      if ((i->ifa_flags & IFF_BROADCAST) != 0 && i->ifa_broadaddr != nullptr &&
          i->ifa_broadaddr->sa_family == AF_INET)
        view.broadcasts.push_back(v4(i->ifa_broadaddr));
      // The top of the subnet is its broadcast whatever was configured (the
      // kernel routes it so, on loopback too); /31 and /32 have none.
      if (i->ifa_netmask != nullptr && i->ifa_netmask->sa_family == AF_INET) {
        const std::uint32_t mask = v4(i->ifa_netmask).to_uint();
        if (std::popcount(mask) <= 30) view.broadcasts.emplace_back(own.to_uint() | ~mask);
      }
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      view.addresses.push_back(normalised(asio::ip::address_v6(b)));
    }
  }
  freeifaddrs(list);
  return view;
}

std::shared_ptr<const TargetGuard::LocalView> TargetGuard::localView() const {
  const auto now = std::chrono::steady_clock::now();
  std::unique_lock lock(localMu_);
  if (local_ && (refreshing_ || now - local_->read < kLocalRefresh)) return local_;
  refreshing_ = true;
  lock.unlock();
  auto fresh = std::make_shared<const LocalView>(readLocalView(now));
  lock.lock();
  refreshing_ = false;
  local_ = fresh;
  return fresh;
}

bool TargetGuard::isLocal(const asio::ip::address& a) const {
  if (a.is_loopback() || a.is_unspecified()) return true;
  const std::shared_ptr<const LocalView> view = localView();
  for (const auto& l : view->addresses)
    if (l == a) return true;
  return false;
}

bool TargetGuard::isBroadcast(const asio::ip::address& a) const {
  if (!a.is_v4()) return false;
  const asio::ip::address_v4 v4 = a.to_v4();
  if (v4 == asio::ip::address_v4::broadcast()) return true;
  const std::shared_ptr<const LocalView> view = localView();
  for (const auto& b : view->broadcasts)
    if (b == v4) return true;
  return false;
}

Result<void> TargetGuard::check(const asio::ip::address& address, std::uint16_t port) const {
  const asio::ip::address n = normalised(address);
  // Before the control endpoints: a group or a broadcast address reaches a
  // wildcard endpoint too, and fans out beyond this host besides.
  if (n.is_multicast()) return std::unexpected(refusal(address, port, "a multicast address"));
  if (isBroadcast(n)) return std::unexpected(refusal(address, port, "a broadcast address"));
  const std::size_t count = controlCount_.load();
  for (std::size_t i = 0; i < count; ++i) {
    const Endpoint& c = control_[i];
    if (c.port != port) continue;
    // A send to the unspecified address reaches the local host, and so
    // whatever listens there on that port; a wildcard endpoint listens on
    // every local address.
    if (c.address == n || n.is_unspecified() || (c.address.is_unspecified() && isLocal(n)))
      return std::unexpected(refusal(address, port, "the server's own control address"));
  }
  const asio::ip::address reached = reachedAddress(address);
  for (const AddressRange& r : deny_)
    if (r.contains(reached)) return std::unexpected(refusal(address, port, "denied"));
  return {};
}

Result<void> TargetGuard::checkAll(const std::vector<asio::ip::address>& addresses,
                                   std::uint16_t port) const {
  for (const auto& a : addresses)
    if (Result<void> ok = check(a, port); !ok) return ok;
  return {};
}

}  // namespace ostrel
