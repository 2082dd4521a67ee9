// Throughput of one part upload: a PUT of a 50 MiB in-memory part through the
// service protocol to a local sink, against `curl -T` sending the same bytes
// from a file to the same sink. Run: build/release/bench/put_bench [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "service/curl_transport.h"
#include "service/service.h"
#include "support/fake_http_server.h"
#include "support/process.h"

namespace {

using hoistr::testing::FakeHttpServer;
using hoistr::testing::Reply;
using Clock = std::chrono::steady_clock;

// Times the same payload four ways: through putPart in this process, then through three curl
// command lines run one after another. All four send to one in-process sink and go through the
// same number of rounds. Each round adds its elapsed seconds to a vector, and report turns the
// vectors into rates once every run has succeeded. A failed upload ends the program with status 1
// before any table is printed.
constexpr size_t kPartSize = 52428800;

class MemoryReader : public hoistr::platform::Reader {
 public:
  explicit MemoryReader(const std::string& data) : data_(data) {}
  // Copies at most what is left, so pos_ never passes the end and the subtraction cannot wrap.
  // Once the data is used up it returns 0 bytes with an OK error.
  hoistr::platform::ReadResult read(char* buffer, size_t size) override {
    size_t n = std::min(size, data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buffer);
    pos_ += n;
    return {n, hoistr::Error::OK()};
  }

 private:
  // Not a copy: the string must outlive the reader.
  const std::string& data_;
  size_t pos_ = 0;
};

struct Command : hoistr::service::Endpoint {
  explicit Command(const std::string& api) : Endpoint{api, "bench", "part.bin"} {}
};

double mibPerSecond(double seconds) {
  // For example, 0.5 seconds gives 52428800 / 0.5 / 1048576 = 100 MiB/s.
  return kPartSize / seconds / (1024.0 * 1024.0);
}

// Takes the vector by value, so sorting leaves the caller's order alone. The shortest time gives
// the best rate; with an even count the median is the slower of the middle two, such as index 2 of
// 4.
void report(const char* what, std::vector<double> seconds) {
  std::sort(seconds.begin(), seconds.end());
  std::printf("%-34s best %7.1f MiB/s   median %7.1f MiB/s   (%zu rounds)\n", what,
              mibPerSecond(seconds.front()), mibPerSecond(seconds[seconds.size() / 2]),
              seconds.size());
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  if (hoistr::Error curl = hoistr::service::initCurl(); !curl.ok()) {
    std::fprintf(stderr, "%s\n", curl.message().c_str());
    return 1;
  }
  FakeHttpServer sink(
      [](const hoistr::testing::RecordedRequest&) { return Reply::status(201, "Created"); },
      FakeHttpServer::Options{.keepBodies = false});

  std::string part(kPartSize, '\0');
  // Since 251 is prime, the bytes run through all values from 0 to 250 before repeating: 0, 131,
  // 11, 142 and so on.
  for (size_t i = 0; i < part.size(); ++i) part[i] = static_cast<char>(i * 131 % 251);
  const std::string digest(64, 'a');

  auto client = hoistr::service::newCurlTransport({.userAgent = hoistr::service::userAgent()});
  Command cmd(sink.url());
  std::vector<double> ours;
  for (int i = 0; i < rounds; ++i) {
    // A reader cannot rewind, so each round needs a new one; it is built before the clock starts.
    MemoryReader reader(part);
    auto start = Clock::now();
    auto out = hoistr::service::putPart(*client, cmd, digest, 1, digest, reader);
    ours.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    if (out.kind != hoistr::service::PutOutcome::Accepted) {
      std::fprintf(stderr, "PUT failed: %s\n", out.text.c_str());
      return 1;
    }
  }

  hoistr::testing::TempDir dir;
  hoistr::testing::writeFile(dir.file("part.bin"), part);
  std::string url = sink.url() + "/api/uploads/bench?part_number=1";
  // curl's own default waits up to a second for "100 Continue", which the sink
  // never sends; "Expect:" switches that off as putPart does.
  auto timeCurl = [&](const std::string& command, std::vector<double>& seconds) {
    for (int i = 0; i < rounds; ++i) {
      auto start = Clock::now();
      // With exec, curl replaces the shell, so the status is curl's own. The time includes
      // starting the process, which putPart's rounds do not have.
      auto r = hoistr::testing::run({"/bin/sh", "-c", "exec " + command});
      seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      if (r.status != 0) {
        std::fprintf(stderr, "curl failed: %s\n", r.err.c_str());
        return false;
      }
    }
    return true;
  };
  const std::string curl = "/usr/bin/curl -sS -o /dev/null -H Expect: ";
  const std::string file = "'" + dir.file("part.bin") + "'";
  std::vector<double> curlFile, curlStdin, curlExpect;
  // The || stops at the first command that fails.
  if (!timeCurl(curl + "-T " + file + " '" + url + "'", curlFile) ||
      !timeCurl(curl + "-T - '" + url + "' < " + file, curlStdin) ||
      !timeCurl("/usr/bin/curl -sS -o /dev/null -T " + file + " '" + url + "'", curlExpect)) {
    return 1;
  }
  std::printf("PUT of one 50 MiB part to a local sink (127.0.0.1, HTTP/1.1)\n");
  report("putPart (chunked, from memory)", ours);
  report("curl -T file -H Expect:", curlFile);
  report("curl -T - -H Expect: (chunked)", curlStdin);
  report("curl -T file (waits for 100)", curlExpect);
  return 0;
}
