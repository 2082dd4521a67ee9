// The console text of an upload run as the driver prints it with standard output
// redirected to a file (no bar pool drawing), piece by piece, for tests that
// compare a run's whole output byte for byte. Pure functions; safe from any thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace hoistr::testing {

inline const std::string kHeavy = std::string(80, '=') + "\n";
inline const std::string kLight = std::string(80, '-') + "\n";

// The whole-file bar redraws every 200 ms while the digest runs, so how many
// intermediate lines a run prints depends on the machine: keep its first and
// last line only.
inline std::string withoutIntermediateRedraws(const std::string& out) {
  size_t heading = out.find("\nComputing SHA256 digest\n" + kLight);
  if (heading == std::string::npos) return out;
  size_t first = heading + 25 + kLight.size();
  if (first >= out.size() || out[first] != '\r') return out;
  size_t end = out.find('\n', first);
  if (end == std::string::npos) end = out.size();
  size_t second = out.find('\r', first + 1);
  size_t last = out.rfind('\r', end);
  if (second == std::string::npos || second > end || last == second) return out;
  return out.substr(0, second) + out.substr(last);
}

inline std::string banner(const std::string& id, const std::string& file) {
  return kHeavy + "Upload ID: " + id + "\n" + kLight + "File:      " + file + "\n" + kHeavy +
         "\nComputing SHA256 digest\n" + kLight;
}

// The whole-file bar with standard output redirected: no bar text, no padding.
// `totalText` is the size as the bar shows it ("1000 B", "50.00 MiB").
inline std::string digestBar(const std::string& totalText) {
  if (totalText.empty()) return "\r 0 B / ? \r 0 B / ? \n";
  return "\r 0 B / " + totalText + "    0.00%\r " + totalText + " / " + totalText + "  100.00%\n";
}

inline std::string digestLine(const std::string& digest) {
  return "------ " + digest + " --------\n";
}

inline std::string announcement(int64_t parts, int64_t workers) {
  return "\nUploading the file in " + std::to_string(parts) + " parts with " +
         std::to_string(workers) + " workers\n" + kLight;
}

inline std::string finalizing() {
  return "\nFinalizing the file\n" + kLight;
}

inline std::string finalized(const std::string& url, const std::string& slug,
                             const std::string& token) {
  return finalizing() + "File successfully uploaded and finalized\nURL: " + url + "/d/" + slug +
         "\nToken: " + token + "\n";
}

inline std::string failedParts(int count) {
  return "\n[ERROR] Failed to upload " + std::to_string(count) + " parts\n" + kLight;
}

inline std::string storedNotice(const std::string& recordName) {
  return "------ Upload metadata stored to " + recordName + " -----\n\n" + kHeavy +
         "\n             Run the command again to retry uploading failed parts\n" + kHeavy;
}

// Whether `actual` is `pattern` with each "%CAUSE%" standing for the rest of a
// line (at least one character): for messages that end in the words of the HTTP
// client or of the system, which this program passes on as they are.
inline ::testing::AssertionResult matchesWithCauses(const std::string& actual,
                                                    const std::string& pattern) {
  const std::string hole = "%CAUSE%";
  size_t a = 0, p = 0;
  while (true) {
    size_t at = pattern.find(hole, p);
    std::string piece = pattern.substr(p, at == std::string::npos ? std::string::npos : at - p);
    if (actual.compare(a, piece.size(), piece) != 0) {
      return ::testing::AssertionFailure() << "differs at byte " << a << "\n--- actual:\n"
                                           << actual << "\n--- expected:\n"
                                           << pattern;
    }
    a += piece.size();
    if (at == std::string::npos) {
      if (a == actual.size()) return ::testing::AssertionSuccess();
      return ::testing::AssertionFailure()
             << "more than expected after byte " << a << "\n--- actual:\n"
             << actual << "\n--- expected:\n"
             << pattern;
    }
    size_t end = actual.find('\n', a);
    if (end == std::string::npos || end == a) {
      return ::testing::AssertionFailure() << "no cause at byte " << a << "\n--- actual:\n"
                                           << actual << "\n--- expected:\n"
                                           << pattern;
    }
    a = end;
    p = at + hole.size();
  }
}

}  // namespace hoistr::testing
