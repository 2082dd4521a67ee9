#include "upload/read_ahead.h"

#include <algorithm>
#include <cstring>

namespace hoistr::upload {
namespace {

const char kStopped[] = "the read was stopped";

}  // namespace

ReadAhead::ReadAhead(platform::Reader& inner, size_t pieceSize, size_t pieces, size_t readers)
    : inner_(inner),
      pieceSize_(std::max<size_t>(pieceSize, 1)),
      ring_(std::max<size_t>(pieces, 1)) {
  for (Piece& piece : ring_) piece.data.reset(new char[pieceSize_]);
  readers = std::max<size_t>(readers, 1);
  for (size_t i = 0; i < readers; ++i) cursors_.push_back(std::make_unique<Cursor>(*this, i));
  {
    MutexLock lock(mu_);
    at_.assign(readers, 0);
    left_.assign(readers, false);
  }
  thread_ = std::thread([this] { fillLoop(); });
}

ReadAhead::~ReadAhead() {
  stop();
  if (thread_.joinable()) thread_.join();
}

void ReadAhead::stop() {
  {
    MutexLock lock(mu_);
    stop_ = true;
  }
  changed_.signalAll();
}

void ReadAhead::leave(size_t i) {
  {
    MutexLock lock(mu_);
    left_[i] = true;
    if (std::all_of(left_.begin(), left_.end(), [](bool left) { return left; })) stop_ = true;
    release();
  }
  changed_.signalAll();
}

void ReadAhead::release() {
  uint64_t slowest = filled_;
  for (size_t i = 0; i < at_.size(); ++i) {
    if (!left_[i]) slowest = std::min(slowest, at_[i]);
  }
  released_ = std::max(released_, slowest);
}

void ReadAhead::fillLoop() {
  while (true) {
    uint64_t number;
    {
      MutexLock lock(mu_);
      while (!stop_ && filled_ - released_ == ring_.size()) changed_.wait(mu_);
      if (stop_) return;
      number = filled_;
    }
    // Every reader has passed the piece that lay here before: it is the thread's.
    Piece& piece = ring_[number % ring_.size()];
    size_t count = 0;
    Error error;
    bool last = false;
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
  }
}

const ReadAhead::Piece* ReadAhead::current(size_t i, size_t& pos) {
  MutexLock lock(mu_);
  while (true) {
    if (stop_) return nullptr;
    if (at_[i] < filled_) {
      const Piece& piece = ring_[at_[i] % ring_.size()];
      if (pos < piece.count || piece.last) return &piece;
      // Taken whole: this reader moves on, and the piece may go back.
      ++at_[i];
      pos = 0;
      release();
      changed_.signalAll();
      continue;
    }
    changed_.wait(mu_);
  }
}

platform::ReadResult ReadAhead::Cursor::read(char* buffer, size_t size) {
  const Piece* piece = owner_.current(index_, pos_);
  if (piece == nullptr) return platform::ReadResult{0, Error(kStopped)};
  if (pos_ == piece->count) return platform::ReadResult{0, piece->error};
  size_t n = std::min(size, piece->count - pos_);
  std::memcpy(buffer, piece->data.get() + pos_, n);
  pos_ += n;
  return platform::ReadResult{n, Error::OK()};
}

std::optional<std::span<const char>> ReadAhead::Cursor::readInPlace(size_t size) {
  const Piece* piece = owner_.current(index_, pos_);
  if (piece == nullptr) return std::nullopt;
  if (pos_ == piece->count) {
    if (!piece->error.ok()) return std::nullopt;
    return std::span<const char>();
  }
  size_t n = std::min(size, piece->count - pos_);
  std::span<const char> bytes(piece->data.get() + pos_, n);
  pos_ += n;
  return bytes;
}

}  // namespace hoistr::upload
