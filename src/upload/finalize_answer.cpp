#include "upload/finalize_answer.h"

#include <nlohmann/json.hpp>
#include <sstream>

namespace hoistr::upload {
namespace {

std::optional<std::string> member(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

}  // namespace

Result<FinalizeAnswer> readFinalizeAnswer(std::string_view body) {
  nlohmann::json value;
  // Reading from a stream takes the first value and leaves the rest unread.
  std::istringstream in{std::string(body)};
  try {
    in >> value;
  } catch (const nlohmann::json::exception& e) {
    return fail(Error(e.what()));
  }
  if (value.is_null()) return FinalizeAnswer{};
  if (!value.is_object()) {
    return fail(
        Error(std::string("the answer is a JSON ") + value.type_name() + ", not an object"));
  }
  return FinalizeAnswer{member(value, "slug"), member(value, "token")};
}

}  // namespace hoistr::upload
