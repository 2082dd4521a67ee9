// Faults injected into whole runs of the built binary: the service crashing in
// the middle of an upload, connections broken or answered with garbage, servers
// that never answer, resume records that cannot be read or written, and a file
// that shrinks or goes away while it is uploaded. In every case the run ends
// with a clear message, and what the service ends up with is compared, digest
// against digest, with the local file.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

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

std::vector<std::string> hoistrArgs(const std::string& url, const std::string& id,
                                    const std::string& file, int workers) {
  return programCommand(HOISTR_BIN, {"-u", id, "-w", std::to_string(workers), file, "--url", url});
}

RunResult runHoistr(const std::string& cwd, const std::string& url, const std::string& id,
                    const std::string& file, int workers = 1) {
  RunResult r = run(hoistrArgs(url, id, file, workers), RunOptions{.cwd = cwd});
  r.out = withoutIntermediateRedraws(r.out);
  return r;
}

// The part numbers in the request log lines of hoistr-server that the text picks out.
std::set<int> partNumbersLogged(const std::string& log, const std::string& text) {
  std::set<int> numbers;
  std::regex number("part_number=([0-9]+)");
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(start, end - start);
    std::smatch m;
    if (line.find(text) != std::string::npos && std::regex_search(line, m, number)) {
      numbers.insert(std::stoi(m[1]));
    }
    start = end + 1;
  }
  return numbers;
}

// Waits until the directory holds a file whose name begins with the prefix and
// which has at least one byte.
bool waitForFileIn(const std::string& dir, const std::string& prefix) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      if (e.path().filename().string().starts_with(prefix) && e.is_regular_file(ec) &&
          e.file_size(ec) > 0) {
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// hoistr-server is killed (SIGKILL) while the second of three parts streams in;
// the run lists the parts it lost or did not send and records the one that went up. Restarted on
// the same data, the server gets only the missing parts from the next run, and
// the file it then serves is the local file, digest for digest.
TEST(Faults, ServerKilledInTheMiddleOfAnUploadLosesNoByte) {
  TempDir dir;
  const std::string data = dir.file("data"), work = dir.file("work");
  fs::create_directory(work);
  auto server = std::make_unique<ServerProcess>(ServerConfig{.dataDir = data});
  const std::string id = createUpload(data);
  const std::string bytes = randomBytes(2 * kPartSize + kMiB, 11);
  writeFile(work + "/big.bin", bytes);
  const std::string digest = sha256Hex(bytes);

  Child first(hoistrArgs(server->url(), id, "big.bin", 1), RunOptions{.cwd = work});
  ASSERT_TRUE(server->waitForLog("part 1 stored", 1, std::chrono::seconds(240))) << server->log();
  // Part 2's body is on its way into the server's temporary directory.
  ASSERT_TRUE(waitForFileIn(data + "/tmp", "part"));
  server->kill();
  const std::string killedUrl = server->url();
  RunResult r1 = first.wait();
  r1.out = withoutIntermediateRedraws(r1.out);

  auto lost = [&](int nr) {
    return "* Uploading part " + std::to_string(nr) +
           " failed: Failed to get HTTP response: Put \"" + killedUrl +
           putTarget(id, digest, "big.bin", sha256Hex(slice(bytes, nr)), nr) + "\": %CAUSE%\n";
  };
  EXPECT_EQ(r1.status, 1);
  // A reset, as the killed server's kernel mostly answers the part it was reading,
  // says the service is out of reach: with one worker, part 3 is then not tried.
  // A close without an answer says nothing of the kind, and part 3 is tried and
  // refused; part 2 gives its worker slot back before it records its failure, so
  // part 3 may then be listed first.
  const std::string head =
      banner(id, "big.bin") + digestBar("101.00 MiB") + digestLine(digest) + announcement(3, 1);
  auto listing = [&](int a, int b) {
    return head + failedParts(2) + lost(a) + lost(b) + storedNotice(id + ".json");
  };
  const std::string stopped = head + failedParts(1) + lost(2) +
                              "1 parts were not sent: the service could not be reached\n" +
                              storedNotice(id + ".json");
  EXPECT_TRUE(matchesWithCauses(r1.out, stopped) || matchesWithCauses(r1.out, listing(2, 3)) ||
              matchesWithCauses(r1.out, listing(3, 2)))
      << matchesWithCauses(r1.out, stopped).message();
  const std::string record = readFile(work + "/" + id + ".json");
  EXPECT_NE(record.find("\"PartNr\":1,"), std::string::npos) << record;
  EXPECT_EQ(record.find("\"PartNr\":2,"), std::string::npos) << record;

  server = std::make_unique<ServerProcess>(ServerConfig{.dataDir = data});
  RunResult r2 = runHoistr(work, server->url(), id, "big.bin", 2);
  EXPECT_EQ(r2.status, 0) << r2.out;
  std::smatch m;
  std::regex done("URL: " + server->url() + "/d/([0-9A-Za-z_-]+)\nToken: ([0-9A-Za-z_-]+)\n$");
  ASSERT_TRUE(std::regex_search(r2.out, m, done)) << r2.out;
  EXPECT_EQ(r2.out, banner(id, "big.bin") + digestBar("101.00 MiB") + digestLine(digest) +
                        announcement(3, 2) + finalized(server->url(), m[1], m[2]));
  EXPECT_EQ(partNumbersLogged(server->log(), " PUT "), (std::set<int>{2, 3})) << server->log();

  HttpRequest get;
  get.url = server->url() + "/d/" + m[1].str() + "?token=" + m[2].str();
  HttpResponse download = httpRequest(get);
  ASSERT_EQ(download.status, 200) << download.body.substr(0, 200);
  EXPECT_EQ(download.body.size(), bytes.size());
  EXPECT_EQ(sha256Hex(download.body), digest);
  RecordProperty("LocalSha256", digest);
  RecordProperty("DownloadedSha256", sha256Hex(download.body));
}

// A broken exchange, scripted for the first request of one method.
struct Fault {
  const char* name;
  std::optional<Reply> reply;  // this answer, or else the interception
  Interception cut{};
};

std::vector<Fault> brokenExchanges() {
  return {
      {"reset in the middle of the body", std::nullopt, {Interception::kReset, kMiB}},
      {"reset once the request's head is in", std::nullopt, {Interception::kReset, 0}},
      {"closed without an answer", Reply::hangUp()},
      {"text that is not HTTP", Reply::raw("SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n\r\n", true)},
      {"binary garbage", Reply::raw(std::string("\0\xff\x16\x03", 4) + randomBytes(4096, 3), true)},
      {"an answer's head cut short", Reply::raw("HTTP/1.1 201 Crea", true)},
      {"a status line without a code",
       Reply::raw("HTTP/1.1 OK\r\nContent-Length: 0\r\n\r\n", true)},
  };
}

class BrokenExchanges : public ::testing::Test {
 protected:
  void SetUp() override { writeFile(dir.file("f.bin"), bytes); }
  RunResult hoistr(const ScriptedService& service) {
    return runHoistr(dir.path(), service.url(), "up", "f.bin");
  }
  std::string head() const {
    return banner("up", "f.bin") + digestBar("3.00 MiB") + digestLine(digest) + announcement(1, 1);
  }
  // The fault hits the request and, for the existence check, the one repetition
  // that the HTTP client may make on a fresh connection when a reused one closes
  // before any answer came. A PUT or POST is never sent twice: a repetition would
  // meet a sound answer here and the run would wrongly succeed.
  static void script(ScriptedService& service, const std::string& method, const Fault& f) {
    for (int attempt = 0; attempt < (method == "HEAD" ? 2 : 1); ++attempt) {
      if (f.reply) {
        service.replyNext(method, *f.reply);
      } else {
        service.interceptNext(method, f.cut);
      }
    }
  }
  // The second run on a sound service: the part goes up once more if it has to,
  // and the service's copy is the local file.
  void expectResumed(ScriptedService& service, bool partRecorded) {
    service.clearScripts();
    size_t putsBefore = 0;
    for (const auto& r : service.requests()) putsBefore += r.method == "PUT";
    RunResult r = hoistr(service);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out,
              head() + finalized(service.url(), ScriptedService::kSlug, ScriptedService::kToken));
    size_t puts = 0;
    for (const auto& req : service.requests()) puts += req.method == "PUT";
    EXPECT_EQ(puts - putsBefore, partRecorded ? 0u : 1u);
    EXPECT_EQ(sha256Hex(service.assembled()), digest);
  }

  TempDir dir;
  const std::string bytes = randomBytes(3 * kMiB, 5);
  const std::string digest = sha256Hex(bytes);
};

TEST_F(BrokenExchanges, TheExistenceCheckReportsTheCause) {
  for (const Fault& f : brokenExchanges()) {
    if (f.cut.afterBodyBytes > 0) continue;  // no body
    SCOPED_TRACE(f.name);
    ScriptedService service;
    script(service, "HEAD", f);
    RunResult r = hoistr(service);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(
        matchesWithCauses(r.out, "[!] The upload with ID \"up\" does not exist\nError: Head \"" +
                                     service.url() + "/api/uploads/up\": %CAUSE%\n"));
    EXPECT_EQ(r.err, "");
    expectResumed(service, false);
  }
}

TEST_F(BrokenExchanges, APartIsListedRecordedAsMissingAndSentByTheNextRun) {
  for (const Fault& f : brokenExchanges()) {
    SCOPED_TRACE(f.name);
    fs::remove(dir.file("up.json"));
    ScriptedService service;
    script(service, "PUT", f);
    RunResult r = hoistr(service);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(matchesWithCauses(
        r.out, head() + failedParts(1) +
                   "* Uploading part 1 failed: Failed to get HTTP response: Put \"" +
                   service.url() + putTarget("up", digest, "f.bin", digest, 1) + "\": %CAUSE%\n" +
                   storedNotice("up.json")));
    EXPECT_EQ(readFile(dir.file("up.json")), "{}");
    EXPECT_TRUE(service.acceptedParts().empty());
    expectResumed(service, false);
  }
}

TEST_F(BrokenExchanges, TheFinalizationStoresTheRecordAndTheNextRunOnlyFinalizes) {
  for (const Fault& f : brokenExchanges()) {
    if (f.cut.afterBodyBytes > 0) continue;  // an empty body
    SCOPED_TRACE(f.name);
    fs::remove(dir.file("up.json"));
    ScriptedService service;
    script(service, "POST", f);
    RunResult r = hoistr(service);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(matchesWithCauses(r.out, head() + finalizing() +
                                             "Failed to get HTTP response: Post \"" +
                                             service.url() + "/api/uploads/up/" + digest +
                                             "/_finalize\": %CAUSE%\n" + storedNotice("up.json")));
    expectResumed(service, true);
  }
}

// A service that accepts the connection and then never answers holds the run
// until the user interrupts it. Before the part phase the interrupt ends the
// process at once (the platform's default reaction, nothing printed); from the
// part phase on, the run ends with "Exiting..." and stores no record.
TEST(Faults, AServiceThatNeverAnswersIsLeftOnAnInterrupt) {
  TempDir dir;
  const std::string bytes = randomBytes(3 * kMiB, 6);
  writeFile(dir.file("f.bin"), bytes);
  const std::string head = banner("up", "f.bin") + digestBar("3.00 MiB") +
                           digestLine(sha256Hex(bytes)) + announcement(1, 1);
  struct Case {
    const char* name;
    std::string method;
    Interception cut;
    int status;
    std::string out;
  } cases[] = {
      {"the existence check", "HEAD", {Interception::kStall, 0}, 128 + SIGINT, ""},
      {"a part whose body is no longer read",
       "PUT",
       {Interception::kStall, kMiB},
       1,
       head + "\nExiting...\n"},
      {"the finalization",
       "POST",
       {Interception::kStall, 0},
       1,
       head + finalizing() + "\nExiting...\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedService service;
    service.interceptNext(c.method, c.cut);
    Child child(hoistrArgs(service.url(), "up", "f.bin", 1), RunOptions{.cwd = dir.path()});
    ASSERT_TRUE(service.waitForArrivals(c.method, 1));
    child.signal(SIGINT);
    RunResult r = child.wait();
    // Before the run watches for interrupts, Ctrl+C ends the process as the
    // system does: by SIGINT on Linux, with STATUS_CONTROL_C_EXIT on Windows.
    if (c.status != 128 + SIGINT ||
        !wineDiffers("wine ends a process without a Ctrl+C handler with status 0")) {
      EXPECT_EQ(r.status, c.status);
    }
    EXPECT_EQ(withoutIntermediateRedraws(r.out), c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(fs::exists(dir.file("up.json")));
    // Nothing half sent was taken for a part.
    if (c.method == "POST") {
      EXPECT_EQ(sha256Hex(service.assembled()), sha256Hex(bytes));
    } else {
      EXPECT_TRUE(service.acceptedParts().empty());
    }
  }
}

// Resume records that cannot be used: the run warns, sends every part, and
// stores a sound record in their place when it has to; the next run then needs
// no part again. A record that cannot be stored is one line and status 1.
TEST(Faults, UnusableRecordsNeverStopARun) {
  const std::string bytes = randomBytes(200'000, 8);
  const std::string digest = sha256Hex(bytes);
  std::string huge = "{";
  for (int i = 0; i < 50'000; ++i) {
    std::string d = sha256Hex(std::to_string(i));
    huge += (i ? "," : "") + std::string("\"up-") + std::string(64, 'e') + "-" + d +
            "\":{\"UploadID\":\"up\",\"FileDigest\":\"" + std::string(64, 'e') +
            "\",\"PartNr\":" + std::to_string(i + 1) + ",\"Digest\":\"" + d + "\"}";
  }
  huge += "}";
  const int depth = 300'000;
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;
    std::string warning;  // after "[!] Failed to load previously uploaded parts: "; empty: none
    bool storable;
  } cases[] = {
      {"a directory", [](const std::string& p) { fs::create_directory(p); },
       "failed to load metadata file: %CAUSE%", false},
      {"empty", [](const std::string& p) { writeFile(p, ""); }, "failed to parse metadata: %CAUSE%",
       true},
      {"binary",
       [](const std::string& p) { writeFile(p, std::string("\0\x01{", 3) + randomBytes(5000, 9)); },
       "failed to parse metadata: %CAUSE%", true},
      {"huge: 50,000 parts of another file", [&](const std::string& p) { writeFile(p, huge); }, "",
       true},
      {"arrays nested 300,000 deep",
       [&](const std::string& p) {
         writeFile(p, std::string(depth, '[') + std::string(depth, ']'));
       },
       "failed to parse metadata: the record is an array, not an object", true},
      {"objects nested 300,000 deep",
       [&](const std::string& p) {
         std::string s;
         s.reserve(6 * depth + 2);
         for (int i = 0; i < depth; ++i) s += "{\"a\":";
         s += "{}";
         s += std::string(depth, '}');
         writeFile(p, s);
       },
       "", true},
      {"a link to a record elsewhere",
       [](const std::string& p) {
         fs::path outside = fs::path(p).parent_path() / "elsewhere";
         fs::create_directory(outside);
         writeFile((outside / "outside.json").string(), "{}");
         fs::create_symlink("elsewhere/outside.json", p);
       },
       "", true},
      {"a field nested 300,000 deep",
       [&](const std::string& p) {
         writeFile(
             p, "{\"k\":{\"UploadID\":" + std::string(depth, '[') + std::string(depth, ']') + "}}");
       },
       "failed to parse metadata: member \"k\": \"UploadID\" is an array, not a string", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeFile(dir.file("f.bin"), bytes);
    c.make(dir.file("up.json"));
    ScriptedService service;
    service.replyNext("POST", Reply::status(503, "Service Unavailable"));
    RunResult r = runHoistr(dir.path(), service.url(), "up", "f.bin");
    EXPECT_EQ(r.status, 1);
    std::string warning = c.warning.empty()
                              ? ""
                              : "[!] Failed to load previously uploaded parts: " + c.warning + "\n";
    EXPECT_TRUE(matchesWithCauses(
        r.out,
        banner("up", "f.bin") + digestBar("195.31 KiB") + digestLine(digest) + warning +
            announcement(1, 1) + finalizing() +
            "Error when finalizing the file: 503 Service Unavailable\n" +
            (c.storable ? storedNotice("up.json")
                        : "[!] Error storing metadata about successfully uploaded parts\n")));
    EXPECT_EQ(service.acceptedParts().size(), 1u);

    RunResult again = runHoistr(dir.path(), service.url(), "up", "f.bin");
    EXPECT_EQ(again.status, 0);
    EXPECT_TRUE(matchesWithCauses(
        again.out, banner("up", "f.bin") + digestBar("195.31 KiB") + digestLine(digest) +
                       (c.storable ? "" : warning) + announcement(1, 1) +
                       finalized(service.url(), ScriptedService::kSlug, ScriptedService::kToken)));
    size_t puts = 0;
    for (const auto& req : service.requests()) puts += req.method == "PUT";
    EXPECT_EQ(puts, c.storable ? 1u : 2u) << "a recorded part was sent again";
    EXPECT_EQ(sha256Hex(service.assembled()), digest);
    if (c.storable) {
      EXPECT_TRUE(fs::is_regular_file(dir.file("up.json")));
    } else {
      EXPECT_TRUE(fs::is_directory(dir.file("up.json")));
    }
    const std::string name = c.name;
    if (name.starts_with("huge")) {
      std::string stored = readFile(dir.file("up.json"));
      size_t entries = 0;
      for (size_t at = 0; (at = stored.find("\"PartNr\":", at)) != std::string::npos; ++at) {
        ++entries;
      }
      EXPECT_EQ(entries, 50'001u) << "entries of another file were lost";
    }
    if (name.starts_with("a link")) {
      EXPECT_FALSE(fs::is_symlink(dir.file("up.json")));
      EXPECT_EQ(readFile(dir.file("elsewhere/outside.json")), "{}");
    }
  }
}

// A working directory in which the record cannot be written: removed while the
// run waits for the service, or (for a user other than root) made read-only.
TEST(Faults, ARecordThatCannotBeStoredIsOneLineAndStatus1) {
  const std::string bytes = randomBytes(5000, 10);
  const std::string digest = sha256Hex(bytes);
  for (bool removed : {true, false}) {
    SCOPED_TRACE(removed ? "removed" : "read-only");
    if (!removed && ::geteuid() == 0) continue;  // root writes into read-only directories
    TempDir dir;
    const std::string work = dir.file("work");
    fs::create_directory(work);
    writeFile(dir.file("f.bin"), bytes);
    ScriptedService service;
    service.replyNext("POST", Reply::status(500, "Internal Server Error"));
    service.hold("POST");
    Child child(hoistrArgs(service.url(), "up", dir.file("f.bin"), 1), RunOptions{.cwd = work});
    ASSERT_TRUE(service.waitForArrivals("POST", 1));
    if (removed) {
      fs::remove(work);
    } else {
      fs::permissions(work, fs::perms::owner_read | fs::perms::owner_exec);
    }
    service.release();
    RunResult r = child.wait();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(withoutIntermediateRedraws(r.out),
              banner("up", dir.file("f.bin")) + digestBar("4.88 KiB") + digestLine(digest) +
                  announcement(1, 1) + finalizing() +
                  "Error when finalizing the file: 500 Internal Server Error\n" +
                  "[!] Error storing metadata about successfully uploaded parts\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(sha256Hex(service.assembled()), digest);
    if (!removed) {
      EXPECT_TRUE(fs::is_empty(work));
      fs::permissions(work, fs::perms::owner_all);
    }
  }
}

// The file goes away under the run (a file that shrinks runs in-process, in
// driver_test; a path that does not open, in upload_system_test). The run opens
// the file at its start, beside the existence check, and reads on from the open
// file: the service gets it whole.
TEST(Faults, TheFileGoesAwayDuringTheRun) {
  TempDir dir;
  const std::string path = dir.file("f.bin");
  const std::string bytes = randomBytes(kPartSize + kMiB, 12);
  const std::string digest = sha256Hex(bytes);
  const std::string head =
      banner("up", "f.bin") + digestBar("51.00 MiB") + digestLine(digest) + announcement(2, 1);
  {
    SCOPED_TRACE("removed once open");
    writeFile(path, bytes);
    ScriptedService service;
    service.hold("PUT");
    Child child(hoistrArgs(service.url(), "up", "f.bin", 1), RunOptions{.cwd = dir.path()});
    ASSERT_TRUE(service.waitForArrivals("PUT", 1));
    fs::remove(path);
    service.release();
    RunResult r = child.wait();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(withoutIntermediateRedraws(r.out),
              head + finalized(service.url(), ScriptedService::kSlug, ScriptedService::kToken));
    EXPECT_EQ(service.acceptedParts().size(), 2u);
    EXPECT_EQ(sha256Hex(service.assembled()), digest);
  }
}

}  // namespace
}  // namespace hoistr::testing
