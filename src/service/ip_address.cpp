#include "service/ip_address.h"

#include <vector>

namespace hoistr::service {
namespace {

std::optional<std::array<uint8_t, 4>> parseV4(std::string_view text) {
  std::array<uint8_t, 4> out{};
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (text.empty() || text[0] != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    size_t digits = 0;
    int value = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
      value = value * 10 + (text[digits] - '0');
      // Runs for each digit, so value never passes 2559 and cannot overflow. With digits at 3 the
      // character at hand is a fourth digit, which refuses "0001" as well.
      if (value > 255 || digits == 3) return std::nullopt;
      ++digits;
    }
    // A leading zero is refused because some readers take such a number as octal; a single "0"
    // stands.
    if (digits == 0 || (digits > 1 && text[0] == '0')) return std::nullopt;
    out[i] = static_cast<uint8_t>(value);
    text.remove_prefix(digits);
  }
  if (!text.empty()) return std::nullopt;
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Groups of 16 bits separated by ":", the last two may be written as IPv4.
std::optional<std::vector<uint16_t>> parseGroups(std::string_view text, bool allowV4Tail) {
  std::vector<uint16_t> groups;
  if (text.empty()) return groups;
  while (true) {
    size_t colon = text.find(':');
    std::string_view group = text.substr(0, colon);
    if (colon == std::string_view::npos && allowV4Tail &&
        group.find('.') != std::string_view::npos) {
      auto v4 = parseV4(group);
      if (!v4) return std::nullopt;
      groups.push_back(static_cast<uint16_t>((*v4)[0] << 8 | (*v4)[1]));
      groups.push_back(static_cast<uint16_t>((*v4)[2] << 8 | (*v4)[3]));
      return groups;
    }
    // The empty group is what refuses a stray colon. In ":::" the gap takes two, and the remaining
    // ":" starts with an empty group; a second "::" fails the same way.
    if (group.empty() || group.size() > 4) return std::nullopt;
    int value = 0;
    for (char c : group) {
      int h = hexValue(c);
      if (h < 0) return std::nullopt;
      value = value * 16 + h;
    }
    groups.push_back(static_cast<uint16_t>(value));
    if (colon == std::string_view::npos) return groups;
    text.remove_prefix(colon + 1);
  }
}

std::optional<IpAddress> parseV6(std::string_view text) {
  size_t gap = text.find("::");
  std::vector<uint16_t> head, tail;
  if (gap == std::string_view::npos) {
    auto all = parseGroups(text, true);
    if (!all || all->size() != 8) return std::nullopt;
    head = *all;
  } else {
    // Dotted IPv4 may stand only at the very end of an address, so the part before the gap must
    // not hold it.
    auto h = parseGroups(text.substr(0, gap), false);
    auto t = parseGroups(text.substr(gap + 2), true);
    // At most seven groups are written beside "::", so it stands for at least one zero group.
    if (!h || !t || h->size() + t->size() > 7) return std::nullopt;
    head = *h;
    tail = *t;
  }
  IpAddress a;
  for (size_t i = 0; i < head.size(); ++i) {
    a.bytes[2 * i] = static_cast<uint8_t>(head[i] >> 8);
    a.bytes[2 * i + 1] = static_cast<uint8_t>(head[i]);
  }
  // The tail is set against the end and the bytes between stay zero: for "::1" start is 7 and
  // bytes 14 and 15 become 0 and 1. Without a gap the tail is empty and nothing is written here.
  size_t start = 8 - tail.size();
  for (size_t i = 0; i < tail.size(); ++i) {
    a.bytes[2 * (start + i)] = static_cast<uint8_t>(tail[i] >> 8);
    a.bytes[2 * (start + i) + 1] = static_cast<uint8_t>(tail[i]);
  }
  // An IPv4-mapped address is the IPv4 address.
  bool mapped = a.bytes[10] == 0xff && a.bytes[11] == 0xff;
  for (int i = 0; i < 10; ++i) mapped = mapped && a.bytes[i] == 0;
  a.isV4 = mapped;
  return a;
}

}  // namespace

bool IpAddress::isLoopback() const {
  if (isV4) return bytes[12] == 127;
  for (int i = 0; i < 15; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[15] == 1;
}

bool IpAddress::inNetwork(const IpAddress& network, int prefixLength) const {
  if (isV4 != network.isV4) return false;
  // IPv4 prefixes count from byte 12, after the 96 bits that all mapped addresses share. A /16
  // compares 112 bits; a /33 gives 129 and is refused below. A /0 matches every address of the
  // same family.
  int offset = isV4 ? 96 : 0;
  int bits = prefixLength + offset;
  if (prefixLength < 0 || bits > 128) return false;
  for (int i = 0; i < bits; ++i) {
    int byte = i / 8, bit = 7 - i % 8;
    if (((bytes[byte] >> bit) & 1) != ((network.bytes[byte] >> bit) & 1)) return false;
  }
  return true;
}

std::optional<IpAddress> parseIpAddress(std::string_view text) {
  if (auto v4 = parseV4(text)) {
    IpAddress a;
    a.isV4 = true;
    a.bytes[10] = a.bytes[11] = 0xff;
    for (int i = 0; i < 4; ++i) a.bytes[12 + i] = (*v4)[i];
    return a;
  }
  if (text.find(':') != std::string_view::npos) return parseV6(text);
  return std::nullopt;
}

}  // namespace hoistr::service
