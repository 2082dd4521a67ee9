// The upload driver in-process, against fakes of everything outside it: a
// scripted service behind the transport seam, a file system in memory, a
// terminal that records what is printed. Where a test is about what a run
// prints, the console text is compared whole, byte for byte, as the program
// prints it with standard output redirected.
#include "upload/driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cli/console_printer.h"
#include "platform/fake_file_system.h"
#include "platform/fake_terminal.h"
#include "platform/sha256.h"
#include "platform/thread_annotations.h"
#include "support/upload_text.h"
#include "upload/digest.h"
#include "upload/record.h"

namespace hoistr::upload {
namespace {

using namespace hoistr::testing;
using service::HttpRequest;
using service::HttpResponse;

const std::string kApi = "http://svc.test";

std::string sha256Hex(std::string_view bytes) {
  platform::Sha256 hash;
  hash.update(bytes.data(), bytes.size());
  return digestText(hash.finish());
}

std::string bytesOf(size_t size, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string out(size, '\0');
  for (size_t i = 0; i < size; i += 8) {
    uint64_t word = gen();
    std::memcpy(out.data() + i, &word, std::min<size_t>(8, size - i));
  }
  return out;
}

std::string queryValue(const std::string& url, const std::string& name) {
  size_t at = url.find(name + "=");
  if (at == std::string::npos) return "";
  at += name.size() + 1;
  return url.substr(at, url.find('&', at) - at);
}

// One request as the service saw it; of a body, its size and digest.
struct Seen {
  std::string method, url;
  int64_t partNr = 0;
  size_t bodySize = 0;
  std::string bodyDigest{};
};

// The service behind the transport seam: the upload exists, parts are taken
// with 201 and the finalization answers a slug and a token, unless a test
// scripts another answer. An answer may also be no answer at all (an error).
// An answer of the fake service: the head, or the cause when none came, and the body.
struct Reply {
  Result<HttpResponse> head;
  std::string body{};
};

class FakeService : public service::Transport {
 public:
  using Answer = std::function<Reply(const Seen&)>;

  FakeService() { reset(); }

  void answerParts(Answer a) { parts_ = std::move(a); }
  void answerFinalize(Answer a) { finalize_ = std::move(a); }
  void answerExists(Answer a) { exists_ = std::move(a); }

  static Reply status(int code, std::string text, std::string body = "") {
    HttpResponse r;
    r.status = code;
    r.statusText = std::to_string(code) + " " + text;
    return {r, std::move(body)};
  }
  static Reply noAnswer(std::string cause, ErrorKind kind = ErrorKind::kOther) {
    return {fail(Error(std::move(cause), kind))};
  }

  // Runs before each request goes, as the real transport's wait for room on the
  // link would; set between runs.
  void beforeGoing(std::function<void(const HttpRequest&)> hook) { beforeGoing_ = std::move(hook); }

  Result<HttpResponse> exchange(const HttpRequest& request) override {
    if (beforeGoing_) beforeGoing_(request);
    if (request.goes) request.goes();
    Seen seen{request.method, request.url.text()};
    if (request.body == HttpRequest::Body::Stream) {
      std::string chunk(1 << 20, '\0');
      platform::Sha256 hash;
      while (true) {
        platform::ReadResult r = request.reader->read(chunk.data(), chunk.size());
        hash.update(chunk.data(), r.count);
        seen.bodySize += r.count;
        if (!r.error.ok() || r.count == 0) break;
      }
      request.reader->close();
      seen.bodyDigest = digestText(hash.finish());
      seen.partNr = std::stoll(queryValue(request.url.text(), "part_number"));
    }
    {
      MutexLock lock(mu_);
      seen_.push_back(seen);
    }
    Reply reply = request.method == "HEAD"  ? exists_(seen)
                  : request.method == "PUT" ? parts_(seen)
                                            : finalize_(seen);
    if (reply.head && request.takeBody && !reply.body.empty()) request.takeBody(reply.body);
    return reply.head;
  }

  std::vector<Seen> requests() const {
    MutexLock lock(mu_);
    return seen_;
  }
  // The URL of the part's request.
  std::string partUrl(int64_t partNr) const {
    for (const Seen& s : requests())
      if (s.method == "PUT" && s.partNr == partNr) return s.url;
    return "";
  }
  // Back to a service that takes everything and has seen nothing.
  void reset() {
    MutexLock lock(mu_);
    seen_.clear();
    beforeGoing_ = nullptr;
    exists_ = [](const Seen&) { return status(200, "OK"); };
    parts_ = [](const Seen&) { return status(201, "Created"); };
    finalize_ = [](const Seen&) { return status(200, "OK", R"({"slug":"s1ug","token":"t0ken"})"); };
  }
  std::vector<int64_t> sentParts() const {
    std::vector<int64_t> out;
    for (const Seen& s : requests())
      if (s.method == "PUT") out.push_back(s.partNr);
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  Answer exists_, parts_, finalize_;
  std::function<void(const HttpRequest&)> beforeGoing_;
  // The answers are set between runs, never while one runs: no lock for them.
  mutable Mutex mu_;
  std::vector<Seen> seen_ GUARDED_BY(mu_);
};

// What the engine tells, as text: the driver's events in one list, each part's in
// a list of its own; consecutive counts of bytes are added up into one entry.
class RecordedEvents : public UploadEvents {
 public:
  std::vector<std::string> run;
  std::map<int64_t, std::vector<std::string>> parts;
  // Part tasks report at once; the test reads parts once the run is over, or
  // under this lock while it runs.
  Mutex mu;

  void uploadMissing(const std::string& id, const Error&) override { note("missing " + id); }
  void runStarted(const UploadSettings&) override { note("runStarted"); }
  void fileNotOpened(const Error&) override { note("fileNotOpened"); }
  void fileNotSized(const Error&) override { note("fileNotSized"); }
  void fileDigestStarted(int64_t size) override { note("digest " + std::to_string(size)); }
  void fileHashed(int64_t bytes) override { count(run, "hashed ", bytes); }
  void fileDigestFailed(const Error& e) override { note("digest failed: " + e.message()); }
  void fileDigestDone(const std::string& digest) override { note("digest " + digest); }
  void recordNotLoaded(const Error& e) override { note("recordNotLoaded: " + e.message()); }
  void partsStarting(int64_t parts, int64_t workers) override {
    note("starting " + std::to_string(parts) + " " + std::to_string(workers));
  }
  void partQueued(int64_t partNr, int64_t size) override {
    part(partNr, "queued " + std::to_string(size));
  }
  void partActive(int64_t partNr) override { part(partNr, "active"); }
  void partSent(int64_t partNr, int64_t bytes) override {
    MutexLock lock(mu);
    count(parts[partNr], "sent ", bytes);
  }
  void partSkipped(int64_t partNr) override { part(partNr, "skipped"); }
  void partFailed(const PartFailure& f) override {
    part(f.partNr, (f.inSend ? "send failed: " : "failed: ") + f.error.message());
  }
  void partEnded(int64_t partNr) override { part(partNr, "ended"); }
  void partNotStarted(int64_t partNr, const std::string& what) override {
    note("partNotStarted " + std::to_string(partNr) + " " + what);
  }
  void partsEnded() override { note("partsEnded"); }
  void partsFailed(const std::vector<PartFailure>& failures) override {
    for (const PartFailure& f : failures) {
      note("listed " + std::to_string(f.partNr) + (f.inSend ? " in send: " : ": ") +
           f.error.message());
    }
  }
  void partsNotSent(int64_t count) override { note("not sent " + std::to_string(count)); }
  void fileChanged(const Error& how) override { note("file changed: " + how.message()); }
  void recordStored(const std::string& name) override { note("stored " + name); }
  void recordNotStored(const Error&) override { note("recordNotStored"); }
  void finalizing() override { note("finalizing"); }
  void finalizeNoResponse(const std::string&) override { note("finalizeNoResponse"); }
  void finalizeRefused(const std::string& status) override { note("refused " + status); }
  void finalizeUnreadable(const std::string&) override { note("finalizeUnreadable"); }
  void finalized(const std::string& url, const std::string&) override { note("finalized " + url); }
  void interrupted() override { note("interrupted"); }

 private:
  void note(std::string event) { run.push_back(std::move(event)); }
  void part(int64_t partNr, std::string event) {
    MutexLock lock(mu);
    parts[partNr].push_back(std::move(event));
  }
  static void count(std::vector<std::string>& events, const std::string& what, int64_t bytes) {
    if (!events.empty() && events.back().starts_with(what)) {
      bytes += std::stoll(events.back().substr(what.size()));
      events.pop_back();
    }
    events.push_back(what + std::to_string(bytes));
  }
};

// Interrupts never come in-process; the real watcher is tested with the binary.
class NoInterrupts : public InterruptWatcher {
 public:
  void arm(std::function<void()>) override { armed = true; }
  bool armed = false;
};

class Driver : public ::testing::Test {
 public:
  // Runs one upload of the file "f.bin" with the upload ID "up"; the console
  // text goes to `out`.
  // Standard output is a file unless a console size is given.
  int run(int64_t workers = 1, std::optional<platform::TerminalSize> console = std::nullopt,
          const std::string& uploadID = "up") {
    platform::FakeTerminal terminal(console);
    cli::ConsolePrinter printer(terminal);
    int status = runWith(printer, workers, uploadID);
    out = withoutIntermediateRedraws(terminal.output());
    lineWrapChanges = terminal.modeChanges();
    return status;
  }
  // The same run told to other events; every part task has ended on return.
  int runWith(UploadEvents& events, int64_t workers, const std::string& uploadID = "up") {
    UploadCmd cmd({uploadID, "f.bin", kApi, workers});
    return cmd.Execute(context, events);
  }
  void makeFile(std::string bytes) {
    file = std::move(bytes);
    digestOf_ = SIZE_MAX;
    files.put("f.bin", file);
  }
  std::string head(const std::string& totalText, int64_t parts, int64_t workers = 1) {
    return banner("up", "f.bin") + digestBar(totalText) + digestLine(fileDigest()) +
           announcement(parts, workers);
  }
  // The digest of the file's bytes of the part.
  std::string partDigest(int64_t partNr) const {
    return sha256Hex(std::string_view(file).substr((partNr - 1) * kPartSize, kPartSize));
  }
  const std::string& fileDigest() {
    if (digestOf_ != file.size()) digest_ = sha256Hex(file), digestOf_ = file.size();
    return digest_;
  }

  FakeService service;
  platform::FakeFileSystem files;
  NoInterrupts interrupts;
  platform::FakeTerminal unused;
  Context context{service, unused, files, interrupts};
  std::string file;
  std::string out;
  std::vector<bool> lineWrapChanges;

 private:
  std::string digest_;
  size_t digestOf_ = SIZE_MAX;
};

TEST_F(Driver, SendsEveryPartOnceAndFinalizes) {
  makeFile(bytesOf(kPartSize + 12345, 1));
  EXPECT_EQ(run(3), 0);
  EXPECT_EQ(out, head("50.01 MiB", 2, 3) + finalized(kApi, "s1ug", "t0ken"));
  // Each part went up once, with the bytes of its own piece of the file.
  EXPECT_EQ(service.sentParts(), (std::vector<int64_t>{1, 2}));
  for (const Seen& s : service.requests()) {
    if (s.method != "PUT") continue;
    EXPECT_EQ(s.bodyDigest, partDigest(s.partNr)) << "part " << s.partNr;
    EXPECT_EQ(queryValue(s.url, "part_digest"), s.bodyDigest);
    EXPECT_EQ(queryValue(s.url, "file_digest"), fileDigest());
  }
  EXPECT_EQ(service.requests().front().method, "HEAD");
  EXPECT_EQ(service.requests().back().url, kApi + "/api/uploads/up/" + fileDigest() + "/_finalize");
  EXPECT_TRUE(interrupts.armed);
  EXPECT_TRUE(files.replaced().empty()) << "a finished upload writes no record";
}

TEST_F(Driver, EveryShapeOfFileIsAnnouncedSentWholeAndFinalized) {
  const struct {
    const char* name;
    size_t size;
    int64_t workers;
    const char* totalText;
    int64_t parts;
  } cases[] = {
      {"empty", 0, 2, "", 0},
      {"small", 1000, 2, "1000 B", 1},
      {"one whole part", kPartSize, 1, "50.00 MiB", 1},
      {"three parts, one worker", 2 * kPartSize + 12345, 1, "100.01 MiB", 3},
      {"three parts, three workers", 2 * kPartSize + 12345, 3, "100.01 MiB", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.reset();
    makeFile(bytesOf(c.size, static_cast<unsigned>(c.size)));
    EXPECT_EQ(run(c.workers), 0);
    EXPECT_EQ(out, head(c.totalText, c.parts, c.workers) + finalized(kApi, "s1ug", "t0ken"));
    std::vector<int64_t> expected;
    for (int64_t n = 1; n <= c.parts; ++n) expected.push_back(n);
    EXPECT_EQ(service.sentParts(), expected);
    for (const Seen& s : service.requests()) {
      if (s.method == "PUT") {
        EXPECT_EQ(s.bodyDigest, partDigest(s.partNr)) << s.partNr;
      }
    }
  }
}

TEST_F(Driver, StepsBeforeThePartsEndTheRunWithTheirLine) {
  struct Case {
    const char* name;
    std::function<void(Driver&)> arrange;
    std::string out;
  } cases[] = {
      {"unknown upload",
       [](Driver& d) {
         d.service.answerExists([](const Seen&) { return FakeService::status(404, "Not Found"); });
       },
       "[!] The upload with ID \"up\" does not exist\n"},
      {"no answer to the existence check",
       [](Driver& d) {
         d.service.answerExists(
             [](const Seen&) { return FakeService::noAnswer("Connection refused"); });
       },
       "[!] The upload with ID \"up\" does not exist\nError: Head \"" + kApi +
           "/api/uploads/up\": Connection refused\n"},
      {"no size", [](Driver& d) { d.files.failSize("f.bin", "fstat f.bin: I/O error"); },
       banner("up", "f.bin") + "[!] Error getting file information: fstat f.bin: I/O error\n"},
      {"no rewind", [](Driver& d) { d.files.failSeek("f.bin", "lseek f.bin: I/O error"); },
       banner("up", "f.bin") + "\r 0 B / 3 B    0.00%" +
           "[!] Error computing digest: Failed to compute digest: lseek f.bin: I/O error\n"},
      // From here on the path stays broken.
      {"file gone", [](Driver& d) { d.files.breakPath("f.bin", "open f.bin: gone"); },
       banner("up", "f.bin") + "[!] Error opening file: open f.bin: gone"},
      {"unknown upload and file gone",
       [](Driver& d) {
         d.service.answerExists([](const Seen&) { return FakeService::status(404, "Not Found"); });
       },
       "[!] The upload with ID \"up\" does not exist\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service.reset();
    makeFile("abc");
    c.arrange(*this);
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(out, c.out);
    EXPECT_TRUE(service.sentParts().empty());
  }
}

// The file is hashed while the existence check waits for its answer; the run
// still shows nothing before the answer, and a "no" that comes in the middle of
// the digest shows the not-exist line alone.
TEST_F(Driver, HashesTheFileWhileTheExistenceCheckWaits) {
  makeFile(bytesOf(3 * kPartSize, 5));
  auto answerOnceRead = [this](size_t bytes, Reply reply) {
    return [this, bytes, reply](const Seen&) {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (files.bytesRead("f.bin") < bytes && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_GE(files.bytesRead("f.bin"), bytes) << "the file was not read during the check";
      return reply;
    };
  };
  service.answerExists(answerOnceRead(file.size(), FakeService::status(200, "OK")));
  EXPECT_EQ(run(2), 0);
  EXPECT_EQ(out, head("150.00 MiB", 3, 2) + finalized(kApi, "s1ug", "t0ken"));
  EXPECT_EQ(service.requests().front().method, "HEAD");

  service.reset();
  makeFile(bytesOf(3 * kPartSize, 6));
  service.answerExists(answerOnceRead(1, FakeService::status(404, "Not Found")));
  EXPECT_EQ(run(2), 1);
  EXPECT_EQ(out, "[!] The upload with ID \"up\" does not exist\n");
  EXPECT_TRUE(service.sentParts().empty());
}

// Parts the service refuses or never answers are listed in the order they
// failed and recorded as missing; the next run sends only those.
TEST_F(Driver, FailedPartsAreListedRecordedAndSentByTheNextRun) {
  makeFile(bytesOf(2 * kPartSize + 10, 7));
  service.answerParts([](const Seen& s) {
    if (s.partNr == 1) return FakeService::status(500, "Internal Server Error");
    if (s.partNr == 2) return FakeService::noAnswer("Connection reset by peer");
    return FakeService::status(409, "Conflict");
  });
  EXPECT_EQ(run(1), 1);
  EXPECT_EQ(out, head("100.00 MiB", 3) + failedParts(2) +
                     "* Uploading part 1 failed: HTTP error: 500 Internal Server Error\n" +
                     "* Uploading part 2 failed: Failed to get HTTP response: Put \"" +
                     service.partUrl(2) + "\": Connection reset by peer\n" +
                     storedNotice("up.json"));
  std::optional<std::string> record = files.content("up.json");
  ASSERT_TRUE(record);
  RecordedParts recorded;
  ASSERT_TRUE(loadUploadedParts(files, "up", recorded).ok());
  std::vector<int64_t> numbers;
  for (const auto& [key, part] : recorded.snapshot()) numbers.push_back(part.PartNr);
  std::sort(numbers.begin(), numbers.end());
  EXPECT_EQ(numbers, (std::vector<int64_t>{3})) << "409 counts as accepted";

  service.reset();
  EXPECT_EQ(run(2), 0);
  EXPECT_EQ(out, head("100.00 MiB", 3, 2) + finalized(kApi, "s1ug", "t0ken"));
  EXPECT_EQ(service.sentParts(), (std::vector<int64_t>{1, 2}));
}

// A dead link is silence: once two sends in a row have timed out, with no answer
// between them, the parts not yet sent are not tried: they are counted in one
// line (those that the record does not hold already), missing from the record,
// and sent by the next run. A refused or reset connection is the far end
// answering and stops nothing; nor does a service that answers, whatever it
// answers.
TEST_F(Driver, ADeadLinkStopsThePartsNotYetSent) {
  makeFile(bytesOf(3 * kPartSize + 10, 8));
  auto timesOut = [](const Seen&) {
    return FakeService::noAnswer("connecting timed out after 30 s", ErrorKind::kLinkDown);
  };
  service.answerParts(timesOut);
  EXPECT_EQ(run(1), 1);
  const std::string timedOut = "\": connecting timed out after 30 s\n";
  EXPECT_EQ(out, head("150.00 MiB", 4) + failedParts(2) +
                     "* Uploading part 1 failed: Failed to get HTTP response: Put \"" +
                     service.partUrl(1) + timedOut +
                     "* Uploading part 2 failed: Failed to get HTTP response: Put \"" +
                     service.partUrl(2) + timedOut +
                     "2 parts were not sent: the service could not be reached\n" +
                     storedNotice("up.json"));
  EXPECT_EQ(service.sentParts(), (std::vector<int64_t>{1, 2}));

  // Refused connections fail their parts and the run goes on; part 4 goes up.
  service.reset();
  service.answerParts([](const Seen& s) {
    if (s.partNr == 4) return FakeService::status(201, "Created");
    return FakeService::noAnswer("Connection refused");
  });
  EXPECT_EQ(run(1), 1);
  EXPECT_EQ(service.sentParts(), (std::vector<int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(out.find("not sent"), std::string::npos) << out;

  // The link dies again: of the parts not tried, the record holds part 4.
  service.reset();
  service.answerParts(timesOut);
  EXPECT_EQ(run(1), 1);
  EXPECT_EQ(service.sentParts(), (std::vector<int64_t>{1, 2}));
  EXPECT_NE(out.find("\n1 parts were not sent: the service could not be reached\n"),
            std::string::npos)
      << out;

  service.reset();
  EXPECT_EQ(run(2), 0);
  EXPECT_EQ(service.sentParts(), (std::vector<int64_t>{1, 2, 3}));

  // A service that answers only errors is never cut off.
  service.reset();
  service.answerParts(
      [](const Seen&) { return FakeService::status(500, "Internal Server Error"); });
  EXPECT_EQ(run(2), 1);
  EXPECT_EQ(service.sentParts(), (std::vector<int64_t>{1, 2, 3})) << "the record holds part 4";
  EXPECT_EQ(out.find("not sent"), std::string::npos) << out;
}

// Sends in flight together that time out were cut by one event: it counts once.
// Parts 1 and 2 go out side by side and time out together; one more part is
// still tried, and only its time-out, the second event, ends the run.
TEST_F(Driver, SendsCutByOneEventCountOnce) {
  makeFile(bytesOf(4 * kPartSize + 10, 10));
  std::atomic<int> arrived{0};
  service.answerParts([&](const Seen&) {
    ++arrived;
    // Neither of the first two answers before both are in flight.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (arrived < 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return FakeService::noAnswer("no progress sending the part for 120 s", ErrorKind::kLinkDown);
  });
  EXPECT_EQ(run(2), 1);
  // Parts 3 and 4 wait for a send in flight to end side by side, and which of the
  // two goes first is the scheduler's choice: one goes, the other is not tried.
  std::vector<int64_t> sent = service.sentParts();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], 1);
  EXPECT_EQ(sent[1], 2);
  EXPECT_TRUE(sent[2] == 3 || sent[2] == 4) << sent[2];
  EXPECT_NE(out.find("\n2 parts were not sent: the service could not be reached\n"),
            std::string::npos)
      << out;
}

// After a part's send timed out, the next part waits for a part in flight to end
// before it is sent: here part 2's answer, which clears the count, so part 3 goes
// out after it.
TEST_F(Driver, AfterASendThatTimedOutTheNextWaitsForAPartInFlight) {
  makeFile(bytesOf(2 * kPartSize + 10, 9));
  // Part 1 fails only once part 2 is in flight; part 2 stays in flight until part
  // 3 arrives or 3 s have passed, so that a part 3 sent too early is seen.
  std::atomic<bool> part2Arrived{false}, part3Arrived{false}, part2Answered{false},
      part3SentAfterIt{false};
  auto waitFor = [](const std::atomic<bool>& flag, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!flag && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  service.answerParts([&](const Seen& s) {
    if (s.partNr == 1) {
      waitFor(part2Arrived, std::chrono::seconds(60));
      return FakeService::noAnswer("connecting timed out after 30 s", ErrorKind::kLinkDown);
    }
    if (s.partNr == 2) {
      part2Arrived = true;
      waitFor(part3Arrived, std::chrono::seconds(3));
      part2Answered = true;
    }
    if (s.partNr == 3) {
      part3Arrived = true;
      part3SentAfterIt = part2Answered.load();
    }
    return FakeService::status(201, "Created");
  });
  EXPECT_EQ(run(2), 1);
  EXPECT_EQ(service.sentParts(), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_TRUE(part3SentAfterIt);
  EXPECT_EQ(out.find("not sent"), std::string::npos) << out;
}

TEST_F(Driver, PartsWithEqualBytesAreAllSent) {
  const std::string half = bytesOf(kPartSize, 5);
  makeFile(half + half);
  service.answerParts([](const Seen& s) {
    return s.partNr == 2 ? FakeService::status(500, "Internal Server Error")
                         : FakeService::status(201, "Created");
  });
  service.answerFinalize(
      [](const Seen&) { return FakeService::status(503, "Service Unavailable"); });
  EXPECT_EQ(run(1), 1);
  EXPECT_EQ(service.sentParts(), (std::vector<int64_t>{1, 2}));

  // Parts 1 and 2 have equal bytes and so one record key; the record made for
  // part 1 must not keep part 2 from being sent.
  service.reset();
  service.answerFinalize(
      [](const Seen&) { return FakeService::status(503, "Service Unavailable"); });
  EXPECT_EQ(run(1), 1);
  EXPECT_EQ(service.sentParts(), (std::vector<int64_t>{2}));
  EXPECT_TRUE(out.ends_with(finalizing() +
                            "Error when finalizing the file: 503 Service Unavailable\n" +
                            storedNotice("up.json")))
      << out;
}

TEST_F(Driver, ARecordOfEveryPartSendsNothing) {
  makeFile(bytesOf(kPartSize + 99, 3));
  service.answerFinalize(
      [](const Seen&) { return FakeService::status(503, "Service Unavailable"); });
  EXPECT_EQ(run(2), 1);
  EXPECT_EQ(service.sentParts(), (std::vector<int64_t>{1, 2}));

  service.reset();
  EXPECT_EQ(run(2), 0);
  EXPECT_EQ(out, head("50.00 MiB", 2, 2) + finalized(kApi, "s1ug", "t0ken"));
  EXPECT_TRUE(service.sentParts().empty());
}

TEST_F(Driver, AnUnusableRecordIsReportedAndEverythingIsSent) {
  makeFile(bytesOf(1000, 4));
  const struct {
    const char* name;
    std::function<void(platform::FakeFileSystem&)> arrange;
    std::string warning;
  } cases[] = {
      {"not JSON", [](auto& f) { f.put("up.json", "{\"broken\": "); },
       "failed to parse metadata: %CAUSE%"},
      {"wrong type", [](auto& f) { f.put("up.json", R"({"k":{"PartNr":"one"}})"); },
       "failed to parse metadata: member \"k\": \"PartNr\" is a string, not a number"},
      {"unreadable", [](auto& f) { f.breakPath("up.json", "stat up.json: Permission denied"); },
       "failed to check metadata file: stat up.json: Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.reset();
    c.arrange(files);
    EXPECT_EQ(run(), 0);
    EXPECT_TRUE(matchesWithCauses(
        out, banner("up", "f.bin") + digestBar("1000 B") + digestLine(sha256Hex(file)) +
                 "[!] Failed to load previously uploaded parts: " + c.warning + "\n" +
                 announcement(1, 1) + finalized(kApi, "s1ug", "t0ken")));
    EXPECT_EQ(service.sentParts(), (std::vector<int64_t>{1}));
  }
}

TEST_F(Driver, FinalizationOutcomes) {
  makeFile(bytesOf(2000, 6));
  const std::string postUrl = kApi + "/api/uploads/up/" + fileDigest() + "/_finalize";
  const struct {
    const char* name;
    Reply reply;
    int status;
    std::string tail;  // after the finalization heading
    bool recordStored;
  } cases[] = {
      {"refused", FakeService::status(409, "Conflict"), 1,
       "Error when finalizing the file: 409 Conflict\n" + storedNotice("up.json"), true},
      {"created is not finalized", FakeService::status(201, "Created"), 1,
       "Error when finalizing the file: 201 Created\n" + storedNotice("up.json"), true},
      {"not JSON", FakeService::status(200, "OK", "<html>"), 1,
       "File successfully uploaded and finalized\nError loading service JSON response: %CAUSE%\n",
       false},
      {"without token", FakeService::status(200, "OK", R"({"slug": "only"} trailing)"), 0,
       "File successfully uploaded and finalized\nURL: " + kApi + "/d/only\nToken: \n", false},
      {"null", FakeService::status(200, "OK", "null"), 0,
       "File successfully uploaded and finalized\nURL: " + kApi + "/d/\nToken: \n", false},
      {"no answer", FakeService::noAnswer("EOF"), 1,
       "Failed to get HTTP response: Post \"" + postUrl + "\": EOF\n" + storedNotice("up.json"),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.reset();
    files.put("up.json", "{}");
    service.answerFinalize([&](const Seen&) { return c.reply; });
    EXPECT_EQ(run(), c.status);
    EXPECT_TRUE(matchesWithCauses(out, head("1.95 KiB", 1) + finalizing() + c.tail));
    EXPECT_EQ(files.content("up.json") != "{}", c.recordStored);
  }
}

// A working directory in which the record cannot be written: one line, status 1.
TEST_F(Driver, ARecordThatCannotBeStoredIsOneLine) {
  makeFile(bytesOf(5000, 10));
  files.put("up.json", "{}");
  files.refuseReplace("up.json", "rename .up.json.1.tmp to up.json: Permission denied");
  service.answerFinalize(
      [](const Seen&) { return FakeService::status(500, "Internal Server Error"); });
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(out, head("4.88 KiB", 1) + finalizing() +
                     "Error when finalizing the file: 500 Internal Server Error\n" +
                     "[!] Error storing metadata about successfully uploaded parts\n");
  EXPECT_EQ(files.content("up.json"), "{}") << "the earlier record stays as it was";
}

// The engine tells each fact once, in numbers and error values: a part that is
// skipped, one whose send fails and the failure list, whatever the printer makes
// of them.
TEST_F(Driver, TellsEachFactOfTheRunOnce) {
  makeFile(bytesOf(2 * kPartSize + 10, 14));
  service.answerParts([](const Seen& s) {
    return s.partNr == 2 ? FakeService::status(500, "Internal Server Error")
                         : FakeService::status(201, "Created");
  });
  EXPECT_EQ(run(2), 1);

  service.reset();
  service.answerParts([](const Seen&) { return FakeService::noAnswer("Connection reset"); });
  RecordedEvents events;
  EXPECT_EQ(runWith(events, 2), 1);
  const std::string size = std::to_string(file.size());
  const std::string failure =
      "Failed to get HTTP response: Put \"" + service.partUrl(2) + "\": Connection reset";
  EXPECT_EQ(events.run,
            (std::vector<std::string>{"runStarted", "digest " + size, "hashed " + size,
                                      "digest " + fileDigest(), "starting 3 2", "partsEnded",
                                      "listed 2 in send: " + failure, "stored up.json"}));
  const std::string whole = std::to_string(kPartSize);
  EXPECT_EQ(
      events.parts,
      (std::map<int64_t, std::vector<std::string>>{
          {1, {"queued " + whole, "active", "skipped", "ended"}},
          {2, {"queued " + whole, "active", "sent " + whole, "send failed: " + failure, "ended"}},
          {3, {"queued 10", "active", "skipped", "ended"}},
      }));
}

// A part's bar joins the block once its send goes, not when it gets a worker
// slot: a send that waits in the transport is not shown as a connection stalled
// at 0.00 %.
TEST_F(Driver, APartIsShownOnceItsSendGoes) {
  makeFile(bytesOf(kPartSize + 10, 15));
  RecordedEvents events;
  std::vector<std::string> seenBeforeGoing;
  service.beforeGoing([&](const HttpRequest& request) {
    if (request.method != "PUT") return;
    int64_t partNr = std::stoll(queryValue(request.url.text(), "part_number"));
    MutexLock lock(events.mu);
    for (const std::string& e : events.parts[partNr]) seenBeforeGoing.push_back(e);
  });
  EXPECT_EQ(runWith(events, 1), 0);
  EXPECT_EQ(seenBeforeGoing,
            (std::vector<std::string>{"queued " + std::to_string(kPartSize), "queued 10"}));
  EXPECT_EQ(events.parts[1].at(1), "active");
}

// On a console the part bars are drawn as a block, show how each part ended,
// and the console gets its line wrapping back before the closing lines.
TEST_F(Driver, OnAConsoleThePartBarsShowSkippedAndFailedParts) {
  makeFile(bytesOf(kPartSize + 1, 13));
  auto refuseSecond = [](const Seen& s) {
    return s.partNr == 2 ? FakeService::status(500, "Internal Server Error")
                         : FakeService::status(201, "Created");
  };
  service.answerParts(refuseSecond);
  EXPECT_EQ(run(1), 1);

  service.reset();
  service.answerParts(refuseSecond);
  EXPECT_EQ(run(1, platform::TerminalSize{81, 25}), 1);
  EXPECT_EQ(service.sentParts(), (std::vector<int64_t>{2}));
  EXPECT_EQ(lineWrapChanges, (std::vector<bool>{false, true}));
  EXPECT_NE(out.find("Part 1   [SKIPPED] [...."), std::string::npos) << out;
  EXPECT_NE(out.find("Part 2   [ERROR] ["), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with(failedParts(1) +
                            "* Uploading part 2 failed: HTTP error: 500 Internal Server Error\n" +
                            storedNotice("up.json")))
      << out;
}

// A file written by another program after it was hashed never ends in a
// finished upload: the part about to go finds it changed and is not sent, nor is
// any after it; the part whose send saw the change is not recorded, those before
// it are; a change during the digest pass fails the pass.
TEST_F(Driver, AFileThatChangesAfterItWasHashedIsNeitherSentOnNorFinalized) {
  const size_t size = 2 * kPartSize + 1000;
  const std::string changedLine = "[!] File changed after it was hashed: ";
  struct Case {
    const char* name;
    size_t changeAfter;  // bytes read before the change: the digest pass reads `size`
    size_t newSize;
    std::vector<int64_t> sent, recorded;
    std::string end;
  } cases[] = {
      {"a byte, while part 1 is sent",
       size + 1000,
       size,
       {1},
       {},
       changedLine + "its modification time changed\n" + storedNotice("up.json")},
      {"its length, while part 1 is sent",
       size + 1000,
       size + 1,
       {1},
       {},
       changedLine + "its size went from 104858600 to 104858601 bytes\n" + storedNotice("up.json")},
      {"a byte, while the last part is sent",
       2 * size - 10,
       size,
       {1, 2, 3},
       {1, 2},
       changedLine + "its modification time changed\n" + storedNotice("up.json")},
  };
  unsigned seed = 12;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service.reset();
    // Bytes of its own: the record of the case before holds none of its parts.
    makeFile(bytesOf(size, ++seed));
    const size_t recordsBefore = files.replaced().size();
    std::string changed = file;
    changed.resize(c.newSize, 'x');
    changed[kPartSize + 5] ^= 1;
    files.changeAfterReading("f.bin", c.changeAfter, changed);
    EXPECT_EQ(run(1), 1);
    EXPECT_EQ(out, head("100.00 MiB", 3) + c.end);
    EXPECT_EQ(service.sentParts(), c.sent);
    EXPECT_EQ(service.requests().back().method, "PUT") << "no finalization";
    ASSERT_EQ(files.replaced().size(), recordsBefore + 1);
    Result<std::string> record = files.readWholeFile("up.json");
    ASSERT_TRUE(record);
    for (int64_t n = 1; n <= 3; ++n) {
      bool wasRecorded = std::ranges::find(c.recorded, n) != c.recorded.end();
      EXPECT_EQ(record->find(partDigest(n)) != std::string::npos, wasRecorded) << *record;
    }
  }

  service.reset();
  makeFile(bytesOf(size, ++seed));
  const size_t recordsBefore = files.replaced().size();
  files.shrinkAfterReading("f.bin", 1000, kPartSize);
  EXPECT_EQ(run(1), 1);
  EXPECT_TRUE(
      out.ends_with("[!] Error computing digest: Failed to compute digest: the file "
                    "changed while it was hashed: its size went from 104858600 to "
                    "52428800 bytes\n"))
      << out;
  EXPECT_TRUE(service.sentParts().empty());
  EXPECT_EQ(files.replaced().size(), recordsBefore);
}

}  // namespace
}  // namespace hoistr::upload
