// hoistr-server as its clients meet it: the built binary on a free port with a
// temporary data directory, driven over HTTP with libcurl, and with raw bytes
// for requests that no HTTP client would send.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/http.h"
#include "support/process.h"
#include "support/server.h"

namespace hoistr::testing {
namespace {

using nlohmann::json;

// A full part is 50 MiB (50 * 1048576). The tests use it as the largest body a part may have, with
// kPart + 1 as the smallest one refused. The same number stands as a literal in Content-Length
// headers, error texts and log texts below, so a change here has to reach those too.
constexpr size_t kPart = 52428800;
// Whether the text is `length` lowercase hexadecimal characters.
bool isHex(const std::string& text, size_t length) {
  // The search returns npos when no character lies outside the set, so an uppercase digit fails
  // even at the right length: "ab" with length 2 passes, "AB" and "abc" do not.
  return text.size() == length && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The last argument turns exceptions off: a malformed body gives a discarded value, for which
// is_object() and contains() are false. Calling value() on such a result still throws, as on
// anything that is not an object, so a test that does so on a bad body ends there with a failure.
json parsed(const std::string& body) {
  return json::parse(body, nullptr, false);
}

// The JSON error answer's message, or a note that the body is not one.
std::string errorOf(const HttpResponse& r) {
  json j = parsed(r.body);
  // The checks build on one another: contains() has to come before the subscript, which on a
  // non-const object would insert a null under a missing key. The note returned instead carries
  // the body, so a failed comparison with the expected message shows what the server really sent.
  if (!j.is_object() || !j.contains("error") || !j["error"].is_string()) {
    return "(no JSON error in " + r.body + ")";
  }
  return j["error"].get<std::string>();
}

// Every file under a directory with its size, the lock file left out, so that a
// test can show that a request changed nothing.
std::map<std::string, uintmax_t> snapshot(const std::string& dir) {
  std::map<std::string, uintmax_t> out;
  std::error_code ec;
  // With an error code the constructor gives an end iterator when the directory cannot be opened,
  // so the map stays empty instead of the test throwing. Directories are entered with size 0, so
  // one left behind shows up as a difference too. Names and sizes are compared, not contents.
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    std::string rel = std::filesystem::relative(it->path(), dir).string();
    if (rel == "lock") continue;
    out[rel] = it->is_regular_file() ? it->file_size() : 0;
  }
  return out;
}

// This form of is_empty throws when the directory does not exist, so a check that passes also
// shows that the directory is there.
bool emptyDir(const std::string& dir) {
  return std::filesystem::is_empty(dir);
}

// Gives each test a temporary directory, a data directory path inside it and a running server
// process on that path. The helpers build requests against whatever server currently runs, reading
// its URL at each call, so they go on working after a test has restarted it, on a new port or not.
class UploadService : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  // The new process is made before the assignment lets go of the old one, and two servers cannot
  // hold the same data directory. A test that restarts the server therefore ends the old one
  // first, with reset(), kill() or stop().
  void start(std::vector<std::string> extraArgs = {}) {
    server = std::make_unique<ServerProcess>(
        ServerConfig{.dataDir = data, .extraArgs = std::move(extraArgs)});
  }

  std::string query(const std::string& fileDigest, const std::string& partDigest, int number,
                    const std::string& filename = "data.bin") {
    // The values go into the query exactly as given. A file name with special characters has to be
    // percent-encoded by the caller, such as "my%20file%2B%C3%BC.bin".
    return "file_digest=" + fileDigest + "&filename=" + filename + "&part_digest=" + partDigest +
           "&part_number=" + std::to_string(number);
  }

  HttpResponse put(const std::string& id, const std::string& fileDigest, const std::string& body,
                   int number, bool chunked = false, std::string partDigest = "") {
    // Without a digest of its own the request names the true digest of its body. A caller that
    // passes another one gets a request whose body does not match its query, which is how the
    // tests provoke the digest refusal.
    if (partDigest.empty()) partDigest = sha256Hex(body);
    HttpRequest r;
    r.method = "PUT";
    r.url = server->url() + "/api/uploads/" + id + "?" + query(fileDigest, partDigest, number);
    r.body = body;
    r.chunked = chunked;
    return httpRequest(r);
  }

  HttpResponse finalize(const std::string& id, const std::string& fileDigest) {
    HttpRequest r;
    r.method = "POST";
    // The file digest in the path selects which stored parts are put together: an upload can hold
    // parts under several file digests, and finalizing with one of them looks at that set alone.
    r.url = server->url() + "/api/uploads/" + id + "/" + fileDigest + "/_finalize";
    r.headers = {"Content-Type: application/json"};
    return httpRequest(r);
  }

  HttpResponse request(const std::string& method, const std::string& path,
                       std::vector<std::string> headers = {}) {
    HttpRequest r;
    r.method = method;
    r.url = server->url() + path;
    r.headers = std::move(headers);
    return httpRequest(r);
  }

  // A finished upload of a file small enough for one part: its slug and token.
  std::pair<std::string, std::string> uploadSmallFile(const std::string& id,
                                                      const std::string& content,
                                                      const std::string& filename) {
    // With a single part, the part and the file are the same bytes, so one digest serves as both
    // in the query.
    std::string fd = sha256Hex(content);
    HttpRequest r;
    r.method = "PUT";
    r.url = server->url() + "/api/uploads/" + id + "?" + query(fd, fd, 1, filename);
    r.body = content;
    // EXPECT and not ASSERT, since the fatal macros return without a value and cannot stand in a
    // function that returns one. After a failure the function goes on, and a JSON answer without
    // the fields gives empty strings.
    EXPECT_EQ(httpRequest(r).status, 201);
    HttpResponse done = finalize(id, fd);
    EXPECT_EQ(done.status, 200) << done.body;
    json j = parsed(done.body);
    return {j.value("slug", ""), j.value("token", "")};
  }

  // The order of these members matters. The path in data is made from dir, so dir has to be
  // initialized first; and as members are destroyed in reverse, the server object goes before the
  // directory that its process writes to.
  TempDir dir;
  std::string data = dir.file("data");
  std::unique_ptr<ServerProcess> server;
};

TEST_F(UploadService, UploadsMadeByTheCommandAndByPostExist) {
  std::string fromCommand = createUpload(data);  // beside the running server
  HttpResponse post = request("POST", "/api/uploads");
  ASSERT_EQ(post.status, 201) << post.body;
  std::string fromPost = parsed(post.body).value("id", "");
  EXPECT_TRUE(isHex(fromCommand, 32)) << fromCommand;
  EXPECT_TRUE(isHex(fromPost, 32)) << post.body;
  EXPECT_NE(fromCommand, fromPost);

  for (const std::string& id : {fromCommand, fromPost}) {
    EXPECT_EQ(request("HEAD", "/api/uploads/" + id).status, 200) << id;
    HttpResponse get = request("GET", "/api/uploads/" + id);
    EXPECT_EQ(get.status, 200);
    // Comparing whole objects also catches an extra field in the answer, which a check of single
    // fields would let through.
    EXPECT_EQ(parsed(get.body), (json{{"id", id}, {"finalized", false}}));
  }
  // These IDs range from a well-formed one that was never created, through uppercase and short
  // ones, to encoded dots and slashes. For HEAD and GET they all end in the same 404; a PUT with
  // an ID of the wrong shape gets 400 instead, as the test of malformed part requests shows.
  for (const std::string& id :
       {std::string(32, '0'), std::string("ABCDEF0123456789ABCDEF0123456789"), std::string("short"),
        std::string("%2e%2e"), std::string("..%2F..%2Fetc")}) {
    EXPECT_EQ(request("HEAD", "/api/uploads/" + id).status, 404) << id;
    HttpResponse get = request("GET", "/api/uploads/" + id);
    EXPECT_EQ(get.status, 404) << id;
    EXPECT_NE(errorOf(get).find("no "), std::string::npos) << get.body;
  }
}

TEST_F(UploadService, PartsAreStoredRefusedAndReplacedByNumberAndDigest) {
  std::string id = createUpload(data);
  std::string a = randomBytes(1000, 1), b = randomBytes(2000, 2);
  std::string fd = sha256Hex("the whole file"), otherFd = sha256Hex("another file");
  // The steps run in order against one upload, and each builds on what the earlier ones stored.
  // Part 1 holds a after the first step, so the next two get 409; the fourth puts b in its place,
  // so b then gets 409. A stored part is found by file digest and number together, which is why
  // the same b under number 2, or under otherFd, is new and gets 201.
  struct Step {
    const char* what;
    std::string fileDigest, body;
    int number;
    bool chunked;
    std::string partDigest;  // empty: the body's own
    long status;
  } steps[] = {
      {"a new part", fd, a, 1, false, "", 201},
      {"the same part again, chunked", fd, a, 1, true, "", 409},
      {"the same part again, with a length", fd, a, 1, false, "", 409},
      {"other bytes under the same number replace it", fd, b, 1, true, "", 201},
      {"the replacement is now the stored part", fd, b, 1, false, "", 409},
      {"a body that is not its part_digest", fd, a, 1, false, sha256Hex("c"), 400},
      {"which left the stored part alone", fd, b, 1, true, "", 409},
      {"the same bytes under another number", fd, b, 2, true, "", 201},
      {"the same number under another file digest", otherFd, b, 1, false, "", 201},
      {"an empty body", fd, "", 3, false, "", 400},
  };
  for (const Step& s : steps) {
    HttpResponse r = put(id, s.fileDigest, s.body, s.number, s.chunked, s.partDigest);
    EXPECT_EQ(r.status, s.status) << s.what << ": " << r.body;
    if (s.status == 201) {
      EXPECT_EQ(parsed(r.body), (json{{"part_number", s.number}, {"size", s.body.size()}}))
          << s.what;
    } else {
      EXPECT_TRUE(parsed(r.body).contains("error")) << s.what << ": " << r.body;
    }
  }
  // The refusal names the digest of the bytes that arrived, here that of a, so a client can tell a
  // damaged body from a wrong query. The empty tmp directory afterwards shows that neither stored
  // nor refused bodies leave a working file behind.
  HttpResponse mismatch = put(id, fd, a, 1, false, sha256Hex("c"));
  EXPECT_EQ(parsed(mismatch.body).value("received_digest", ""), sha256Hex(a)) << mismatch.body;
  EXPECT_TRUE(emptyDir(data + "/tmp"));
}

TEST_F(UploadService, MalformedPartRequestsAreRefusedAndChangeNothing) {
  std::string id = createUpload(data);
  std::string d = sha256Hex("x");
  std::string good = "file_digest=" + d + "&filename=a.bin&part_digest=" + d + "&part_number=1";
  // Takes one parameter out of the good query. The added "&" lets the first parameter be found
  // like the others, and searching for "&name=" keeps a name from matching inside a value. For
  // "filename" the cut runs from "&filename" up to "&part_digest"; for "part_number", the last
  // one, no further "&" is found and the cut runs to the end. The added "&" is dropped again on
  // return.
  auto without = [&](const std::string& param) {
    std::string q = "&" + good;
    size_t at = q.find("&" + param + "=");
    size_t end = q.find('&', at + 1);
    q.erase(at, end == std::string::npos ? std::string::npos : end - at);
    return q.substr(1);
  };
  // Removing the parameter before appending it leaves it in the query once. The case that sends
  // part_number twice appends to the good query directly, and is refused for the repetition
  // although both values are valid.
  auto with = [&](const std::string& param, const std::string& value) {
    return without(param) + "&" + param + "=" + value;
  };
  // A malformed parameter or ID gets 400, and for a parameter the answer names it. A well-formed
  // ID that does not exist, or a path with an encoded slash, gets 404. A part number has one
  // accepted spelling: "01" is refused although it reads as 1, as are 0 and 10000001.
  struct Case {
    std::string target;
    long status;
    std::string parameter;  // the parameter the answer names, if any
  } cases[] = {
      {"/api/uploads/" + id + "?" + without("file_digest"), 400, "file_digest"},
      {"/api/uploads/" + id + "?" + without("filename"), 400, "filename"},
      {"/api/uploads/" + id + "?" + without("part_digest"), 400, "part_digest"},
      {"/api/uploads/" + id + "?" + without("part_number"), 400, "part_number"},
      {"/api/uploads/" + id + "?" + good + "&part_number=2", 400, "part_number"},
      {"/api/uploads/" + id + "?" + with("file_digest", std::string(64, 'A')), 400, "file_digest"},
      {"/api/uploads/" + id + "?" + with("file_digest", d.substr(1)), 400, "file_digest"},
      {"/api/uploads/" + id + "?" + with("part_digest", "..%2F..%2Fetc%2Fpasswd"), 400,
       "part_digest"},
      {"/api/uploads/" + id + "?" + with("part_number", "0"), 400, "part_number"},
      {"/api/uploads/" + id + "?" + with("part_number", "01"), 400, "part_number"},
      {"/api/uploads/" + id + "?" + with("part_number", "-1"), 400, "part_number"},
      {"/api/uploads/" + id + "?" + with("part_number", "1.5"), 400, "part_number"},
      {"/api/uploads/" + id + "?" + with("part_number", "10000001"), 400, "part_number"},
      {"/api/uploads/" + id + "?" + with("part_number", ""), 400, "part_number"},
      {"/api/uploads/" + id + "?" + with("filename", ""), 400, "filename"},
      {"/api/uploads/" + id + "?" + with("filename", "a%0D%0Ab"), 400, "filename"},
      {"/api/uploads/" + id + "?" + with("filename", "a%00b"), 400, "filename"},
      {"/api/uploads/" + id, 400, "file_digest"},
      {"/api/uploads/" + std::string(32, '0') + "?" + good, 404, ""},
      {"/api/uploads/" + id.substr(1) + "?" + good, 400, ""},
      {"/api/uploads/%2E%2E?" + good, 400, ""},
      {"/api/uploads/..%2F" + id + "?" + good, 404, ""},
      {"/api/uploads/" + id + "%2F..%2F..%2F" + id + "?" + good, 404, ""},
      {"/api/uploads/" + id + "%00?" + good, 400, ""},
      {"/api/uploads/" + id + "/x?" + good, 404, ""},
  };
  auto before = snapshot(data);
  for (const Case& c : cases) {
    // Each target goes out with a sized and with a chunked body, since a refusal must not depend
    // on how the body is framed.
    for (bool chunked : {false, true}) {
      HttpRequest r;
      r.method = "PUT";
      r.url = server->url() + c.target;
      r.body = "x";
      r.chunked = chunked;
      HttpResponse res = httpRequest(r);
      EXPECT_EQ(res.status, c.status) << c.target << ": " << res.body;
      json j = parsed(res.body);
      EXPECT_TRUE(j.is_object() && j.contains("error")) << c.target << ": " << res.body;
      if (!c.parameter.empty()) {
        EXPECT_EQ(j.value("parameter", ""), c.parameter) << c.target;
      }
    }
  }
  // One comparison after the loop covers all the requests above: a single refused part that left a
  // file or directory behind would make the maps differ.
  EXPECT_EQ(snapshot(data), before);
}

TEST_F(UploadService, APartLargerThanThePartSizeIsRefusedWithoutBeingStored) {
  std::string id = createUpload(data);
  std::string big = randomBytes(kPart + 1, 5);
  std::string fd = sha256Hex(big);
  auto before = snapshot(data);
  // A chunked body announces no size, so the server learns that it is too large only as the bytes
  // come; a sized one gives it away in the head. Both have to end in the same status and message.
  for (bool chunked : {true, false}) {
    HttpResponse r = put(id, fd, big, 1, chunked);
    EXPECT_EQ(r.status, 413) << "chunked " << chunked << ": " << r.error << r.body;
    EXPECT_EQ(errorOf(r), "the part is larger than 52428800 bytes");
  }
  // Without waiting for "100 Continue", the whole body comes before the answer.
  HttpRequest r;
  r.method = "PUT";
  r.url = server->url() + "/api/uploads/" + id + "?" + query(fd, fd, 1);
  r.body = big;
  // A header name with nothing after the colon makes libcurl leave out the header it would
  // otherwise add by itself, here "Expect: 100-continue" for a large body.
  r.headers = {"Expect:"};
  EXPECT_EQ(httpRequest(r).status, 413);
  EXPECT_EQ(snapshot(data), before);
  // This digest would be right for the oversized body, so a 409 here shows that no part of it
  // became usable.
  EXPECT_EQ(finalize(id, fd).status, 409);
}

// Walks one upload through the refusals in turn, each time changing just what the next check
// needs: no parts, a gap, a short part, a wrong digest, then success. The order is essential, as
// later steps rely on parts that the refusals before them must have left in place.
TEST_F(UploadService, FinalizationChecksThePartsAndLosesNothingWhenItRefuses) {
  std::string id = createUpload(data);
  std::string p1 = randomBytes(kPart, 3), p2 = randomBytes(1000, 4);
  std::string fd = sha256Hex(p1 + p2);

  HttpResponse r = finalize(id, fd);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(errorOf(r), "no parts are stored for this file digest");

  // Part 2 without part 1 leaves a gap at the start, which the answer reports both as a list of
  // numbers and as a count.
  ASSERT_EQ(put(id, fd, p2, 2).status, 201);
  r = finalize(id, fd);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(parsed(r.body)["missing_parts"], json::array({1})) << r.body;
  EXPECT_EQ(parsed(r.body)["missing_count"], 1) << r.body;

  // The gap is closed with 1000 bytes. Part 1 is no longer the last part, and a part before the
  // last has to be a full 52428800 bytes, so the refusal names part 1 and its actual size.
  ASSERT_EQ(put(id, fd, p2, 1).status, 201);
  r = finalize(id, fd);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(parsed(r.body)["part_number"], 1) << r.body;
  EXPECT_EQ(parsed(r.body)["size"], 1000) << r.body;

  // Replaces the short part 1 with the real one, which leaves the set under fd complete. It is not
  // finalized yet: the wrong digest comes first, to show that its refusal does not harm this set.
  ASSERT_EQ(put(id, fd, p1, 1, /*chunked=*/true).status, 201);
  // Parts stored under a file digest that their bytes do not have.
  std::string wrong = sha256Hex("some other file");
  ASSERT_EQ(put(id, wrong, p1, 1).status, 201);
  ASSERT_EQ(put(id, wrong, p2, 2).status, 201);
  // Number and size of the parts are in order here, so this refusal can come only from hashing the
  // joined bytes. The answer gives both digests: the one computed, which equals fd, and the one
  // asked for.
  r = finalize(id, wrong);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(parsed(r.body)["assembled_digest"], fd) << r.body;
  EXPECT_EQ(parsed(r.body)["file_digest"], wrong) << r.body;

  // Nothing the refusals touched is lost: the right digest finalizes now.
  r = finalize(id, fd);
  ASSERT_EQ(r.status, 200) << r.body;
  json done = parsed(r.body);
  std::string slug = done.value("slug", ""), token = done.value("token", "");
  EXPECT_TRUE(isHex(slug, 32)) << r.body;
  EXPECT_TRUE(isHex(token, 64)) << r.body;
  EXPECT_TRUE(emptyDir(data + "/tmp"));

  // Repeating a finalization has to be harmless, since a client may lose the first answer and ask
  // again. With the same digest it gets the same slug and token; with another one it is refused,
  // because the upload now stands for one file.
  r = finalize(id, fd);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(parsed(r.body), done) << "finalizing again answers the same slug and token";
  r = finalize(id, wrong);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(errorOf(r), "the upload is already finalized with another file digest");
  // This part was stored before, yet the message is the one about the finalized upload and not the
  // one about a stored part: being finalized takes precedence.
  r = put(id, fd, p2, 2);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(errorOf(r), "the upload is finalized: it takes no more parts");
  EXPECT_EQ(request("HEAD", "/api/uploads/" + id).status, 200);
  EXPECT_EQ(parsed(request("GET", "/api/uploads/" + id).body)["finalized"], true);

  HttpResponse file = request("GET", "/d/" + slug, {"Authorization: Bearer " + token});
  EXPECT_EQ(file.status, 200);
  // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both operands on a failure, here
  // more than 50 MiB each.
  EXPECT_TRUE(file.body == p1 + p2) << "the download differs from the uploaded file";
}

// No part is sent before the finalization, which in the test above is refused for a file that has
// bytes. The download then has to answer 200 and still state its length as 0, so that a client can
// tell an empty file from a missing one.
TEST_F(UploadService, AnEmptyFileFinalizesWithoutParts) {
  std::string id = createUpload(data);
  HttpResponse r = finalize(id, sha256Hex(""));
  ASSERT_EQ(r.status, 200) << r.body;
  json done = parsed(r.body);
  HttpResponse file =
      request("GET", "/d/" + done.value("slug", "") + "?token=" + done.value("token", ""));
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "");
  EXPECT_EQ(file.headers["content-length"], "0");
}

TEST_F(UploadService, ADownloadNeedsItsToken) {
  std::string id = createUpload(data);
  std::string content = randomBytes(1000, 6);
  // The encoded name decodes to "my file+ü.bin", with a space, a plus sign and a letter of two
  // UTF-8 bytes, to exercise the download header further down.
  auto [slug, token] = uploadSmallFile(id, content, "my%20file%2B%C3%BC.bin");
  // A genuine token, but of another upload: a server that merely checked whether a token exists
  // would let it through.
  std::string other = uploadSmallFile(createUpload(data), "other", "o.bin").second;

  // With an existing slug, a token that is absent, foreign, too long, too short or under another
  // scheme gives 403. An unknown slug gives 404 even with a genuine token. The scheme name may be
  // written in either case, and the token may come in the header or in the query.
  struct Case {
    std::string target;
    std::vector<std::string> headers;
    long status;
  } cases[] = {
      {"/d/" + slug, {}, 403},
      {"/d/" + slug, {"Authorization: Bearer " + other}, 403},
      {"/d/" + slug, {"Authorization: Bearer " + token + "0"}, 403},
      {"/d/" + slug, {"Authorization: Bearer " + token.substr(1)}, 403},
      {"/d/" + slug, {"Authorization: Basic " + token}, 403},
      {"/d/" + slug + "?token=" + other, {}, 403},
      {"/d/" + slug + "?token=", {}, 403},
      {"/d/" + slug, {"Authorization: Bearer " + token}, 200},
      {"/d/" + slug, {"Authorization: bearer " + token}, 200},
      {"/d/" + slug + "?token=" + token, {}, 200},
      {"/d/" + std::string(32, '0') + "?token=" + token, {}, 404},
      {"/d/..%2Fuploads%2F" + id + "%2Ffile?token=" + token, {}, 404},
      {"/d/%2E%2E?token=" + token, {}, 404},
  };
  for (const Case& c : cases) {
    HttpResponse r = request("GET", c.target, c.headers);
    std::string where = c.target + (c.headers.empty() ? "" : " " + c.headers[0]);
    EXPECT_EQ(r.status, c.status) << where;
    if (c.status == 200) {
      EXPECT_TRUE(r.body == content) << where;
      EXPECT_EQ(r.headers["content-length"], "1000") << where;
      EXPECT_EQ(r.headers["content-type"], "application/octet-stream") << where;
      // The header carries the name twice. The plain form replaces each byte outside ASCII by an
      // underscore, so the two bytes C3 BC become "__"; the filename* form keeps them,
      // percent-encoded as UTF-8, for clients that understand it.
      EXPECT_EQ(r.headers["content-disposition"],
                "attachment; filename=\"my file+__.bin\"; filename*=UTF-8''my%20file+%C3%BC.bin")
          << where;
    } else {
      EXPECT_TRUE(parsed(r.body).contains("error")) << where << ": " << r.body;
    }
  }
  HttpResponse head = request("HEAD", "/d/" + slug, {"Authorization: Bearer " + token});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-length"], "1000");

  // The token never reaches the log, whichever way it came.
  ASSERT_TRUE(server->waitForLog("GET /d/%2E%2E?token=***"));
  EXPECT_EQ(server->log().find(token), std::string::npos);
}

TEST_F(UploadService, AConnectionCutInTheMiddleOfAPartLeavesNothing) {
  std::string id = createUpload(data);
  // The size, 1 << 20, is the 1048576 that the head below announces. The two have to stay equal,
  // or the body would not be cut short by the amount the test expects.
  std::string body = randomBytes(1 << 20, 7);
  std::string fd = sha256Hex(body);
  std::string head = "PUT /api/uploads/" + id + "?" + query(fd, fd, 1) + " HTTP/1.1\r\nHost: x\r\n";
  auto before = snapshot(data);
  {
    // The block ends the connection: c goes out of scope after 300000 of the 1048576 announced
    // bytes, and the server sees the body end there.
    RawConnection c(server->port());
    ASSERT_TRUE(c.send(head + "Content-Length: 1048576\r\n\r\n" + body.substr(0, 300000)));
  }
  ASSERT_TRUE(server->waitForLog("the part's body ended after 300000 bytes")) << server->log();
  {
    RawConnection c(server->port());
    // The sizes are hexadecimal, so 10000 means 65536 bytes. The first chunk comes whole; the
    // second announces as much again but brings 1000 bytes before the connection goes.
    ASSERT_TRUE(c.send(head + "Transfer-Encoding: chunked\r\n\r\n10000\r\n" +
                       body.substr(0, 65536) + "\r\n10000\r\n" + body.substr(0, 1000)));
  }
  // Waits for the second line of this kind, the first being from the sized body. Both have to be
  // there before the snapshot, or the server might still be busy with the cut request and its
  // working file.
  ASSERT_TRUE(server->waitForLog("the part's body ended after", 2)) << server->log();
  EXPECT_EQ(snapshot(data), before);
  EXPECT_EQ(finalize(id, fd).status, 409);
  EXPECT_EQ(put(id, fd, body, 1).status, 201) << "the part can be sent again";
}

// A part stored already with the digest in the query is answered from the query
// alone: its body is not read, and the connection closes after the answer, so
// that the client stops sending it.
TEST_F(UploadService, APartStoredAlreadyIsRefusedWithoutItsBodyAndItsConnectionCloses) {
  std::string id = createUpload(data);
  std::string body = randomBytes(kPart, 21);
  // The file consists of this one part, so d serves as file digest and as part digest, and the
  // finalization at the end can use it as well.
  std::string d = sha256Hex(body);
  ASSERT_EQ(put(id, d, body, 1, /*chunked=*/true).status, 201);
  auto before = snapshot(data);

  // Only the head of the request goes out, announcing a whole part: the answer
  // comes all the same, and then the end of the connection.
  for (std::string framing : {"Content-Length: 52428800\r\n", "Transfer-Encoding: chunked\r\n"}) {
    SCOPED_TRACE(framing);
    RawConnection c(server->port());
    // Not one byte of the body is sent, so an answer can come only from the head of the request. A
    // server that wanted the body first would leave this connection without one.
    ASSERT_TRUE(c.send("PUT /api/uploads/" + id + "?" + query(d, d, 1) +
                       " HTTP/1.1\r\nHost: x\r\n" + framing + "\r\n"));
    std::string answer = c.readAnswer();
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 409") << answer;
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("Keep-Alive"), std::string::npos) << answer;
    EXPECT_TRUE(c.readsEnd()) << "the connection goes on after the answer";
  }
  const std::string note =
      "part 1 is already stored with this digest; the body was not read, the connection closed";
  // Two raw requests were made, so the log has to show two refusals and two notes. Waiting for
  // them here also makes the count of three further down depend on the libcurl request alone.
  EXPECT_TRUE(server->waitForLog(" 409 ", 2));
  EXPECT_TRUE(server->waitForLog(note, 2)) << server->log();

  // libcurl sending the whole part at once, without waiting for "100 Continue"
  // (as hoistr does), stops once it has the answer.
  HttpRequest r;
  r.method = "PUT";
  r.url = server->url() + "/api/uploads/" + id + "?" + query(d, d, 1);
  r.body = body;
  r.chunked = true;
  r.headers = {"Expect:"};
  HttpResponse again = httpRequest(r);
  EXPECT_EQ(again.status, 409) << again.error;
  EXPECT_EQ(errorOf(again), "part 1 is already stored with this digest");
  // The count of bytes sent has to stay below the size of the part: the answer has to reach the
  // client while its body is still going out. The cast makes both sides signed, as kPart is
  // unsigned.
  EXPECT_LT(again.uploaded, static_cast<long long>(kPart)) << "the whole part went out";
  EXPECT_TRUE(server->waitForLog(note, 3)) << server->log();

  EXPECT_EQ(snapshot(data), before);
  EXPECT_EQ(finalize(id, d).status, 200);
}

// The read limit tells a body that stalls (408) from one that ends short (400);
// either way nothing is stored and the connection closes after the answer. (The
// library writes no answer to a client that has closed its sending side: the
// 400 shows in the log.)
TEST_F(UploadService, ABodyThatStallsGets408AndOneThatEndsShortGets400) {
  // The server from SetUp has to go first, since it holds the data directory that the new one is
  // started on. The new one gets a read limit of 1 s, so that the stalls below are over quickly.
  server.reset();
  start({"--read-timeout", "1"});
  std::string id = createUpload(data);
  std::string body = randomBytes(1 << 20, 22);
  std::string d = sha256Hex(body);
  std::string head = "PUT /api/uploads/" + id + "?" + query(d, d, 1) + " HTTP/1.1\r\nHost: x\r\n";
  std::string sized = head + "Content-Length: 1048576\r\n\r\n";
  std::string chunked =
      head + "Transfer-Encoding: chunked\r\n\r\n10000\r\n" + body.substr(0, 65536) + "\r\n";
  // The counts in the messages are of body data alone, without chunk headers and line ends. The
  // short chunked body brings one chunk of 65536 bytes and 1000 bytes of the next, which makes
  // 66536.
  struct Case {
    const char* what;
    std::string bytes;
    bool endsSending;  // the client closes the connection: the body ends there
    std::string status, error;
  } cases[] = {
      {"a body that stalls", sized + body.substr(0, 300000), false, "408",
       "the part's body stalled after 300000 bytes: nothing came for 1 s"},
      {"a body that never starts", sized, false, "408",
       "the part's body stalled after 0 bytes: nothing came for 1 s"},
      {"chunks that stall", chunked, false, "408",
       "the part's body stalled after 65536 bytes: nothing came for 1 s"},
      {"a body that ends short", sized + body.substr(0, 300000), true, "400",
       "the part's body ended after 300000 bytes"},
      {"chunks that end short", chunked + "10000\r\n" + body.substr(0, 1000), true, "400",
       "the part's body ended after 66536 bytes"},
  };
  auto before = snapshot(data);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawConnection conn(server->port());
    ASSERT_TRUE(conn.send(c.bytes));
    if (c.endsSending) {
      conn.close();
      ASSERT_TRUE(server->waitForLog(c.error)) << server->log();
      std::string log = server->log();
      // Cuts out the whole log line that holds the message: back to the line break before it, then
      // on to the next one. If the message is in the first line, rfind gives npos, and npos + 1
      // wraps to 0, so the line then starts at the beginning of the log.
      size_t at = log.rfind('\n', log.find(c.error));
      std::string line = log.substr(at + 1, log.find('\n', at + 1) - at - 1);
      EXPECT_NE(line.find("&part_number=1 " + c.status + " "), std::string::npos) << line;
      continue;
    }
    std::string answer = conn.readAnswer();
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + c.status) << answer;
    size_t at = answer.find("\r\n\r\n");
    // The raw answer is put into a response object so that errorOf can read it. Without a blank
    // line there is no body, and errorOf then returns its note, which fails the comparison.
    HttpResponse parsedAnswer;
    parsedAnswer.body = at == std::string::npos ? "" : answer.substr(at + 4);
    EXPECT_EQ(errorOf(parsedAnswer), c.error);
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(conn.readsEnd());
  }
  EXPECT_EQ(snapshot(data), before);
  // The same part as in all the cases above: 201 and not 409 shows that none of them left it
  // stored.
  EXPECT_EQ(put(id, d, body, 1).status, 201) << "the part can be sent again";
}

// A stop signal closes the connections that wait for a request at once and lets
// a request in progress end, its answer closing its connection; a part is
// stored whole or not at all, whichever way its request ends.
TEST_F(UploadService, AStopLetsRequestsInProgressEndAndLeavesNoPartHalfWritten) {
  server.reset();
  start({"--read-timeout", "2"});
  std::string id = createUpload(data);
  std::string fd = sha256Hex("the whole file");
  std::string whole = randomBytes(1 << 20, 31), cut = randomBytes(1 << 20, 32);
  auto head = [&](const std::string& body, int number) {
    // The announced length is that of both bodies, 1 << 20 bytes. The Expect header lets the test
    // see when the server has taken the request in hand.
    return "PUT /api/uploads/" + id + "?" + query(fd, sha256Hex(body), number) +
           " HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 1048576\r\n\r\n";
  };
  // Three connections in three states when the stop comes: this one has had its answer and waits
  // for a next request, one will send the rest of its body, and one will send nothing more.
  RawConnection idle(server->port());
  ASSERT_TRUE(idle.send("GET /api/uploads/" + id + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(idle.readAnswer().substr(0, 12), "HTTP/1.1 200");
  RawConnection finishing(server->port()), abandoned(server->port());
  for (auto [c, body, number] : {std::tuple(&finishing, &whole, 1), {&abandoned, &cut, 2}}) {
    ASSERT_TRUE(c->send(head(*body, number)));
    // The interim answer has to arrive before the stop is requested. Without waiting for it, the
    // signal could overtake the request, and the server would have nothing in progress to finish.
    ASSERT_EQ(c->readUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(c->send(body->substr(0, 300000)));
  }

  // This asks the server to stop and returns while it still runs; stop() further down waits for
  // the process and gives its exit status. Signal 15 is SIGTERM.
  server->requestStop();
  ASSERT_TRUE(server->waitForLog("Stopping on signal 15"));
  EXPECT_TRUE(idle.readsEnd()) << "a connection between requests closes at once";
  // The remaining 748576 bytes, sent after the stop was logged. The part has to be accepted all
  // the same, with an answer that closes the connection.
  ASSERT_TRUE(finishing.send(whole.substr(300000)));
  std::string stored = finishing.readAnswer();
  EXPECT_EQ(stored.substr(0, 12), "HTTP/1.1 201") << stored;
  EXPECT_NE(stored.find("\r\nConnection: close\r\n"), std::string::npos) << stored;
  EXPECT_TRUE(finishing.readsEnd());
  // The abandoned body gets no more bytes, so it is the read limit of 2 s that ends it with 408.
  // Without such a limit this request would keep the server from ever stopping.
  std::string stalled = abandoned.readAnswer();
  EXPECT_EQ(stalled.substr(0, 12), "HTTP/1.1 408") << stalled;
  EXPECT_TRUE(abandoned.readsEnd());
  EXPECT_EQ(server->stop(), 0) << server->log();
  EXPECT_TRUE(server->waitForLog("Stopped"));

  std::string parts = "uploads/" + id + "/parts/" + fd;
  // The complete content of the data directory after the stop. The finished part is there under
  // its number and digest with its full size; the abandoned one appears neither among the parts
  // nor under tmp. The size of upload.json is taken from the disk, so the test does not depend on
  // its layout.
  auto expected = std::map<std::string, uintmax_t>{
      {"slugs", 0},
      {"tmp", 0},
      {"uploads", 0},
      {"uploads/" + id, 0},
      {"uploads/" + id + "/upload.json",
       std::filesystem::file_size(data + "/uploads/" + id + "/upload.json")},
      {"uploads/" + id + "/parts", 0},
      {parts, 0},
      {parts + "/1-" + sha256Hex(whole), whole.size()},
  };
  EXPECT_EQ(snapshot(data), expected);
}

TEST_F(UploadService, ARestartedServerKnowsEveryUploadPartAndFile) {
  std::string id = createUpload(data);
  std::string p1 = randomBytes(kPart, 8), p2 = randomBytes(12345, 9);
  std::string fd = sha256Hex(p1 + p2);
  ASSERT_EQ(put(id, fd, p1, 1, /*chunked=*/true).status, 201);

  // The process gets no chance to tidy up, so what the next server finds is what had reached the
  // data directory by then. Part 1 was answered 201 before this and has to be among it.
  server->kill();  // as a crash would, between two parts
  // A part on its way in when the crash came.
  writeFile(data + "/tmp/part-XXXXXX", "half a part");
  start();
  EXPECT_TRUE(emptyDir(data + "/tmp")) << "the restart clears what was on its way in";
  EXPECT_EQ(request("HEAD", "/api/uploads/" + id).status, 200);
  EXPECT_EQ(put(id, fd, p1, 1).status, 409) << "part 1 survived the crash";
  ASSERT_EQ(put(id, fd, p2, 2, /*chunked=*/true).status, 201);
  HttpResponse r = finalize(id, fd);
  ASSERT_EQ(r.status, 200) << r.body;

  EXPECT_EQ(server->stop(), 0) << server->log();
  EXPECT_TRUE(server->waitForLog("Stopped"));
  start();
  HttpResponse again = finalize(id, fd);
  EXPECT_EQ(again.status, 200);
  // The slug and the token have to outlive the process: if they were made anew at each start,
  // links already handed out would stop working.
  EXPECT_EQ(parsed(again.body), parsed(r.body));
  EXPECT_EQ(put(id, fd, p2, 2).status, 409);
  json done = parsed(r.body);
  HttpResponse file =
      request("GET", "/d/" + done.value("slug", "") + "?token=" + done.value("token", ""));
  EXPECT_EQ(file.status, 200);
  EXPECT_TRUE(file.body == p1 + p2) << "the download differs from the uploaded file";
}

// Served by four I/O threads, so that the connections' strands and the disk
// threads' hand-offs run in parallel too.
TEST_F(UploadService, PartsOfOneUploadComeInParallel) {
  server.reset();
  start({"--threads", "4"});
  std::string id = createUpload(data);
  std::vector<std::string> parts = {randomBytes(kPart, 10), randomBytes(kPart, 11),
                                    randomBytes(777, 12)};
  std::string fd = sha256Hex(parts[0] + parts[1] + parts[2]);
  // Parts 1 to 3, and part 1 twice more: of three equal sends, one is stored.
  std::vector<int> numbers = {1, 2, 3, 1, 1};
  // The vector has its full size before the first thread starts, and each thread writes one
  // element of its own, so no lock is needed. The results are read after the joins.
  std::vector<long> statuses(numbers.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < numbers.size(); ++i) {
    threads.emplace_back([&, i] {
      // Sends with an even index are chunked, the others sized. Of the three sends of part 1, at
      // indexes 0, 3 and 4, two are chunked and one is sized, so both forms compete for the same
      // part.
      statuses[i] = put(id, fd, parts[numbers[i] - 1], numbers[i], i % 2 == 0).status;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(statuses[1], 201);
  EXPECT_EQ(statuses[2], 201);
  // Which of the three sends wins is a matter of timing. Sorting puts the 201 in front of the two
  // 409s whatever the order was, so the check holds for each possible winner.
  std::vector<long> firsts = {statuses[0], statuses[3], statuses[4]};
  std::sort(firsts.begin(), firsts.end());
  EXPECT_EQ(firsts, (std::vector<long>{201, 409, 409}));
  EXPECT_EQ(finalize(id, fd).status, 200);
  EXPECT_EQ(server->stop(), 0) << server->log();
}

// Every form of request the server meets, as raw bytes: each gets its status,
// a refusal a JSON error, and none of them changes the store.
TEST_F(UploadService, EachRequestFormGetsItsStatusAndNoRefusalChangesAnything) {
  std::string id = createUpload(data);
  std::string d = sha256Hex("x");
  // A complete and valid target for a part. In the cases that use it, the query gives no reason
  // for a refusal, so the status comes from the framing of the body.
  std::string part = "/api/uploads/" + id + "?file_digest=" + d + "&filename=a&part_digest=" + d +
                     "&part_number=1";
  struct Case {
    std::string bytes;
    std::string status;
  } cases[] = {
      {"GARBAGE\r\n\r\n", "400"},
      {"FOO / HTTP/1.1\r\nHost: x\r\n\r\n", "400"},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "404"},
      {"GET /api/uploads HTTP/1.1\r\nHost: x\r\n\r\n", "404"},
      {"DELETE /api/uploads/" + id + " HTTP/1.1\r\nHost: x\r\n\r\n", "404"},
      {"GET /" + std::string(9000, 'x') + " HTTP/1.1\r\nHost: x\r\n\r\n", "414"},
      {"PUT " + part +
           " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nZZ\r\nx\r\n0\r\n\r\n",
       "400"},
      {"PUT " + part + " HTTP/1.1\r\nHost: x\r\n\r\n", "400"},
      {"POST /api/uploads/" + id + "/" + d.substr(2) + "/_finalize HTTP/1.1\r\nHost: x\r\n\r\n",
       "400"},
      {"POST /api/uploads/../" + d + "/_finalize HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
       "400"},
      {"POST /api/uploads/" + id + "/" + d + "/_finalize/x HTTP/1.1\r\nHost: x\r\n\r\n", "404"},
      // HTTP/1.1 asks for a Host header; HTTP/1.0 has none.
      {"GET /api/uploads/" + id + " HTTP/1.1\r\n\r\n", "400"},
      {"GET /api/uploads/" + id + " HTTP/1.0\r\n\r\n", "200"},
      // A body in a transfer coding other than chunked is refused before it is read.
      {"PUT " + part +
           " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n",
       "501"},
      {"PUT " + part + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nx", "501"},
      // A target in absolute form, as sent through a proxy, is routed by its path.
      {"GET http://127.0.0.1/api/uploads/" + id + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "200"},
      {"GET HTTP://x.example:80/api/uploads/" + std::string(32, '0') +
           "?a=b HTTP/1.1\r\nHost: x.example\r\n\r\n",
       "404"},
  };
  auto before = snapshot(data);
  for (const Case& c : cases) {
    RawConnection conn(server->port());
    ASSERT_TRUE(conn.send(c.bytes));
    std::string answer = conn.readAnswer();
    std::string where = c.bytes.substr(0, 60);
    // The status line says HTTP/1.1 in each case, also for the request made with HTTP/1.0.
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + c.status) << where << "\n" << answer;
    size_t body = answer.find("\r\n\r\n");
    json j = body == std::string::npos ? json() : parsed(answer.substr(body + 4));
    if (c.status == "200") {
      EXPECT_EQ(j, (json{{"id", id}, {"finalized", false}})) << where << "\n" << answer;
    } else {
      EXPECT_TRUE(j.is_object() && j.contains("error")) << where << "\n" << answer;
    }
  }
  EXPECT_EQ(snapshot(data), before);
}

// A failure of the disk is answered 500 without the server's own paths; the
// log has the whole cause.
TEST_F(UploadService, AStorageErrorKeepsTheServersPathsOutOfItsAnswer) {
  std::string id = createUpload(data);
  // Overwrites the record of the upload with text that is not JSON, so the next request that reads
  // it fails inside the server and not through any mistake of the client.
  writeFile(data + "/uploads/" + id + "/upload.json", "not a record");
  HttpResponse r = request("GET", "/api/uploads/" + id);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(parsed(r.body),
            (json{{"error", "storage error: the server could not store or read the data"}}))
      << r.body;
  std::string line = server->logLine("GET /api/uploads/" + id + " 500 ");
  EXPECT_NE(line.find(data + "/uploads/" + id + "/upload.json"), std::string::npos) << line;
}

// A download that the client cuts short is logged as cut, with the bytes that went out.
TEST_F(UploadService, ADownloadCutShortIsLoggedAsCut) {
  std::string id = createUpload(data);
  // A whole part of 50 MiB is far more than the sockets hold, so the server still has bytes to
  // send when the client goes away. A small file could be out in full before the cut, and nothing
  // would be logged as cut.
  auto [slug, token] = uploadSmallFile(id, randomBytes(kPart, 24), "big.bin");
  {
    RawConnection c(server->port());
    ASSERT_TRUE(c.send("GET /d/" + slug + "?token=" + token + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(c.readUntil("\r\n\r\n").substr(0, 12), "HTTP/1.1 200");
  }
  std::string line = server->logLine("cut short after ");
  EXPECT_NE(line.find(" GET /d/" + slug + "?token=*** 200 "), std::string::npos) << line;
  EXPECT_NE(line.find(" of 52428800 bytes: "), std::string::npos) << line;
}

TEST_F(UploadService, APartSureToBeRefusedIsRefusedBeforeItsBodyComes) {
  std::string id = createUpload(data);
  std::string body = "part one", d = sha256Hex(body);
  ASSERT_EQ(put(id, d, body, 1).status, 201);
  // Sends the head alone, on a connection of its own, and returns the start of the first answer.
  // With "Expect: 100-continue" the server shows its decision before any body: a final status for
  // a part it will refuse, 100 for one it wants. The last call is the counterpart that shows the
  // 100.
  auto ask = [&](const std::string& uploadId, int number, size_t length) {
    RawConnection c(server->port());
    c.send("PUT /api/uploads/" + uploadId + "?" + query(d, d, number) +
           " HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " +
           std::to_string(length) + "\r\n\r\n");
    return c.readAnswer().substr(0, 12);
  };
  EXPECT_EQ(ask(std::string(32, 'a'), 2, body.size()), "HTTP/1.1 404");
  EXPECT_EQ(ask(id, 1, body.size()), "HTTP/1.1 409");
  EXPECT_EQ(ask(id, 2, kPart + 1), "HTTP/1.1 413");
  EXPECT_EQ(ask(id, 2, body.size()), "HTTP/1.1 100");
}

TEST_F(UploadService, EachRequestIsLoggedOnOneLine) {
  std::string id = createUpload(data);
  request("HEAD", "/api/uploads/" + id);
  // Waiting for each line before the next request keeps the lines of one request from being
  // mistaken for those of another, and makes the count at the end complete.
  ASSERT_TRUE(server->waitForLog("HEAD /api/uploads/" + id + " 200 "));
  put(id, sha256Hex("f"), "abc", 1, true);
  ASSERT_TRUE(server->waitForLog("&part_number=1 201 "));
  ASSERT_TRUE(server->waitForLog("part 1 stored, 3 bytes"));
  {
    RawConnection c(server->port());
    c.send("NONSENSE\r\n\r\n");
    c.readAnswer();
  }
  ASSERT_TRUE(server->waitForLog(" 400 "));
  {
    // Bytes that would forge or colour a log line are written escaped; a
    // target with control characters is refused, and logged as it came.
    RawConnection c(server->port());
    // The escape byte and the delete byte are written to the log as %1B and %7F, while the
    // printable "[31m" between them stays as it is.
    c.send("GET /nowhere\x1b[31m\x7f HTTP/1.1\r\nHost: x\r\n\r\n");
    c.readAnswer();
  }
  ASSERT_TRUE(server->waitForLog("GET /nowhere%1B[31m%7F 400 "));
  // Two lines of the server's own (where it listens, how many connections it
  // takes), then one per request.
  std::string log = server->log();
  // Two lines of the server's own and one each for the HEAD, the PUT, the nonsense and the refused
  // GET make 6. The upload made by the command is no HTTP request and adds none. A line break that
  // got through from a request would raise the count.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 6) << log;
}

TEST(DiscardMode, AnswersEveryRequestAndStoresNothing) {
  TempDir cwd;
  ServerConfig config;
  config.discard = true;
  // The server runs inside an empty directory of its own, so anything it stored under its default
  // relative path would turn up in the check at the end.
  config.cwd = cwd.path();
  ServerProcess server(config);
  auto call = [&](std::string method, std::string path, std::string body = "",
                  bool chunked = false) {
    HttpRequest r;
    r.method = method;
    r.url = server.url() + path;
    r.body = std::move(body);
    r.chunked = chunked;
    return httpRequest(r);
  };
  EXPECT_EQ(call("HEAD", "/api/uploads/" + std::string(32, '7')).status, 200);
  EXPECT_EQ(call("HEAD", "/api/uploads/anything-at-all").status, 200);
  std::string body = randomBytes(3 << 20, 13);
  EXPECT_EQ(call("PUT", "/api/uploads/x?part_number=1", body, true).status, 201);
  EXPECT_EQ(call("PUT", "/api/uploads/x", body, false).status, 201);
  // Bodies of any size are read to their end, beyond the part size too.
  EXPECT_EQ(call("PUT", "/api/uploads/x", std::string(kPart + 1, 'x'), false).status, 201);
  HttpResponse done = call("POST", "/api/uploads/x/y/_finalize");
  EXPECT_EQ(done.status, 200);
  json j = parsed(done.body);
  EXPECT_TRUE(isHex(j.value("slug", ""), 32)) << done.body;
  EXPECT_TRUE(isHex(j.value("token", ""), 64)) << done.body;
  HttpResponse made = call("POST", "/api/uploads");
  EXPECT_EQ(made.status, 201);
  EXPECT_TRUE(isHex(parsed(made.body).value("id", ""), 32)) << made.body;
  // The slug has the right form but leads nowhere: discard mode kept no file that could be
  // downloaded.
  EXPECT_EQ(call("GET", "/d/" + j.value("slug", "")).status, 404);
  EXPECT_TRUE(emptyDir(cwd.path()));
}

// Discard mode over plain HTTP reads requests on sockets of its own: persistent
// connections, "Expect: 100-continue", chunked bodies with extensions and
// trailers, and what breaks a request.
// At most 512 connections are served at once (with descriptors enough for
// more): the next one waits, as the log says, and is served as soon as one of
// them ends.
TEST(DiscardMode, TheConnectionPastTheLimitWaitsForOneToEnd) {
  TempDir cwd;
  ServerConfig config;
  config.discard = true;
  config.cwd = cwd.path();
  // Enough descriptors that the limit of 512 connections is the one that applies; with few of them
  // the server takes fewer connections, as a test further down shows.
  config.openFiles = 4096;
  ServerProcess server(config);
  std::string limit = server.logLine("Serving at most");
  // The log line starts with a prefix that ends at the first space; it is cut off so that the rest
  // can be compared exactly.
  EXPECT_EQ(limit.substr(limit.find(' ') + 1), "Serving at most 512 connections at once");
  std::vector<std::unique_ptr<RawConnection>> open;
  for (int i = 0; i < 512; ++i) open.push_back(std::make_unique<RawConnection>(server.port()));
  ASSERT_TRUE(server.waitForLog("512 connections are open: the next waits until one ends"))
      << server.log();
  RawConnection next(server.port());
  // The request is sent while the server is still full. The system completes the connection before
  // the server accepts it, so the send succeeds and the bytes wait; the answer comes once the
  // close below has freed a place.
  ASSERT_TRUE(next.send("GET /api/uploads/x HTTP/1.1\r\nHost: x\r\n\r\n"));
  open.front()->close();
  EXPECT_EQ(next.readAnswer().substr(0, 12), "HTTP/1.1 200");
  // The others are still served.
  ASSERT_TRUE(open.back()->send("GET /api/uploads/x HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(open.back()->readAnswer().substr(0, 12), "HTTP/1.1 200");
}

// The entries of a directory under /proc: the descriptors or the threads of a process.
size_t entries(const std::string& dir) {
  // The iterator leaves out "." and "..", so the count is that of the descriptors or threads
  // themselves.
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    (void)e;
    ++n;
  }
  return n;
}

// Under a small limit of open files the server takes as many connections as
// the limit allows with room for a file each, and says so; twice as many idle
// connections as it has descriptors then wait their turn without ending it,
// each is closed by its read timeout, and an honest upload is served after them.
TEST(ServerUnderAFileLimit, IdleConnectionsPastItWaitTheirTurnAndAnUploadIsServedAfterThem) {
  TempDir dir;
  std::string data = dir.file("data");
  ServerProcess server(
      ServerConfig{.dataDir = data, .extraArgs = {"--read-timeout", "1"}, .openFiles = 256});
  std::string line = server.logLine("Serving at most ");
  line = line.substr(line.find(' ') + 1);
  size_t limit = 0;
  // The number is read out of the line first, then the whole line is built again from it and
  // compared, so the test fixes the wording without fixing the number the server chooses.
  ASSERT_EQ(std::sscanf(line.c_str(), "Serving at most %zu connections", &limit), 1) << line;
  EXPECT_EQ(line, "Serving at most " + std::to_string(limit) +
                      " connections at once: the limit of 256 open files allows no more");
  // With a descriptor for the connection and one for its file, 120 connections take up to 240 of
  // the 256, which leaves 16 for everything else.
  EXPECT_LE(limit, 120u) << "no room is kept for the connections' files";
  std::string id = createUpload(data);

  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 512; ++i) idle.push_back(std::make_unique<RawConnection>(server.port()));
  const std::string pause =
      std::to_string(limit) + " connections are open: the next waits until one ends";
  ASSERT_TRUE(server.waitForLog(pause)) << server.log();
  // Full: a descriptor for each connection beyond a fixed handful, and no
  // thread for any of them.
  std::string proc = "/proc/" + std::to_string(server.pid());
  // The count is taken while the server is paused at its limit. The idle connections have sent
  // nothing and so have no file open, which leaves about one descriptor for each.
  EXPECT_LE(entries(proc + "/fd"), limit + 16);
  // The bound depends on the processors and not on the connections: with 8 of them it is 18
  // threads. The standard library may report 0 when it does not know the number, hence the minimum
  // of 1.
  EXPECT_LE(entries(proc + "/task"), 2 * std::max(1u, std::thread::hardware_concurrency()) + 2);

  std::vector<std::string> parts = {randomBytes(kPart, 25), randomBytes(kPart, 26),
                                    randomBytes(1000, 27)};
  std::string fd = sha256Hex(parts[0] + parts[1] + parts[2]);
  // These requests have to wait behind the idle connections, which the read limit of 1 s closes
  // batch by batch. Nothing is closed by the test itself, so success shows that the server frees
  // the places on its own.
  for (int n = 1; n <= 3; ++n) {
    const std::string& body = parts[n - 1];
    HttpRequest r;
    r.method = "PUT";
    r.url = server.url() + "/api/uploads/" + id + "?file_digest=" + fd +
            "&filename=f.bin&part_digest=" + sha256Hex(body) + "&part_number=" + std::to_string(n);
    r.body = body;
    HttpResponse put = httpRequest(r);
    EXPECT_EQ(put.status, 201) << n << ": " << put.error << put.body;
  }
  HttpRequest finalize;
  finalize.method = "POST";
  finalize.url = server.url() + "/api/uploads/" + id + "/" + fd + "/_finalize";
  HttpResponse done = httpRequest(finalize);
  EXPECT_EQ(done.status, 200) << done.body;
  EXPECT_TRUE(emptyDir(data + "/tmp"));

  std::string log = server.log();
  size_t pauses = 0;
  // Counts how often the pause was logged. With several hundred connections waiting, one line has
  // to do: a line for each of them would let idle clients fill the log.
  for (size_t at = log.find(pause); at != std::string::npos; at = log.find(pause, at + 1)) ++pauses;
  EXPECT_EQ(pauses, 1u) << log;
  EXPECT_EQ(log.find("Cannot take a connection"), std::string::npos) << log;
  EXPECT_EQ(server.stop(), 0) << server.log();
}

// Discard mode counts the bytes of a body it drops unread: a stall says how
// many came, sized or in chunks, stalled inside a chunk's data or between chunks.
TEST(DiscardMode, CountsWhatCameOfABodyThatStalls) {
  TempDir cwd;
  ServerConfig config;
  config.discard = true;
  config.cwd = cwd.path();
  config.extraArgs = {"--read-timeout", "1"};
  ServerProcess server(config);
  std::string body = randomBytes(1 << 20, 23);
  std::string head = "PUT /api/uploads/x?part_number=1 HTTP/1.1\r\nHost: x\r\n";
  std::string sized = head + "Content-Length: 1048576\r\n\r\n";
  std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n10000\r\n";
  // The counts are of data alone. In the last case a whole chunk of 65536 bytes is followed by its
  // line end and half of the next header, and none of those extra characters may be added to the
  // number.
  const struct {
    const char* what;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"a sized body", sized + body.substr(0, 300000),
       "the body stalled after 300000 bytes: nothing came for 1 s"},
      {"inside a chunk", chunked + body.substr(0, 40000),
       "the body stalled after 40000 bytes: nothing came for 1 s"},
      {"between chunks", chunked + body.substr(0, 65536) + "\r\n10",
       "the body stalled after 65536 bytes: nothing came for 1 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawConnection conn(server.port());
    ASSERT_TRUE(conn.send(c.bytes));
    std::string answer = conn.readAnswer();
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 408") << answer;
    size_t blank = answer.find("\r\n\r\n");
    EXPECT_EQ(parsed(answer.substr(blank + 4)).value("error", ""), c.error) << answer;
    EXPECT_TRUE(conn.readsEnd());
  }
}

TEST(DiscardMode, KeepsConnectionsAndReadsEveryBodyForm) {
  TempDir cwd;
  ServerConfig config;
  config.discard = true;
  config.cwd = cwd.path();
  ServerProcess server(config);
  auto status = [](const std::string& answer) { return answer.substr(0, 12); };
  auto bodyOf = [](const std::string& answer) {
    size_t blank = answer.find("\r\n\r\n");
    return blank == std::string::npos ? std::string() : answer.substr(blank + 4);
  };
  std::string body = randomBytes(3 << 20, 21);
  {
    // One connection, several requests, two of them sent in one piece.
    RawConnection c(server.port());
    ASSERT_TRUE(
        c.send("PUT /api/uploads/x?part_number=1 HTTP/1.1\r\nHost: x\r\n"
               "Content-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body));
    std::string a = c.readAnswer();
    EXPECT_EQ(status(a), "HTTP/1.1 201") << a;
    EXPECT_EQ(bodyOf(a), "{}");
    // The body is a chunk of 5 bytes and one of 0x100000, together 1048581 bytes, the number
    // looked for in the log below. The extension after the first size and the trailer after the
    // last chunk must not be counted. The GET behind it has to survive while the body is read, and
    // is answered second.
    ASSERT_TRUE(
        c.send("PUT /api/uploads/x HTTP/1.1\r\nHost: x\r\n"
               "Transfer-Encoding: chunked\r\n\r\n"
               "5;name=value\r\nhello\r\n100000\r\n" +
               body.substr(0, 0x100000) +
               "\r\n0\r\nTrailer: x\r\n\r\n"
               "GET /api/uploads/abc HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(status(c.readAnswer()), "HTTP/1.1 201");
    std::string got = c.readAnswer();
    EXPECT_EQ(status(got), "HTTP/1.1 200");
    EXPECT_EQ(bodyOf(got), R"({"finalized":false,"id":"abc"})");
    // The body comes only after "100 Continue".
    ASSERT_TRUE(
        c.send("PUT /api/uploads/x HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
               "Content-Length: 3\r\n\r\n"));
    EXPECT_EQ(c.readUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(c.send("abc"));
    EXPECT_EQ(status(c.readAnswer()), "HTTP/1.1 201");
    // A body nobody wants is read all the same, and the connection goes on.
    ASSERT_TRUE(
        c.send("POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody"
               "DELETE /api/uploads/x HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string nowhere = c.readAnswer();
    EXPECT_EQ(status(nowhere), "HTTP/1.1 404");
    EXPECT_EQ(bodyOf(nowhere), R"({"error":"no such resource"})");
    EXPECT_EQ(status(c.readAnswer()), "HTTP/1.1 404");
    ASSERT_TRUE(c.send("HEAD /api/uploads/x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    std::string head = c.readAnswer();
    EXPECT_EQ(status(head), "HTTP/1.1 200");
    // The text asked for does not come, so the read goes on to the end of the connection. An empty
    // result means that no byte followed the answer to HEAD, in particular no body.
    EXPECT_EQ(c.readUntil("never"), "") << "closed after the answer it asked for";
  }
  // Three PUTs have been sent on this connection, of 3145728, 1048581 and 3 bytes. The later
  // blocks wait for a fourth and a fifth line in the same log, so a PUT added in between changes
  // their counts.
  ASSERT_TRUE(server.waitForLog(" bytes dropped", 3));
  std::string log = server.log();
  EXPECT_NE(log.find("PUT /api/uploads/x?part_number=1 201 "), std::string::npos) << log;
  EXPECT_NE(log.find(" 3145728 bytes dropped"), std::string::npos) << log;
  EXPECT_NE(log.find(" 1048581 bytes dropped"), std::string::npos) << log;
  {
    // Chunks of many sizes, most of them small, come many to a read: each is
    // counted whole wherever the reads split them.
    std::string chunked =
        "PUT /api/uploads/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    size_t total = 0;
    for (size_t i = 0; i < 300; ++i) {
      // The sizes spread over 1 to 70001 in a fixed order: 1, 7920, 15839 and so on. The 1 added
      // at the end matters, as a chunk of size 0 would end the body early. The body is long enough
      // that each slice has its full size.
      size_t size = i * 7919 % 70001 + 1;
      char line[32];
      std::snprintf(line, sizeof line, "%zx\r\n", size);
      chunked += line + body.substr(i, size) + "\r\n";
      total += size;
    }
    RawConnection c(server.port());
    ASSERT_TRUE(c.send(chunked + "0\r\n\r\n"));
    EXPECT_EQ(status(c.readAnswer()), "HTTP/1.1 201");
    ASSERT_TRUE(server.waitForLog(" bytes dropped", 4));
    EXPECT_NE(server.log().find(" " + std::to_string(total) + " bytes dropped"), std::string::npos)
        << server.log();
  }
  {
    // Chunks whose data comes in pieces, some with the next header: what is
    // dropped of a chunk before the rest has come waits for the rest.
    RawConnection c(server.port());
    ASSERT_TRUE(
        c.send("PUT /api/uploads/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
    for (size_t i = 0; i < 3; ++i) {
      // 186a0 is 100000 in hexadecimal. With its header and line end a chunk is 100009 bytes long,
      // sent as 30000, 50000 and 20009; the first piece holds 29993 bytes of data after the 7 of
      // the header. The pauses make it likely that the server reads the pieces separately.
      std::string chunk = "186a0\r\n" + body.substr(i, 100000) + "\r\n";
      ASSERT_TRUE(c.send(chunk.substr(0, 30000)));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ASSERT_TRUE(c.send(chunk.substr(30000, 50000)));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ASSERT_TRUE(c.send(chunk.substr(80000) + (i == 2 ? "0\r\n\r\n" : "")));
    }
    EXPECT_EQ(status(c.readAnswer()), "HTTP/1.1 201");
    ASSERT_TRUE(server.waitForLog(" bytes dropped", 5));
    EXPECT_NE(server.log().find(" 300000 bytes dropped"), std::string::npos) << server.log();
  }

  // Each request goes out on a connection of its own, since a server that has lost its place in
  // the input cannot find the start of a next request.
  const struct {
    std::string bytes;
    std::string status;
  } broken[] = {
      {"NONSENSE\r\n\r\n", "HTTP/1.1 400"},
      {"GET / HTTP/2.0\r\n\r\n", "HTTP/1.1 400"},
      {"PUT /api/uploads/x HTTP/1.1\r\nHost: x\r\nContent-Length: 12x\r\n\r\n", "HTTP/1.1 400"},
      {"PUT /api/uploads/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", "HTTP/1.1 501"},
      {"PUT /api/uploads/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "HTTP/1.1 400"},
      {"GET /" + std::string(70000, 'a') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 431"},
  };
  for (const auto& b : broken) {
    RawConnection c(server.port());
    ASSERT_TRUE(c.send(b.bytes));
    std::string answer = c.readAnswer();
    EXPECT_EQ(status(answer), b.status) << b.bytes.substr(0, 60) << "\n" << answer;
    EXPECT_TRUE(parsed(bodyOf(answer)).contains("error")) << answer;
  }
  {
    // A body that breaks off: the request is refused in the log, nothing waits.
    RawConnection c(server.port());
    // Five of the 1000 announced bytes, then the block ends and the connection with it.
    ASSERT_TRUE(
        c.send("PUT /api/uploads/x HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nshort"));
  }
  ASSERT_TRUE(server.waitForLog("the body could not be read to its end"));

  // Stopping ends connections that wait for a next request.
  RawConnection idle(server.port());
  ASSERT_TRUE(idle.send("GET /api/uploads/x HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(status(idle.readAnswer()), "HTTP/1.1 200");
  // The idle connection is still open here, and nobody closes it from the client's side. That
  // stop() returns with status 0 shows that such a connection does not hold up the server.
  EXPECT_EQ(server.stop(), 0) << server.log();
  EXPECT_TRUE(server.waitForLog("Stopped"));
  EXPECT_TRUE(emptyDir(cwd.path()));
}

// A self-signed certificate for 127.0.0.1 and its key, made with openssl.
void makeCertificate(const std::string& cert, const std::string& key) {
  // The certificate signs itself, so the tests can pass the same file to the client as its
  // authority. The address is given as an IP entry in subjectAltName, against which a client
  // checks 127.0.0.1. The key is left without a passphrase, since nobody is there to type one.
  RunResult made = run({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                        "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                        "-addext", "subjectAltName=IP:127.0.0.1"});
  // ASSERT leaves this helper alone, not the test that called it. The callers therefore wrap the
  // call in ASSERT_NO_FATAL_FAILURE, so that they stop too when there is no certificate.
  ASSERT_EQ(made.status, 0) << made.err;
}

TEST(Tls, ServesHttpsWithTheGivenCertificate) {
  TempDir dir;
  std::string cert = dir.file("cert.pem"), key = dir.file("key.pem");
  ASSERT_NO_FATAL_FAILURE(makeCertificate(cert, key));
  ServerConfig config = ServerConfig{.dataDir = dir.file("data")};
  config.tlsCert = cert;
  config.tlsKey = key;
  ServerProcess server(config);
  ASSERT_EQ(server.url().substr(0, 8), "https://");
  std::string id = createUpload(dir.file("data"));

  HttpRequest r;
  r.method = "HEAD";
  r.url = server.url() + "/api/uploads/" + id;
  r.caFile = cert;
  EXPECT_EQ(httpRequest(r).status, 200);
  // Without the file the client has nothing that vouches for the certificate and gives up during
  // the handshake. No HTTP answer exists then, which shows as status 0.
  r.caFile.clear();
  HttpResponse untrusted = httpRequest(r);
  EXPECT_EQ(untrusted.status, 0) << "a certificate nobody trusts is refused";
  r.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/api/uploads/" + id;
  EXPECT_NE(httpRequest(r).status, 200);

  // A part stored already is refused before its body over TLS too: the
  // connection closes beneath the TLS layer once the answer is out.
  std::string part = randomBytes(kPart, 23), d = sha256Hex(part);
  HttpRequest put;
  put.method = "PUT";
  put.url = server.url() + "/api/uploads/" + id + "?file_digest=" + d +
            "&filename=a&part_digest=" + d + "&part_number=1";
  put.body = part;
  put.chunked = true;
  put.headers = {"Expect:"};
  put.caFile = cert;
  EXPECT_EQ(httpRequest(put).status, 201);
  HttpResponse again = httpRequest(put);
  EXPECT_EQ(again.status, 409) << again.error;
  EXPECT_LT(again.uploaded, static_cast<long long>(kPart));
  // The URL and the authority were changed for the checks above and have to be set back. The
  // request itself shows that the server goes on serving after it closed a connection early.
  r.url = server.url() + "/api/uploads/" + id;
  r.caFile = cert;
  EXPECT_EQ(httpRequest(r).status, 200);

  RunResult bad = run({serverBinary(), "--listen", "127.0.0.1:0", "--data", dir.file("d2"),
                       "--tls-cert", dir.file("missing.pem"), "--tls-key", key});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "hoistr-server: cannot use the TLS certificate " + dir.file("missing.pem") +
                         " with the key " + key + "\n");
}

// The limits of a server on a network, over HTTP and HTTPS alike: a part
// refused from its head while its body comes, a body that stalls, a head too
// large, a head that trickles in a byte at a time for longer than the read
// timeout. Each gets its answer, which closes the connection, and then a clean
// end of the connection (over TLS, the server's close_notify).
TEST(ServerLimits, EachLimitIsAnsweredAndItsConnectionEndsCleanly) {
  TempDir dir;
  std::string cert = dir.file("cert.pem"), key = dir.file("key.pem");
  ASSERT_NO_FATAL_FAILURE(makeCertificate(cert, key));
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "HTTPS" : "HTTP");
    // Each round has a data directory of its own, so the HTTPS server does not meet the part that
    // the HTTP round stored, and its first PUT gets 201.
    ServerConfig config{.dataDir = dir.file(tls ? "https" : "http"),
                        .extraArgs = {"--read-timeout", "1"}};
    if (tls) {
      config.tlsCert = cert;
      config.tlsKey = key;
    }
    ServerProcess server(config);
    std::string id = createUpload(config.dataDir);
    std::string part = randomBytes(1000, 41), d = sha256Hex(part);
    auto target = [&](int number) {
      return "/api/uploads/" + id + "?file_digest=" + d + "&filename=a&part_digest=" + d +
             "&part_number=" + std::to_string(number);
    };
    HttpRequest put;
    put.method = "PUT";
    put.url = server.url() + target(1);
    put.body = part;
    put.caFile = cert;
    ASSERT_EQ(httpRequest(put).status, 201);

    // The four cases meet different limits: a decision from the head, a gap within a body, the
    // size of a head and the time for a whole head. The first relies on part 1 being stored
    // already; the second uses part 2, which would otherwise get 409 too and not reach the stall.
    const struct {
      const char* what;
      std::string bytes;    // sent at once
      std::string trickle;  // then sent a byte every 200 ms
      std::string status, error;
    } cases[] = {
        {"a part refused from its head while its body comes",
         "PUT " + target(1) + " HTTP/1.1\r\nHost: x\r\nContent-Length: 52428800\r\n\r\n" +
             std::string(1 << 16, 'x'),
         "", "409", "part 1 is already stored with this digest"},
        {"a body that stalls",
         "PUT " + target(2) + " HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" +
             part.substr(0, 100),
         "", "408", "the part's body stalled after 100 bytes: nothing came for 1 s"},
        {"a head too large",
         "GET /api/uploads/" + id + " HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(20000, 'f') +
             "\r\n\r\n",
         "", "431", "the request head is larger than 16384 bytes"},
        {"a head that trickles", "", "GET /api/uploads/" + id, "408",
         "the request head did not come whole within 1 s"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      RawConnection conn(server.port(), tls);
      ASSERT_TRUE(conn.send(c.bytes));
      // Eight bytes in 1.6 s: never a second without one, yet no head in time.
      for (char byte : c.trickle.substr(0, 8)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ASSERT_TRUE(conn.send(std::string(1, byte)));
      }
      std::string answer = conn.readAnswer();
      EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + c.status) << answer;
      size_t body = answer.find("\r\n\r\n");
      json j = body == std::string::npos ? json() : parsed(answer.substr(body + 4));
      EXPECT_EQ(j, (json{{"error", c.error}})) << answer;
      EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
      EXPECT_TRUE(conn.readsEnd()) << "the connection does not end cleanly after the answer";
    }
    EXPECT_TRUE(emptyDir(config.dataDir + "/tmp"));
  }
}

// The port of the client's default service URL, as the server's default must be.
std::string defaultPort() {
  std::string url = HOISTR_API_DEFAULT_URL;
  size_t host = url.find("://") + 3;
  size_t colon = url.find(':', host), slash = url.find('/', host);
  EXPECT_NE(colon, std::string::npos) << url;
  return url.substr(colon + 1, slash == std::string::npos ? std::string::npos : slash - colon - 1);
}

std::string usage() {
  // Compared character by character with the output for help and after each option error, so a
  // change of the server's text needs the same change here. The port is taken from the client's
  // default URL, which makes the two programs' defaults fail together if they drift apart.
  return "Usage: hoistr-server [--listen HOST:PORT] [--data DIR] [--tls-cert FILE --tls-key FILE]\n"
         "                     [--read-timeout SECONDS] [--threads N] [--discard]\n"
         "       hoistr-server create [--data DIR]\n"
         "\n"
         "Serves the uploads that hoistr sends, or makes a new upload and prints its ID.\n"
         "\n"
         "Options:\n"
         "  --listen HOST:PORT   address to listen on (default 127.0.0.1:" +
         defaultPort() +
         "; port 0 takes a free one)\n"
         "  --data DIR           data directory (default ./hoistr-data)\n"
         "  --tls-cert FILE      serve HTTPS with this PEM certificate (with --tls-key)\n"
         "  --tls-key FILE       the PEM private key of the certificate\n"
         "  --read-timeout SECONDS\n"
         "                       seconds a request may go without a byte (default 60); a\n"
         "                       part's body that stalls that long is answered 408\n"
         "  --threads N          threads that serve the connections (default 1; more for many\n"
         "                       HTTPS connections at once)\n"
         "  --discard            for benchmarks: every upload exists, bodies are read and "
         "dropped,\n"
         "                       nothing is stored\n"
         "  -h, --help           show this text\n";
}

TEST(ServerCommandLine, HelpCreateAndOptionErrorsPrintExactly) {
  TempDir dir;
  for (const char* help : {"-h", "--help"}) {
    RunResult r = run({serverBinary(), help});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, usage());
    EXPECT_EQ(r.err, "");
  }
  // Run inside the temporary directory, since without --data the upload goes to ./hoistr-data
  // below the current one.
  RunResult made = run({serverBinary(), "create"}, RunOptions{.cwd = dir.path()});
  EXPECT_EQ(made.status, 0) << made.err;
  EXPECT_TRUE(isHex(made.out.substr(0, 32), 32) && made.out.substr(32) == "\n") << made.out;
  // A warning may follow when a server on another data directory holds the
  // default address (CreateWarnsWhenTheServerAtTheDefaultAddressWillNotSeeIt).
  EXPECT_TRUE(
      made.err.starts_with("Created upload " + made.out.substr(0, 32) + " in ./hoistr-data\n"))
      << made.err;
  EXPECT_TRUE(std::filesystem::exists(dir.file("hoistr-data/uploads/" + made.out.substr(0, 32))));

  // Covers both ways of writing a value, after a space and after "=". The numbers sit just outside
  // the ranges: 0 and 86401 seconds, 0 and 257 threads, port 65536.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--bogus"}, "unknown option --bogus"},
      {{"--bogus=1"}, "unknown option --bogus"},
      {{"extra"}, "unexpected argument \"extra\""},
      {{"--data"}, "--data needs a value"},
      {{"--listen="}, "--listen needs a value"},
      {{"--listen", "8780"}, "--listen wants HOST:PORT, not \"8780\""},
      {{"--listen", "127.0.0.1:65536"}, "--listen wants HOST:PORT, not \"127.0.0.1:65536\""},
      {{"--listen", "::1:80"}, "--listen wants HOST:PORT, not \"::1:80\""},
      {{"--tls-cert", "c.pem"}, "--tls-cert and --tls-key go together"},
      {{"--discard", "--data", "d"}, "--discard stores nothing: drop --data"},
      {{"--read-timeout", "0"},
       "--read-timeout wants a whole number of seconds from 1 to 86400, not \"0\""},
      {{"--read-timeout=5s"},
       "--read-timeout wants a whole number of seconds from 1 to 86400, not \"5s\""},
      {{"--read-timeout", "86401"},
       "--read-timeout wants a whole number of seconds from 1 to 86400, not \"86401\""},
      {{"--read-timeout"}, "--read-timeout needs a value"},
      {{"create", "--read-timeout", "5"}, "create takes only --data"},
      {{"create", "--discard"}, "create takes only --data"},
      {{"create", "--threads", "2"}, "create takes only --data"},
      {{"--threads", "0"}, "--threads wants a whole number from 1 to 256, not \"0\""},
      {{"--threads=257"}, "--threads wants a whole number from 1 to 256, not \"257\""},
      {{"--threads", "two"}, "--threads wants a whole number from 1 to 256, not \"two\""},
      {{"create", "--listen", "127.0.0.1:1"}, "create takes only --data"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {serverBinary()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = run(args, RunOptions{.cwd = dir.path()});
    std::string where = ::testing::PrintToString(c.args);
    // Status 2 stands for a wrong command line; a server that understood its options but could not
    // start ends with 1, as the next test shows. Standard output stays empty, so a script that
    // captures it does not take the message for a result.
    EXPECT_EQ(r.status, 2) << where;
    EXPECT_EQ(r.out, "") << where;
    EXPECT_EQ(r.err, "hoistr-server: " + c.message + "\n\n" + usage()) << where;
  }
}

TEST(ServerCommandLine, ADataDirectoryOrPortInUseIsRefused) {
  TempDir dir;
  ServerProcess first(ServerConfig{.dataDir = dir.file("data")});
  // Asks for a free port, so the data directory is the one thing the two servers can collide on.
  // The second run below does the reverse: another directory, and the port that is taken.
  RunResult same = run({serverBinary(), "--listen", "127.0.0.1:0", "--data", dir.file("data")});
  EXPECT_EQ(same.status, 1);
  EXPECT_EQ(same.err,
            "hoistr-server: " + dir.file("data") + " is in use by another hoistr-server\n");
  std::string listen = "127.0.0.1:" + std::to_string(first.port());
  RunResult port = run({serverBinary(), "--listen", listen, "--data", dir.file("other")});
  EXPECT_EQ(port.status, 1);
  EXPECT_EQ(port.err, "hoistr-server: cannot listen on 127.0.0.1 port " +
                          std::to_string(first.port()) + ": Address already in use\n");
}

// `create` prints the bare ID on standard output, for scripts, and says where it
// made the upload on standard error. A server at the default address that does
// not see the upload (it serves another data directory) is named in a warning.
TEST(ServerCommandLine, CreateWarnsWhenTheServerAtTheDefaultAddressWillNotSeeIt) {
  TempDir dir;
  const std::string served = dir.file("served"), other = dir.file("other");
  const std::string address = "127.0.0.1:" + defaultPort();
  std::unique_ptr<ServerProcess> server;
  // The address is fixed here, as it is the one that create asks, so another program may hold it
  // already. That single cause skips the test; any other failure to start is thrown on and fails
  // it.
  try {
    server = std::make_unique<ServerProcess>(
        ServerConfig{.dataDir = served, .extraArgs = {"--listen", address}});
  } catch (const std::runtime_error& e) {
    if (std::string(e.what()).find("Address already in use") == std::string::npos) throw;
    GTEST_SKIP() << "another program holds the default address " << address;
  }

  // The upload is made all the same: status 0, and the bare ID on standard output. The warning
  // goes to standard error and does not disturb a script that reads the ID.
  RunResult elsewhere = run({serverBinary(), "create", "--data", other});
  EXPECT_EQ(elsewhere.status, 0) << elsewhere.err;
  std::string lost = elsewhere.out.substr(0, 32);
  EXPECT_TRUE(isHex(lost, 32) && elsewhere.out.substr(32) == "\n") << elsewhere.out;
  EXPECT_EQ(elsewhere.err, "Created upload " + lost + " in " + other +
                               "\nhoistr-server: warning: the hoistr-server on " + address +
                               " does not see this upload: it serves another data directory "
                               "than " +
                               other + " (its first log line names it)\n");

  RunResult here = run({serverBinary(), "create", "--data", served});
  EXPECT_EQ(here.status, 0) << here.err;
  std::string seen = here.out.substr(0, 32);
  EXPECT_EQ(here.err, "Created upload " + seen + " in " + served + "\n");

  HttpRequest head;
  head.method = "HEAD";
  head.url = server->url() + "/api/uploads/" + seen;
  EXPECT_EQ(httpRequest(head).status, 200);
  head.url = server->url() + "/api/uploads/" + lost;
  // Confirms that the warning was true: the server knows the upload made in its own directory and
  // answers 404 for the other one.
  EXPECT_EQ(httpRequest(head).status, 404);
}

}  // namespace
}  // namespace hoistr::testing
