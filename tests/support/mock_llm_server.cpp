/*
 * Sorts requests by path: those under the control prefix inspect or change the server, the others
 * are recorded and then answered from the current scenario. The connection threads and the test's
 * own threads share the record list and the scenario pointer, both guarded by lock_. The hook is
 * not guarded, so it has to be in place before requests arrive.
 */
#include "tests/support/mock_llm_server.h"

#include <stdexcept>

namespace kivotra::testsupport {

namespace {

constexpr std::string_view kControl = "/__mock/";

ScriptedResponse jsonAnswer(int status, std::string reason, const Json& body) {
  ScriptedResponse response = ScriptedResponse::text(status, std::move(reason), body.dump());
  response.headers = {{"Content-Type", "application/json"}};
  return response;
}

// Changes ASCII letters only, whatever the locale; other bytes pass through untouched.
std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return text;
}

}  // namespace

// A repeated header name keeps only its last value in "headers", while "headerLines" keeps all the
// lines, including one without a colon. "Content-Type:  text/plain " becomes "content-type" with
// the value "text/plain".
Json recordedRequestJson(const RecordedRequest& request) {
  Json headers = Json::object();
  Json lines = Json::array();
  for (const std::string& line : request.headerLines) {
    lines.push_back(line);
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    auto first = value.find_first_not_of(" \t");
    auto last = value.find_last_not_of(" \t");
    headers[lower(line.substr(0, colon))] =
        first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
  }
  Json json = Json::object();
  json["method"] = request.method;
  json["path"] = request.path();
  json["target"] = request.target;
  json["headers"] = std::move(headers);
  json["headerLines"] = std::move(lines);
  json["body"] = request.body;
  // With exceptions off, a body that is not JSON gives a discarded value, which becomes null
  // below. A body of literal null looks the same here; "body" tells them apart.
  json["json"] = Json::parse(request.body, nullptr, false);
  if (json["json"].is_discarded()) json["json"] = nullptr;
  return json;
}

MockLlmServer::MockLlmServer(const Json& scenario, std::uint16_t port)
    : scenario_(std::make_shared<MockLlmScenario>(scenario)), server_(port) {
  server_.respondToOthers([this](const RecordedRequest& request) { return answer(request); });
}

// The new scenario is built before the lock is taken, so a wrong one throws with the old one still
// in place.
void MockLlmServer::setScenario(const Json& scenario) {
  auto loaded = std::make_shared<MockLlmScenario>(scenario);
  std::lock_guard guard(lock_);
  scenario_ = std::move(loaded);
}

std::vector<RecordedRequest> MockLlmServer::requests() const {
  std::lock_guard guard(lock_);
  return requests_;
}

Json MockLlmServer::requestsJson() const {
  Json list = Json::array();
  for (const RecordedRequest& request : requests())
    list.push_back(recordedRequestJson(request));
  return list;
}

bool MockLlmServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock guard(lock_);
  return recorded_.wait_for(guard, timeout, [&] { return requests_.size() >= count; });
}

// The request is recorded and waiters are woken before its answer is picked. The shared_ptr copy
// keeps this request's scenario alive if setScenario swaps it meanwhile. The hook runs after the
// lock is released because it may call requests(), which takes the same non-recursive mutex.
ScriptedResponse MockLlmServer::answer(const RecordedRequest& request) {
  if (request.path().starts_with(kControl)) return control(request);
  std::shared_ptr<MockLlmScenario> scenario;
  {
    std::lock_guard guard(lock_);
    requests_.push_back(request);
    scenario = scenario_;
  }
  recorded_.notify_all();
  if (recordedHook_) recordedHook_(*this);
  return scenario->answer(request);
}

ScriptedResponse MockLlmServer::control(const RecordedRequest& request) {
  std::string path = request.path();
  if (path == "/__mock/requests" && request.method == "GET")
    return jsonAnswer(200, "OK", requestsJson());
  if (path == "/__mock/requests" && request.method == "DELETE") {
    std::lock_guard guard(lock_);
    requests_.clear();
    return jsonAnswer(200, "OK", Json::object());
  }
  if (path == "/__mock/scenario" && (request.method == "PUT" || request.method == "POST")) {
    try {
      // Malformed JSON and a wrong scenario both throw here, and both end as a 400 carrying the
      // message.
      setScenario(Json::parse(request.body));
    } catch (const std::exception& error) {
      return jsonAnswer(400, "Bad Request", Json{{"error", error.what()}});
    }
    return jsonAnswer(200, "OK", Json::object());
  }
  constexpr std::string_view kGates = "/__mock/gates/";
  if (path.starts_with(kGates) && request.method == "POST") {
    openGate(path.substr(kGates.size()));
    return jsonAnswer(200, "OK", Json::object());
  }
  return jsonAnswer(404, "Not Found", Json{{"error", "unknown control request " + path}});
}

}  // namespace kivotra::testsupport
