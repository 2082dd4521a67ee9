#include "upload/finalize_answer.h"

#include <nlohmann/json.hpp>

#include <vector>

namespace hoistr::upload {
namespace {

using Json = nlohmann::json;

// Reads the answer event by event and keeps only the values of the top-level
// members "slug" and "token". Everything else, however large or deeply nested,
// is checked and dropped as it passes: a document model of a hostile answer
// would take tens of times its size in memory, and writing a deeply nested
// value back out would recurse once per level.
class AnswerReader final : public nlohmann::json_sax<Json> {
 public:
  std::optional<std::string> slug, token;
  const char* firstType = nullptr;  // the type of the answer's value
  std::string error;                // the JSON reader's message

  bool null() override { return scalar("null", std::nullopt, "null"); }
  bool boolean(bool v) override { return scalar("boolean", Json(v).dump(), Json(v).dump()); }
  bool number_integer(number_integer_t v) override {
    return scalar("number", Json(v).dump(), Json(v).dump());
  }
  bool number_unsigned(number_unsigned_t v) override {
    return scalar("number", Json(v).dump(), Json(v).dump());
  }
  bool number_float(number_float_t v, const string_t&) override {
    return scalar("number", Json(v).dump(), Json(v).dump());
  }
  bool string(string_t& v) override { return scalar("string", v, Json(v).dump()); }
  bool binary(binary_t&) override { return true; }  // JSON text has none

  bool start_object(std::size_t) override { return open("object", '{'); }
  bool end_object() override { return close('}'); }
  bool start_array(std::size_t) override { return open("array", '['); }
  bool end_array() override { return close(']'); }

  bool key(string_t& k) override {
    if (depth_ == 1) {
      target_ = k == "slug" ? &slug : k == "token" ? &token : nullptr;
    } else if (capturing()) {
      separate();
      text_ += Json(k).dump() + ":";
      afterKey_ = true;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }

 private:
  bool capturing() const { return !first_.empty(); }

  // The comma before an element of a container being kept as text.
  void separate() {
    if (afterKey_) {
      afterKey_ = false;
    } else if (!first_.back()) {
      text_ += ',';
    }
    first_.back() = false;
  }

  // A value that is no container: `member` is what it gives a kept member
  // (null gives none), `text` its JSON text inside a kept container.
  bool scalar(const char* type, std::optional<std::string> member, const std::string& text) {
    if (depth_ == 0) {
      firstType = type;
    } else if (depth_ == 1 && target_ != nullptr) {
      *target_ = std::move(member);
      target_ = nullptr;
    } else if (capturing()) {
      separate();
      text_ += text;
    }
    return true;
  }

  bool open(const char* type, char bracket) {
    if (depth_ == 0) {
      firstType = type;
    } else if (depth_ == 1 && target_ != nullptr) {
      text_ = bracket;
      first_.push_back(true);
    } else if (capturing()) {
      separate();
      text_ += bracket;
      first_.push_back(true);
    }
    ++depth_;
    return true;
  }

  bool close(char bracket) {
    --depth_;
    if (capturing()) {
      text_ += bracket;
      first_.pop_back();
      if (!capturing()) {
        *target_ = std::move(text_);
        text_.clear();
        target_ = nullptr;
      }
    }
    return true;
  }

  size_t depth_ = 0;                              // containers open around the current event
  std::optional<std::string>* target_ = nullptr;  // slug or token while its value is read
  std::string text_;                              // JSON text of a container value of slug or token
  std::vector<bool> first_;  // per container open in text_: no element written yet
  bool afterKey_ = false;    // text_ ends with a member name and its colon
};

}  // namespace

Result<FinalizeAnswer> readFinalizeAnswer(std::string_view body) {
  AnswerReader reader;
  // Not strict: the first value counts and whatever follows it is left unread.
  if (!Json::sax_parse(body.data(), body.data() + body.size(), &reader, Json::input_format_t::json,
                       /*strict=*/false)) {
    return fail(Error(reader.error));
  }
  const std::string type = reader.firstType;
  if (type == "null") return FinalizeAnswer{};
  if (type != "object") {
    return fail(Error("the answer is a JSON " + type + ", not an object"));
  }
  return FinalizeAnswer{std::move(reader.slug), std::move(reader.token)};
}

}  // namespace hoistr::upload
