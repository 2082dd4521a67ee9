#include "service/finalize_answer.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <vector>

#include "platform/strings.h"

namespace hoistr::service {
namespace {

using Json = nlohmann::json;

// The most bytes of an answer that a message quotes.
constexpr size_t kExcerpt = 80;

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

  bool null() override {
    return scalar(
        "null", [] { return std::optional<std::string>(); }, [] { return "null"; });
  }
  bool boolean(bool v) override { return dumped("boolean", Json(v)); }
  bool number_integer(number_integer_t v) override { return dumped("number", Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return dumped("number", Json(v)); }
  bool number_float(number_float_t v, const string_t&) override {
    return dumped("number", Json(v));
  }
  // The reader's token buffer may be moved from: it is cleared before the next token.
  bool string(string_t& v) override {
    return scalar(
        "string", [&v] { return std::optional<std::string>(std::move(v)); },
        [&v] { return Json(v).dump(); });
  }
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

  // A value that is no container: `member()` is what it gives a kept member
  // (null gives none), `text()` its JSON text inside a kept container. Each is
  // made only when needed: an answer may hold many long texts that nobody keeps.
  template <typename Member, typename Text>
  bool scalar(const char* type, Member member, Text text) {
    if (depth_ == 0) {
      firstType = type;
    } else if (depth_ == 1 && target_ != nullptr) {
      *target_ = member();
      target_ = nullptr;
    } else if (capturing()) {
      separate();
      text_ += text();
    }
    return true;
  }

  bool dumped(const char* type, const Json& v) {
    return scalar(
        type, [&v] { return std::optional<std::string>(v.dump()); }, [&v] { return v.dump(); });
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

// The JSON reader quotes the token it stopped in, which may be most of the
// answer: only its last bytes stay, where the reader stopped.
std::string shortened(std::string message) {
  size_t from = std::string::npos;
  for (std::string_view mark : {"; last read: '", "number overflow parsing '"}) {
    if (from == std::string::npos && (from = message.find(mark)) != std::string::npos) {
      from += mark.size();
    }
  }
  if (from == std::string::npos) return message;
  size_t to = message.rfind("'; expected ");
  if (to == std::string::npos || to < from) to = message.size() - 1;
  if (to <= from || to - from <= kExcerpt) return message;
  size_t keep = to - kExcerpt;
  // Not inside a UTF-8 sequence.
  while (keep < to && (static_cast<unsigned char>(message[keep]) & 0xC0) == 0x80) ++keep;
  return message.substr(0, from) + "..." + message.substr(keep);
}

// How a byte is named in a message: printable ASCII as itself, others by value.
std::string byteName(unsigned char c) {
  if (c > 0x20 && c < 0x7F && c != '\'') return format("'%c'", c);
  return format("byte 0x%02X", c);
}

// "64 MiB", or the number of bytes.
std::string sizeText(size_t bytes) {
  if (bytes >= (size_t{1} << 20) && bytes % (size_t{1} << 20) == 0) {
    return format("%zu MiB", bytes >> 20);
  }
  return format("%zu bytes", bytes);
}

}  // namespace

Result<FinalizeAnswer> readFinalizeAnswer(std::string_view body) {
  AnswerReader reader;
  // Not strict: the first value counts and whatever follows it is left unread.
  if (!Json::sax_parse(body.data(), body.data() + body.size(), &reader, Json::input_format_t::json,
                       /*strict=*/false)) {
    return fail(Error(shortened(std::move(reader.error))));
  }
  const std::string type = reader.firstType;
  if (type == "null") return FinalizeAnswer{};
  if (type != "object") {
    return fail(Error("the answer is a JSON " + type + ", not an object"));
  }
  return FinalizeAnswer{std::move(reader.slug), std::move(reader.token)};
}

// Checks a JSON text byte by byte as it streams in, by the rules of the JSON
// reader above (RFC 8259, UTF-8 checked in strings, a byte order mark allowed
// at the very start, a NUL byte between tokens read as the end), and keeps the
// values of the top-level members "slug" and "token": a text decoded as it
// comes, any other value as its JSON text, made compact by the JSON reader once
// it has ended. Everything else is checked and dropped: besides those two
// values, the only memory that grows with the answer is one bit per open
// container. An answer whose first value is no object and no null is refused at
// its first byte.
class FinalizeAnswerStream::Scanner {
 public:
  // The most that is kept of the value of "slug" or "token".
  static constexpr size_t kValueLimit = size_t{1} << 20;

  // True once the outcome is known: the first value has ended, or it is broken.
  bool settled() const { return state_ == kDone || state_ == kFailed; }

  void feed(unsigned char c) {
    ++offset_;
    // A byte that ends a number is read again in the state after the number.
    if (state_ == kNumber && !continueNumber(c)) {
      endNumber();
      if (state_ == kFailed) return;
    }
    if (raw_ != nullptr) {
      if (raw_->size() >= kValueLimit) return tooLong();
      raw_->push_back(static_cast<char>(c));
    }
    step(c);
  }

  Result<FinalizeAnswer> answer() {
    if (state_ == kFailed) return fail(Error(error_));
    if (state_ != kDone) {
      return fail(Error(format("parse error at byte %zu: unexpected end of input", offset_ + 1)));
    }
    return FinalizeAnswer{std::move(slug_), std::move(token_)};
  }

 private:
  enum State : uint8_t {
    kStart,         // before the first byte: a byte order mark may come
    kBom1,          // after 0xEF
    kBom2,          // after 0xEF 0xBB
    kTop,           // before the first value
    kValue,         // before a value in a container
    kArrayFirst,    // after "[": a value or "]"
    kObjectFirst,   // after "{": a name or "}"
    kName,          // after "," in an object
    kColon,         // after a member name
    kAfter,         // after a value in a container: "," or the close
    kString,        // in a string
    kEscape,        // after "\" in a string
    kHex,           // in the four digits of a \u escape
    kLowBackslash,  // after a \u escape of a high surrogate
    kLowU,          // after its "\"
    kNumber,
    kLiteral,  // in true, false or null
    kDone,
    kFailed,
  };
  enum NumberPart : uint8_t { kSign, kZero, kInt, kDot, kFraction, kE, kExpSign, kExp };

  static bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  static bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

  void failWith(const std::string& reason) {
    error_ = format("parse error at byte %zu: %s", offset_, reason.c_str());
    state_ = kFailed;
    raw_ = nullptr;
    text_ = nullptr;
  }

  // A kept value past its limit: the answer is refused at once, so that its
  // memory stays small however much more the service sends.
  void tooLong() {
    error_ = "the value of \"slug\" or \"token\" is longer than " + sizeText(kValueLimit);
    state_ = kFailed;
    raw_ = nullptr;
    text_ = nullptr;
  }

  void refuse(const char* type) {
    error_ = std::string("the answer is a JSON ") + type + ", not an object";
    state_ = kFailed;
  }

  bool inTopObject() const { return stack_.size() == 1; }

  void step(unsigned char c) {
    switch (state_) {
      case kStart:
        if (c == 0xEF) {
          state_ = kBom1;
          return;
        }
        state_ = kTop;
        return step(c);
      case kBom1:
        return c == 0xBB ? void(state_ = kBom2) : failWith("invalid byte order mark");
      case kBom2:
        return c == 0xBF ? void(state_ = kTop) : failWith("invalid byte order mark");
      case kTop:
        if (isSpace(c)) return;
        if (c == '{') return open(true);
        if (c == 'n') return literal("null");
        if (c == '[') return refuse("array");
        if (c == '"') return refuse("string");
        if (c == 't' || c == 'f') return refuse("boolean");
        if (c == '-' || isDigit(c)) return refuse("number");
        return unexpected(c);
      case kValue:
        if (isSpace(c)) return;
        return value(c);
      case kArrayFirst:
        if (isSpace(c)) return;
        if (c == ']') return close();
        return value(c);
      case kObjectFirst:
        if (isSpace(c)) return;
        if (c == '}') return close();
        [[fallthrough]];
      case kName:
        if (isSpace(c)) return;
        if (c != '"') return unexpected(c);
        name_.clear();
        return string(true);
      case kColon:
        if (isSpace(c)) return;
        if (c != ':') return unexpected(c);
        state_ = kValue;
        return;
      case kAfter:
        if (isSpace(c)) return;
        if (c == ',') {
          state_ = stack_.back() ? kName : kValue;
          return;
        }
        if (c == (stack_.back() ? '}' : ']')) return close();
        return unexpected(c);
      case kString:
        return stringByte(c);
      case kEscape:
        return escape(c);
      case kHex:
        return hexDigit(c);
      case kLowBackslash:
        if (c != '\\') return failWith("a \\u escape of a high surrogate without its low one");
        state_ = kLowU;
        return;
      case kLowU:
        if (c != 'u') return failWith("a \\u escape of a high surrogate without its low one");
        hexCount_ = 0;
        code_ = 0;
        state_ = kHex;
        return;
      case kLiteral:
        if (c != literal_[literalAt_]) return failWith("invalid literal");
        if (literal_[++literalAt_] == '\0') endValue();
        return;
      case kNumber:  // taken by feed()
      case kDone:
      case kFailed:
        return;
    }
  }

  void unexpected(unsigned char c) {
    failWith(c == '\0' ? std::string("unexpected end of input") : "unexpected " + byteName(c));
  }

  // The first byte of a value in a container.
  void value(unsigned char c) {
    if (inTopObject() && target_ != nullptr) keepMember(c);
    if (c == '{') return open(true);
    if (c == '[') return open(false);
    if (c == '"') return string(false);
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    if (c == '-' || isDigit(c)) {
      number_ = c == '-' ? kSign : c == '0' ? kZero : kInt;
      digits_.clear();
      moreDigits_ = false;
      scale_ = 0;
      exponent_ = 0;
      negativeExponent_ = false;
      if (number_ == kInt) integerDigit(c);
      state_ = kNumber;
      return;
    }
    unexpected(c);
  }

  // Starts keeping the value of "slug" or "token" that begins with c.
  void keepMember(unsigned char c) {
    if (c == '"') {
      *target_ = std::string();
      text_ = &**target_;
      kept_ = nullptr;
    } else {
      rawText_ = "{\"slug\":";
      rawText_.push_back(static_cast<char>(c));
      raw_ = &rawText_;
      kept_ = target_;
    }
    target_ = nullptr;
  }

  void open(bool object) {
    stack_.push_back(object);
    state_ = object ? kObjectFirst : kArrayFirst;
  }

  void close() {
    stack_.pop_back();
    endValue();
  }

  void literal(const char* text) {
    literal_ = text;
    literalAt_ = 1;
    state_ = kLiteral;
  }

  void endValue() {
    if (stack_.empty()) {
      state_ = kDone;
      return;
    }
    state_ = kAfter;
    if (!inTopObject()) return;
    text_ = nullptr;
    if (raw_ != nullptr) {
      // The JSON reader writes the value back as the whole-answer path does.
      raw_ = nullptr;
      rawText_ += '}';
      Result<FinalizeAnswer> one = readFinalizeAnswer(rawText_);
      std::string().swap(rawText_);
      if (!one) return failWith(one.error().message());
      *kept_ = std::move(one->slug);
    }
  }

  // Whether c belongs to the number being read.
  bool continueNumber(unsigned char c) {
    bool digit = isDigit(c), e = c == 'e' || c == 'E';
    switch (number_) {
      case kSign:
        if (!digit) return false;
        number_ = c == '0' ? kZero : kInt;
        if (number_ == kInt) integerDigit(c);
        return true;
      case kInt:
        if (digit) {
          integerDigit(c);
          return true;
        }
        [[fallthrough]];
      case kZero:
        if (c == '.') {
          number_ = kDot;
        } else if (e) {
          number_ = kE;
        } else {
          return false;
        }
        return true;
      case kDot:
      case kFraction:
        if (digit) {
          number_ = kFraction;
          fractionDigit(c);
        } else if (number_ == kFraction && e) {
          number_ = kE;
        } else {
          return false;
        }
        return true;
      case kE:
        if (c == '+' || c == '-') {
          negativeExponent_ = c == '-';
          number_ = kExpSign;
          return true;
        }
        [[fallthrough]];
      case kExpSign:
      case kExp:
        if (!digit) return false;
        exponent_ = std::min<int64_t>(exponent_ * 10 + (c - '0'), kFar);
        number_ = kExp;
        return true;
    }
    return false;
  }

  // The value is 0.D x 10^scale_ x 10^exponent_, D being the significant
  // digits, of which the first kDigits are kept.
  void integerDigit(unsigned char c) {
    if (digits_.empty() && c == '0') return;
    ++scale_;
    significantDigit(c);
  }
  void fractionDigit(unsigned char c) {
    if (digits_.empty() && c == '0') {
      --scale_;
      return;
    }
    significantDigit(c);
  }
  void significantDigit(unsigned char c) {
    if (digits_.size() < kDigits) {
      digits_.push_back(static_cast<char>(c));
    } else if (c != '0') {
      moreDigits_ = true;
    }
  }

  // The JSON reader refuses a number that is too large for a double: one that
  // rounds to infinity. The largest double has 309 digits before the point, and
  // the least number that rounds past it, 2^1024 - 2^970, 309 significant ones:
  // kept digits and a trailing 1 for the rest decide it exactly.
  bool tooLarge() const {
    if (digits_.empty()) return false;
    int64_t magnitude = scale_ + (negativeExponent_ ? -exponent_ : exponent_);
    if (magnitude <= 300) return false;
    if (magnitude > 310) return true;
    std::string text = "0." + digits_ + (moreDigits_ ? "1" : "") + "e" + std::to_string(magnitude);
    double value = 0;
    return std::from_chars(text.data(), text.data() + text.size(), value).ec ==
           std::errc::result_out_of_range;
  }

  void endNumber() {
    if (number_ != kZero && number_ != kInt && number_ != kFraction && number_ != kExp) {
      return failWith("invalid number");
    }
    if (tooLarge()) return failWith("number too large");
    endValue();
  }

  void string(bool isName) {
    isName_ = isName;
    utf8Left_ = 0;
    state_ = kString;
  }

  // Decoded bytes of the string: a member name of the top object is matched,
  // the text of "slug" or "token" kept.
  void decoded(std::string_view bytes) {
    if (isName_) {
      if (inTopObject() && name_.size() <= 5) name_.append(bytes.substr(0, 6 - name_.size()));
    } else if (text_ != nullptr) {
      if (text_->size() + bytes.size() > kValueLimit) return tooLong();
      text_->append(bytes);
    }
  }

  void stringByte(unsigned char c) {
    if (utf8Left_ > 0) {
      if (c < utf8Low_ || c > utf8High_) return failWith("ill-formed UTF-8 in a string");
      --utf8Left_;
      utf8Low_ = 0x80;
      utf8High_ = 0xBF;
      return decoded(std::string_view(reinterpret_cast<const char*>(&c), 1));
    }
    if (c == '"') return endString();
    if (c == '\\') {
      state_ = kEscape;
      return;
    }
    if (c < 0x20) return failWith(format("control character U+%04X in a string", c));
    // The well-formed sequences of UTF-8: no overlong forms, no surrogates,
    // nothing past U+10FFFF.
    utf8Low_ = 0x80;
    utf8High_ = 0xBF;
    if (c < 0x80) {
      utf8Left_ = 0;
    } else if (c >= 0xC2 && c <= 0xDF) {
      utf8Left_ = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      utf8Left_ = 2;
      if (c == 0xE0) utf8Low_ = 0xA0;
      if (c == 0xED) utf8High_ = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      utf8Left_ = 3;
      if (c == 0xF0) utf8Low_ = 0x90;
      if (c == 0xF4) utf8High_ = 0x8F;
    } else {
      return failWith("ill-formed UTF-8 in a string");
    }
    decoded(std::string_view(reinterpret_cast<const char*>(&c), 1));
  }

  void escape(unsigned char c) {
    const char* from = "\"\\/bfnrt";
    const char* to = "\"\\/\b\f\n\r\t";
    if (c == 'u') {
      hexCount_ = 0;
      code_ = 0;
      high_ = 0;
      state_ = kHex;
      return;
    }
    for (int i = 0; from[i] != '\0'; ++i) {
      if (c == static_cast<unsigned char>(from[i])) {
        state_ = kString;
        return decoded(std::string_view(&to[i], 1));
      }
    }
    failWith("invalid escape " + byteName(c) + " in a string");
  }

  void hexDigit(unsigned char c) {
    int v = isDigit(c)               ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (v < 0) return failWith("a \\u escape without four hexadecimal digits");
    code_ = code_ * 16 + static_cast<uint32_t>(v);
    if (++hexCount_ < 4) return;
    uint32_t cp = code_;
    if (high_ != 0) {
      if (cp < 0xDC00 || cp > 0xDFFF) {
        return failWith("a \\u escape of a high surrogate without its low one");
      }
      cp = 0x10000 + ((high_ - 0xD800) << 10) + (cp - 0xDC00);
      high_ = 0;
    } else if (cp >= 0xD800 && cp <= 0xDBFF) {
      high_ = cp;
      state_ = kLowBackslash;
      return;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return failWith("a \\u escape of a low surrogate without its high one");
    }
    char utf8[4];
    size_t n;
    if (cp < 0x80) {
      utf8[0] = static_cast<char>(cp);
      n = 1;
    } else if (cp < 0x800) {
      utf8[0] = static_cast<char>(0xC0 | (cp >> 6));
      utf8[1] = static_cast<char>(0x80 | (cp & 0x3F));
      n = 2;
    } else if (cp < 0x10000) {
      utf8[0] = static_cast<char>(0xE0 | (cp >> 12));
      utf8[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      utf8[2] = static_cast<char>(0x80 | (cp & 0x3F));
      n = 3;
    } else {
      utf8[0] = static_cast<char>(0xF0 | (cp >> 18));
      utf8[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      utf8[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      utf8[3] = static_cast<char>(0x80 | (cp & 0x3F));
      n = 4;
    }
    state_ = kString;
    decoded(std::string_view(utf8, n));
  }

  void endString() {
    if (!isName_) return endValue();
    state_ = kColon;
    if (!inTopObject()) return;
    target_ = name_ == "slug" ? &slug_ : name_ == "token" ? &token_ : nullptr;
  }

  State state_ = kStart;
  size_t offset_ = 0;        // bytes fed so far
  std::string error_;        // set in kFailed
  std::vector<bool> stack_;  // the open containers, outermost first: true for an object

  static constexpr size_t kDigits = 330;
  static constexpr int64_t kFar = int64_t{1} << 40;  // past any limit of a double
  NumberPart number_ = kSign;
  std::string digits_;       // the significant digits of the number, up to kDigits
  bool moreDigits_ = false;  // a digit other than 0 followed them
  int64_t scale_ = 0, exponent_ = 0;
  bool negativeExponent_ = false;
  const char* literal_ = "";
  size_t literalAt_ = 0;
  bool isName_ = false;
  int utf8Left_ = 0;                                // continuation bytes still due in a string
  unsigned char utf8Low_ = 0x80, utf8High_ = 0xBF;  // the range of the next one
  int hexCount_ = 0;
  uint32_t code_ = 0, high_ = 0;

  std::string name_;  // a member name of the top object, up to one byte past "token"
  std::optional<std::string> slug_, token_;
  std::optional<std::string>* target_ = nullptr;  // the member whose value comes next
  std::string* text_ = nullptr;                   // where the text of a kept member is decoded to
  std::string* raw_ = nullptr;                    // where the JSON text of a kept member goes
  std::string rawText_;                           // that text, as the value of a one-member object
  std::optional<std::string>* kept_ = nullptr;    // the member raw_ is for
};

FinalizeAnswerStream::FinalizeAnswerStream(size_t wholeLimit, size_t sizeLimit)
    : wholeLimit_(wholeLimit), sizeLimit_(sizeLimit), scanner_(std::make_unique<Scanner>()) {}
FinalizeAnswerStream::~FinalizeAnswerStream() = default;
FinalizeAnswerStream::FinalizeAnswerStream(FinalizeAnswerStream&&) noexcept = default;
FinalizeAnswerStream& FinalizeAnswerStream::operator=(FinalizeAnswerStream&&) noexcept = default;

bool FinalizeAnswerStream::take(std::string_view piece) {
  received_ += piece.size();
  for (size_t i = 0; i < piece.size() && !scanner_->settled() && !tooLarge_; ++i) {
    if (scanned_ == sizeLimit_) {
      tooLarge_ = true;
      break;
    }
    scanner_->feed(static_cast<unsigned char>(piece[i]));
    ++scanned_;
  }
  if (keeping_ && received_ <= wholeLimit_) {
    kept_.append(piece);
  } else if (keeping_) {
    keeping_ = false;
    std::string().swap(kept_);
  }
  return keeping_ || !(scanner_->settled() || tooLarge_);
}

Result<FinalizeAnswer> FinalizeAnswerStream::finish() {
  if (keeping_) return readFinalizeAnswer(kept_);
  if (tooLarge_) return fail(Error("the answer is larger than " + sizeText(sizeLimit_)));
  return scanner_->answer();
}

}  // namespace hoistr::service
