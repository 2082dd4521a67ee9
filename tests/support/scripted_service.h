// ScriptedService is an upload service on a FakeHttpServer for the driver's
// system tests: the upload exists (HEAD 200), every part is accepted (PUT 201)
// and the finalization answers a slug and a token (POST 200), unless a test
// scripts a fault for the next request of a method: another reply, a reset in
// the middle of the body, a server that stops answering. It keeps the body of
// every part it accepted, so a test can put the file together as the service
// has it and compare its digest with the local file's. Thread safety: the
// connection threads answer at the same time; every method may be called from
// the test's thread meanwhile.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_http_server.h"

namespace hoistr::testing {

class ScriptedService {
 public:
  explicit ScriptedService(bool keepBodies = true);
  ~ScriptedService();  // lets held requests go first

  std::string url() const { return server_.url(); }
  int port() const { return server_.port(); }

  // The next request of the method ("HEAD", "PUT", "POST") not yet scripted gets
  // this reply, or this interception, instead of the usual answer.
  void replyNext(const std::string& method, Reply reply);
  void interceptNext(const std::string& method, Interception interception);
  // Drops the replies and interceptions not used yet.
  void clearScripts();
  // Requests of the method, once read whole, wait for release() before they are answered.
  void hold(const std::string& method);
  void release();
  // Waits until `count` requests of the method have begun to come (their head is in).
  bool waitForArrivals(const std::string& method, size_t count,
                       std::chrono::seconds limit = std::chrono::seconds(120));

  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  // Part number → body of the last part accepted under it (201).
  std::map<int64_t, std::string> acceptedParts() const;
  // The accepted parts joined in part order: the file as the service would assemble it.
  std::string assembled() const;

  static const std::string kSlug, kToken;

 private:
  std::optional<Interception> onHead(const RecordedRequest& head);
  Reply answer(const RecordedRequest& r);

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, std::deque<Reply>> replies_;
  std::map<std::string, std::deque<Interception>> interceptions_;
  std::map<std::string, bool> held_;
  bool closing_ = false;
  std::map<std::string, size_t> arrivals_;
  std::map<int64_t, std::string> accepted_;
  FakeHttpServer server_;  // last: its threads stop before the state above goes
};

// The value of a query parameter of a request target, as sent (not decoded).
std::string queryValue(const std::string& target, const std::string& name);

// The target of a part's PUT as hoistr sends it (the file name as encoded).
inline std::string putTarget(const std::string& id, const std::string& fileDigest,
                             const std::string& filename, const std::string& partDigest, int nr) {
  return "/api/uploads/" + id + "?file_digest=" + fileDigest + "&filename=" + filename +
         "&part_digest=" + partDigest + "&part_number=" + std::to_string(nr);
}

// Part nr (counted from 1) of the bytes, in parts of 50 MiB.
inline std::string slice(const std::string& bytes, size_t nr) {
  constexpr size_t kPart = 52'428'800;
  return bytes.substr((nr - 1) * kPart, kPart);
}

}  // namespace hoistr::testing
