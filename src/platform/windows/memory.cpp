#include "platform/memory.h"

#include <malloc.h>

#include <cstddef>
#include <new>

namespace hoistr::platform {
namespace {

constexpr size_t kLargeAlignment = size_t{2} << 20;

}  // namespace

void LargeBlockDeleter::operator()(char* block) const {
  _aligned_free(block);
}

// The C runtime has no aligned_alloc; its own aligned allocation pairs with
// _aligned_free. Large pages need a privilege that users do not have, so the
// alignment only keeps the layout the same as on other systems.
LargeBlock allocateLargeBlock(size_t size) {
  size_t alignment = size < kLargeAlignment ? alignof(std::max_align_t) : kLargeAlignment;
  void* block = _aligned_malloc(size == 0 ? 1 : size, alignment);
  if (block == nullptr) throw std::bad_alloc();
  return LargeBlock(static_cast<char*>(block));
}

// Committed pages come as they are first written; there is no cheaper way here.
void prepareForWriting(char*, size_t) {}

}  // namespace hoistr::platform
