// Whole runs of the built binary over links that fail or carry too much: a
// service that stops reading a part's body, and a second run of a finished
// upload, which must not send the file across the link again.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/fake_http_server.h"
#include "support/http.h"
#include "support/process.h"
#include "support/program.h"
#include "support/scripted_service.h"
#include "support/server.h"
#include "support/upload_text.h"

namespace hoistr::testing {
namespace {

namespace fs = std::filesystem;

constexpr size_t kPartSize = 52'428'800;
constexpr size_t kMiB = 1 << 20;

// hoistr gives up a part whose body makes no progress for 120 s; the runs here
// shorten that, through the setting that a build with the test hooks reads.
constexpr const char* kStallSeconds = "3";

RunResult runHoistr(const std::string& cwd, const std::string& url, const std::string& id,
                    const std::string& file, int workers) {
  RunOptions options{.cwd = cwd, .env = {{"HOISTR_TEST_BODY_STALL_SECONDS", kStallSeconds}}};
  RunResult r =
      run(programCommand(HOISTR_BIN, {"-u", id, "-w", std::to_string(workers), file, "--url", url}),
          options);
  r.out = withoutIntermediateRedraws(r.out);
  return r;
}

// An upload service that accepts every part and keeps the digest of each part's
// body, except that it stops reading the body of one part number after 1 MiB,
// once, and never answers that request; or, from that part number on, reads no
// body at all until told to take parts again.
class StallingService {
 public:
  enum Mode { kThatPartOnce, kEveryPartFromIt };

  explicit StallingService(int stalledPart, Mode mode = kThatPartOnce)
      : server_([this](const RecordedRequest& r) { return answer(r); },
                FakeHttpServer::Options{.intercept = [this, stalledPart,
                                                      mode](const RecordedRequest& head) {
                  std::optional<Interception> cut;
                  if (head.method != "PUT") return cut;
                  int partNr = std::stoi(queryValue(head.target, "part_number"));
                  if (mode == kThatPartOnce && partNr == stalledPart && !stalled_.exchange(true)) {
                    cut = Interception{Interception::kStall, kMiB};
                  } else if (mode == kEveryPartFromIt && partNr >= stalledPart && !takingAgain_) {
                    std::lock_guard lock(mu_);
                    ++puts_;
                    cut = Interception{Interception::kStall, 0};
                  }
                  return cut;
                }}) {}

  std::string url() const { return server_.url(); }
  void takePartsAgain() { takingAgain_ = true; }
  // Part number → SHA-256 of the body last accepted under it.
  std::map<int, std::string> partDigests() const {
    std::lock_guard lock(mu_);
    return digests_;
  }
  size_t puts() const {
    std::lock_guard lock(mu_);
    return puts_;
  }

  static constexpr const char* kSlug = "s1ug";
  static constexpr const char* kToken = "t0ken";

 private:
  Reply answer(const RecordedRequest& r) {
    if (r.method == "HEAD") return Reply::status(200, "OK");
    if (r.method == "PUT") {
      std::lock_guard lock(mu_);
      ++puts_;
      digests_[std::stoi(queryValue(r.target, "part_number"))] = sha256Hex(r.body);
      return Reply::status(201, "Created");
    }
    return Reply::status(200, "OK", {{"Content-Type", "application/json"}},
                         std::string(R"({"slug":")") + kSlug + R"(","token":")" + kToken + R"("})");
  }

  std::atomic<bool> stalled_{false};
  std::atomic<bool> takingAgain_{false};
  mutable std::mutex mu_;
  std::map<int, std::string> digests_;
  size_t puts_ = 0;
  FakeHttpServer server_;  // last: its threads stop before the state above goes
};

// The service stops reading part 2 while parts 1 and 3 go up beside it: part 2
// fails once its body has made no progress for the stall limit, and says so; the
// record holds parts 1 and 3, and the next run sends part 2 alone.
TEST(LinkFaults, APartWhoseBodyIsNoLongerReadFailsAtTheStallLimit) {
#ifndef HOISTR_TEST_HOOKS
  GTEST_SKIP() << "hoistr is built without the test hooks (HOISTR_TEST_HOOKS): its stall limit "
                  "stays 120 s";
#endif
  TempDir dir;
  const std::string bytes = randomBytes(2 * kPartSize + kMiB, 21);
  writeFile(dir.file("f.bin"), bytes);
  const std::string digest = sha256Hex(bytes);
  const std::string d1 = sha256Hex(slice(bytes, 1)), d2 = sha256Hex(slice(bytes, 2)),
                    d3 = sha256Hex(slice(bytes, 3));
  const std::string head =
      banner("up", "f.bin") + digestBar("101.00 MiB") + digestLine(digest) + announcement(3, 3);
  StallingService service(2);

  RunResult r = runHoistr(dir.path(), service.url(), "up", "f.bin", 3);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, head + failedParts(1) +
                       "* Uploading part 2 failed: Failed to get HTTP response: Put \"" +
                       service.url() + putTarget("up", digest, "f.bin", d2, 2) +
                       "\": no progress sending the part for " + kStallSeconds + " s\n" +
                       storedNotice("up.json"));
  EXPECT_EQ(r.err, "");
  auto entry = [&](const std::string& partDigest, int nr) {
    return "\"up-" + digest + "-" + partDigest + "\":{\"UploadID\":\"up\",\"FileDigest\":\"" +
           digest + "\",\"PartNr\":" + std::to_string(nr) + ",\"Digest\":\"" + partDigest + "\"}";
  };
  EXPECT_EQ(readFile(dir.file("up.json")),
            "{" +
                (d1 < d3 ? entry(d1, 1) + "," + entry(d3, 3) : entry(d3, 3) + "," + entry(d1, 1)) +
                "}");
  EXPECT_EQ(service.puts(), 2u);

  RunResult again = runHoistr(dir.path(), service.url(), "up", "f.bin", 3);
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(again.out,
            head + finalized(service.url(), StallingService::kSlug, StallingService::kToken));
  EXPECT_EQ(service.puts(), 3u) << "only part 2 goes up again";
  EXPECT_EQ(service.partDigests(), (std::map<int, std::string>{{1, d1}, {2, d2}, {3, d3}}));
}

// A service that takes part 1 and then reads nothing more: parts 2 and 3, one
// after the other, fail at the stall limit, two time-outs in a row with no answer
// between them, so the two parts left are not tried but counted in one line; the
// record holds part 1, and the next run sends only the others. (With more
// workers, which parts are in flight together depends on timing: the engine's
// tests cover it.)
TEST(LinkFaults, AServiceThatStopsReadingEndsTheRunWithoutTryingThePartsLeft) {
#ifndef HOISTR_TEST_HOOKS
  GTEST_SKIP() << "hoistr is built without the test hooks (HOISTR_TEST_HOOKS): its stall limit "
                  "stays 120 s";
#endif
  TempDir dir;
  const std::string bytes = randomBytes(4 * kPartSize + kMiB, 22);
  writeFile(dir.file("f.bin"), bytes);
  const std::string digest = sha256Hex(bytes);
  auto head = [&](int workers) {
    return banner("up", "f.bin") + digestBar("201.00 MiB") + digestLine(digest) +
           announcement(5, workers);
  };
  StallingService service(2, StallingService::kEveryPartFromIt);

  RunResult r = runHoistr(dir.path(), service.url(), "up", "f.bin", 1);
  EXPECT_EQ(r.status, 1);
  auto stalled = [&](int partNr) {
    return "* Uploading part " + std::to_string(partNr) +
           " failed: Failed to get HTTP response: Put \"" + service.url() +
           putTarget("up", digest, "f.bin", sha256Hex(slice(bytes, partNr)), partNr) +
           "\": no progress sending the part for " + kStallSeconds + " s\n";
  };
  EXPECT_EQ(r.out, head(1) + failedParts(2) + stalled(2) + stalled(3) +
                       "2 parts were not sent: the service could not be reached\n" +
                       storedNotice("up.json"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(service.puts(), 3u) << "parts 4 and 5 are not tried";

  service.takePartsAgain();
  RunResult again = runHoistr(dir.path(), service.url(), "up", "f.bin", 2);
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(again.out,
            head(2) + finalized(service.url(), StallingService::kSlug, StallingService::kToken));
  EXPECT_EQ(service.puts(), 7u) << "parts 2 to 5 go up again, part 1 not";
  std::map<int, std::string> digests;
  for (int nr = 1; nr <= 5; ++nr) digests[nr] = sha256Hex(slice(bytes, nr));
  EXPECT_EQ(service.partDigests(), digests);
}

// A TCP relay in front of a server that counts the bytes it hands on to the
// server, at most `bytesPerSecond` of them on each connection: a link of a given
// speed. Its sockets have small buffers of a fixed size, and the server grows
// its receive buffer only as it reads, so beyond what the server read, the count
// holds little more than what the client's socket held. When one side stops
// sending, the relay stops sending to the other.
class CountingRelay {
 public:
  CountingRelay(int serverPort, uint64_t bytesPerSecond)
      : serverPort_(serverPort), bytesPerSecond_(bytesPerSecond) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Inherited by the accepted connections: set before listening.
    ::setsockopt(listenFd_, SOL_SOCKET, SO_RCVBUF, &kBuffer, sizeof kBuffer);
    sockaddr_in addr = loopback(0);
    socklen_t size = sizeof addr;
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), size) != 0 ||
        ::listen(listenFd_, 64) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
      throw std::runtime_error("the relay cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    acceptThread_ = std::thread([this] { acceptLoop(); });
  }

  ~CountingRelay() {
    ::shutdown(listenFd_, SHUT_RDWR);  // ends the accept
    acceptThread_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : threads_) t.join();
    for (int fd : open_) ::close(fd);
    ::close(listenFd_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  uint64_t bytesToServer() const { return toServer_; }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
  }

  void acceptLoop() {
    for (;;) {
      int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ::setsockopt(server, SOL_SOCKET, SO_SNDBUF, &kBuffer, sizeof kBuffer);
      sockaddr_in addr = loopback(serverPort_);
      if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(server);
        ::close(client);
        continue;
      }
      std::lock_guard lock(mu_);
      open_.insert(open_.end(), {client, server});
      threads_.emplace_back([this, client, server] { pump(client, server, true); });
      threads_.emplace_back([this, client, server] { pump(server, client, false); });
    }
  }

  // Hands on what `from` sends until it ends or `to` takes no more, then ends
  // the sending towards `to`. Towards the server, at the relay's speed.
  void pump(int from, int to, bool towardsServer) {
    std::vector<char> buf(64 * 1024);
    const auto start = std::chrono::steady_clock::now();
    uint64_t handedOn = 0;
    for (;;) {
      ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      ssize_t sent = 0;
      while (sent < n) {
        ssize_t w = ::send(to, buf.data() + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
        if (w <= 0) break;
        sent += w;
      }
      if (towardsServer) {
        toServer_ += static_cast<uint64_t>(sent);
        handedOn += static_cast<uint64_t>(sent);
        std::this_thread::sleep_until(
            start + std::chrono::microseconds(handedOn * 1'000'000 / bytesPerSecond_));
      }
      if (sent < n) break;
    }
    ::shutdown(to, SHUT_WR);
  }

  // The kernel's buffers on the relay's side, of a fixed size that it doubles.
  static constexpr int kBuffer = 64 * 1024;

  int serverPort_ = 0;
  uint64_t bytesPerSecond_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<uint64_t> toServer_{0};
  std::thread acceptThread_;
  std::mutex mu_;
  std::vector<int> open_;  // closed when the relay goes
  std::vector<std::thread> threads_;
};

// A run of an upload that is already finalized finds no record (a finished run
// writes none) and sends every part again, which the service refuses at once with
// 409 (a success to hoistr) without reading it: of the file's 100 MiB, only a small
// fraction reaches hoistr-server, which then finalizes again with the same
// address. Both parts are whole ones, far larger than what the sockets hold, so
// each answer comes while its body is still going out. The link runs at 16 MiB/s,
// so that what crosses it while an answer is on its way back stays small on a
// busy machine too.
TEST(LinkFaults, ARunOfAFinalizedUploadDoesNotSendTheFileAcrossTheLinkAgain) {
  TempDir data, work;
  ServerProcess server(ServerConfig{.dataDir = data.path()});
  const std::string id = createUpload(data.path());
  const std::string bytes = randomBytes(2 * kPartSize, 22);
  writeFile(work.file("f.bin"), bytes);
  const std::string digest = sha256Hex(bytes);
  const std::string head =
      banner(id, "f.bin") + digestBar("100.00 MiB") + digestLine(digest) + announcement(2, 2);

  RunResult first = runHoistr(work.path(), server.url(), id, "f.bin", 2);
  ASSERT_EQ(first.status, 0) << first.out;
  std::smatch m;
  std::regex done("URL: " + server.url() + "/d/([0-9A-Za-z_-]+)\nToken: ([0-9A-Za-z_-]+)\n$");
  ASSERT_TRUE(std::regex_search(first.out, m, done)) << first.out;
  const std::string slug = m[1], token = m[2];
  EXPECT_FALSE(fs::exists(work.file(id + ".json")));

  CountingRelay relay(server.port(), 16 * kMiB);
  RunResult again = runHoistr(work.path(), relay.url(), id, "f.bin", 2);
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(again.out, head + finalized(relay.url(), slug, token));
  EXPECT_EQ(again.err, "");
  const uint64_t read = relay.bytesToServer();
  RecordProperty("FileBytes", std::to_string(bytes.size()));
  RecordProperty("BytesToServerOnTheSecondRun", std::to_string(read));
  EXPECT_LT(read, bytes.size() / 10) << "of " << bytes.size() << " bytes, the server got " << read;
}

}  // namespace
}  // namespace hoistr::testing
