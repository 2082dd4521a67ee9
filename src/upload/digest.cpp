#include "upload/digest.h"

#include <memory>

#include "upload/read_ahead.h"

namespace hoistr::upload {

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

Result<std::string> computeDigest(platform::Reader& stream, ProgressSink& progress) {
  platform::Sha256 hash;
  ProgressReader counted(stream, progress);
  // Bytes that are in memory already (a part buffer) are hashed where they lie,
  // in the same steps, rather than copied through the chunk buffer first.
  while (std::optional<std::span<const char>> piece = counted.readInPlace(kDigestChunkSize)) {
    if (piece->empty()) return digestText(hash.finish());
    hash.update(piece->data(), piece->size());
  }
  // On the heap: part tasks run this on threads whose stacks we do not size.
  std::unique_ptr<char[]> chunk(new char[kDigestChunkSize]);
  while (true) {
    platform::ReadResult r = counted.read(chunk.get(), kDigestChunkSize);
    hash.update(chunk.get(), r.count);
    if (!r.error.ok()) {
      return fail(errorf("Failed to compute digest: %s", r.error.message().c_str()));
    }
    if (r.count == 0) break;
  }
  return digestText(hash.finish());
}

Result<std::string> computeFileDigest(platform::InputFile& file, ProgressSink& progress) {
  if (Error err = file.seek(0); !err.ok()) {
    return fail(errorf("Failed to compute digest: %s", err.message().c_str()));
  }
  // The file is read ahead on a thread of its own, so that reading it overlaps
  // hashing it, and in pieces larger than a digest step: fewer system calls.
  ReadAhead ahead(file, kFileReadPiece, kFileReadPieces);
  return computeDigest(ahead, progress);
}

}  // namespace hoistr::upload
