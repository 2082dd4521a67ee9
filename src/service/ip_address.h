// Parsing IPv4 and IPv6 address texts, for deciding which hosts are loopback
// addresses and which match a network in NO_PROXY. Pure functions, safe from
// any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace hoistr::service {

// An address as 16 bytes; an IPv4 address is held as ::ffff:a.b.c.d.
struct IpAddress {
  std::array<uint8_t, 16> bytes{};
  bool isV4 = false;
  bool isLoopback() const;
  // Whether the first prefixLength bits (of the 32 or 128 of the address's
  // family) equal those of the network.
  bool inNetwork(const IpAddress& network, int prefixLength) const;
};

// The address written as dotted IPv4 or as IPv6 (without brackets), or nullopt.
std::optional<IpAddress> parseIpAddress(std::string_view text);

}  // namespace hoistr::service
