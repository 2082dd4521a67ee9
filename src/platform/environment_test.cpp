/*
 * Sets a variable through the system's own call, reads it back through environmentVariable and
 * expects the same value.
 */
#include "platform/environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#ifdef _WIN32
#include <windows.h>

#include "platform/windows/wide.h"
#endif

namespace hoistr::platform {
namespace {

// No value removes the variable: a null pointer does so on Windows, unsetenv elsewhere.
void setVariable(const char* name, const std::optional<std::string>& value) {
#ifdef _WIN32
  SetEnvironmentVariableW(windows::toWide(name).c_str(),
                          value ? windows::toWide(*value).c_str() : nullptr);
#else
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
#endif
}

// Values come back whole in UTF-8, whatever the system's narrow code page holds.
TEST(Environment, UnsetEmptyAndNonAsciiValues) {
  // Unset and empty must stay distinct, and 5000 characters outgrow a small fixed buffer.
  const std::optional<std::string> values[] = {
      std::nullopt, "", "plain", "C:\\Users\\Дмитрий\\ca.pem", "Grüße 日本", std::string(5000, 'x')};
  for (const auto& value : values) {
    setVariable("HOISTR_TEST_VARIABLE", value);
    EXPECT_EQ(environmentVariable("HOISTR_TEST_VARIABLE"), value) << value.value_or("(unset)");
  }
  // Leaves the variable unset for later tests in this process.
  setVariable("HOISTR_TEST_VARIABLE", std::nullopt);
}

}  // namespace
}  // namespace hoistr::platform
