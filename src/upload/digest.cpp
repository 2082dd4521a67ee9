#include "upload/digest.h"

#include <exception>
#include <memory>
#include <system_error>
#include <thread>

#include "upload/read_ahead.h"

namespace hoistr::upload {
namespace {

// Hands an inner reader's bytes on and feeds them to the part digests on the way:
// the pass for a run that has no thread to spare for the parts.
class PartHashingReader final : public platform::Reader {
 public:
  PartHashingReader(platform::Reader& inner, PartDigests& parts) : inner_(inner), parts_(parts) {}
  platform::ReadResult read(char* buffer, size_t size) override {
    platform::ReadResult r = inner_.read(buffer, size);
    parts_.update(std::span<const char>(buffer, r.count));
    return r;
  }
  std::optional<std::span<const char>> readInPlace(size_t size) override {
    std::optional<std::span<const char>> bytes = inner_.readInPlace(size);
    if (bytes) parts_.update(*bytes);
    return bytes;
  }

 private:
  platform::Reader& inner_;
  PartDigests& parts_;
};

// Feeds everything the stream delivers up to its end to the part digests; the
// read error that ends it early.
Error hashParts(platform::Reader& stream, PartDigests& parts) {
  while (std::optional<std::span<const char>> piece = stream.readInPlace(kFileReadPiece)) {
    if (piece->empty()) return Error::OK();
    parts.update(*piece);
  }
  std::unique_ptr<char[]> chunk(new char[kDigestChunkSize]);
  while (true) {
    platform::ReadResult r = stream.read(chunk.get(), kDigestChunkSize);
    parts.update(std::span<const char>(chunk.get(), r.count));
    if (!r.error.ok()) return r.error;
    if (r.count == 0) return Error::OK();
  }
}

}  // namespace

PartDigests::PartDigests(int64_t partSize, bool fromSecondPart)
    : partSize_(std::max<int64_t>(partSize, 1)), unhashed_(fromSecondPart ? partSize_ : 0) {}

void PartDigests::update(std::span<const char> bytes) {
  if (unhashed_ > 0 && !bytes.empty()) {
    if (unhashed_ == partSize_) done_.emplace_back();  // the first part's place
    size_t n =
        static_cast<size_t>(std::min<int64_t>(unhashed_, static_cast<int64_t>(bytes.size())));
    bytes = bytes.subspan(n);
    unhashed_ -= static_cast<int64_t>(n);
  }
  while (!bytes.empty()) {
    if (!hash_) hash_.emplace();
    size_t n = static_cast<size_t>(
        std::min<int64_t>(partSize_ - inPart_, static_cast<int64_t>(bytes.size())));
    hash_->update(bytes.data(), n);
    bytes = bytes.subspan(n);
    inPart_ += static_cast<int64_t>(n);
    if (inPart_ == partSize_) {
      done_.push_back(digestText(hash_->finish()));
      hash_.reset();
      inPart_ = 0;
    }
  }
}

std::vector<std::string> PartDigests::finish() {
  if (hash_ && inPart_ > 0) done_.push_back(digestText(hash_->finish()));
  hash_.reset();
  inPart_ = 0;
  return std::move(done_);
}

std::string digestText(const platform::Sha256::Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(digest.size() * 2);
  for (uint8_t byte : digest) {
    text += kHex[byte >> 4];
    text += kHex[byte & 0x0f];
  }
  return text;
}

namespace {

// computeDigest, and at byte firstPart of the stream (when it gets that far) the
// digest of the bytes before it, kept in *atFirstPart.
Result<std::string> hashStream(platform::Reader& stream, ProgressSink& progress, int64_t firstPart,
                               std::optional<std::string>* atFirstPart) {
  platform::Sha256 hash;
  ProgressReader counted(stream, progress);
  int64_t taken = 0;
  // No step crosses the first part's end.
  auto step = [&] {
    if (atFirstPart == nullptr || taken >= firstPart) return kDigestChunkSize;
    return static_cast<size_t>(std::min<int64_t>(kDigestChunkSize, firstPart - taken));
  };
  auto hashed = [&](const char* data, size_t size) {
    hash.update(data, size);
    taken += static_cast<int64_t>(size);
    if (atFirstPart != nullptr && size > 0 && taken == firstPart) {
      *atFirstPart = digestText(hash.digestSoFar());
    }
  };
  // Bytes that are in memory already (the read-ahead's ring) are hashed where
  // they lie, in the same steps, rather than copied through the chunk buffer first.
  while (std::optional<std::span<const char>> piece = counted.readInPlace(step())) {
    if (piece->empty()) return digestText(hash.finish());
    hashed(piece->data(), piece->size());
  }
  // On the heap: this may run on threads whose stacks we do not size.
  std::unique_ptr<char[]> chunk(new char[kDigestChunkSize]);
  while (true) {
    platform::ReadResult r = counted.read(chunk.get(), step());
    hashed(chunk.get(), r.count);
    if (!r.error.ok()) {
      return fail(errorf("Failed to compute digest: %s", r.error.message().c_str()));
    }
    if (r.count == 0) break;
  }
  return digestText(hash.finish());
}

}  // namespace

Result<std::string> computeDigest(platform::Reader& stream, ProgressSink& progress) {
  return hashStream(stream, progress, 0, nullptr);
}

Result<FileDigests> computeFileDigest(platform::InputFile& file, int64_t partSize,
                                      ProgressSink& progress) {
  partSize = std::max<int64_t>(partSize, 1);
  if (Error err = file.seek(0); !err.ok()) {
    return fail(errorf("Failed to compute digest: %s", err.message().c_str()));
  }
  // The whole-file hash passes the first part's end on its way: its digest there
  // is the first part's, which is hashed once.
  PartDigests parts(partSize, /*fromSecondPart=*/true);
  std::optional<std::string> firstPart;
  Result<std::string> whole;
  // The file is read ahead on a thread of its own, so that reading it overlaps
  // hashing it, and in pieces larger than a digest step: fewer system calls.
  std::optional<ReadAhead> ahead;
  try {
    ahead.emplace(file, kFileReadPiece, kFileReadPieces, 2);
  } catch (const std::system_error&) {
  }
  if (!ahead) {
    PartHashingReader both(file, parts);
    whole = hashStream(both, progress, partSize, &firstPart);
  } else {
    // The parts are hashed from the same pieces on another core, so that no byte
    // is read twice and the pass takes as long as the whole-file hash.
    Error partsFailed;
    std::jthread partThread;
    try {
      partThread = std::jthread([&] {
        try {
          partsFailed = hashParts(ahead->reader(1), parts);
        } catch (const std::exception& e) {
          partsFailed = Error(e.what());
        }
        ahead->leave(1);
      });
    } catch (const std::system_error&) {
      ahead->leave(1);
    }
    if (partThread.joinable()) {
      try {
        whole = hashStream(ahead->reader(0), progress, partSize, &firstPart);
      } catch (...) {
        ahead->stop();  // the part thread ends at its next read
        throw;
      }
      partThread.join();
      if (whole && !partsFailed.ok()) {
        whole = fail(errorf("Failed to compute digest: %s", partsFailed.message().c_str()));
      }
    } else {
      PartHashingReader both(ahead->reader(0), parts);
      whole = hashStream(both, progress, partSize, &firstPart);
    }
  }
  if (!whole) return fail(whole.error());
  std::vector<std::string> partDigests = parts.finish();
  // A file no longer than a part is its own first part.
  if (!partDigests.empty()) partDigests.front() = firstPart ? *firstPart : *whole;
  return FileDigests{std::move(*whole), std::move(partDigests)};
}

}  // namespace hoistr::upload
