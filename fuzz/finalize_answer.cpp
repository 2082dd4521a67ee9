// Fuzz target: the reader of the service's answer to the finalization. The input
// is an answer body. Besides never failing badly, the reader gives, in whatever
// pieces the body comes, what it gives for the whole body; it takes only the
// first value, so anything after an answer it accepts changes nothing; a kept
// text is UTF-8 without control characters, and any other kept value is
// compact JSON text that reads back as the member's value; and a JSON object
// that nlohmann reads whole is refused only for a reason of our own.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "check.h"
#include "service/finalize_answer.h"

namespace {

using hoistr::fuzz::check;
using hoistr::service::FinalizeAnswer;

bool sameAnswer(const FinalizeAnswer& a, const FinalizeAnswer& b) {
  return a.slug == b.slug && a.token == b.token;
}

// The body given to a stream in pieces of varying sizes, as the network cuts it.
hoistr::Result<FinalizeAnswer> streamed(const std::string& body) {
  hoistr::service::FinalizeAnswerStream stream;
  static const size_t sizes[] = {1, 2, 5, 13, 64, 3};
  for (size_t at = 0, i = 0; at < body.size(); at += sizes[i++ % 6]) {
    if (!stream.take(std::string_view(body).substr(at, sizes[i % 6]))) break;
  }
  return stream.finish();
}

bool showable(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) return false;
    if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      return false;  // U+0080 to U+009F
    }
  }
  return hoistr::fuzz::isValidUtf8(text);
}

// The refusals that are ours, not the parser's.
bool ourRefusal(const std::string& message) {
  return message.starts_with("the value of ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  auto answer = hoistr::service::readFinalizeAnswer(body);

  auto pieces = streamed(body);
  check(pieces.has_value() == answer.has_value() && (!answer || sameAnswer(*pieces, *answer)),
        "a body read in pieces reads as the whole body", body);

  if (!answer) {
    check(!answer.error().message().empty() && answer.error().message().size() < 200,
          "a rejected answer has a short message", body);
  } else {
    for (const auto* member : {&answer->slug, &answer->token}) {
      check(!*member || showable(**member), "a kept value is UTF-8 without control characters",
            body);
    }
    auto followed = hoistr::service::readFinalizeAnswer(body + " \x01trailing {\"slug\":\"x\"}");
    check(followed.has_value() && sameAnswer(*followed, *answer),
          "what follows the first value is ignored", body);
  }

  // The same body read as one whole JSON document as the reference. Its reader
  // takes one call per level: bodies past 16 KiB, which may nest deeper than the
  // stack allows it, are left out.
  if (size > 16 * 1024) return 0;
  nlohmann::json whole = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!whole.is_object()) return 0;
  // nlohmann skips a byte order mark, which is no white space before a value.
  bool bom = body.starts_with("\xEF\xBB\xBF");
  check(answer || bom || ourRefusal(answer.error().message()),
        "a JSON object is refused only for a reason of ours", body);
  if (!answer) return 0;
  for (const char* name : {"slug", "token"}) {
    const std::optional<std::string>& got =
        std::string_view(name) == "slug" ? answer->slug : answer->token;
    auto it = whole.find(name);
    if (it == whole.end() || it->is_null()) {
      check(!got.has_value(), "an absent or null member stays absent", body);
    } else if (it->is_string()) {
      check(got == it->get<std::string>(), "a text member is its text", body);
    } else {
      bool same = got.has_value() &&
                  nlohmann::json::parse(*got, nullptr, /*allow_exceptions=*/false) == *it;
      check(same, "any other member is compact JSON text of its value", body);
    }
  }
  return 0;
}
