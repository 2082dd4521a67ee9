#include "service/finalize_answer.h"

#include <nlohmann/json.hpp>
#include <utf8proc.h>
#include <yajl/yajl_parse.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "platform/strings.h"

namespace hoistr::service {
namespace {

// "64 MiB", or the number of bytes.
std::string sizeText(size_t bytes) {
  if (bytes >= (size_t{1} << 20) && bytes % (size_t{1} << 20) == 0) {
    return format("%zu MiB", bytes >> 20);
  }
  return format("%zu bytes", bytes);
}

// yajl grows its stack of open containers 128 bytes at a time, each step a
// realloc: an answer nested a million deep would cost thousands of copies of
// it. Its blocks get room to grow instead, twice what they last needed, and a
// realloc within that room keeps the block. The room is kept in front of it.
constexpr size_t kRoomHeader = alignof(std::max_align_t);

void* withRoom(unsigned char* base, size_t room) {
  if (base == nullptr) return nullptr;
  std::memcpy(base, &room, sizeof room);
  return base + kRoomHeader;
}

void* blockMalloc(void*, size_t size) {
  return withRoom(static_cast<unsigned char*>(std::malloc(kRoomHeader + size)), size);
}

void blockFree(void*, void* block) {
  if (block != nullptr) std::free(static_cast<unsigned char*>(block) - kRoomHeader);
}

void* blockRealloc(void* context, void* block, size_t size) {
  if (block == nullptr) return blockMalloc(context, size);
  unsigned char* base = static_cast<unsigned char*>(block) - kRoomHeader;
  size_t room = 0;
  std::memcpy(&room, base, sizeof room);
  if (size <= room) return block;
  size_t grown = std::max(size, 2 * room);
  return withRoom(static_cast<unsigned char*>(std::realloc(base, kRoomHeader + grown)), grown);
}

// Why a kept text cannot be shown: a control character (C0, DEL or C1) or a
// byte sequence that is no UTF-8 (the parser turns a lone low surrogate escape
// into one). Empty when it can.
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

}  // namespace

// Takes the body piece by piece into yajl's push parser and keeps, from its
// events, the values of the top-level members "slug" and "token": a text as it
// is, any other value as compact JSON text built from its events (a container
// of any depth without recursion). Everything else is dropped as it passes;
// besides those values, the memory that grows with the answer is the parser's
// (one byte per open container, and the token it is in) and one bit per open
// container of a kept value.
class FinalizeAnswerStream::Reader {
 public:
  explicit Reader(size_t sizeLimit) : sizeLimit_(sizeLimit) {
    static const yajl_callbacks callbacks = {
        &Reader::onNull, &Reader::onBoolean, nullptr, nullptr, &Reader::onNumber,
        &Reader::onString, &Reader::onStartMap, &Reader::onKey, &Reader::onEnd,
        &Reader::onStartArray, &Reader::onEnd,
    };
    static yajl_alloc_funcs blocks = {&blockMalloc, &blockRealloc, &blockFree, nullptr};
    parser_ = yajl_alloc(&callbacks, &blocks, this);
    if (parser_ == nullptr) throw std::bad_alloc();
    // The first value counts; whatever follows it is not read.
    yajl_config(parser_, yajl_allow_trailing_garbage, 1);
  }
  ~Reader() { yajl_free(parser_); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // True once the outcome is known: the first value has ended, or it is refused.
  bool settled() const { return state_ != kReading; }

  void take(std::string_view piece) {
    if (settled()) return;
    std::string_view fits = piece.substr(0, sizeLimit_ - taken_);
    taken_ += fits.size();
    if (!held_.empty() || fits.size() < gathered()) {
      // Room that doubles, kept from one gathering to the next: freed and made
      // anew each time, it would cost memory where freed blocks are not reused
      // at once (as under a memory checker).
      if (held_.capacity() < gathered()) held_.reserve(std::max(gathered(), 2 * held_.capacity()));
      held_.append(fits);
      if (held_.size() >= gathered()) feedHeld();
    } else {
      feed(fits);
    }
    if (!settled() && fits.size() < piece.size()) {
      feedHeld();
      if (!settled()) failWith("the answer is larger than " + sizeText(sizeLimit_));
    }
  }

  Result<FinalizeAnswer> finish() {
    feedHeld();
    // A number at the very end is only known to have ended here.
    if (!settled() && yajl_complete_parse(parser_) != yajl_status_ok && !settled()) {
      failWith(parseError(fed_));
    }
    if (state_ == kFailed) return fail(Error(error_));
    if (state_ != kDone) {
      return fail(Error(format("parse error at byte %zu: unexpected end of input", fed_ + 1)));
    }
    return FinalizeAnswer{std::move(slug_), std::move(token_)};
  }

 private:
  enum State : uint8_t { kReading, kDone, kFailed };

  // The reader of a parser's event, which has just read the token of it.
  static Reader& of(void* context) {
    Reader& r = *static_cast<Reader*>(context);
    r.lastEventEnd_ = r.feedStart_ + yajl_get_bytes_consumed(r.parser_);
    return r;
  }

  // yajl keeps a token that a piece leaves unfinished and reads it again from
  // its start with each further piece: a text of 64 MiB arriving 16 KiB at a
  // time would be read thousands of times over. Past 64 KiB since the last
  // event, pieces are gathered until they add an eighth of what the parser may
  // hold so far, so that each byte is read some nine times at most.
  size_t gathered() const {
    size_t open = fed_ - lastEventEnd_;
    return open < (size_t{64} << 10) ? 0 : open / 8;
  }

  void feed(std::string_view bytes) {
    if (bytes.empty() || settled()) return;
    feedStart_ = fed_;
    fed_ += bytes.size();
    yajl_status status =
        yajl_parse(parser_, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    if (status == yajl_status_error && !settled()) {
      failWith(parseError(feedStart_ + yajl_get_bytes_consumed(parser_)));
    }
  }
  void feedHeld() {
    feed(held_);
    held_.clear();
  }

  static int onNull(void* c) { return of(c).scalar("null", std::nullopt, "null"); }
  static int onBoolean(void* c, int v) {
    const char* text = v ? "true" : "false";
    return of(c).scalar("boolean", text, text);
  }
  static int onNumber(void* c, const char* v, size_t n) {
    Reader& r = of(c);
    if (r.depth_ > 0 && !r.keeps()) return 1;
    std::string text(v, n);
    return r.scalar("number", text, text);
  }
  static int onString(void* c, const unsigned char* v, size_t n) {
    Reader& r = of(c);
    if (r.depth_ > 0 && !r.keeps()) return 1;
    std::string text(reinterpret_cast<const char*>(v), n);
    if (r.depth_ == 1) {
      if (std::string why = unshowable(text); !why.empty()) {
        return r.refuse("the value of \"" + std::string(r.targetName_) + "\" " + why);
      }
      return r.scalar("string", std::move(text), "");
    }
    return r.scalar("string", std::nullopt, r.depth_ > 0 ? quoted(text) : "");
  }
  static int onStartMap(void* c) { return of(c).open("object", '{'); }
  static int onStartArray(void* c) { return of(c).open("array", '['); }
  static int onEnd(void* c) { return of(c).close(); }
  static int onKey(void* c, const unsigned char* k, size_t n) {
    Reader& r = of(c);
    std::string_view key(reinterpret_cast<const char*>(k), n);
    if (r.depth_ == 1) {
      r.target_ = key == "slug" ? &r.slug_ : key == "token" ? &r.token_ : nullptr;
      r.targetName_ = key == "slug" ? "slug" : "token";
    } else if (r.capturing()) {
      r.separate();
      r.text_ += quoted(std::string(key));
      r.text_ += ':';
      r.afterKey_ = true;
      return r.checkLength();
    }
    return 1;
  }

  // A text inside the JSON text of a kept value, written in ASCII: control
  // characters, DEL and all beyond ASCII as \u escapes, so that the kept text
  // shows safely whatever it holds; a byte sequence that is no UTF-8 becomes
  // U+FFFD.
  static std::string quoted(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', /*ensure_ascii=*/true,
                                     nlohmann::json::error_handler_t::replace);
  }

  bool capturing() const { return !first_.empty(); }
  // The event at hand is part of a value that is kept.
  bool keeps() const { return (depth_ == 1 && target_ != nullptr) || capturing(); }

  // A value that is no container: `member` is what it gives a kept member (null
  // gives none), `text` its JSON text inside a kept container.
  int scalar(const char* type, std::optional<std::string> member, const std::string& text) {
    if (depth_ == 0) {
      if (std::string_view(type) != "null") return refuseType(type);
      state_ = kDone;  // an answer of null has neither member
    } else if (depth_ == 1 && target_ != nullptr) {
      if (member && member->size() > kValueLimit) return tooLong();
      *target_ = std::move(member);
      target_ = nullptr;
    } else if (capturing()) {
      separate();
      text_ += text;
      return checkLength();
    }
    return 1;
  }

  int open(const char* type, char bracket) {
    if (depth_ == 0 && bracket != '{') return refuseType(type);
    if ((depth_ == 1 && target_ != nullptr) || capturing()) {
      if (capturing()) separate();
      text_ += bracket;
      first_.push_back(true);
      isObject_.push_back(bracket == '{');
      if (checkLength() == 0) return 0;
    }
    ++depth_;
    return 1;
  }

  int close() {
    --depth_;
    if (capturing()) {
      text_ += isObject_.back() ? '}' : ']';
      first_.pop_back();
      isObject_.pop_back();
      if (int ok = checkLength(); ok == 0) return ok;
      if (!capturing()) {
        *target_ = std::move(text_);
        text_.clear();
        target_ = nullptr;
      }
    }
    if (depth_ == 0) state_ = kDone;  // the answer's object has ended
    return 1;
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

  int checkLength() { return text_.size() > kValueLimit ? tooLong() : 1; }

  int tooLong() {
    return refuse("the value of \"slug\" or \"token\" is longer than " + sizeText(kValueLimit));
  }
  int refuseType(const char* type) {
    return refuse(std::string("the answer is a JSON ") + type + ", not an object");
  }
  int refuse(std::string why) {
    failWith(std::move(why));
    return 0;  // stops the parser
  }
  void failWith(std::string why) {
    error_ = std::move(why);
    state_ = kFailed;
    std::string().swap(text_);
  }

  // The parser's own words, and where it stopped: `near` is the count of bytes
  // read when it did, which may be past the byte at fault by one. An answer that
  // ends too soon is known to end exactly after the bytes given.
  std::string parseError(size_t near) {
    unsigned char* words = yajl_get_error(parser_, 0, nullptr, 0);
    std::string why = words != nullptr ? reinterpret_cast<const char*>(words) : "";
    if (words != nullptr) yajl_free_error(parser_, words);
    for (std::string_view kind : {"lexical error: ", "parse error: "}) {
      if (why.starts_with(kind)) why.erase(0, kind.size());
    }
    while (!why.empty() && (why.back() == '\n' || why.back() == '.')) why.pop_back();
    if (why == "premature EOF") {
      return format("parse error at byte %zu: unexpected end of input", fed_ + 1);
    }
    return format("parse error near byte %zu: %s", std::max<size_t>(near, 1), why.c_str());
  }

  yajl_handle parser_ = nullptr;
  size_t sizeLimit_;
  size_t taken_ = 0;         // bytes of the body taken
  size_t fed_ = 0;           // bytes given to the parser
  size_t feedStart_ = 0;     // bytes given to the parser before the piece it reads
  size_t lastEventEnd_ = 0;  // bytes up to the end of the last token with an event
  std::string held_;         // bytes taken and not yet given to the parser
  State state_ = kReading;
  std::string error_;  // set in kFailed

  uint64_t depth_ = 0;                            // containers open around the current event
  std::optional<std::string> slug_, token_;
  std::optional<std::string>* target_ = nullptr;  // slug or token while its value is read
  const char* targetName_ = "";
  std::string text_;         // JSON text of a container value of slug or token
  std::vector<bool> first_;     // per container open in text_: no element written yet
  std::vector<bool> isObject_;  // per container open in text_: an object, not an array
  bool afterKey_ = false;    // text_ ends with a member name and its colon
};

FinalizeAnswerStream::FinalizeAnswerStream(size_t sizeLimit)
    : reader_(std::make_unique<Reader>(sizeLimit)) {}
FinalizeAnswerStream::~FinalizeAnswerStream() = default;
FinalizeAnswerStream::FinalizeAnswerStream(FinalizeAnswerStream&&) noexcept = default;
FinalizeAnswerStream& FinalizeAnswerStream::operator=(FinalizeAnswerStream&&) noexcept = default;

bool FinalizeAnswerStream::take(std::string_view piece) {
  reader_->take(piece);
  return !reader_->settled();
}

Result<FinalizeAnswer> FinalizeAnswerStream::finish() {
  return reader_->finish();
}

Result<FinalizeAnswer> readFinalizeAnswer(std::string_view body) {
  FinalizeAnswerStream stream(std::numeric_limits<size_t>::max());
  stream.take(body);
  return stream.finish();
}

}  // namespace hoistr::service
