// The SHA-256 digests the upload service and the resume record key parts by: of a
// byte stream, its bytes counted as they are hashed, and of a whole open file
// together with each of its parts. Each call has its own hash state and chunk
// buffer, so calls may run at the same time on different streams; the count is
// added to from the calling thread. The whole-file pass reads the file on a
// thread of its own and hashes the parts on another, both ended before the call
// returns. Nothing here prints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/reader.h"
#include "platform/sha256.h"
#include "upload/progress.h"

namespace hoistr::upload {

// Bytes copied into the hash per read, at most.
inline constexpr size_t kDigestChunkSize = 32768;
// The whole-file pass reads the file ahead of the hashes into a ring of this many
// pieces of this size: room for the two hashes to drift apart a little, and few
// enough pieces that handing them over costs nothing next to hashing them.
inline constexpr size_t kFileReadPiece = 1024 * 1024;
inline constexpr size_t kFileReadPieces = 4;

// What one pass over the file yields: the whole file's digest text and each
// part's, in file order.
struct FileDigests {
  std::string file;
  std::vector<std::string> parts;
};

// The digests of consecutive parts of a stream: every partSize bytes (at least
// 1) fed make one part, and what is left at the end the last, shorter one; an
// empty stream has no part. fromSecondPart takes the first part's bytes without
// hashing them, for a caller that has its digest from elsewhere (the whole-file
// hash starts with the same bytes), and leaves an empty text in its place. Used
// by one thread at a time.
class PartDigests {
 public:
  explicit PartDigests(int64_t partSize, bool fromSecondPart = false);
  void update(std::span<const char> bytes);
  // The digest texts, the last part's included; the object is then spent.
  std::vector<std::string> finish();

 private:
  const int64_t partSize_;
  int64_t unhashed_;  // bytes of the first part still to be taken without hashing
  std::optional<platform::Sha256> hash_;
  int64_t inPart_ = 0;  // bytes of the current part fed so far
  std::vector<std::string> done_;
};

// The digest as text: 64 lowercase hexadecimal characters, high half of each
// byte first.
std::string digestText(const platform::Sha256::Digest& digest);

// The digest text of everything the stream delivers up to its end, every byte
// read counted into the progress, in steps of at most kDigestChunkSize. A stream that
// lends its bytes in place (readInPlace) is hashed without a copy. A read error
// ends the pass ("Failed to compute digest: %s" with the cause); bytes that came
// with it are hashed and counted first.
Result<std::string> computeDigest(platform::Reader& stream, ProgressSink& progress);

// computeDigest over the whole file from its first byte, wherever its position
// stood, and from the same bytes the digest of each part of partSize bytes: the
// file is read once, ahead of the hashes (ReadAhead), the whole-file hash runs on
// the calling thread, which counts the progress, and the part hashes on a thread
// beside it, so that the pass takes about as long as the whole-file hash alone
// (on the calling thread too when no thread can be started). A failed
// repositioning fails the pass ("Failed to compute digest: %s"). What the
// progress throws ends the pass and is thrown on, once its threads have
// stopped. Leaves the position at the end of the file.
Result<FileDigests> computeFileDigest(platform::InputFile& file, int64_t partSize,
                                      ProgressSink& progress);

}  // namespace hoistr::upload
