/*
 * Plays an upload service whose faults a test scripts from its own thread. For each request onHead
 * counts the arrival and may take a queued interception; answer then waits while the method is
 * held and uses a queued reply or the usual one. mu_ guards all of this state, and changed_ wakes
 * both held requests and waiting tests.
 */
#include "support/scripted_service.h"

#include <cstdlib>
#include <string>

namespace hoistr::testing {

const std::string ScriptedService::kSlug = "s1ug";
const std::string ScriptedService::kToken = "t0ken";

std::string queryValue(const std::string& target, const std::string& name) {
  size_t q = target.find('?');
  if (q == std::string::npos) return "";
  std::string query = target.substr(q + 1);
  for (size_t pos = 0; pos <= query.size();) {
    size_t amp = query.find('&', pos);
    std::string pair = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    // The "=" makes the match exact: in "/u?part_number=12" the name "part" finds nothing, while
    // "part_number" gives "12".
    if (pair.starts_with(name + "=")) return pair.substr(name.size() + 1);
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return "";
}

ScriptedService::ScriptedService(bool keepBodies)
    : server_([this](const RecordedRequest& r) { return answer(r); },
              FakeHttpServer::Options{
                  .keepBodies = keepBodies,
                  .intercept = [this](const RecordedRequest& head) { return onHead(head); }}) {}

ScriptedService::~ScriptedService() {
  std::lock_guard lock(mu_);
  // Lets held answers through. Otherwise their threads would still be waiting when server_,
  // destroyed first, has to stop them.
  closing_ = true;
  changed_.notify_all();
}

void ScriptedService::replyNext(const std::string& method, Reply reply) {
  std::lock_guard lock(mu_);
  replies_[method].push_back(std::move(reply));
}

void ScriptedService::interceptNext(const std::string& method, Interception interception) {
  std::lock_guard lock(mu_);
  interceptions_[method].push_back(interception);
}

void ScriptedService::clearScripts() {
  std::lock_guard lock(mu_);
  replies_.clear();
  interceptions_.clear();
}

void ScriptedService::hold(const std::string& method) {
  std::lock_guard lock(mu_);
  held_[method] = true;
}

void ScriptedService::release() {
  std::lock_guard lock(mu_);
  held_.clear();
  changed_.notify_all();
}

bool ScriptedService::waitForArrivals(const std::string& method, size_t count,
                                      std::chrono::seconds limit) {
  std::unique_lock lock(mu_);
  // Arrivals count from construction, and clearScripts does not reset them.
  return changed_.wait_for(lock, limit, [&] { return arrivals_[method] >= count; });
}

std::map<int64_t, std::string> ScriptedService::acceptedParts() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

std::string ScriptedService::assembled() const {
  std::lock_guard lock(mu_);
  std::string file;
  // Keys are numbers, so part 10 follows part 9. A missing part leaves no trace in the result.
  for (const auto& [nr, body] : accepted_) file += body;
  return file;
}

std::optional<Interception> ScriptedService::onHead(const RecordedRequest& head) {
  std::lock_guard lock(mu_);
  ++arrivals_[head.method];
  changed_.notify_all();
  auto& queue = interceptions_[head.method];
  if (queue.empty()) return std::nullopt;
  Interception cut = queue.front();
  queue.pop_front();
  return cut;
}

Reply ScriptedService::answer(const RecordedRequest& r) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return closing_ || !held_[r.method]; });
  auto& queue = replies_[r.method];
  // A scripted reply returns before the body is stored, so even a scripted 201 accepts no part.
  if (!queue.empty()) {
    Reply reply = std::move(queue.front());
    queue.pop_front();
    return reply;
  }
  if (r.method == "HEAD") return Reply::status(200, "OK");
  if (r.method == "PUT") {
    // A part sent again replaces the earlier one; without a part number the key is 0.
    accepted_[std::strtoll(queryValue(r.target, "part_number").c_str(), nullptr, 10)] = r.body;
    return Reply::status(201, "Created");
  }
  return Reply::status(200, "OK", {{"Content-Type", "application/json"}},
                       R"({"slug":")" + kSlug + R"(","token":")" + kToken + R"("})");
}

}  // namespace hoistr::testing
