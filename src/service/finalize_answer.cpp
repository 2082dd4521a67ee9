#include "service/finalize_answer.h"

#include <utf8proc.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "platform/strings.h"

namespace hoistr::service {
namespace {

using Json = nlohmann::json;

// "4 MiB", or the number of bytes.
std::string sizeText(size_t bytes) {
  if (bytes >= (size_t{1} << 20) && bytes % (size_t{1} << 20) == 0) {
    return format("%zu MiB", bytes >> 20);
  }
  return format("%zu bytes", bytes);
}

// Why a kept text cannot be shown: a control character (C0, DEL or C1). Empty
// when it can. The parser has already refused text that is no UTF-8, a lone
// surrogate escape among it.
std::string unshowable(std::string_view text) {
  auto p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  for (size_t left = text.size(); left > 0;) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, static_cast<utf8proc_ssize_t>(left), &cp);
    if (n <= 0) return "holds a byte sequence that is no UTF-8";
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      return format("holds control character U+%04X", static_cast<unsigned>(cp));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return "";
}

// A text inside the JSON text of a kept value, written in ASCII: control
// characters, DEL and all beyond ASCII as \u escapes, so that the kept text
// shows safely whatever it holds.
std::string jsonText(const std::string& text) {
  return Json(text).dump(-1, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace);
}

// The events of nlohmann's parser over the answer's first value: it keeps the
// values of the top-level members "slug" and "token", a text as it is and any
// other value as compact JSON text built from its events (a container of any
// depth without recursion); everything else is dropped as it passes.
class AnswerEvents {
 public:
  explicit AnswerEvents(size_t bodySize) : bodySize_(bodySize) {}

  bool null() { return scalar("null", std::nullopt, "null"); }
  bool boolean(bool v) {
    const char* text = v ? "true" : "false";
    return scalar("boolean", text, text);
  }
  bool number_integer(Json::number_integer_t v) { return number(std::to_string(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return number(std::to_string(v)); }
  // A number with a fraction or exponent, or too large for an integer, as written.
  bool number_float(Json::number_float_t, const std::string& text) { return number(text); }
  bool string(std::string& text) {
    if (depth_ > 0 && !keeps()) return true;
    if (depth_ == 1) {
      if (std::string why = unshowable(text); !why.empty()) {
        return refuse("the value of \"" + std::string(targetName_) + "\" " + why);
      }
      return scalar("string", std::move(text), "");
    }
    return scalar("string", std::nullopt, depth_ > 0 ? jsonText(text) : "");
  }
  bool binary(Json::binary_t&) { return scalar("binary", std::nullopt, ""); }
  bool start_object(size_t) { return open("object", '{'); }
  bool start_array(size_t) { return open("array", '['); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& key) {
    if (depth_ == 1) {
      target_ = key == "slug" ? &slug_ : key == "token" ? &token_ : nullptr;
      targetName_ = key == "slug" ? "slug" : "token";
    } else if (capturing()) {
      separate();
      text_ += jsonText(key);
      text_ += ':';
      afterKey_ = true;
      return checkLength();
    }
    return true;
  }
  // The parser's own words and the byte where it stopped, without the token
  // that it last read: that is the service's text.
  bool parse_error(size_t position, const std::string& lastToken,
                   const nlohmann::detail::exception& e) {
    if (position > bodySize_) {
      error_ = format("parse error at byte %zu: unexpected end of input", position);
      return false;
    }
    // A number past a double's range: the parser quotes it whole.
    if (e.id == 406) {
      error_ = format("parse error at byte %zu: number out of range", position);
      return false;
    }
    std::string why = e.what();
    if (size_t at = why.find("; last read: '" + lastToken + "'"); at != std::string::npos) {
      why.erase(at, lastToken.size() + 15);
    }
    if (size_t column = why.find("column "); column != std::string::npos) {
      if (size_t colon = why.find(": ", column); colon != std::string::npos) {
        why.erase(0, colon + 2);
      }
    }
    error_ = format("parse error at byte %zu: %s", position, why.c_str());
    return false;
  }

  // Why the answer is refused; empty when it was read.
  const std::string& error() const { return error_; }
  FinalizeAnswer answer() { return FinalizeAnswer{std::move(slug_), std::move(token_)}; }

 private:
  bool capturing() const { return !first_.empty(); }
  // The event at hand is part of a value that is kept.
  bool keeps() const { return (depth_ == 1 && target_ != nullptr) || capturing(); }

  bool number(std::string text) {
    if (depth_ > 0 && !keeps()) return true;
    return scalar("number", text, text);
  }

  // A value that is no container: `member` is what it gives a kept member (null
  // gives none), `text` its JSON text inside a kept container.
  bool scalar(const char* type, std::optional<std::string> member, const std::string& text) {
    if (depth_ == 0) {
      if (std::string_view(type) != "null") return refuseType(type);
    } else if (depth_ == 1 && target_ != nullptr) {
      if (member && member->size() > FinalizeAnswerStream::kValueLimit) return tooLong();
      *target_ = std::move(member);
      target_ = nullptr;
    } else if (capturing()) {
      separate();
      text_ += text;
      return checkLength();
    }
    return true;
  }

  bool open(const char* type, char bracket) {
    if (depth_ == 0 && bracket != '{') return refuseType(type);
    if (keeps()) {
      if (capturing()) separate();
      text_ += bracket;
      first_.push_back(true);
      isObject_.push_back(bracket == '{');
      if (!checkLength()) return false;
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    if (capturing()) {
      text_ += isObject_.back() ? '}' : ']';
      first_.pop_back();
      isObject_.pop_back();
      if (!checkLength()) return false;
      if (!capturing()) {
        *target_ = std::move(text_);
        text_.clear();
        target_ = nullptr;
      }
    }
    return true;
  }

  // The comma before an element of a container being kept as text.
  void separate() {
    if (afterKey_) {
      afterKey_ = false;
    } else if (!first_.back()) {
      text_ += ',';
    }
    first_.back() = false;
  }

  bool checkLength() { return text_.size() > FinalizeAnswerStream::kValueLimit ? tooLong() : true; }
  bool tooLong() {
    return refuse("the value of \"slug\" or \"token\" is longer than " +
                  sizeText(FinalizeAnswerStream::kValueLimit));
  }
  bool refuseType(const char* type) {
    return refuse(std::string("the answer is a JSON ") + type + ", not an object");
  }
  bool refuse(std::string why) {
    error_ = std::move(why);
    return false;  // stops the parser
  }

  size_t bodySize_;
  std::string error_;
  uint64_t depth_ = 0;  // containers open around the current event
  std::optional<std::string> slug_, token_;
  std::optional<std::string>* target_ = nullptr;  // slug or token while its value is read
  const char* targetName_ = "";
  std::string text_;            // JSON text of a container value of slug or token
  std::vector<bool> first_;     // per container open in text_: no element written yet
  std::vector<bool> isObject_;  // per container open in text_: an object, not an array
  bool afterKey_ = false;       // text_ ends with a member name and its colon
};

// Reads the first value of a whole body; `cut` tells that the body went on past
// what is here.
Result<FinalizeAnswer> read(std::string_view body, bool cut, size_t sizeLimit) {
  // nlohmann's reader skips a byte order mark, which is no white space before a
  // JSON value.
  if (body.starts_with("\xEF\xBB\xBF")) {
    return fail(Error("parse error at byte 1: a byte order mark is no JSON value"));
  }
  AnswerEvents events(body.size());
  bool whole = Json::sax_parse(body.begin(), body.end(), &events, Json::input_format_t::json,
                               /*strict=*/false);
  if (whole) return events.answer();
  if (cut && events.error().find("unexpected end of input") != std::string::npos) {
    return fail(Error("the answer is larger than " + sizeText(sizeLimit)));
  }
  return fail(Error(events.error()));
}

}  // namespace

FinalizeAnswerStream::FinalizeAnswerStream(size_t sizeLimit) : sizeLimit_(sizeLimit) {}

bool FinalizeAnswerStream::take(std::string_view piece) {
  if (outcome_) return false;
  size_t room = sizeLimit_ - body_.size();
  body_.append(piece.substr(0, room));
  // Past the limit the outcome is that of what came within it.
  if (piece.size() > room) outcome_ = read(body_, true, sizeLimit_);
  return !outcome_;
}

Result<FinalizeAnswer> FinalizeAnswerStream::finish() {
  if (!outcome_) outcome_ = read(body_, false, sizeLimit_);
  std::string().swap(body_);
  return *outcome_;
}

Result<FinalizeAnswer> readFinalizeAnswer(std::string_view body) {
  return read(body, false, std::numeric_limits<size_t>::max());
}

}  // namespace hoistr::service
