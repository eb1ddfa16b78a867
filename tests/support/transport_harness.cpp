/*
 * Wires the transport commands to an app state and a registry for tests, and drains the main queue
 * on teardown. The free functions build command arguments and the chunks to compare with, and
 * strip timings from messages.
 */
#include "tests/support/transport_harness.h"

#include <regex>

#include "host/commands/transport_commands.h"
#include "host/main_dispatch.h"

namespace kivotra::testsupport {

// The transport must exist before registration, which takes a reference to it.
TransportHarness::TransportHarness() {
  transport.emplace(appState);
  host::registerTransportCommands(registry, appState, *transport);
}

// The transport goes first, so work it has left on the main queue runs while the harness's other
// members still exist.
TransportHarness::~TransportHarness() {
  transport.reset();
  host::drainMainQueue();
  // Deferred command answers are queued by the drain itself; they hold only shared state.
  host::drainMainQueue();
}

namespace {
// A braced `{}` argument arrives as null; callers of these helpers mean an empty map.
Json headerMap(const Json& headers) {
  return headers.is_null() ? Json::object() : headers;
}
}  // namespace

Json streamArgs(const std::string& url, const Json& headers, const std::string& roundId,
                const std::string& llmId, const std::string& body) {
  return Json{{"url", url},
              {"headers", headerMap(headers)},
              {"body", body},
              {"roundId", roundId},
              {"llmId", llmId}};
}

Json httpArgs(const std::string& url, const std::string& method, const Json& headers,
              const Json& body) {
  return Json{{"url", url}, {"method", method}, {"headers", headerMap(headers)}, {"body", body}};
}

Json dataChunk(const std::string& roundId, const std::string& llmId, const std::string& data) {
  return Json{
      {"roundId", roundId}, {"llmId", llmId}, {"data", data}, {"done", false}, {"error", nullptr}};
}

Json endChunk(const std::string& roundId, const std::string& llmId) {
  return Json{
      {"roundId", roundId}, {"llmId", llmId}, {"data", ""}, {"done", true}, {"error", nullptr}};
}

// `done` stays false here; only endChunk sets it, so the two kinds of ending can be told apart.
Json errorChunk(const std::string& roundId, const std::string& llmId, const std::string& error) {
  return Json{
      {"roundId", roundId}, {"llmId", llmId}, {"data", ""}, {"done", false}, {"error", error}};
}

// Makes messages comparable between runs: " after 153 ms" becomes " after N ms", at each place it
// occurs. Other wordings or units are left as they are.
std::string withoutTimings(const std::string& text) {
  static const std::regex elapsed(" after [0-9]+ ms");
  return std::regex_replace(text, elapsed, " after N ms");
}

}  // namespace kivotra::testsupport
