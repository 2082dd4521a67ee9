// ReadAhead reads an inner reader to its end on a thread of its own, into a ring
// of buffers, and hands the same bytes on to each of its readers: one read of a
// file feeds several passes over it (the whole-file digest and the part
// digests), and reading it overlaps hashing it, in large pieces. A piece goes
// back to the thread once every reader has taken it whole, so the readers move
// at the pace of the slowest, at most the ring's length apart. readInPlace lends
// the bytes straight from the ring.
//
// From construction until destruction the inner reader belongs to the ReadAhead's
// thread; nobody else may use it meanwhile. Each reader is used by one thread at
// a time, like any reader; different readers, leave and stop may be used from
// different threads at once. Destruction stops the thread and waits for it (it
// may have read further than was taken).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "platform/reader.h"
#include "platform/thread_annotations.h"

namespace hoistr::upload {

class ReadAhead {
 public:
  // A ring of `pieces` buffers of pieceSize bytes each, for `readers` readers
  // (all at least 1). Throws std::system_error when no thread can be started.
  ReadAhead(platform::Reader& inner, size_t pieceSize, size_t pieces, size_t readers = 1);
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Reader i (below the count given): the inner reader's bytes in order; once
  // they are all handed on, its error (again on every later read) or its end.
  // readInPlace's bytes are valid until the next call on that reader, and
  // nothing (nullopt) once the bytes before an error are all handed on: read
  // gives the error.
  platform::Reader& reader(size_t i) { return *cursors_[i]; }
  // Reader i takes nothing more: the pieces no longer wait for it. Once every
  // reader has left, the thread stops.
  void leave(size_t i) EXCLUDES(mu_);
  // Every read from now on, of every reader, fails ("the read was stopped"),
  // those waiting for a piece included; the thread stops.
  void stop() EXCLUDES(mu_);

 private:
  struct Piece {
    std::unique_ptr<char[]> data;
    size_t count = 0;
    Error error;        // of the read that ended this piece
    bool last = false;  // the inner reader ended or failed in this piece
  };

  class Cursor final : public platform::Reader {
   public:
    Cursor(ReadAhead& owner, size_t index) : owner_(owner), index_(index) {}
    platform::ReadResult read(char* buffer, size_t size) override;
    std::optional<std::span<const char>> readInPlace(size_t size) override;

   private:
    ReadAhead& owner_;
    const size_t index_;
    size_t pos_ = 0;  // bytes taken of the cursor's current piece; its thread's alone
  };

  void fillLoop() EXCLUDES(mu_);
  // The piece that reader i takes bytes from, waiting for the thread to fill it:
  // one with bytes left from pos on, or the last one; none once stopped. A piece
  // taken whole moves the reader on, and pos back to 0.
  const Piece* current(size_t i, size_t& pos) EXCLUDES(mu_);
  // The pieces before the slowest reader that has not left go back to the thread.
  void release() REQUIRES(mu_);

  platform::Reader& inner_;
  const size_t pieceSize_;
  // Piece number n (counted from the inner reader's start) lives in ring_[n % size].
  // Its fields change hands with filled_: the thread writes a piece before it
  // counts it filled, the readers read it until they have all passed it.
  std::vector<Piece> ring_;
  std::vector<std::unique_ptr<Cursor>> cursors_;

  Mutex mu_;
  CondVar changed_;
  uint64_t filled_ GUARDED_BY(mu_) = 0;       // pieces filled so far
  uint64_t released_ GUARDED_BY(mu_) = 0;     // pieces that every reader has passed
  std::vector<uint64_t> at_ GUARDED_BY(mu_);  // each reader's piece number
  std::vector<bool> left_ GUARDED_BY(mu_);
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_;  // last: started once everything it uses is there
};

}  // namespace hoistr::upload
