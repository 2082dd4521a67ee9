/*
 * Builds log lines and writes them to standard error. finish puts a request's fields in a fixed
 * order, passing method, target and note through printable so that none of them can start a line
 * of its own. note reaches the current request's string through a thread-local pointer that
 * NoteScope sets and puts back; finish ignores that pointer and takes the note as an argument.
 */
#include "request_log.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace hoistr::server::requestlog {
namespace {

// Points at a string that the maker of a NoteScope owns and must keep alive as long as the scope;
// null outside every scope.
thread_local std::string* tNote = nullptr;

std::string timestamp() {
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  // strftime knows no fractions of a second, so the milliseconds follow the n characters it wrote,
  // padded to three digits: 7 becomes .007Z.
  std::snprintf(buf + n, sizeof buf - n, ".%03dZ", static_cast<int>(ms));
  return buf;
}

void writeLine(std::string text) {
  text.push_back('\n');
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(2, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a closed standard error loses the log, not the service
    p += n;
    left -= static_cast<size_t>(n);
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A query name decoded as the server decodes it, so "%74oken" is a token too.
std::string decodeName(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 &&
               hexValue(s[i + 2]) >= 0) {
      // Both digits are known to be hexadecimal here: %74 gives 7 * 16 + 4 = 116, the letter t. A
      // malformed or cut-off escape such as %7 stays as it is.
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Bytes that could break the line or fake another (spaces too, with
// keepSpaces false) become %XX.
std::string printable(std::string_view s, bool keepSpaces = false) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // As unsigned char, bytes from 0x80 up compare as positive numbers and c >> 4 stays within kHex.
  // A newline, 0x0a, becomes %0A; a % already there is kept.
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7f || (c == 0x20 && !keepSpaces)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace

std::string redactTarget(std::string_view target) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return printable(target);
  std::string out(target.substr(0, q + 1));
  std::string_view query = target.substr(q + 1);
  bool first = true;
  while (true) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (!first) out.push_back('&');
    first = false;
    size_t eq = pair.find('=');
    // The name is decoded for the comparison alone, and the log keeps the client's spelling:
    // ?a=1&%74oken=xyz becomes ?a=1&%74oken=***.
    if (eq != std::string_view::npos && decodeName(pair.substr(0, eq)) == "token") {
      out.append(pair.substr(0, eq + 1)).append("***");
    } else {
      out.append(pair);
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return printable(out);
}

NoteScope::NoteScope(std::string& target) : previous_(tNote) {
  tNote = &target;
}

NoteScope::~NoteScope() {
  tNote = previous_;
}

void note(std::string text) {
  if (tNote != nullptr) *tNote = std::move(text);
}

void finish(std::string_view remote, int remotePort, std::string_view method,
            std::string_view target, int status, Clock::time_point start, std::string_view note) {
  std::string text = timestamp() + " ";
  text +=
      remote.empty() ? std::string("-") : std::string(remote) + ":" + std::to_string(remotePort);
  text += " " + printable(method.empty() ? std::string_view("-") : method) + " ";
  text += target.empty() ? std::string("-") : redactTarget(target);
  text += " " + std::to_string(status);
  // Both times come from the steady clock, so setting the wall clock does not distort the
  // duration.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  text += " " + std::to_string(ms) + "ms";
  if (!note.empty()) text += " " + printable(note, /*keepSpaces=*/true);
  writeLine(std::move(text));
}

void line(std::string_view text) {
  writeLine(timestamp() + " " + std::string(text));
}

}  // namespace hoistr::server::requestlog
