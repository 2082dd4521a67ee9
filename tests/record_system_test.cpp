// The resume record as a separate process writes it: the notice of a stored
// record and the exit status, and a record that stays whole whenever the process
// is killed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <thread>

#include "support/process.h"
#include "support/program.h"
#include "support/record_sets.h"
#include "upload/record.h"

namespace hoistr::testing {
namespace {

const std::string kHeavy = std::string(80, '=') + "\n";

// A fresh seed each run, so that runs cover different ground; HOISTR_TEST_SEED
// replays the run that printed it.
std::mt19937::result_type testSeed() {
  std::mt19937::result_type seed = std::random_device{}();
  if (const char* fixed = std::getenv("HOISTR_TEST_SEED"); fixed && *fixed) {
    const char* end = fixed + std::char_traits<char>::length(fixed);
    auto [rest, ec] = std::from_chars(fixed, end, seed);
    EXPECT_TRUE(ec == std::errc() && rest == end) << "HOISTR_TEST_SEED=" << fixed;
  }
  std::cout << "HOISTR_TEST_SEED=" << seed << std::endl;
  ::testing::Test::RecordProperty("HOISTR_TEST_SEED", std::to_string(seed));
  return seed;
}

RunResult storeAndExit(const std::string& id, const std::string& cwd) {
  RunOptions options;
  options.cwd = cwd;
  return run(programCommand(RECORD_WRITER, {"store-exit", id, "7"}), options);
}

TEST(StoreUploadProgressAndExit, TellsWhereTheRecordWentAndEndsWithStatus1) {
  TempDir dir;
  // An ID whose characters the record escapes; Windows allows no "<" in a file name.
  const std::string id = testsWindowsBuild() ? "abc&1" : "abc<1>";
  RunResult r = storeAndExit(id, dir.path());
  EXPECT_EQ(r.out, "------ Upload metadata stored to " + id + ".json -----\n\n" + kHeavy +
                       "\n             Run the command again to retry uploading failed parts\n" +
                       kHeavy);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(readFile(dir.file(id + ".json")), upload::encodeRecord(recordSet(id, 7)));
  // An ordinary file the user may read and replace: on Linux mode 0644 less the
  // umask; on Windows no read-only attribute, which wine shows as write permission.
  const auto perms = std::filesystem::status(dir.file(id + ".json")).permissions();
  if (testsWindowsBuild()) {
    EXPECT_NE(perms & std::filesystem::perms::owner_write, std::filesystem::perms::none);
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(static_cast<mode_t>(perms), 0644 & ~mask);
  }
}

TEST(StoreUploadProgressAndExit, AFailedStoreIsOneLineAndStatus1) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("abc.json"));
  for (const std::string& id : {std::string("abc"), std::string(300, 'x')}) {
    RunResult r = storeAndExit(id, dir.path());
    EXPECT_EQ(r.out, "[!] Error storing metadata about successfully uploaded parts\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("abc.json")));
}

// A process storing records in a loop is killed at random moments, most of them
// in the middle of a write. The record on disk must then be whole: the last one
// the process reported stored, or the one it was storing.
// Another process (a virus scanner, the search indexer, a backup agent) holds the
// record open for a moment without letting it be replaced: the store waits for it
// and succeeds, rather than losing the parts of the run.
TEST(StoreUploadProgressAndExit, WaitsForARecordThatAnotherProcessHoldsOpen) {
  TempDir dir;
  writeFile(dir.file("held.json"), upload::encodeRecord(recordSet("held", 1)));
  RunOptions options;
  options.cwd = dir.path();
  Child holder(programCommand(RECORD_WRITER, {"hold", "held.json", "1500"}), options);
  for (int i = 0; i < 600 && holder.outSoFar().empty() && !holder.ended(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(holder.outSoFar(), "held\n") << holder.errSoFar();

  RunResult r = storeAndExit("held", dir.path());
  EXPECT_EQ(r.out, "------ Upload metadata stored to held.json -----\n\n" + kHeavy +
                       "\n             Run the command again to retry uploading failed parts\n" +
                       kHeavy);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(readFile(dir.file("held.json")), upload::encodeRecord(recordSet("held", 7)));
  RunResult held = holder.wait();
  EXPECT_EQ(held.out, "held\nreleased\n");
  EXPECT_EQ(held.status, 0);
}

TEST(ResumeRecord, SurvivesSigkillAtAnyMoment) {
  TempDir dir;
  const std::string id = "atomic";
  const std::string path = dir.file(id + ".json");
  const std::mt19937::result_type seed = testSeed();
  SCOPED_TRACE("HOISTR_TEST_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  std::string onDisk;  // empty: no record yet
  int roundsWithRecord = 0;

  for (uint64_t round = 0; round < 30; ++round) {
    const uint64_t first = round * 100000;
    RunOptions options;
    options.cwd = dir.path();
    Child child(programCommand(RECORD_WRITER, {"loop", id, std::to_string(first)}), options);
    // Random by design: the point is to land anywhere in the loop, whatever the
    // speed of this build. So wait for 0 to 2 stores, then up to a few more.
    const size_t storesFirst = random() % 3;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (static_cast<size_t>(std::ranges::count(child.outSoFar(), '\n')) < storesFirst) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline)
          << "the writer stopped: " << child.errSoFar();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    child.signal(SIGKILL);
    RunResult r = child.wait();
    ASSERT_EQ(r.status, 128 + SIGKILL) << r.err;

    // The last number printed in full.
    std::optional<uint64_t> stored;
    size_t end = r.out.rfind('\n');
    if (end != std::string::npos) {
      size_t start = r.out.rfind('\n', end - 1);
      start = start == std::string::npos ? 0 : start + 1;
      stored = std::stoull(r.out.substr(start, end - start));
    }

    std::vector<std::string> allowed;
    if (stored) {
      allowed = {upload::encodeRecord(recordSet(id, *stored)),
                 upload::encodeRecord(recordSet(id, *stored + 1))};
    } else {
      allowed = {onDisk, upload::encodeRecord(recordSet(id, first))};
    }
    std::string content = std::filesystem::exists(path) ? readFile(path) : "";
    EXPECT_TRUE(content == allowed[0] || content == allowed[1])
        << "round " << round << ": " << content.size() << " bytes, last stored "
        << (stored ? std::to_string(*stored) : "none");
    if (!content.empty()) {
      ++roundsWithRecord;
      EXPECT_TRUE(upload::decodeRecord(content)) << "round " << round;
    }
    onDisk = content;
  }
  EXPECT_GT(roundsWithRecord, 0) << "the writer never got to store a record";
  // Kills in the middle of a write leave their temporary files behind.
  int leftovers = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    leftovers += entry.path().filename() != id + ".json";
  }
  RecordProperty("KillsDuringAWrite", leftovers);
}

}  // namespace
}  // namespace hoistr::testing
