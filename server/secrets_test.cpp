/*
 * Draws fresh names from the real random generator and puts them through the matching format
 * checks, then gives those checks and sameSecret texts that are nearly right.
 */
#include "secrets.h"

#include <gtest/gtest.h>

#include <set>

namespace hoistr::server {
namespace {

// A repeated ID would merge with its twin in the set and leave fewer than 50 entries. Slugs and
// tokens are checked for format only.
TEST(Secrets, NewNamesHaveTheServersOwnFormatAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto id = newUploadId();
    auto slug = newSlug();
    auto token = newToken();
    ASSERT_TRUE(id && slug && token);
    EXPECT_TRUE(isUploadId(*id)) << *id;
    EXPECT_TRUE(isSlug(*slug)) << *slug;
    EXPECT_TRUE(isDigestText(*token)) << *token;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

// The texts with dots, a slash or a NUL at the end are 32 characters long, so only the character
// check can refuse them.
TEST(Secrets, OnlyTheOwnFormatIsAccepted) {
  std::string id(32, 'a');
  EXPECT_TRUE(isUploadId(id));
  for (std::string bad : {std::string(31, 'a'), std::string(33, 'a'), std::string(32, 'A'),
                          std::string(32, 'g'), std::string("..") + std::string(30, 'a'),
                          std::string(31, 'a') + "/", std::string(31, 'a') + '\0', std::string()}) {
    EXPECT_FALSE(isUploadId(bad)) << bad;
    EXPECT_FALSE(isSlug(bad)) << bad;
  }
  EXPECT_TRUE(isDigestText(std::string(64, '0')));
  EXPECT_FALSE(isDigestText(std::string(63, '0')));
  EXPECT_FALSE(isDigestText(std::string(64, 'F')));
}

// Includes a prefix on either side, and two empty texts, which count as equal.
TEST(Secrets, SameSecretComparesWholeTexts) {
  EXPECT_TRUE(sameSecret("abc", "abc"));
  EXPECT_TRUE(sameSecret("", ""));
  EXPECT_FALSE(sameSecret("abc", "abd"));
  EXPECT_FALSE(sameSecret("ab", "abc"));
  EXPECT_FALSE(sameSecret("abcd", "abc"));
  EXPECT_FALSE(sameSecret("", "abc"));
}

}  // namespace
}  // namespace hoistr::server
