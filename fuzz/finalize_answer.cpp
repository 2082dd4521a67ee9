// Fuzz target: the reader of the service's answer to the finalization. The input
// is an answer body. Besides never failing badly, the reader takes only the first
// value: anything after an answer it accepts changes nothing; a member that is
// not text is kept as compact JSON text that reads back as the member's value
// (members of an object in the order they came, where the JSON library's own
// writer would sort them); and no message quotes much of the answer. The
// streaming reader gives, in whatever pieces the body comes, what the whole-body
// reader gives: the very same outcome for a body it keeps whole, and the same
// verdict and members for one it checks as it passes.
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
hoistr::Result<FinalizeAnswer> streamed(const std::string& body, size_t wholeLimit) {
  hoistr::service::FinalizeAnswerStream stream(wholeLimit);
  static const size_t sizes[] = {1, 2, 5, 13, 64, 3};
  for (size_t at = 0, i = 0; at < body.size(); at += sizes[i++ % 6]) {
    if (!stream.take(std::string_view(body).substr(at, sizes[i % 6]))) break;
  }
  return stream.finish();
}

// A member kept as it came: the text of a string, or JSON text for other values.
void checkMember(const std::optional<std::string>& member, const std::string& body) {
  if (!member) return;
  check(hoistr::fuzz::isValidUtf8(*member), "a member is valid UTF-8", body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  auto answer = hoistr::service::readFinalizeAnswer(body);

  auto kept = streamed(body, hoistr::service::FinalizeAnswerStream::kWholeLimit);
  check(kept.has_value() == answer.has_value() &&
            (answer ? sameAnswer(*kept, *answer)
                    : kept.error().message() == answer.error().message()),
        "a body kept whole reads as readFinalizeAnswer reads it", body);
  auto scanned = streamed(body, 0);
  check(scanned.has_value() == answer.has_value() && (!answer || sameAnswer(*scanned, *answer)),
        "a body checked as it streams reads as the whole body", body);
  if (!scanned) {
    check(!scanned.error().message().empty() && scanned.error().message().size() < 400,
          "a streamed answer's message is short", body);
  }

  if (!answer) {
    check(!answer.error().message().empty(), "a rejected answer has a message", body);
    // The reader's words and its position, and 80 bytes of the answer at most.
    check(answer.error().message().size() < 400, "a message quotes a short excerpt", body);
    return 0;
  }
  checkMember(answer->slug, body);
  checkMember(answer->token, body);

  auto followed = hoistr::service::readFinalizeAnswer(body + " \x01trailing {\"slug\":\"x\"}");
  check(followed.has_value() && sameAnswer(*followed, *answer),
        "what follows the first value is ignored", body);

  // The same body read as one whole JSON document as the reference. Its writer,
  // dump(), takes one call per level: bodies past 16 KiB, which may nest deeper
  // than the stack allows it, are left out.
  if (size > 16 * 1024) return 0;
  nlohmann::json whole = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (whole.is_object()) {
    for (const char* name : {"slug", "token"}) {
      const std::optional<std::string>& got =
          std::string_view(name) == "slug" ? answer->slug : answer->token;
      auto it = whole.find(name);
      if (it == whole.end() || it->is_null()) {
        check(!got.has_value(), "an absent or null member stays absent", body);
      } else if (it->is_string()) {
        check(got == it->get<std::string>(), "a text member is its text", body);
      } else {
        // Numbers beyond the range of a double read as infinity, which both
        // writers give as null; everything else must read back as the member.
        bool same = got.has_value() &&
                    (*got == it->dump() ||
                     nlohmann::json::parse(*got, nullptr, /*allow_exceptions=*/false) == *it);
        check(same, "any other member is compact JSON text of its value", body);
      }
    }
  }
  return 0;
}
