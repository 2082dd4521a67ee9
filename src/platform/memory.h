// Large blocks of memory, such as the part buffers. A block of 2 MiB or more is
// placed on a 2 MiB boundary and the system is advised to back it with huge pages,
// and the bytes about to be filled are backed with memory in one step beforehand:
// a fresh 50 MiB block filled by read() otherwise costs a page fault per page, on a
// virtual machine 100 ms or more, where backing it up front takes a few.
// Plain allocation: safe from any thread.
#pragma once

#include <cstddef>
#include <memory>

namespace hoistr::platform {

struct LargeBlockDeleter {
  void operator()(char* block) const;
};
using LargeBlock = std::unique_ptr<char[], LargeBlockDeleter>;

// An uninitialised block of at least size bytes. Throws std::bad_alloc when no
// memory is left, as new does.
LargeBlock allocateLargeBlock(size_t size);

// Backs the first size bytes of a block from allocateLargeBlock with memory now,
// ready to be written, rather than page by page as they are first written. Only
// advice: where the system cannot, the pages come as they are written. Cheap on
// bytes that are backed already (a block used before).
void prepareForWriting(char* block, size_t size);

}  // namespace hoistr::platform
