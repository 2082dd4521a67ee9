// The SHA-256 digests the upload service and the resume record key parts by: of a
// byte stream, its bytes counted as they are hashed, and of a whole open file.
// Each call has its own hash state and chunk buffer, so calls may run at the same
// time on different streams; the count is added to from the calling thread. The
// whole-file pass reads the file on a thread of its own, which ends before the
// call returns. Nothing here prints.
#pragma once

#include <cstddef>
#include <string>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/reader.h"
#include "platform/sha256.h"
#include "upload/progress.h"

namespace hoistr::upload {

// Bytes copied into the hash per read.
inline constexpr size_t kDigestChunkSize = 32768;
// The whole-file pass reads the file ahead of the hash into a ring of this many
// pieces of this size.
inline constexpr size_t kFileReadPiece = 256 * 1024;
inline constexpr size_t kFileReadPieces = 4;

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
// stood, the file read ahead of the hash (ReadAhead) so that reading and hashing
// overlap. A failed repositioning fails the pass ("Failed to compute digest: %s").
// Leaves the position at the end of the file.
Result<std::string> computeFileDigest(platform::InputFile& file, ProgressSink& progress);

}  // namespace hoistr::upload
