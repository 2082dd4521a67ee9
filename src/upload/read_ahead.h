// ReadAhead reads an inner reader to its end on a thread of its own, into a ring
// of buffers, while its own reads hand the bytes on: reading a file overlaps
// hashing it, and the file is read in large pieces. readInPlace lends the bytes
// straight from the ring.
//
// From construction until destruction the inner reader belongs to the ReadAhead's
// thread; nobody else may use it meanwhile. The ReadAhead itself is used by one
// thread at a time, like any reader. Destruction stops the thread and waits for it
// (it may have read further than was taken). When no thread can be started the
// reads go straight to the inner reader.
#pragma once

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "platform/reader.h"
#include "platform/thread_annotations.h"

namespace hoistr::upload {

class ReadAhead : public platform::Reader {
 public:
  // A ring of `pieces` buffers of pieceSize bytes each (both at least 1).
  ReadAhead(platform::Reader& inner, size_t pieceSize, size_t pieces);
  ~ReadAhead() override;
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The inner reader's bytes in order; once they are all handed on, its error
  // (again on every later read) or its end.
  platform::ReadResult read(char* buffer, size_t size) override;
  // The bytes in the ring; valid until the next call on this reader. Nothing
  // (nullopt) once the bytes before an error are all handed on: read gives the
  // error.
  std::optional<std::span<const char>> readInPlace(size_t size) override;

 private:
  struct Piece {
    std::unique_ptr<char[]> data;
    size_t count = 0;
    Error error;        // of the read that ended this piece
    bool last = false;  // the inner reader ended or failed in this piece
  };

  void fillLoop() EXCLUDES(mu_);
  // The piece to take bytes from, waiting for the thread to fill it: one with
  // bytes left, or the last one.
  Piece& current() EXCLUDES(mu_);

  platform::Reader& inner_;
  const size_t pieceSize_;
  std::vector<Piece> ring_;
  size_t pos_ = 0;  // bytes taken of the piece at head_

  // A piece's fields change hands with filled_: the thread writes a piece before
  // it counts it filled, the reading side reads it until it releases it.
  Mutex mu_;
  CondVar changed_;
  size_t head_ GUARDED_BY(mu_) = 0;    // the piece being taken from
  size_t filled_ GUARDED_BY(mu_) = 0;  // pieces filled and not released, from head_ on
  bool stop_ GUARDED_BY(mu_) = false;
  bool direct_ = false;  // no thread: reads go to the inner reader; set before it starts
  std::thread thread_;
};

}  // namespace hoistr::upload
