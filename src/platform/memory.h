// Large blocks of memory, such as the part buffers. A block of 2 MiB or more is
// placed on a 2 MiB boundary and the system is advised to back it with huge pages:
// filling a fresh 50 MiB block then costs a fault per 2 MiB instead of one per
// 4 KiB page, which on a virtual machine is most of the cost of reading a part.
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

}  // namespace hoistr::platform
