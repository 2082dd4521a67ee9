// The bytes of one part in memory, from the file to the request body.
//
// readPart fills a PartBuffer with exactly the part's bytes. The part task then
// hashes it through a PassThroughReader, which hands every chunk on and appends it
// to an UploadBuffer, from which the part is sent. The upload buffer ends up with
// the same bytes in the same order as the part buffer, so instead of copying them
// it takes over the part buffer's storage: a part is held in memory once. The
// digest pass hashes the bytes where they lie (readInPlace), without a copy.
// The storage never changes while a buffer holds it, which is what makes sharing
// it sound.
//
// The driver reads parts into blocks of a PartStorage, which hands a block that
// no buffer holds any more to the next part: the pages of a block are mapped
// once per run, not once per part.
//
// Each buffer is used by one thread at a time (the driver until it hands the part
// buffer to the part's task, then that task and the HTTP client it calls); the
// PartStorage is safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/memory.h"
#include "platform/reader.h"
#include "platform/thread_annotations.h"

namespace hoistr::upload {

// Blocks of one size for part buffers, reused. take() gives a free block, or a
// new one when none is free; a block goes back once the last buffer sharing it
// lets go of it, on whatever thread that happens. The pool never frees a block
// while it lives, so it holds as many blocks as were ever in use at once: the
// driver bounds that by how far it reads ahead of the worker slots.
class PartStorage {
 public:
  explicit PartStorage(size_t blockSize);
  PartStorage(const PartStorage&) = delete;
  PartStorage& operator=(const PartStorage&) = delete;

  size_t blockSize() const { return blockSize_; }
  // A block of blockSize bytes, its content left from an earlier part or unset.
  std::shared_ptr<char[]> take();
  // Blocks made so far.
  size_t blocksMade() const;
  // Makes a free block for each count in fills, backed with memory for that many
  // bytes, so that the first parts find their pages mapped already: mapping a
  // fresh 50 MiB block can take longer than reading and hashing the part. Stops
  // quietly when memory runs out: the part that meets the shortage reports it.
  void prepare(std::span<const size_t> fills);

 private:
  struct Free {
    Mutex mu;
    std::vector<platform::LargeBlock> blocks GUARDED_BY(mu);
    size_t made GUARDED_BY(mu) = 0;
  };
  const size_t blockSize_;
  // Shared with the blocks handed out, which may come back after the pool is gone.
  std::shared_ptr<Free> free_;
};

class PartBuffer : public platform::Reader {
 public:
  PartBuffer() = default;
  // Takes over size bytes at data, read position at their start.
  PartBuffer(std::unique_ptr<char[]> data, size_t size);
  // Shares the first size bytes of a block, read position at their start.
  PartBuffer(std::shared_ptr<const char[]> data, size_t size);
  // Moving leaves the source empty; the bytes are never copied.
  PartBuffer(PartBuffer&& other) noexcept;
  PartBuffer& operator=(PartBuffer&& other) noexcept;
  PartBuffer(const PartBuffer&) = delete;
  PartBuffer& operator=(const PartBuffer&) = delete;

  size_t size() const { return size_; }
  // Bytes not read yet.
  size_t remaining() const { return size_ - pos_; }
  const char* data() const { return data_.get(); }

  // Copies bytes from the read position on and advances it; a count of 0 at the end.
  platform::ReadResult read(char* buffer, size_t size) override;
  // The bytes from the read position on where they lie, and advances it; they
  // stay valid while the buffer, or an upload buffer sharing it, holds its storage.
  std::optional<std::span<const char>> readInPlace(size_t size) override;
  // Lets go of the storage; the buffer is then empty.
  void close() override;

 private:
  friend class PassThroughReader;
  std::shared_ptr<const char[]> data_;
  size_t size_ = 0;
  size_t pos_ = 0;
};

// Reads partSize bytes from the file's position into a new part buffer, allocated
// once at that size and filled by as many reads as the file needs; on success the
// position has advanced by partSize. Fails with "Error reading chunk: %s": the
// cause is "EOF" when no byte is left, says how far it got when the file ends
// inside the part, and is the system's text for a read error. A buffer that is not
// full is never returned.
Result<PartBuffer> readPart(platform::InputFile& file, int64_t partSize);
// The same into a block of the storage; a part larger than its blocks gets fresh
// memory of its own.
Result<PartBuffer> readPart(platform::InputFile& file, int64_t partSize, PartStorage& storage);

class UploadBuffer : public platform::Reader {
 public:
  // Empty: a read reports the end at once.
  UploadBuffer() = default;
  // Moving leaves the source empty; the bytes are never copied.
  UploadBuffer(UploadBuffer&& other) noexcept;
  UploadBuffer& operator=(UploadBuffer&& other) noexcept;
  UploadBuffer(const UploadBuffer&) = delete;
  UploadBuffer& operator=(const UploadBuffer&) = delete;

  // Bytes appended so far: the request body's length.
  size_t size() const { return size_; }
  const char* data() const { return data_ ? data_.get() + begin_ : nullptr; }

  // Copies bytes from the read position on and advances it; a count of 0 at the end.
  platform::ReadResult read(char* buffer, size_t size) override;
  // The bytes from the read position on where they lie, and advances it.
  std::optional<std::span<const char>> readInPlace(size_t size) override;
  // Moves the read position to offset bytes from the start, for a request body that
  // has to be sent again; fails when offset lies outside the buffer.
  Error seek(int64_t offset);
  // Lets go of the storage; the buffer is then empty.
  void close() override;

 private:
  friend class PassThroughReader;
  std::shared_ptr<const char[]> data_;
  size_t begin_ = 0;  // where this buffer's bytes start in the shared storage
  size_t size_ = 0;
  size_t pos_ = 0;
};

// Reads the part buffer and appends every chunk it hands on to the upload buffer.
// The upload buffer is emptied at construction and then shares the part buffer's
// storage from its read position on, so an "append" only extends its length over
// bytes that are already in place. While it is in use the part buffer is read
// through it alone.
class PassThroughReader : public platform::Reader {
 public:
  PassThroughReader(PartBuffer& part, UploadBuffer& upload);

  platform::ReadResult read(char* buffer, size_t size) override;
  // The part buffer's bytes in place, appended to the upload buffer all the same.
  std::optional<std::span<const char>> readInPlace(size_t size) override;

 private:
  PartBuffer& part_;
  UploadBuffer& upload_;
};

}  // namespace hoistr::upload
