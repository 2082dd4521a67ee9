// The upload driver and its part tasks as a user meets them: the built binary,
// standard output redirected to a file (so the bar pool stays silent), against a
// scripted service that can refuse, break or stall where a real one would not.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "support/fake_http_server.h"
#include "support/http.h"
#include "support/process.h"
#include "support/program.h"
#include "support/scripted_service.h"
#include "support/upload_text.h"

namespace hoistr::testing {
namespace {

constexpr int64_t kPartSize = 52'428'800;

// A scripted upload service: the upload exists, parts are accepted with 201 unless
// a status is scripted for their number, and the finalization answers a slug and a
// token unless scripted otherwise.
class FakeService {
 public:
  explicit FakeService(bool keepBodies = true)
      : server_([this](const RecordedRequest& r) { return answer(r); },
                FakeHttpServer::Options{keepBodies}) {}

  std::string url() const { return server_.url(); }

  void refusePart(int64_t partNr, Reply reply) {
    std::lock_guard lock(mu_);
    partReplies_[partNr] = std::move(reply);
  }
  void setFinalizeReply(Reply reply) {
    std::lock_guard lock(mu_);
    finalizeReply_ = std::move(reply);
  }
  void setExistsStatus(int code, std::string reason) {
    std::lock_guard lock(mu_);
    existsReply_ = Reply::status(code, reason);
  }
  // Part requests wait until release(): a service that never answers.
  void stall() {
    std::lock_guard lock(mu_);
    stalled_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      stalled_ = false;
    }
    cv_.notify_all();
  }
  // Runs before the answer to each part request, with the part's number.
  void onPart(std::function<void(int64_t)> hook) {
    std::lock_guard lock(mu_);
    onPart_ = std::move(hook);
  }
  // Signalled once the first part request has arrived.
  bool waitForFirstPut(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return puts_ > 0; });
  }

  // Part numbers of the PUT requests, in the order they came.
  std::vector<int64_t> putNumbers() const {
    std::vector<int64_t> out;
    for (const auto& r : server_.requests())
      if (r.method == "PUT") out.push_back(std::stoll(queryValue(r.target, "part_number")));
    return out;
  }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }

 private:
  Reply answer(const RecordedRequest& r) {
    std::unique_lock lock(mu_);
    if (r.method == "HEAD") return existsReply_;
    if (r.method == "PUT") {
      ++puts_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !stalled_; });
      if (onPart_) onPart_(std::stoll(queryValue(r.target, "part_number")));
      auto it = partReplies_.find(std::stoll(queryValue(r.target, "part_number")));
      if (it != partReplies_.end()) return it->second;
      return Reply::status(201, "Created");
    }
    return finalizeReply_;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int64_t, Reply> partReplies_;
  Reply existsReply_ = Reply::status(200, "OK");
  Reply finalizeReply_ = Reply::status(200, "OK", {{"Content-Type", "application/json"}},
                                       R"({"slug":"s1ug","token":"t0ken"})");
  std::function<void(int64_t)> onPart_;
  bool stalled_ = false;
  int puts_ = 0;
  FakeHttpServer server_;  // last: its threads stop before the state above goes
};

class Upload : public ::testing::Test {
 protected:
  RunResult hoistr(const std::string& url, std::vector<std::string> args) {
    args.push_back("--url");
    args.push_back(url);
    RunOptions options;
    options.cwd = dir.path();
    RunResult r = run(programCommand(HOISTR_BIN, args), options);
    r.out = withoutIntermediateRedraws(r.out);
    return r;
  }
  std::string makeFile(const std::string& name, const std::string& bytes) {
    writeFile(dir.file(name), bytes);
    return name;
  }

  TempDir dir;
};

TEST_F(Upload, SucceedsForEveryShapeOfFile) {
  struct Case {
    const char* name;
    size_t size;
    int workers;
    const char* totalText;
    int64_t parts;
  } cases[] = {
      // The other shapes run in-process (driver_test).
      {"small", 1000, 2, "1000 B", 1},
      {"one byte more", kPartSize + 1, 2, "50.00 MiB", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService service;
    std::string bytes = randomBytes(c.size, static_cast<uint32_t>(c.size));
    std::string file = makeFile("f.bin", bytes);
    RunResult r = hoistr(service.url(), {"-u", "up1", "-w", std::to_string(c.workers), file});
    std::string digest = sha256Hex(bytes);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, banner("up1", file) + digestBar(c.totalText) + digestLine(digest) +
                         announcement(c.parts, c.workers) +
                         finalized(service.url(), "s1ug", "t0ken"));

    // Every part went up once, with its own bytes and digest; the finalization
    // names the whole file's digest.
    std::map<int64_t, std::string> sent;
    std::vector<RecordedRequest> requests = service.requests();
    for (const auto& req : requests) {
      if (req.method != "PUT") continue;
      int64_t n = std::stoll(queryValue(req.target, "part_number"));
      EXPECT_TRUE(sent.emplace(n, req.body).second) << "part " << n << " sent twice";
      EXPECT_EQ(queryValue(req.target, "part_digest"), sha256Hex(req.body));
      EXPECT_EQ(queryValue(req.target, "file_digest"), digest);
      EXPECT_EQ(queryValue(req.target, "filename"), "f.bin");
    }
    std::string joined;
    for (const auto& [n, body] : sent) joined += body;
    EXPECT_EQ(static_cast<int64_t>(sent.size()), c.parts);
    EXPECT_TRUE(joined == bytes) << "the parts do not add up to the file";
    EXPECT_EQ(requests.back().method, "POST");
    EXPECT_EQ(requests.back().target, "/api/uploads/up1/" + digest + "/_finalize");
    EXPECT_FALSE(std::filesystem::exists(dir.file("up1.json")));
  }
}

// Another program writes the file while its first part waits for the answer:
// that part is not recorded (the file changed while it went), the second part
// is not sent, the upload not finalized.
TEST_F(Upload, AFileWrittenAfterItWasHashedIsNeitherSentOnNorFinalized) {
  struct Case {
    const char* name;
    std::function<void(std::fstream&)> write;
    std::string how;
  } cases[] = {
      {"a byte",
       [](std::fstream& f) {
         f.seekp(kPartSize + 5);
         f.put('!');
       },
       "its modification time changed"},
      {"its length",
       [](std::fstream& f) {
         f.seekp(0, std::ios::end);
         f.put('!');
       },
       "its size went from 52429800 to 52429801 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService service(/*keepBodies=*/false);
    const std::string bytes = randomBytes(kPartSize + 1000, 21);
    const std::string file = makeFile("f.bin", bytes);
    std::filesystem::remove(dir.file("up9.json"));
    service.onPart([&](int64_t partNr) {
      if (partNr != 1) return;
      std::fstream f(dir.file(file), std::ios::in | std::ios::out | std::ios::binary);
      c.write(f);
    });
    RunResult r = hoistr(service.url(), {"-u", "up9", "-w", "1", file});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, banner("up9", file) + digestBar("50.00 MiB") + digestLine(sha256Hex(bytes)) +
                         announcement(2, 1) + "[!] File changed after it was hashed: " + c.how +
                         "\n" + storedNotice("up9.json"));
    EXPECT_EQ(service.putNumbers(), std::vector<int64_t>{1});
    EXPECT_EQ(service.requests().back().method, "PUT") << "no finalization";
    EXPECT_EQ(readFile(dir.file("up9.json")), "{}");
  }
}

// A query value decoded: "+" is a space, %XX a byte.
std::string formDecoded(const std::string& value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '+') {
      out += ' ';
    } else if (value[i] == '%' && i + 2 < value.size()) {
      out += static_cast<char>(std::stoi(value.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += value[i];
    }
  }
  return out;
}

// The service gets the file's base name, backslashes and drive letters taken as
// Windows takes them; the header shows the path as given, in any script.
TEST_F(Upload, TheServiceGetsTheBaseNameOfThePath) {
  std::filesystem::create_directory(dir.file("sub"));
  struct Case {
    std::string arg;       // the path on the command line
    std::string onDisk;    // where the file lies, below the test's directory
    std::string filename;  // the query's filename, decoded
  };
  std::vector<Case> cases = {
      {"Grüße 日本.bin", "Grüße 日本.bin", "Grüße 日本.bin"},
      {dir.file("sub/Grüße 日本.bin"), "sub/Grüße 日本.bin", "Grüße 日本.bin"},
  };
  if (testsWindowsBuild()) {
    // Backslashes and a drive letter: wine's drive Z: is the Linux root.
    std::string windowsPath = "Z:" + dir.file("sub/file.bin");
    std::replace(windowsPath.begin(), windowsPath.end(), '/', '\\');
    cases.push_back({windowsPath, "sub/file.bin", "file.bin"});
    cases.push_back({"sub\\file.bin", "sub/file.bin", "file.bin"});
  } else {
    // A backslash is part of a Linux file name, but the name sent is taken by
    // the rules of Windows paths on every system.
    cases.push_back({"sub\\file.bin", "sub\\file.bin", "file.bin"});
  }
  const std::string bytes = randomBytes(1000, 31);
  const std::string digest = sha256Hex(bytes);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    FakeService service;
    makeFile(c.onDisk, bytes);
    RunResult r = hoistr(service.url(), {"-u", "up", "-w", "1", c.arg});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, banner("up", c.arg) + digestBar("1000 B") + digestLine(digest) +
                         announcement(1, 1) + finalized(service.url(), "s1ug", "t0ken"));
    std::vector<int64_t> puts = service.putNumbers();
    ASSERT_EQ(puts.size(), 1u);
    for (const auto& req : service.requests()) {
      if (req.method == "PUT") {
        EXPECT_EQ(formDecoded(queryValue(req.target, "filename")), c.filename);
      }
    }
  }
  // UTF-8 escaped byte for byte, a space as "+".
  FakeService service;
  ASSERT_EQ(hoistr(service.url(), {"-u", "up", "-w", "1", "Grüße 日本.bin"}).status, 0);
  const std::string target = service.requests().at(1).target;
  EXPECT_NE(target.find("&filename=Gr%C3%BC%C3%9Fe+%E6%97%A5%E6%9C%AC.bin&"), std::string::npos)
      << target;
}

TEST_F(Upload, ReportsAnUploadTheServiceDoesNotKnow) {
  FakeService service;
  service.setExistsStatus(404, "Not Found");
  std::string file = makeFile("f.bin", "abc");
  RunResult r = hoistr(service.url(), {"-u", "gone \"one\"", file});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "[!] The upload with ID \"gone \\\"one\\\"\" does not exist\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(Upload, ReportsAnUnreachableService) {
  std::string file = makeFile("f.bin", "abc");
  std::string url;
  {
    FakeService closed;  // a port that was free a moment ago and is closed now
    url = closed.url();
  }
  RunResult r = hoistr(url, {"-u", "x", file});
  EXPECT_EQ(r.status, 1);
  std::string head =
      "[!] The upload with ID \"x\" does not exist\nError: Head \"" + url + "/api/uploads/x\": ";
  EXPECT_EQ(r.out.substr(0, head.size()), head);
  EXPECT_TRUE(r.out.ends_with("\n"));
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
}

// A directory is no file to upload: refused when it is opened, on both systems
// alike, before any request.
TEST_F(Upload, ReportsADirectoryGivenAsTheFile) {
  FakeService service;
  std::filesystem::create_directory(dir.file("adir"));
  RunResult r = hoistr(service.url(), {"-u", "x", "adir"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "[!] Error opening file: adir is a directory");
  EXPECT_EQ(r.err, "");
}

TEST_F(Upload, FailedPartsAreListedRecordedAndSentByTheNextRun) {
  FakeService service(/*keepBodies=*/false);
  service.refusePart(2, Reply::status(500, "Internal Server Error"));
  service.refusePart(3, Reply::raw("HTTP/1.1 418 Short And Stout\r\nContent-Length: 0\r\n\r\n"));
  std::string bytes = randomBytes(3 * kPartSize + 10, 7);
  std::string file = makeFile("big.bin", bytes);
  std::string digest = sha256Hex(bytes);

  RunResult first = hoistr(service.url(), {"-u", "up2", "-w", "1", file});
  EXPECT_EQ(first.status, 1);
  EXPECT_EQ(first.out, banner("up2", file) + digestBar("150.00 MiB") + digestLine(digest) +
                           announcement(4, 1) + "\n[ERROR] Failed to upload 2 parts\n" + kLight +
                           "* Uploading part 2 failed: HTTP error: 500 Internal Server Error\n" +
                           "* Uploading part 3 failed: HTTP error: 418 Short And Stout\n" +
                           storedNotice("up2.json"));
  EXPECT_EQ(service.putNumbers(), (std::vector<int64_t>{1, 2, 3, 4}));

  // The record lists parts 1 and 4; the next run sends only 2 and 3.
  std::string record = readFile(dir.file("up2.json"));
  EXPECT_EQ(std::count(record.begin(), record.end(), '{'), 3) << record;

  FakeService healthy(/*keepBodies=*/false);
  RunResult second = hoistr(healthy.url(), {"-u", "up2", "-w", "2", file});
  EXPECT_EQ(second.status, 0) << second.out;
  EXPECT_EQ(second.out, banner("up2", file) + digestBar("150.00 MiB") + digestLine(digest) +
                            announcement(4, 2) + finalized(healthy.url(), "s1ug", "t0ken"));
  std::vector<int64_t> resent = healthy.putNumbers();
  std::sort(resent.begin(), resent.end());
  EXPECT_EQ(resent, (std::vector<int64_t>{2, 3}));
}

// Whatever the upload ID, its record is one regular file in the working directory
// that the next run finds: on Windows, device names and the characters that
// Windows forbids in a name map to another name, the same in every run.
TEST_F(Upload, EveryUploadIDHasARecordThatTheNextRunFinds) {
  const struct {
    std::string id, linuxName, windowsName;
  } cases[] = {
      {"AUX", "AUX.json", "_AUX.json"},
      {"CON", "CON.json", "_CON.json"},
      {"NUL", "NUL.json", "_NUL.json"},
      {"COM1", "COM1.json", "_COM1.json"},
      {"LPT1", "LPT1.json", "_LPT1.json"},
      {"con.txt", "con.txt.json", "_con.txt.json"},
      {"NUL ", "NUL .json", "_NUL .json"},
      {"a?b", "a?b.json", "a_b.json"},
      {"a*b", "a*b.json", "a_b.json"},
      {"a|b", "a|b.json", "a_b.json"},
      {"abcd123-ef", "abcd123-ef.json", "abcd123-ef.json"},
  };
  std::string bytes = randomBytes(kPartSize + 1000, 11);
  std::string file = makeFile("two.bin", bytes);
  std::string digest = sha256Hex(bytes);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string& name = testsWindowsBuild() ? c.windowsName : c.linuxName;
    FakeService failing(/*keepBodies=*/false);
    failing.refusePart(2, Reply::status(500, "Internal Server Error"));
    RunResult first = hoistr(failing.url(), {"-u", c.id, "-w", "1", file});
    EXPECT_EQ(first.status, 1);
    EXPECT_EQ(first.out, banner(c.id, file) + digestBar("50.00 MiB") + digestLine(digest) +
                             announcement(2, 1) + failedParts(1) +
                             "* Uploading part 2 failed: HTTP error: 500 Internal Server Error\n" +
                             storedNotice(name));
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(dir.file(name))));
    std::set<std::string> entries;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      entries.insert(entry.path().filename().string());
    }
    EXPECT_EQ(entries, (std::set<std::string>{"two.bin", name}));

    FakeService healthy(/*keepBodies=*/false);
    RunResult second = hoistr(healthy.url(), {"-u", c.id, "-w", "1", file});
    EXPECT_EQ(second.status, 0) << second.out;
    EXPECT_EQ(second.out, banner(c.id, file) + digestBar("50.00 MiB") + digestLine(digest) +
                              announcement(2, 1) + finalized(healthy.url(), "s1ug", "t0ken"));
    EXPECT_EQ(healthy.putNumbers(), (std::vector<int64_t>{2}));
    std::filesystem::remove(dir.file(name));
  }
}

// A folder deeper than 260 characters (Windows' old limit on a path): the file is
// read and the record stored and found there, from within it and from outside.
TEST_F(Upload, FilesAndRecordsInAFolderDeeperThan260Characters) {
  std::string deep;
  for (int i = 0; i < 6; ++i) deep += (i ? "/" : "") + std::string(50, static_cast<char>('a' + i));
  std::filesystem::create_directories(dir.file(deep));
  ASSERT_GT(dir.file(deep).size(), 300u);
  std::string bytes = randomBytes(5000, 12);
  writeFile(dir.file(deep + "/f.bin"), bytes);
  std::string digest = sha256Hex(bytes);

  // From within: a working directory that deep needs, on Windows, the system's
  // LongPathsEnabled setting, which the manifest's longPathAware opts into.
  if (!wineDiffers("wine starts no program in a working directory deeper than 260 "
                   "characters (it has no LongPathsEnabled setting)")) {
    FakeService failing;
    failing.refusePart(1, Reply::status(503, "Service Unavailable"));
    RunOptions inside;
    inside.cwd = dir.file(deep);
    RunResult first =
        run(programCommand(HOISTR_BIN, {"-u", "deep", "-w", "1", "f.bin", "--url", failing.url()}),
            inside);
    EXPECT_EQ(first.status, 1);
    EXPECT_EQ(withoutIntermediateRedraws(first.out),
              banner("deep", "f.bin") + digestBar("4.88 KiB") + digestLine(digest) +
                  announcement(1, 1) + failedParts(1) +
                  "* Uploading part 1 failed: HTTP error: 503 Service Unavailable\n" +
                  storedNotice("deep.json"));
    EXPECT_TRUE(std::filesystem::is_regular_file(dir.file(deep + "/deep.json")));

    FakeService healthy;
    RunResult second =
        run(programCommand(HOISTR_BIN, {"-u", "deep", "-w", "1", "f.bin", "--url", healthy.url()}),
            inside);
    EXPECT_EQ(second.status, 0) << second.out;
    // The record was read without a word: a record that cannot be read is reported.
    EXPECT_EQ(withoutIntermediateRedraws(second.out),
              banner("deep", "f.bin") + digestBar("4.88 KiB") + digestLine(digest) +
                  announcement(1, 1) + finalized(healthy.url(), "s1ug", "t0ken"));
    EXPECT_EQ(healthy.putNumbers(), (std::vector<int64_t>{1}));
  }

  // From outside, by a path longer than 260 characters.
  FakeService outside;
  RunResult third = hoistr(outside.url(), {"-u", "far", "-w", "1", dir.file(deep + "/f.bin")});
  EXPECT_EQ(third.status, 0) << third.out;
  EXPECT_EQ(outside.putNumbers(), (std::vector<int64_t>{1}));
}

TEST_F(Upload, AnInterruptDuringThePartPhaseEndsTheRunWithoutARecord) {
  for (int sig : interruptSignals()) {
    SCOPED_TRACE(sig);
    FakeService service;
    service.stall();
    std::string bytes = randomBytes(3000, 8);
    std::string file = makeFile("f.bin", bytes);
    RunOptions options;
    options.cwd = dir.path();
    Child child(programCommand(HOISTR_BIN, {"-u", "up7", "-w", "1", file, "--url", service.url()}),
                options);
    ASSERT_TRUE(service.waitForFirstPut(std::chrono::seconds(60)));
    child.signal(sig);
    RunResult r = child.wait();
    service.release();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(withoutIntermediateRedraws(r.out), banner("up7", file) + digestBar("2.93 KiB") +
                                                     digestLine(sha256Hex(bytes)) +
                                                     announcement(1, 1) + "\nExiting...\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("up7.json")));
  }
}

// More workers than the address space has room for their threads: the run says
// what ran out, waits for the parts it started, records them and ends with status
// 1, rather than being aborted with nothing recorded.
TEST_F(Upload, RunningOutOfThreadsForPartsIsReportedAndRecorded) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit under an address-space limit";
#endif
  HOISTR_SKIP_UNDER_WINE("wine reserves more address space at its start than the limit allows");
  FakeService service(/*keepBodies=*/false);
  // Twelve parts of zeros, without taking the disk space.
  makeFile("f.bin", "");
  std::filesystem::resize_file(dir.file("f.bin"), 12 * kPartSize);
  RunOptions options;
  options.cwd = dir.path();
  // Each part task's thread reserves its stack and, once it allocates, an arena
  // of the allocator's: a few of them fill this limit. The parts are held
  // unanswered until the run has said what ran out, so that every part started
  // keeps its thread until then, however the machine schedules them.
  service.stall();
  Child child({"/bin/sh", "-c",
               "ulimit -v 100000 && exec " +
                   programShellCommand(HOISTR_BIN,
                                       {"-u", "up8", "-w", "40", "f.bin", "--url", service.url()})},
              options);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (child.outSoFar().find("[!] Ran out of ") == std::string::npos && !child.ended() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  service.release();
  RunResult r = child.wait();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  std::smatch ranOut;
  const std::regex line(
      "\\[!\\] Ran out of (memory|threads) for part ([0-9]+): it and the parts after it were not "
      "sent\n");
  ASSERT_TRUE(std::regex_search(r.out, ranOut, line)) << r.out;
  int firstNotStarted = std::stoi(ranOut[2]);
  EXPECT_GT(firstNotStarted, 1);
  EXPECT_LE(firstNotStarted, 12);
  EXPECT_TRUE(r.out.ends_with(storedNotice("up8.json"))) << r.out;
  // Every part started before it was sent, or is in the list of failed parts
  // (a part's request may run out of memory too).
  std::vector<int64_t> sent = service.putNumbers();
  for (int64_t n = 1; n < firstNotStarted; ++n) {
    bool wasSent = std::ranges::find(sent, n) != sent.end();
    bool listed =
        r.out.find("* Uploading part " + std::to_string(n) + " failed: ") != std::string::npos;
    EXPECT_TRUE(wasSent || listed) << "part " << n << "\n" << r.out;
  }
  for (int64_t n : sent) EXPECT_LT(n, firstNotStarted);
  // All zeros: the parts share one digest, so the record holds one key.
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.file("up8.json")));
}

}  // namespace
}  // namespace hoistr::testing
