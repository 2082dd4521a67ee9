#include "platform/memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace hoistr::platform {
namespace {

// Every byte of a block is usable, small blocks and huge-page ones alike (the
// sanitizer builds check the bounds).
TEST(LargeBlock, HoldsItsSizeWhateverTheSize) {
  for (size_t size :
       {size_t{0}, size_t{1}, size_t{100000}, (size_t{2} << 20) + 1, size_t{52428800}}) {
    LargeBlock block = allocateLargeBlock(size);
    ASSERT_NE(block.get(), nullptr) << size;
    std::memset(block.get(), 0x5a, size);
    if (size > 0) {
      EXPECT_EQ(block[size - 1], 0x5a) << size;
    }
    if (size >= (size_t{2} << 20)) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(block.get()) % (size_t{2} << 20), 0u) << size;
    }
  }
}

}  // namespace
}  // namespace hoistr::platform
