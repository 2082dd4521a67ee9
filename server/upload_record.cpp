#include "upload_record.h"

#include <ctime>
#include <nlohmann/json.hpp>

namespace hoistr::server {

using nlohmann::json;

std::string encodeRecord(const UploadRecord& record) {
  json j = json::object();
  j["id"] = record.id;
  j["created"] = record.created;
  j["filenames"] = record.filenames;
  if (record.finalized) {
    const FinalFile& f = *record.finalized;
    j["finalized"] = {{"file_digest", f.fileDigest},
                      {"filename", f.filename},
                      {"size", f.size},
                      {"slug", f.slug},
                      {"token", f.token}};
  }
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<UploadRecord> decodeRecord(std::string_view text) {
  json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return fail(Error("not a JSON object"));
  UploadRecord r;
  auto text_of = [&](const json& o, const char* key, std::string& out) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!text_of(j, "id", r.id) || !text_of(j, "created", r.created)) {
    return fail(Error("\"id\" or \"created\" is missing"));
  }
  if (auto it = j.find("filenames"); it != j.end()) {
    if (!it->is_object()) return fail(Error("\"filenames\" is not an object"));
    for (const auto& [digest, name] : it->items()) {
      if (!name.is_string()) return fail(Error("a file name is not text"));
      r.filenames[digest] = name.get<std::string>();
    }
  }
  if (auto it = j.find("finalized"); it != j.end() && !it->is_null()) {
    FinalFile f;
    auto size = it->find("size");
    if (!it->is_object() || !text_of(*it, "file_digest", f.fileDigest) ||
        !text_of(*it, "filename", f.filename) || !text_of(*it, "slug", f.slug) ||
        !text_of(*it, "token", f.token) || size == it->end() || !size->is_number_unsigned()) {
      return fail(Error("\"finalized\" is incomplete"));
    }
    f.size = size->get<uint64_t>();
    r.finalized = std::move(f);
  }
  return r;
}

std::string utcNow() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace hoistr::server
