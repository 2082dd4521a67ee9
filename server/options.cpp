/*
 * Turns the command line into a ServerOptions in two steps: one loop collects the options, and
 * only after it are combinations checked and the numbers and the address parsed. The raw texts
 * wait in local strings, where empty means not given, so a default stays unless an option replaces
 * it. The parse helpers check length and digits before they convert, so that the conversion can
 * neither throw nor overflow. The first problem found ends the parse with its error.
 */
#include "options.h"

namespace hoistr::server {
namespace {

// Splits HOST:PORT; the host of an IPv6 address is written in brackets.
Result<std::pair<std::string, int>> parseListen(const std::string& text) {
  Error bad = errorf("--listen wants HOST:PORT, not \"%s\"", text.c_str());
  // The last colon splits, so an IPv6 host keeps its own: "[::1]:8080" gives "[::1]" and "8080",
  // then the host "::1". In "[::1]" without a port the cut falls inside the brackets, and the
  // missing "]" refuses it.
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return fail(bad);
  std::string host = text.substr(0, colon), port = text.substr(colon + 1);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return fail(bad);
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    // An IPv6 address without brackets is refused, since "::1:80" could be an address alone or one
    // with a port.
    return fail(bad);
  }
  // Five digits at most keep stoi in range: 99999 converts and is then refused by the check
  // against 65535. Port 0 passes.
  if (port.empty() || port.size() > 5) return fail(bad);
  for (char c : port) {
    if (c < '0' || c > '9') return fail(bad);
  }
  int number = std::stoi(port);
  if (number > 65535) return fail(bad);
  return std::make_pair(host, number);
}

// A whole number of seconds from 1 to a day.
Result<int> parseSeconds(const std::string& text) {
  Error bad = errorf("--read-timeout wants a whole number of seconds from 1 to %d, not \"%s\"",
                     kMaxReadTimeoutSeconds, text.c_str());
  // Refusing a leading 0 rules out zero itself as well as "060"; five digits are enough for the
  // maximum of 86400.
  if (text.empty() || text.size() > 5 || text[0] == '0') return fail(bad);
  for (char c : text) {
    if (c < '0' || c > '9') return fail(bad);
  }
  int seconds = std::stoi(text);
  if (seconds > kMaxReadTimeoutSeconds) return fail(bad);
  return seconds;
}

// A whole number of threads from 1 to kMaxThreads.
Result<int> parseThreads(const std::string& text) {
  Error bad =
      errorf("--threads wants a whole number from 1 to %d, not \"%s\"", kMaxThreads, text.c_str());
  // Three digits are enough for the maximum of 256; 999 still converts and is refused by the
  // comparison below.
  if (text.empty() || text.size() > 3 || text[0] == '0') return fail(bad);
  for (char c : text) {
    if (c < '0' || c > '9') return fail(bad);
  }
  int threads = std::stoi(text);
  if (threads > kMaxThreads) return fail(bad);
  return threads;
}

}  // namespace

int defaultPort() {
  return HOISTR_SERVER_DEFAULT_PORT;
}

std::string usageText() {
  return format(
      "Usage: hoistr-server [--listen HOST:PORT] [--data DIR] [--tls-cert FILE --tls-key FILE]\n"
      "                     [--read-timeout SECONDS] [--threads N] [--discard]\n"
      "       hoistr-server create [--data DIR]\n"
      "\n"
      "Serves the uploads that hoistr sends, or makes a new upload and prints its ID.\n"
      "\n"
      "Options:\n"
      "  --listen HOST:PORT   address to listen on (default 127.0.0.1:%d; port 0 takes a free "
      "one)\n"
      "  --data DIR           data directory (default ./hoistr-data)\n"
      "  --tls-cert FILE      serve HTTPS with this PEM certificate (with --tls-key)\n"
      "  --tls-key FILE       the PEM private key of the certificate\n"
      "  --read-timeout SECONDS\n"
      "                       seconds a request may go without a byte (default %d); a\n"
      "                       part's body that stalls that long is answered 408\n"
      "  --threads N          threads that serve the connections (default 1; more for many\n"
      "                       HTTPS connections at once)\n"
      "  --discard            for benchmarks: every upload exists, bodies are read and dropped,\n"
      "                       nothing is stored\n"
      "  -h, --help           show this text\n",
      defaultPort(), kDefaultReadTimeoutSeconds);
}

Result<ServerOptions> parseOptions(const std::vector<std::string>& args) {
  ServerOptions o;
  o.port = defaultPort();
  std::string listen, data, readTimeout, threads;
  size_t i = 1;
  // "create" is a command only as the first argument; further on it is an unexpected argument,
  // unless an option takes it as its value.
  if (args.size() > 1 && args[1] == "create") {
    o.mode = ServerOptions::Mode::kCreate;
    i = 2;
  }
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Help wins over whatever follows it and over the combination checks, but an error in an
    // earlier argument is reported first.
    if (arg == "-h" || arg == "--help") {
      o.mode = ServerOptions::Mode::kHelp;
      return o;
    }
    if (arg == "--discard") {
      o.discard = true;
      continue;
    }
    // Both --data=DIR and --data DIR work. Without "=", eq is npos and the name is the whole
    // argument. Only the first "=" splits, so --data=a=b gives "a=b".
    size_t eq = arg.find('=');
    std::string name = arg.substr(0, eq);
    std::string* value = name == "--listen"         ? &listen
                         : name == "--data"         ? &data
                         : name == "--tls-cert"     ? &o.tlsCert
                         : name == "--tls-key"      ? &o.tlsKey
                         : name == "--read-timeout" ? &readTimeout
                         : name == "--threads"      ? &threads
                                                    : nullptr;
    if (!value) {
      if (arg.size() > 1 && arg[0] == '-') return fail(errorf("unknown option %s", name.c_str()));
      return fail(errorf("unexpected argument \"%s\"", arg.c_str()));
    }
    if (eq != std::string::npos) {
      *value = arg.substr(eq + 1);
    } else if (i + 1 < args.size()) {
      *value = args[++i];
    }
    if (value->empty()) return fail(errorf("%s needs a value", name.c_str()));
  }
  if (o.mode == ServerOptions::Mode::kCreate &&
      (!listen.empty() || o.discard || !o.tlsCert.empty() || !o.tlsKey.empty() ||
       !readTimeout.empty() || !threads.empty())) {
    return fail(Error("create takes only --data"));
  }
  // True when exactly one of the two is given; with neither, the server speaks plain HTTP.
  if (o.tlsCert.empty() != o.tlsKey.empty()) {
    return fail(Error("--tls-cert and --tls-key go together"));
  }
  if (o.discard && !data.empty()) return fail(Error("--discard stores nothing: drop --data"));
  if (!data.empty()) o.dataDir = data;
  if (!readTimeout.empty()) {
    auto seconds = parseSeconds(readTimeout);
    if (!seconds) return fail(seconds.error());
    o.readTimeoutSeconds = *seconds;
  }
  if (!threads.empty()) {
    auto n = parseThreads(threads);
    if (!n) return fail(n.error());
    o.threads = *n;
  }
  if (!listen.empty()) {
    auto hp = parseListen(listen);
    if (!hp) return fail(hp.error());
    o.host = hp->first;
    o.port = hp->second;
  }
  return o;
}

}  // namespace hoistr::server
