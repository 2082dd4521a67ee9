#include "platform/memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>

namespace hoistr::platform {
namespace {

constexpr size_t kHugePage = size_t{2} << 20;

}  // namespace

void LargeBlockDeleter::operator()(char* block) const {
  std::free(block);
}

LargeBlock allocateLargeBlock(size_t size) {
  if (size < kHugePage) {
    void* small = std::malloc(size == 0 ? 1 : size);
    if (small == nullptr) throw std::bad_alloc();
    return LargeBlock(static_cast<char*>(small));
  }
  size_t rounded = (size + kHugePage - 1) / kHugePage * kHugePage;
  void* block = std::aligned_alloc(kHugePage, rounded);
  if (block == nullptr) throw std::bad_alloc();
  // Only advice: without huge pages the block works all the same.
  (void)::madvise(block, rounded, MADV_HUGEPAGE);
  return LargeBlock(static_cast<char*>(block));
}

void prepareForWriting(char* block, size_t size) {
  // Small blocks come from malloc, unaligned: they are not worth the call.
  if (reinterpret_cast<uintptr_t>(block) % kHugePage != 0 || size == 0) return;
  // Linux 5.14 and later; older kernels refuse the advice and fault as before.
  (void)::madvise(block, size, MADV_POPULATE_WRITE);
}

}  // namespace hoistr::platform
