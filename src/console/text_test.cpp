/*
 * Compares both separators in full, so a wrong length or character fails the test.
 */
#include "console/text.h"

#include <gtest/gtest.h>

namespace hoistr::console {
namespace {

TEST(Separators, AreEightyColumnsAndALineEnd) {
  EXPECT_EQ(kHeavySeparator, std::string(80, '=') + "\n");
  EXPECT_EQ(kLightSeparator, std::string(80, '-') + "\n");
}

}  // namespace
}  // namespace hoistr::console
