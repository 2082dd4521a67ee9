/*
 * Two shared helpers do the reading for both buffer classes: one copies bytes out, the other lends
 * a span, and both advance the caller's position. readPart checks the size, gets memory, fills it
 * completely and only then wraps it in a PartBuffer. PassThroughReader points an UploadBuffer at
 * that same storage and lengthens it with each read. The storage is held by shared_ptr, so the
 * last buffer to let go frees it or, for a pooled block, runs the deleter that puts it back on the
 * PartStorage's free list.
 */
#include "upload/part_buffer.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <new>
#include <ranges>
#include <utility>

namespace hoistr::upload {
namespace {

// Needs pos <= size, or size - pos would wrap around. With size 10, pos 8 and wanted 4 it copies 2
// bytes and leaves pos at 10; the next call returns a count of 0 without an error, which readers
// take as the end.
platform::ReadResult copyOut(const char* data, size_t size, size_t& pos, char* buffer,
                             size_t wanted) {
  size_t n = std::min(wanted, size - pos);
  // An empty or closed buffer has null data, which memcpy must not be given even for zero bytes.
  if (n > 0) std::memcpy(buffer, data + pos, n);
  pos += n;
  return platform::ReadResult{n, Error::OK()};
}

std::span<const char> lendOut(const char* data, size_t size, size_t& pos, size_t wanted) {
  size_t n = std::min(wanted, size - pos);
  std::span<const char> bytes(n > 0 ? data + pos : nullptr, n);
  pos += n;
  return bytes;
}

// Fills the buffer from the file's position; on failure the error for readPart.
Error fill(platform::InputFile& file, char* data, size_t size) {
  // One read may deliver less than asked for, so the loop goes on until the part is full. For a
  // size of 1000, reads of 400, 100 and 0 end in "after 500 of 1000 bytes". A size of 0 succeeds
  // without touching the file.
  size_t filled = 0;
  while (filled < size) {
    platform::ReadResult r = file.read(data + filled, size - filled);
    filled += r.count;
    if (!r.error.ok()) return errorf("Error reading chunk: %s", r.error.message().c_str());
    if (r.count == 0) {
      if (filled == 0) return errorf("Error reading chunk: %s", "EOF");
      return errorf("Error reading chunk: unexpected EOF after %zu of %zu bytes of the part",
                    filled, size);
    }
  }
  return Error::OK();
}

Error checkPartSize(int64_t partSize) {
  // Tested before the callers cast to size_t, where -1 would become a huge allocation.
  if (partSize < 0) return errorf("Error reading chunk: invalid part size %" PRId64, partSize);
  return Error::OK();
}

}  // namespace

PartStorage::PartStorage(size_t blockSize)
    : blockSize_(blockSize), free_(std::make_shared<Free>()) {}

std::shared_ptr<char[]> PartStorage::take() {
  platform::LargeBlock block;
  {
    // The lock covers only the list and the count, so a slow allocation below does not hold up
    // threads returning their blocks.
    MutexLock lock(free_->mu);
    if (!free_->blocks.empty()) {
      block = std::move(free_->blocks.back());
      free_->blocks.pop_back();
    } else {
      ++free_->made;
    }
  }
  if (!block) block = platform::allocateLargeBlock(blockSize_);
  // The deleter wraps the raw pointer in a LargeBlock again instead of freeing it. It captures the
  // shared list, not this, so it can run after the PartStorage is destroyed.
  return std::shared_ptr<char[]>(block.release(), [free = free_](char* data) {
    MutexLock lock(free->mu);
    free->blocks.emplace_back(data);
  });
}

void PartStorage::prepare(std::span<const size_t> fills) {
  try {
    // take() hands out the block added last first: the first part gets the block
    // prepared for it.
    for (size_t fill : std::views::reverse(fills)) {
      platform::LargeBlock block = platform::allocateLargeBlock(blockSize_);
      platform::prepareForWriting(block.get(), std::min(fill, blockSize_));
      MutexLock lock(free_->mu);
      free_->blocks.push_back(std::move(block));
      ++free_->made;
    }
  } catch (const std::bad_alloc&) {
  }
}

size_t PartStorage::blocksMade() const {
  MutexLock lock(free_->mu);
  return free_->made;
}

PartBuffer::PartBuffer(std::unique_ptr<char[]> data, size_t size)
    : data_(std::move(data)), size_(size) {}

PartBuffer::PartBuffer(std::shared_ptr<const char[]> data, size_t size)
    : data_(std::move(data)), size_(size) {}

// The moved-from shared_ptr is null, so size and position must drop to 0 with it: a read of the
// source then reports the end.
PartBuffer::PartBuffer(PartBuffer&& other) noexcept
    : data_(std::move(other.data_)),
      size_(std::exchange(other.size_, 0)),
      pos_(std::exchange(other.pos_, 0)) {}

PartBuffer& PartBuffer::operator=(PartBuffer&& other) noexcept {
  if (this != &other) {
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
    pos_ = std::exchange(other.pos_, 0);
  }
  return *this;
}

platform::ReadResult PartBuffer::read(char* buffer, size_t size) {
  return copyOut(data_.get(), size_, pos_, buffer, size);
}

std::optional<std::span<const char>> PartBuffer::readInPlace(size_t size) {
  return lendOut(data_.get(), size_, pos_, size);
}

void PartBuffer::close() {
  data_.reset();
  size_ = 0;
  pos_ = 0;
}

Result<PartBuffer> readPart(platform::InputFile& file, int64_t partSize) {
  if (Error e = checkPartSize(partSize); !e.ok()) return fail(e);
  size_t size = static_cast<size_t>(partSize);
  // Not zero-filled: every byte is written by the reads before the buffer is used.
  std::unique_ptr<char[]> data(new char[size]);
  if (Error e = fill(file, data.get(), size); !e.ok()) return fail(e);
  return PartBuffer(std::move(data), size);
}

Result<PartBuffer> readPart(platform::InputFile& file, int64_t partSize, PartStorage& storage) {
  if (Error e = checkPartSize(partSize); !e.ok()) return fail(e);
  size_t size = static_cast<size_t>(partSize);
  if (size > storage.blockSize()) return readPart(file, partSize);
  // Holds an earlier part's bytes: every byte is written by the reads before the
  // buffer is used, and a failed fill hands no buffer on.
  std::shared_ptr<char[]> block = storage.take();
  platform::prepareForWriting(block.get(), size);
  // On failure the local block goes out of scope, and its deleter returns it to the storage.
  if (Error e = fill(file, block.get(), size); !e.ok()) return fail(e);
  return PartBuffer(std::shared_ptr<const char[]>(std::move(block)), size);
}

UploadBuffer::UploadBuffer(UploadBuffer&& other) noexcept
    : data_(std::move(other.data_)),
      begin_(std::exchange(other.begin_, 0)),
      size_(std::exchange(other.size_, 0)),
      pos_(std::exchange(other.pos_, 0)) {}

UploadBuffer& UploadBuffer::operator=(UploadBuffer&& other) noexcept {
  if (this != &other) {
    data_ = std::move(other.data_);
    begin_ = std::exchange(other.begin_, 0);
    size_ = std::exchange(other.size_, 0);
    pos_ = std::exchange(other.pos_, 0);
  }
  return *this;
}

platform::ReadResult UploadBuffer::read(char* buffer, size_t size) {
  return copyOut(data(), size_, pos_, buffer, size);
}

std::optional<std::span<const char>> UploadBuffer::readInPlace(size_t size) {
  return lendOut(data(), size_, pos_, size);
}

Error UploadBuffer::seek(int64_t offset) {
  // The sign is tested first, so the cast never sees a negative value. In a buffer of 10 bytes,
  // offset 10 is accepted and the next read reports the end; 11 fails and leaves the position as
  // it was.
  if (offset < 0 || static_cast<uint64_t>(offset) > size_) {
    return errorf("seek to %" PRId64 " in a buffer of %zu bytes", offset, size_);
  }
  pos_ = static_cast<size_t>(offset);
  return Error::OK();
}

void UploadBuffer::close() {
  data_.reset();
  begin_ = 0;
  size_ = 0;
  pos_ = 0;
}

PassThroughReader::PassThroughReader(PartBuffer& part, UploadBuffer& upload)
    : part_(part), upload_(upload) {
  // Copying the shared_ptr adds an owner, so the part buffer can be closed while the upload buffer
  // lives on. If 2 of the bytes "abcdef" were read before, begin_ is 2 and the upload buffer grows
  // to "cdef".
  upload_.data_ = part_.data_;
  upload_.begin_ = part_.pos_;
  upload_.size_ = 0;
  upload_.pos_ = 0;
}

platform::ReadResult PassThroughReader::read(char* buffer, size_t size) {
  platform::ReadResult r = part_.read(buffer, size);
  // The chunk just handed on lies in the shared storage right after the bytes
  // appended before it.
  upload_.size_ += r.count;
  return r;
}

std::optional<std::span<const char>> PassThroughReader::readInPlace(size_t size) {
  std::optional<std::span<const char>> bytes = part_.readInPlace(size);
  // Dereferenced unchecked because PartBuffer::readInPlace always returns a span, an empty one at
  // the end.
  upload_.size_ += bytes->size();
  return bytes;
}

}  // namespace hoistr::upload
