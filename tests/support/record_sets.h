// Resume-record contents for tests: a different set for every number, of sizes
// from one part to a few thousand, so that records of neighbouring numbers differ
// in length as well as in content. Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "platform/strings.h"
#include "upload/upload_cmd.h"

namespace hoistr::testing {

inline std::map<std::string, upload::Part> recordSet(const std::string& uploadID, uint64_t n) {
  auto hex = [](uint64_t a, uint64_t b) {
    uint64_t x = a * 0x9e3779b97f4a7c15ull ^ (b + 1) * 0xbf58476d1ce4e5b9ull;
    return format("%016llx%016llx%016llx%016llx", (unsigned long long)x,
                  (unsigned long long)(x * 3), (unsigned long long)(x * 5),
                  (unsigned long long)(x * 7));
  };
  std::map<std::string, upload::Part> parts;
  const uint64_t count = 1 + (n * 997) % 1500;
  for (uint64_t j = 0; j < count; ++j) {
    upload::Part p{uploadID, hex(n, 0), static_cast<int64_t>(j + 1), hex(n, j + 1)};
    parts[upload::partKey(p)] = p;
  }
  return parts;
}

}  // namespace hoistr::testing
