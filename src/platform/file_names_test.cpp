#include "platform/file_names.h"

#include <gtest/gtest.h>

#include <string>

namespace hoistr::platform {
namespace {

TEST(WindowsRegularFileName, DeviceNamesAndForbiddenCharactersBecomeOrdinaryNames) {
  const struct {
    std::string name, windows;
  } cases[] = {
      // Kept: names Windows takes as they are.
      {"abcd123-ef.json", "abcd123-ef.json"},
      {"zürich&1.json", "zürich&1.json"},
      {"CONSOLE.json", "CONSOLE.json"},
      {"CONIN.json", "CONIN.json"},
      {"CONOUT$x.json", "CONOUT$x.json"},
      {"COM10.json", "COM10.json"},
      {"LPT.json", "LPT.json"},
      {"xAUX.json", "xAUX.json"},
      {" CON.json", " CON.json"},
      {"..json", "..json"},
      {".json", ".json"},
      // Device names, in any case, with or without more extensions or spaces
      // before the first dot.
      {"AUX.json", "_AUX.json"},
      {"con.json", "_con.json"},
      {"Prn.json", "_Prn.json"},
      {"NUL.json", "_NUL.json"},
      {"NUL .json", "_NUL .json"},
      {"con.txt.json", "_con.txt.json"},
      {"COM0.json", "_COM0.json"},
      {"com9.json", "_com9.json"},
      {"LPT1.json", "_LPT1.json"},
      {"lpt\xC2\xB9.json", "_lpt\xC2\xB9.json"},
      {"COM\xC2\xB2.json", "_COM\xC2\xB2.json"},
      {"LPT\xC2\xB3.x.json", "_LPT\xC2\xB3.x.json"},
      {"AUX", "_AUX"},
      {"CONIN$.json", "_CONIN$.json"},
      {"conout$.json", "_conout$.json"},
      {"CONOUT$", "_CONOUT$"},
      // Characters that Windows forbids, control characters among them.
      {"a?b.json", "a_b.json"},
      {"a*b.json", "a_b.json"},
      {"a|b.json", "a_b.json"},
      {"<a>\"b\".json", "_a__b_.json"},
      {"a:b/c\\d.json", "a_b_c_d.json"},
      {"a\tb\x1b.json", "a_b_.json"},
      {"a?|.json", "a__.json"},
      // A dot or space at the end, which Windows drops.
      {"name.", "name_"},
      {"name . ", "name___"},
      // Both at once: the forbidden character goes first, then the device name.
      {"nul?.json", "nul_.json"},
      {"CON|.json", "CON_.json"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windowsRegularFileName(c.name), c.windows) << c.name;
#ifdef _WIN32
    EXPECT_EQ(regularFileName(c.name), c.windows) << c.name;
#else
    EXPECT_EQ(regularFileName(c.name), c.name) << c.name;
#endif
  }
}

}  // namespace
}  // namespace hoistr::platform
