// The store's recovery from what a crash can leave on disk, made by hand in the
// data directory's own layout.
#include "store.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "secrets.h"
#include "support/process.h"

namespace hoistr::server {
namespace {

namespace fs = std::filesystem;
using hoistr::testing::TempDir;
using hoistr::testing::writeFile;

PartRequest partOf(const std::string& id, const std::string& body, int64_t number) {
  return PartRequest{id, Sha256::hexOf("file"), "f.bin", Sha256::hexOf(body), number};
}

void storePart(Store& store, const PartRequest& request, const std::string& body) {
  auto part = store.beginPart(request);
  ASSERT_TRUE(part) << part.error().message;
  ASSERT_TRUE((*part)->append(body.data(), body.size()));
  auto stored = store.finishPart(std::move(*part));
  ASSERT_TRUE(stored) << stored.error().message;
}

TEST(Store, OfTwoFilesForOnePartNumberTheNewerIsKept) {
  // A replacement that crashed between renaming the new part in and removing the old.
  for (bool strayIsNewer : {false, true}) {
    TempDir dir;
    std::string id;
    std::string dir1 = dir.path() + "/uploads/";
    PartRequest kept, stray;
    {
      auto store = Store::open(dir.path());
      ASSERT_TRUE(store);
      id = *(*store)->create();
      kept = partOf(id, "kept", 1);
      stray = partOf(id, "stray", 1);
      storePart(**store, kept, "kept");
    }
    std::string parts = dir1 + id + "/parts/" + kept.fileDigest + "/";
    std::string keptPath = parts + "1-" + kept.partDigest,
                strayPath = parts + "1-" + stray.partDigest;
    writeFile(strayPath, "stray");
    auto keptTime = fs::last_write_time(keptPath);
    fs::last_write_time(strayPath, strayIsNewer ? keptTime + std::chrono::seconds(5)
                                                : keptTime - std::chrono::seconds(5));

    auto store = Store::open(dir.path());
    ASSERT_TRUE(store);
    const PartRequest& winner = strayIsNewer ? stray : kept;
    const PartRequest& loser = strayIsNewer ? kept : stray;
    auto r = (*store)->checkPart(winner);
    ASSERT_FALSE(r) << "strayIsNewer " << strayIsNewer;
    EXPECT_EQ(r.error().problem, Problem::kConflict);
    EXPECT_TRUE((*store)->checkPart(loser)) << "strayIsNewer " << strayIsNewer;
    EXPECT_FALSE(fs::exists(strayIsNewer ? keptPath : strayPath));
    EXPECT_TRUE(fs::exists(strayIsNewer ? strayPath : keptPath));
  }
}

TEST(Store, AFinalizationCutShortIsNeverServedAndItsLeftoversGo) {
  TempDir dir;
  std::string unfinished, finished, slug, token;
  PartRequest part;
  {
    auto store = Store::open(dir.path());
    ASSERT_TRUE(store);
    unfinished = *(*store)->create();
    finished = *(*store)->create();
    part = partOf(finished, "body", 1);
    part.fileDigest = Sha256::hexOf("body");
    storePart(**store, part, "body");
    auto done = (*store)->finalize(finished, part.fileDigest);
    ASSERT_TRUE(done) << done.error().message;
    slug = done->slug;
    token = done->token;
  }
  // A slug written before the crash, for an upload whose record never said finalized.
  std::string strayToken = *newToken();
  writeFile(dir.path() + "/slugs/" + std::string(32, 'c'), unfinished);
  // Parts that a finalization had not removed yet.
  std::string leftover = dir.path() + "/uploads/" + finished + "/parts/" + part.fileDigest;
  fs::create_directories(leftover);
  writeFile(leftover + "/1-" + part.partDigest, "body");

  auto store = Store::open(dir.path());
  ASSERT_TRUE(store);
  auto stray = (*store)->download(std::string(32, 'c'), strayToken);
  ASSERT_FALSE(stray);
  EXPECT_EQ(stray.error().problem, Problem::kNotFound);
  auto good = (*store)->download(slug, token);
  ASSERT_TRUE(good) << good.error().message;
  EXPECT_EQ(good->size, 4u);
  EXPECT_EQ(good->filename, "f.bin");
  EXPECT_FALSE(fs::exists(dir.path() + "/uploads/" + finished + "/parts"));
}

TEST(Store, ACorruptRecordIsAStorageErrorNotAMissingUpload) {
  TempDir dir;
  auto store = Store::open(dir.path());
  ASSERT_TRUE(store);
  std::string id = *createUpload(dir.path());
  writeFile(dir.path() + "/uploads/" + id + "/upload.json", "{\"id\":");
  auto r = (*store)->isFinalized(id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().problem, Problem::kStorage);
}

TEST(Store, ABodyFarBeyondThePartSizeStopsTheReadAndLeavesNoFile) {
  TempDir dir;
  auto store = Store::open(dir.path());
  ASSERT_TRUE(store);
  std::string id = *(*store)->create();
  auto part = (*store)->beginPart(partOf(id, "x", 1));
  ASSERT_TRUE(part);
  std::string chunk(1 << 20, 'x');
  uint64_t sent = 0;
  while ((*part)->append(chunk.data(), chunk.size())) {
    sent += chunk.size();
    if (sent == kPartSize) {
      EXPECT_FALSE((*part)->tooLarge());
    }
    ASSERT_LE(sent, 3 * kPartSize) << "reading never stopped";
  }
  EXPECT_EQ(sent, 2 * kPartSize) << "the body is read to twice the part size";
  EXPECT_TRUE((*part)->tooLarge());
  EXPECT_TRUE(fs::is_empty(dir.path() + "/tmp"));
  auto r = (*store)->finishPart(std::move(*part));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().problem, Problem::kTooLarge);
}

TEST(UploadRecord, RoundTripsAndStoresBadUtf8AsReplacementCharacters) {
  UploadRecord r{"id",
                 "2025-01-01T00:00:00Z",
                 {{"d1", "plain.bin"}, {"d2", "bad\xff.bin"}},
                 FinalFile{"d1", "plain.bin", 12, "s", "t"}};
  auto back = decodeRecord(encodeRecord(r));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->id, "id");
  EXPECT_EQ(back->filenames["d1"], "plain.bin");
  EXPECT_EQ(back->filenames["d2"], "bad\xef\xbf\xbd.bin");
  ASSERT_TRUE(back->finalized);
  EXPECT_EQ(back->finalized->size, 12u);
  EXPECT_EQ(back->finalized->token, "t");
  for (const char* bad :
       {"", "[]", "{\"id\":1}", "{\"id\":\"a\",\"created\":\"b\",\"finalized\":{}}"}) {
    EXPECT_FALSE(decodeRecord(bad)) << bad;
  }
}

}  // namespace
}  // namespace hoistr::server
