/*
 * Couples a filling thread and a reading caller through a ring of fixed-size buffers. fillLoop
 * writes the piece at its own tail without the lock, then counts it in filled_. current() waits
 * for a filled piece at head_ and gives it back once drained, and both read methods take their
 * bytes through it. With direct_ set the ring is bypassed.
 */
#include "upload/read_ahead.h"

#include <algorithm>
#include <cstring>
#include <system_error>

namespace hoistr::upload {

ReadAhead::ReadAhead(platform::Reader& inner, size_t pieceSize, size_t pieces)
    : inner_(inner),
      pieceSize_(std::max<size_t>(pieceSize, 1)),
      ring_(std::max<size_t>(pieces, 1)) {
  for (Piece& piece : ring_) piece.data.reset(new char[pieceSize_]);
  try {
    thread_ = std::thread([this] { fillLoop(); });
  } catch (const std::system_error&) {
    direct_ = true;
  }
}

ReadAhead::~ReadAhead() {
  {
    MutexLock lock(mu_);
    stop_ = true;
  }
  changed_.signalAll();
  // stop_ is looked at only between pieces, so this wait can last as long as filling one piece.
  if (thread_.joinable()) thread_.join();
}

void ReadAhead::fillLoop() {
  size_t tail = 0;
  while (true) {
    {
      MutexLock lock(mu_);
      while (!stop_ && filled_ == ring_.size()) changed_.wait(mu_);
      if (stop_) return;
    }
    // The piece at tail is free: the reading side released it under the lock.
    Piece& piece = ring_[tail];
    size_t count = 0;
    Error error;
    bool last = false;
    // Short reads are gathered: 333 bytes at a time fill a 700-byte piece as 333, 333 and 34.
    while (count < pieceSize_) {
      platform::ReadResult r = inner_.read(piece.data.get() + count, pieceSize_ - count);
      count += r.count;
      if (!r.error.ok() || r.count == 0) {
        error = r.error;
        last = true;
        break;
      }
    }
    {
      MutexLock lock(mu_);
      piece.count = count;
      piece.error = error;
      piece.last = last;
      ++filled_;
    }
    changed_.signalAll();
    if (last) return;
    tail = (tail + 1) % ring_.size();
  }
}

ReadAhead::Piece& ReadAhead::current() {
  MutexLock lock(mu_);
  while (true) {
    if (filled_ > 0) {
      Piece& piece = ring_[head_];
      // A drained last piece is never released, so later calls find its end or error again instead
      // of waiting for a thread that has returned.
      if (pos_ < piece.count || piece.last) return piece;
      // Taken whole: back to the thread.
      head_ = (head_ + 1) % ring_.size();
      --filled_;
      pos_ = 0;
      changed_.signalAll();
      continue;
    }
    changed_.wait(mu_);
  }
}

platform::ReadResult ReadAhead::read(char* buffer, size_t size) {
  if (direct_) return inner_.read(buffer, size);
  Piece& piece = current();
  if (pos_ == piece.count) return platform::ReadResult{0, piece.error};
  size_t n = std::min(size, piece.count - pos_);
  std::memcpy(buffer, piece.data.get() + pos_, n);
  pos_ += n;
  return platform::ReadResult{n, Error::OK()};
}

std::optional<std::span<const char>> ReadAhead::readInPlace(size_t size) {
  if (direct_) return inner_.readInPlace(size);
  Piece& piece = current();
  if (pos_ == piece.count) {
    if (!piece.error.ok()) return std::nullopt;
    return std::span<const char>();
  }
  size_t n = std::min(size, piece.count - pos_);
  // The piece goes back to the thread only in a later current() call, so the lent bytes are not
  // overwritten before that.
  std::span<const char> bytes(piece.data.get() + pos_, n);
  pos_ += n;
  return bytes;
}

}  // namespace hoistr::upload
