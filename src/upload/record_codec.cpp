#include "upload/record_codec.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/ascii.h"
#include "platform/quote.h"
#include "platform/strings.h"

namespace hoistr::upload {
namespace {

using Json = nlohmann::ordered_json;

// ---- writing

// The length of the valid UTF-8 sequence that starts at s[i], or 0 when the byte
// there starts none: overlong forms, surrogates and code points past U+10FFFF are
// not valid.
size_t utf8SequenceLength(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  size_t n;
  unsigned char lo = 0x80, hi = 0xbf;  // the range of the second byte
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c == 0xe0) {
    n = 3, lo = 0xa0;
  } else if ((c >= 0xe1 && c <= 0xec) || c == 0xee || c == 0xef) {
    n = 3;
  } else if (c == 0xed) {
    n = 3, hi = 0x9f;
  } else if (c == 0xf0) {
    n = 4, lo = 0x90;
  } else if (c >= 0xf1 && c <= 0xf3) {
    n = 4;
  } else if (c == 0xf4) {
    n = 4, hi = 0x8f;
  } else {
    return 0;
  }
  if (i + n > s.size() || byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) return 0;
  }
  return n;
}

void appendString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          out += format("\\u%04x", c);
          break;
        default:
          if (c < 0x20) {
            out += format("\\u%04x", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = utf8SequenceLength(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    std::string_view sequence = s.substr(i, n);
    if (sequence == "\u2028") {
      out += "\\u2028";
    } else if (sequence == "\u2029") {
      out += "\\u2029";
    } else {
      out += sequence;
    }
    i += n;
  }
  out += '"';
}

// ---- reading

// Field names compared without regard to case: ASCII letters, and the two
// non-ASCII letters whose simple case folding is an ASCII one (the long s and
// the Kelvin sign).
std::string foldName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    std::string_view rest = name.substr(i);
    if (rest.starts_with("\u017f")) {
      out += 's';
      i += 1;
    } else if (rest.starts_with("\u212a")) {
      out += 'k';
      i += 2;
    } else {
      out += asciiLower(name[i]);
    }
  }
  return out;
}

std::string describe(const Json& value) {
  std::string type = value.type_name();
  return (value.is_object() || value.is_array() ? "an " : "a ") + type;
}

enum Field { kUploadID, kFileDigest, kPartNr, kDigest, kFieldCount };
constexpr const char* kFieldNames[kFieldCount] = {"UploadID", "FileDigest", "PartNr", "Digest"};

Error setField(Part& part, Field field, const Json& value) {
  if (value.is_null()) return Error::OK();
  if (field == kPartNr) {
    if (value.is_number_unsigned()) {
      uint64_t n = value.get<uint64_t>();
      if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return errorf("\"PartNr\" %s is past the signed 64-bit range", value.dump().c_str());
      }
      part.PartNr = static_cast<int64_t>(n);
    } else if (value.is_number_integer()) {
      part.PartNr = value.get<int64_t>();
    } else if (value.is_number()) {
      return errorf("\"PartNr\" %s is not a whole number in the signed 64-bit range",
                    value.dump().c_str());
    } else {
      return errorf("\"PartNr\" is %s, not a number", describe(value).c_str());
    }
    return Error::OK();
  }
  if (!value.is_string()) {
    return errorf("\"%s\" is %s, not a string", kFieldNames[field], describe(value).c_str());
  }
  std::string text = value.get<std::string>();
  switch (field) {
    case kUploadID:
      part.UploadID = std::move(text);
      break;
    case kFileDigest:
      part.FileDigest = std::move(text);
      break;
    case kDigest:
      part.Digest = std::move(text);
      break;
    default:
      break;
  }
  return Error::OK();
}

// A member's value as a Part. A member named exactly like a field fills it;
// otherwise the last member whose name matches without regard to case does.
Result<Part> decodePart(const Json& value) {
  Part part;
  if (value.is_null()) return part;
  if (!value.is_object()) return fail(errorf("%s, not an object", describe(value).c_str()));
  bool exact[kFieldCount] = {};
  for (auto it = value.begin(); it != value.end(); ++it) {
    for (int f = 0; f < kFieldCount; ++f) {
      if (it.key() != kFieldNames[f]) continue;
      exact[f] = true;
      if (Error err = setField(part, Field(f), it.value()); !err.ok()) return fail(err);
    }
  }
  for (auto it = value.begin(); it != value.end(); ++it) {
    std::string folded = foldName(it.key());
    for (int f = 0; f < kFieldCount; ++f) {
      if (it.key() == kFieldNames[f] || folded != foldName(kFieldNames[f])) continue;
      // Checked even when an exact member decides the field: a wrong type is an error.
      Part scratch;
      Part& target = exact[f] ? scratch : part;
      if (Error err = setField(target, Field(f), it.value()); !err.ok()) return fail(err);
    }
  }
  return part;
}

// The JSON reader's message without its internal tag ("[json.exception...] ").
std::string readerMessage(const std::exception& e) {
  std::string_view message = e.what();
  if (message.starts_with("[json.exception.")) {
    size_t end = message.find("] ");
    if (end != std::string_view::npos) message.remove_prefix(end + 2);
  }
  return std::string(message);
}

// Reads the record event by event. The document model of ordered JSON finds
// each new member by a linear search, so a record of 50,000 parts took half a
// minute to load; here the top-level members go into a hash index. Of a
// member's value only what decodePart looks at is kept: its type, and for an
// object the members named like a field (scalars as they are, containers as
// empty ones of their type), so that nothing hostile deep inside is built.
class RecordReader final : public nlohmann::json_sax<Json> {
 public:
  Json first;  // the record's value, empty when it is an object or array
  // The top-level members in the order they first came, each with its last value.
  std::vector<std::pair<std::string, Json>> members;
  std::string error;  // the JSON reader's message

  bool null() override { return scalar(nullptr); }
  bool boolean(bool v) override { return scalar(v); }
  bool number_integer(number_integer_t v) override { return scalar(v); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(v); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(v); }
  bool string(string_t& v) override { return scalar(std::move(v)); }
  bool binary(binary_t&) override { return true; }  // JSON text has none
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    if (depth_ == 1) {
      memberKey_ = std::move(k);
    } else if (depth_ == 2) {
      fieldKey_.reset();
      std::string folded = foldName(k);
      for (const char* name : kFieldNames) {
        if (folded == foldName(name)) fieldKey_ = std::move(k);
      }
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = readerMessage(e);
    return false;
  }

 private:
  bool scalar(Json v) {
    if (depth_ == 0) {
      first = std::move(v);
    } else if (depth_ == 1 && first.is_object()) {
      setMember(std::move(v));
    } else if (depth_ == 2 && value_.is_object() && fieldKey_) {
      value_[*fieldKey_] = std::move(v);
    }
    return true;
  }

  bool open(Json empty) {
    if (depth_ == 0) {
      first = std::move(empty);
    } else if (depth_ == 1) {
      value_ = std::move(empty);
    } else if (depth_ == 2 && value_.is_object() && fieldKey_) {
      value_[*fieldKey_] = std::move(empty);  // a field holding a container: its type counts
    }
    ++depth_;
    return true;
  }

  bool close() {
    if (--depth_ == 1 && first.is_object()) setMember(std::move(value_));
    return true;
  }

  void setMember(Json v) {
    auto [at, fresh] = index_.try_emplace(memberKey_, members.size());
    if (fresh) {
      members.emplace_back(memberKey_, std::move(v));
    } else {
      members[at->second].second = std::move(v);
    }
  }

  size_t depth_ = 0;  // containers open around the current event
  std::string memberKey_;
  std::optional<std::string> fieldKey_;            // the key at depth 2, when named like a field
  Json value_;                                     // the member's value being read
  std::unordered_map<std::string, size_t> index_;  // member name → place in members
};

}  // namespace

std::string encodeRecord(const std::map<std::string, Part>& parts) {
  // std::map orders std::string keys by their bytes taken as unsigned: the
  // member order of the record.
  std::string out = "{";
  bool first = true;
  for (const auto& [key, part] : parts) {
    if (!first) out += ',';
    first = false;
    appendString(out, key);
    out += ":{\"UploadID\":";
    appendString(out, part.UploadID);
    out += ",\"FileDigest\":";
    appendString(out, part.FileDigest);
    out += ",\"PartNr\":";
    out += std::to_string(part.PartNr);
    out += ",\"Digest\":";
    appendString(out, part.Digest);
    out += '}';
  }
  out += '}';
  return out;
}

Result<std::map<std::string, Part>> decodeRecord(std::string_view content) {
  // The reader would skip a byte order mark; the record allows only white space
  // around its value.
  if (content.starts_with("\xef\xbb\xbf")) {
    return fail(Error("invalid character at the start: a byte order mark"));
  }
  RecordReader reader;
  if (!Json::sax_parse(content.data(), content.data() + content.size(), &reader)) {
    return fail(Error(reader.error));
  }
  std::map<std::string, Part> parts;
  if (reader.first.is_null()) return parts;
  if (!reader.first.is_object()) {
    return fail(errorf("the record is %s, not an object", describe(reader.first).c_str()));
  }
  for (const auto& [key, value] : reader.members) {
    Result<Part> part = decodePart(value);
    if (!part) {
      return fail(errorf("member %s: %s", quote(key).c_str(), part.error().message().c_str()));
    }
    parts[key] = std::move(*part);
  }
  return parts;
}

}  // namespace hoistr::upload
