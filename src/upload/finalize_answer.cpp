#include "upload/finalize_answer.h"

#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

namespace hoistr::upload {
namespace {

// The value's compact JSON text, as dump() writes it, but with a stack of our own
// for the arrays and objects: dump() takes one call per level, and an answer
// nested a million levels deep would exhaust the thread's stack.
std::string jsonText(const nlohmann::json& value) {
  struct Level {
    const nlohmann::json* container;
    nlohmann::json::const_iterator next;
  };
  std::string out;
  std::vector<Level> open;
  auto write = [&](const nlohmann::json& v) {
    if (v.is_object() || v.is_array()) {
      out += v.is_object() ? '{' : '[';
      open.push_back({&v, v.cbegin()});
    } else {
      out += v.dump();
    }
  };
  write(value);
  while (!open.empty()) {
    Level& level = open.back();
    const nlohmann::json& container = *level.container;
    if (level.next == container.cend()) {
      out += container.is_object() ? '}' : ']';
      open.pop_back();
      continue;
    }
    if (level.next != container.cbegin()) out += ',';
    auto it = level.next++;
    if (container.is_object()) {
      out += nlohmann::json(it.key()).dump();
      out += ':';
    }
    write(*it);
  }
  return out;
}

std::optional<std::string> member(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  return jsonText(*it);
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
