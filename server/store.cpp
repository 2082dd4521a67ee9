/*
 * Takes uploads from creation through their parts to one final file, keeping disk and memory in
 * step. A part passes through beginPart, IncomingPart::append and finishPart; finalize then joins
 * the parts, and download finds the result by its slug. These methods get their Upload from find,
 * which loads it from disk on first use, and then take that upload's lock. Disk changes come
 * before the matching changes in memory, so a failed write leaves the memory describing the older
 * state. Failures of the disk layer turn into refusals through storageFailure.
 */
#include "store.h"

#include <algorithm>
#include <vector>

#include "secrets.h"

namespace hoistr::server {
namespace {

using nlohmann::json;

// A body larger than a part is still read this far, and dropped, so that the
// client reads the refusal; a body longer than that is cut off.
constexpr uint64_t kDrainLimit = 2 * kPartSize;
// A finalization refused for missing parts names at most this many of them.
constexpr size_t kMissingListed = 100;
constexpr size_t kCopyBuffer = 1 << 20;

Refusal notFound() {
  return Refusal{Problem::kNotFound, "no upload with this ID"};
}

Refusal finalizedAlready() {
  return Refusal{Problem::kConflict, "the upload is finalized: it takes no more parts"};
}

// "<n>-<digest>" as a part file is named, or nothing for any other name.
std::optional<std::pair<int64_t, std::string>> parsePartName(const std::string& name) {
  // Reads back the names that partPath builds. At most eight digits may stand before the dash,
  // enough for kMaxPartNumber and too few to overflow the sum; "12-" and a digest gives 1 * 10 + 2
  // = 12. A leading zero is refused, which also rules out part 0 and gives each number a single
  // spelling.
  size_t dash = name.find('-');
  if (dash == std::string::npos || dash == 0 || dash > 8 || name[0] == '0') return std::nullopt;
  int64_t number = 0;
  for (size_t i = 0; i < dash; ++i) {
    if (name[i] < '0' || name[i] > '9') return std::nullopt;
    number = number * 10 + (name[i] - '0');
  }
  std::string digest = name.substr(dash + 1);
  if (number > kMaxPartNumber || !isDigestText(digest)) return std::nullopt;
  return std::make_pair(number, digest);
}

// The one file digest that assemble accepts with no parts stored, since an empty part is refused
// and an empty file therefore has none. Computed on the first call and kept.
const std::string& emptyFileDigest() {
  static const std::string digest = Sha256::hexOf("");
  return digest;
}

}  // namespace

Refusal storageFailure(const Error& e) {
  return Refusal{Problem::kStorage, "storage error: the server could not store or read the data",
                 nlohmann::json::object(), e.message()};
}

Refusal partTooLarge() {
  return Refusal{Problem::kTooLarge, format("the part is larger than %llu bytes",
                                            static_cast<unsigned long long>(kPartSize))};
}

// Counts each piece before anything else, so received_ covers dropped bytes too and tooLarge stays
// true once it is. With kPartSize at 52428800, byte 52428801 discards the file while reading goes
// on, and byte 104857601 makes the result false. False means only that reading should stop; the
// reason for a refusal comes from finishPart.
bool IncomingPart::append(const char* data, size_t size) {
  received_ += size;
  if (received_ > kPartSize) {
    file_.discard();
    return received_ <= kDrainLimit;
  }
  // After a failed write the file is gone, but the body is still read and counted; finishPart
  // reports the stored error.
  if (!writeError_.ok()) return true;
  hash_.update(data, size);
  if (auto r = file_.write(data, size); !r) {
    writeError_ = r.error();
    file_.discard();
  }
  return true;
}

// Works on the disk alone and touches no Store, so a Store learns of the new upload only when find
// first loads it. Both folders are made here because no Store may ever have been opened on this
// data directory.
Result<std::string> createUpload(const std::string& dataDir) {
  std::string uploads = dataDir + "/uploads", tmp = dataDir + "/tmp";
  if (auto r = disk::makeDirs(uploads); !r) return fail(r.error());
  if (auto r = disk::makeDir(tmp); !r) return fail(r.error());
  auto id = newUploadId();
  if (!id) return id;
  // The upload's folder is filled under a temporary name and renamed into place,
  // so an upload either exists with its record or not at all.
  auto dir = disk::makeTempDir(tmp, "create");
  if (!dir) return fail(dir.error());
  UploadRecord record{*id, utcNow(), {}, std::nullopt};
  if (auto r = disk::writeFileAtomically(*dir + "/upload.json", encodeRecord(record), *dir); !r) {
    (void)disk::removeTree(*dir);
    return fail(r.error());
  }
  // The rename publishes the upload, so the record has to be in the folder by now. If it fails,
  // the temporary folder is removed and the ID is never handed out.
  if (auto r = disk::renameDurably(*dir, uploads + "/" + *id); !r) {
    (void)disk::removeTree(*dir);
    return fail(r.error());
  }
  return id;
}

Store::Store(std::string dataDir, disk::DirLock lock)
    : dataDir_(std::move(dataDir)), tmpDir_(dataDir_ + "/tmp"), lock_(std::move(lock)) {}

Result<std::unique_ptr<Store>> Store::open(const std::string& dataDir) {
  if (auto r = disk::makeDirs(dataDir); !r) return fail(r.error());
  // The lock comes after makeDirs, since it needs the directory, and before the clean-up of tmp/,
  // which would otherwise delete the files that another running server is still receiving.
  auto lock = disk::DirLock::acquire(dataDir);
  if (!lock) return fail(lock.error());
  for (const char* sub : {"/uploads", "/slugs", "/tmp"}) {
    if (auto r = disk::makeDir(dataDir + sub); !r) return fail(r.error());
  }
  // What is in tmp/ was on its way in when an earlier run ended: a part whose
  // client was never answered, or a file that never got its final name.
  std::string tmp = dataDir + "/tmp";
  auto leftovers = disk::listDir(tmp);
  if (!leftovers) return fail(leftovers.error());
  for (const auto& e : *leftovers) {
    auto r = e.isDir ? disk::removeTree(tmp + "/" + e.name) : disk::removeFile(tmp + "/" + e.name);
    if (!r) return fail(r.error());
  }
  if (auto r = disk::syncDir(tmp); !r) return fail(r.error());
  return std::unique_ptr<Store>(new Store(dataDir, std::move(*lock)));
}

std::string Store::uploadDir(const std::string& id) const {
  return dataDir_ + "/uploads/" + id;
}
std::string Store::partsDir(const std::string& id) const {
  return uploadDir(id) + "/parts";
}
std::string Store::partPath(const std::string& id, const std::string& fileDigest, int64_t number,
                            const std::string& digest) const {
  return partsDir(id) + "/" + fileDigest + "/" + std::to_string(number) + "-" + digest;
}

Result<void> Store::writeRecord(const UploadRecord& record) {
  return disk::writeFileAtomically(uploadDir(record.id) + "/upload.json", encodeRecord(record),
                                   tmpDir_);
}

Answer<std::string> Store::create() {
  auto id = createUpload(dataDir_);
  if (!id) return std::unexpected(storageFailure(id.error()));
  return *id;
}

// Gives every caller the same Upload object for an ID, so that its lock really keeps requests
// apart. A missing upload is not remembered, so one created later is found by the next call. The
// caller takes the upload's lock itself, after mu_ is released.
Answer<std::shared_ptr<Store::Upload>> Store::find(const std::string& uploadId) {
  // Only the server's own ID format ever becomes part of a path.
  if (!isUploadId(uploadId)) return std::unexpected(notFound());
  {
    MutexLock lock(mu_);
    if (auto it = uploads_.find(uploadId); it != uploads_.end()) return it->second;
  }
  // Read without the map's lock, so that a slow folder holds up only the
  // requests for its own upload. Two first requests for one upload may both
  // read it: the first to file its copy wins, the other's is dropped unused.
  auto upload = load(uploadId);
  if (!upload) return std::unexpected(storageFailure(upload.error()));
  if (!*upload) return std::unexpected(notFound());
  MutexLock lock(mu_);
  return uploads_.emplace(uploadId, *upload).first->second;
}

Result<std::shared_ptr<Store::Upload>> Store::load(const std::string& uploadId) {
  std::string path = uploadDir(uploadId) + "/upload.json";
  auto text = disk::readFile(path);
  if (!text) return fail(text.error());
  // No record file means no such upload: the result is a success holding a null pointer, which
  // find turns into "not found", apart from a real read error.
  if (!*text) return std::shared_ptr<Upload>();
  auto record = decodeRecord(**text);
  if (!record) return fail(errorf("%s: %s", path.c_str(), record.error().message().c_str()));
  if (record->id != uploadId) return fail(errorf("%s belongs to another upload", path.c_str()));
  auto upload = std::make_shared<Upload>();
  // Nobody else sees the new upload yet; its lock is taken for the analysis.
  MutexLock lock(upload->mu);
  upload->record = std::move(*record);
  if (upload->record.finalized) {
    // Parts left by a finalization that ended between its record and its clean-up.
    if (auto r = disk::removeTree(partsDir(uploadId)); !r) return fail(r.error());
  } else if (auto r = scanParts(*upload); !r) {
    return fail(r.error());
  }
  return upload;
}

// Rebuilds upload.parts from the file names and sizes under parts/; the contents are not read.
// Names that are not in the server's own format are skipped and left on disk. Where a number has
// two files, the loser is deleted, so memory and disk both end with one file per number.
Result<void> Store::scanParts(Upload& upload) {
  const std::string& id = upload.record.id;
  auto digests = disk::listDir(partsDir(id));
  if (!digests) return fail(digests.error());
  for (const auto& d : *digests) {
    if (!d.isDir || !isDigestText(d.name)) continue;
    std::string dir = partsDir(id) + "/" + d.name;
    auto files = disk::listDir(dir);
    if (!files) return fail(files.error());
    std::map<int64_t, std::pair<PartFile, int64_t>> newest;  // with its modification time
    bool removed = false;
    for (const auto& f : *files) {
      auto parsed = parsePartName(f.name);
      if (f.isDir || !parsed) continue;
      auto [number, digest] = *parsed;
      auto it = newest.find(number);
      if (it == newest.end()) {
        newest[number] = {PartFile{digest, f.size}, f.modifiedNs};
        continue;
      }
      // Two files for one number: a replacement ended between the rename of the
      // new part and the removal of the old one. The newer one was written last.
      bool keepNew = f.modifiedNs > it->second.second;
      // The name of the file to drop is rebuilt from its digest: if 3-A is on record and a newer
      // 3-B turns up, 3-A goes and the entry becomes B.
      std::string drop = keepNew ? it->second.first.digest : digest;
      if (auto r = disk::removeFile(partPath(id, d.name, number, drop)); !r) return fail(r.error());
      removed = true;
      if (keepNew) it->second = {PartFile{digest, f.size}, f.modifiedNs};
    }
    if (removed) {
      if (auto r = disk::syncDir(dir); !r) return fail(r.error());
    }
    for (auto& [number, entry] : newest) upload.parts[d.name][number] = entry.first;
  }
  return {};
}

Answer<bool> Store::isFinalized(const std::string& uploadId) {
  auto found = find(uploadId);
  if (!found) return std::unexpected(found.error());
  Upload& upload = **found;
  MutexLock lock(upload.mu);
  return upload.record.finalized.has_value();
}

// Run twice for each part: by checkPart before the body is read, and by finishPart before it is
// stored. A part with a known number but another digest passes, because finishPart treats it as a
// replacement.
Answer<void> Store::refuseStoredPart(const Upload& upload, const PartRequest& request) {
  if (upload.record.finalized) return std::unexpected(finalizedAlready());
  if (auto file = upload.parts.find(request.fileDigest); file != upload.parts.end()) {
    auto part = file->second.find(request.number);
    if (part != file->second.end() && part->second.digest == request.partDigest) {
      return std::unexpected(Refusal{
          Problem::kConflict,
          format("part %lld is already stored with this digest", (long long)request.number)});
    }
  }
  return {};
}

Answer<void> Store::checkPart(const PartRequest& request) {
  auto found = find(request.uploadId);
  if (!found) return std::unexpected(found.error());
  Upload& upload = **found;
  MutexLock lock(upload.mu);
  return refuseStoredPart(upload, request);
}

// The upload's lock is released again when checkPart returns, so nothing is reserved: two requests
// may receive the same part at once, each into its own temporary file.
Answer<std::unique_ptr<IncomingPart>> Store::beginPart(const PartRequest& request) {
  if (auto r = checkPart(request); !r) return std::unexpected(r.error());
  auto file = disk::TempFile::create(tmpDir_, "part");
  if (!file) return std::unexpected(storageFailure(file.error()));
  return std::unique_ptr<IncomingPart>(new IncomingPart(request, std::move(*file)));
}

// Owns the part to the end, so every early return drops it and its temporary file with it; request
// refers into it and stays valid just as long. The write error is tested first, because after one
// the hash no longer covers the whole body. The hash is finished once, and only for a body of
// acceptable size.
Answer<StoredPart> Store::finishPart(std::unique_ptr<IncomingPart> part) {
  const PartRequest& request = part->request_;
  if (!part->writeError_.ok()) return std::unexpected(storageFailure(part->writeError_));
  if (part->tooLarge()) return std::unexpected(partTooLarge());
  if (part->received_ == 0)
    return std::unexpected(Refusal{Problem::kBadRequest, "the part is empty"});
  std::string digest = part->hash_.finishHex();
  if (digest != request.partDigest) {
    return std::unexpected(
        Refusal{Problem::kBadRequest,
                "the part's SHA-256 digest is not the part_digest given",
                {{"part_digest", request.partDigest}, {"received_digest", digest}}});
  }
  // The slow part of making the body durable happens before the upload's lock.
  if (auto r = part->file_.sync(); !r) return std::unexpected(storageFailure(r.error()));

  auto found = find(request.uploadId);
  if (!found) return std::unexpected(found.error());
  Upload& upload = **found;
  MutexLock lock(upload.mu);
  // While the body streamed in without the lock, another request may have finalized the upload or
  // stored this very part, so the check is made again under the lock that is held until the part
  // is filed.
  if (auto r = refuseStoredPart(upload, request); !r) return std::unexpected(r.error());

  const std::string& id = request.uploadId;
  // The file name is recorded before the part is stored, so that a stored part's file digest has a
  // name in the record even after a crash in between. Later parts with the same name skip the
  // write; a different name replaces the earlier one.
  if (auto it = upload.record.filenames.find(request.fileDigest);
      it == upload.record.filenames.end() || it->second != request.filename) {
    // The change is made on a copy, so that a failed write leaves the record in memory equal to
    // the one on disk.
    UploadRecord changed = upload.record;
    changed.filenames[request.fileDigest] = request.filename;
    if (auto r = writeRecord(changed); !r) return std::unexpected(storageFailure(r.error()));
    upload.record = std::move(changed);
  }
  std::string dir = partsDir(id) + "/" + request.fileDigest;
  if (auto r = disk::makeDir(partsDir(id)); !r) return std::unexpected(storageFailure(r.error()));
  if (auto r = disk::makeDir(dir); !r) return std::unexpected(storageFailure(r.error()));
  if (auto r = part->file_.commit(partPath(id, request.fileDigest, request.number, digest)); !r) {
    return std::unexpected(storageFailure(r.error()));
  }
  auto& numbers = upload.parts[request.fileDigest];
  StoredPart stored{part->received_, false};
  // The old part's digest differs from the new one, as refuseStoredPart turned an equal one away.
  // The two files therefore have different names, and removing the old one cannot hit the part
  // just committed.
  if (auto old = numbers.find(request.number); old != numbers.end()) {
    // Should the removal fail, the next load keeps the newer of the two files.
    if (disk::removeFile(partPath(id, request.fileDigest, request.number, old->second.digest))) {
      (void)disk::syncDir(dir);
    }
    stored.replaced = true;
  }
  numbers[request.number] = PartFile{digest, part->received_};
  return stored;
}

// Repeating a finalization is harmless: a client that lost the answer gets the same slug and token
// again. The lock is held through assemble, so a second call made meanwhile waits and then takes
// this path.
Answer<Finalized> Store::finalize(const std::string& uploadId, const std::string& fileDigest) {
  auto found = find(uploadId);
  if (!found) return std::unexpected(found.error());
  Upload& upload = **found;
  MutexLock lock(upload.mu);
  if (const auto& done = upload.record.finalized) {
    if (done->fileDigest == fileDigest) return Finalized{done->slug, done->token};
    return std::unexpected(Refusal{Problem::kConflict,
                                   "the upload is already finalized with another file digest",
                                   {{"file_digest", done->fileDigest}}});
  }
  return assemble(upload, fileDigest);
}

// Checks the set of parts from memory first, so that an incomplete upload is refused before any
// part is read. It then copies the parts in order into one temporary file, hashing on the way, and
// publishes that file only if the digest matches. A refusal leaves the parts in place, so the
// client can send what is missing or wrong and try again.
Answer<Finalized> Store::assemble(Upload& upload, const std::string& fileDigest) {
  const std::string& id = upload.record.id;
  static const std::map<int64_t, PartFile> kNone;
  auto file = upload.parts.find(fileDigest);
  const auto& numbers = file == upload.parts.end() ? kNone : file->second;
  if (numbers.empty() && fileDigest != emptyFileDigest()) {
    return std::unexpected(Refusal{Problem::kConflict, "no parts are stored for this file digest"});
  }
  // The map is sorted and holds each number once, starting from 1 at the lowest, so its size
  // equals the last number only when there is no gap. Parts 1, 2 and 4 give size 3 against last 4,
  // and the loop lists 3. Parts missing after the highest stored one cannot be seen here; the
  // digest check catches them.
  int64_t last = numbers.empty() ? 0 : numbers.rbegin()->first;
  if (static_cast<int64_t>(numbers.size()) != last) {
    json missing = json::array();
    size_t count = 0;
    for (int64_t n = 1; n <= last; ++n) {
      if (numbers.count(n)) continue;
      // The count goes on past the limit of the list, so missing_count gives the full number.
      if (++count <= kMissingListed) missing.push_back(n);
    }
    return std::unexpected(
        Refusal{Problem::kConflict,
                format("%zu of parts 1 to %lld are missing", count, (long long)last),
                {{"missing_parts", missing}, {"missing_count", count}}});
  }
  for (const auto& [n, part] : numbers) {
    if (n < last && part.size != kPartSize) {
      return std::unexpected(Refusal{
          Problem::kConflict,
          format("part %lld is %llu bytes long; every part but the last must be %llu bytes",
                 (long long)n, (unsigned long long)part.size, (unsigned long long)kPartSize),
          {{"part_number", n}, {"size", part.size}}});
    }
  }

  auto out = disk::TempFile::create(tmpDir_, "file");
  if (!out) return std::unexpected(storageFailure(out.error()));
  Sha256 hash;
  std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  for (const auto& [n, part] : numbers) {
    auto in = disk::FileReader::open(partPath(id, fileDigest, n, part.digest));
    if (!in) return std::unexpected(storageFailure(in.error()));
    for (uint64_t offset = 0;;) {
      auto got = in->readAt(offset, buf.get(), kCopyBuffer);
      if (!got) return std::unexpected(storageFailure(got.error()));
      if (*got == 0) break;
      offset += *got;
      hash.update(buf.get(), *got);
      if (auto r = out->write(buf.get(), *got); !r) {
        return std::unexpected(storageFailure(r.error()));
      }
    }
  }
  std::string assembled = hash.finishHex();
  if (assembled != fileDigest) {
    return std::unexpected(
        Refusal{Problem::kConflict,
                "the SHA-256 digest of the assembled parts is not the file digest",
                {{"file_digest", fileDigest}, {"assembled_digest", assembled}}});
  }

  auto slug = newSlug();
  auto token = newToken();
  if (!slug || !token) return std::unexpected(storageFailure(slug ? token.error() : slug.error()));
  auto name = upload.record.filenames.find(fileDigest);
  // Built as a copy, so that the upload still counts as not finalized in memory if one of the
  // writes below fails. Without a recorded file name the upload ID serves as one.
  UploadRecord done = upload.record;
  done.finalized = FinalFile{fileDigest, name == upload.record.filenames.end() ? id : name->second,
                             out->size(), *slug, *token};
  // The record is written last: until then the upload is not finalized, and a
  // slug file or a final file without it is never served.
  if (auto r = disk::writeFileAtomically(dataDir_ + "/slugs/" + *slug, id, tmpDir_); !r) {
    return std::unexpected(storageFailure(r.error()));
  }
  if (auto r = out->commit(uploadDir(id) + "/file"); !r) {
    return std::unexpected(storageFailure(r.error()));
  }
  if (auto r = writeRecord(done); !r) return std::unexpected(storageFailure(r.error()));
  // id refers into upload.record, and done carries the same ID, so it still reads correctly below.
  // numbers and file point into upload.parts and must not be used after the clear.
  upload.record = std::move(done);
  upload.parts.clear();
  // Should this fail, the next load of the upload removes them.
  (void)disk::removeTree(partsDir(id));
  return Finalized{*slug, *token};
}

// Goes from the slug file to the upload ID and from there to the record, which has the last word.
// A malformed slug, an absent one and one whose upload is gone get the same answer, so the
// upload's own "not found" text does not show through.
Answer<Download> Store::download(const std::string& slug, const std::string& token) {
  Refusal unknown{Problem::kNotFound, "no download with this slug"};
  if (!isSlug(slug)) return std::unexpected(unknown);
  auto id = disk::readFile(dataDir_ + "/slugs/" + slug);
  if (!id) return std::unexpected(storageFailure(id.error()));
  if (!*id || !isUploadId(**id)) return std::unexpected(unknown);
  auto found = find(**id);
  if (!found) {
    if (found.error().problem == Problem::kNotFound) return std::unexpected(unknown);
    return std::unexpected(found.error());
  }
  Upload& upload = **found;
  MutexLock lock(upload.mu);
  const auto& done = upload.record.finalized;
  // A finalization that ended before its record was written may leave a slug file behind. The
  // retry draws a new slug, so the old one no longer matches the record and is refused here.
  if (!done || done->slug != slug) return std::unexpected(unknown);
  if (!sameSecret(token, done->token)) {
    return std::unexpected(Refusal{Problem::kForbidden, "a valid access token is required"});
  }
  return Download{uploadDir(**id) + "/file", done->filename, done->size};
}

}  // namespace hoistr::server
