#pragma once
// One `workflow_http_request` call after its request has been sent: collects the final
// response's status, headers and whole body (up to kResponseBodyLimit), and hands them to the
// caller in one piece.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/transport/curl_transfer.h"
#include "host/transport/http_request.h"
#include "host/transport/main_delivery.h"

namespace kivotra::host {

struct HttpCallRequest {
  std::string url;
  std::string method;
  HeaderList headers;
  std::optional<std::string> body;
};

struct HttpResponsePayload {
  long status = 0;
  HeaderList headers;  // lower-case names, each once, in order of first appearance
  std::string body;    // decoded as UTF-8, invalid bytes as U+FFFD
};

// The result of a call: the response, or the failure text when there is none.
struct HttpOutcome {
  std::optional<HttpResponsePayload> response;
  std::string error;
};

using HttpCallback = std::function<void(HttpOutcome)>;

// The response fields as one map: names in lower case; a repeated name keeps its first position
// and its last value; a value with a byte outside printable ASCII (32–126) and tab becomes "".
HeaderList responseHeaderMap(const HeaderList& fields);

class HttpRequestJob final : public TransferHandler {
 public:
  // `onDone` runs on the main thread, once.
  HttpRequestJob(MainDelivery delivery, HttpCallback onDone);

  void onHead(const ResponseHead& head) override;
  bool onBody(std::string_view piece) override;
  void onComplete(const TransferOutcome& outcome) override;

 private:
  MainDelivery delivery_;
  HttpCallback onDone_;
  ResponseHead head_;
  std::string body_;
  bool tooLarge_ = false;  // the body passed kResponseBodyLimit and the transfer was stopped
};

// The failure of a call whose response body passes kResponseBodyLimit.
inline constexpr const char* kResponseBodyTooLarge = "the response body is larger than 64 MiB";

}  // namespace kivotra::host
