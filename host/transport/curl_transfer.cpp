#include "host/transport/curl_transfer.h"

#include <cstring>

namespace kivotra::host {
namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && isBlank(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back()))
    text.remove_suffix(1);
  return text;
}

bool hasHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& entry : headers)
    if (equalsIgnoringCase(entry.first, name)) return true;
  return false;
}

// The status code of a status line such as "HTTP/1.1 404 Not Found"; 0 when there is none.
long statusOf(std::string_view line) {
  auto space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  long status = 0;
  for (size_t i = space + 1; i < space + 4; ++i) {
    char c = line[i];
    if (c < '0' || c > '9') return 0;
    status = status * 10 + (c - '0');
  }
  return status;
}

}  // namespace

std::string describeCurlFailure(CURLcode code, const char* errorBuffer) {
  std::string_view text = errorBuffer ? std::string_view(errorBuffer) : std::string_view();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.remove_suffix(1);
  if (!text.empty()) return std::string(text);
  return curl_easy_strerror(code);
}

CurlTransfer::CurlTransfer(HttpRequest request, std::unique_ptr<TransferHandler> handler)
    : request_(std::move(request)), handler_(std::move(handler)) {
  configure();
}

CurlTransfer::~CurlTransfer() {
  if (easy_) curl_easy_cleanup(easy_);
  curl_slist_free_all(headerLines_);
}

void CurlTransfer::configure() {
  easy_ = curl_easy_init();
  if (!easy_) return;
  CURL* e = easy_;
  curl_easy_setopt(e, CURLOPT_PRIVATE, this);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorBuffer_);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // A NUL would silently shorten the URL that curl sees; refuse it as curl refuses bad URLs.
  if (request_.url.find('\0') != std::string::npos)
    curl_easy_setopt(e, CURLOPT_URL, "");
  else
    curl_easy_setopt(e, CURLOPT_URL, request_.url.c_str());
  // Only the web's schemes: a workflow must not read local files through a "file:" URL.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  // Every call has its own connection: the multi handle would otherwise pool and share them.
  curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  // Explicit values keep curl from reading the environment itself (see proxy_env.h).
  curl_easy_setopt(e, CURLOPT_PROXY, request_.proxy.proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, request_.proxy.noProxy.c_str());
  // A proxy's answer to CONNECT is not the server's head.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  const std::string& method = request_.method;
  if (method == "HEAD") {
    // HEAD answers announce a body length but send none; NOBODY makes curl not wait for it.
    // A body given with HEAD is not sent: a HEAD request with content has no defined meaning.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (request_.body || method == "POST" || method == "PUT" || method == "PATCH") {
    // Without a body, POST, PUT and PATCH still say "Content-Length: 0": servers commonly answer
    // 411 to these methods when the length is missing.
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                     curl_off_t(request_.body ? request_.body->size() : 0));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request_.body ? request_.body->data() : "");
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    if (method != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  for (const auto& [name, value] : request_.headers) {
    // curl drops "Name:" with a blank value (it means "remove your own header"); "Name;" is its
    // spelling for a header that is sent with an empty value.
    std::string line = trimBlanks(value).empty() ? name + ";" : name + ": " + value;
    headerLines_ = curl_slist_append(headerLines_, line.c_str());
  }
  // The host adds no content type of its own (curl would add a form type for every POST body)
  // and does not hold the body back waiting for "100 Continue".
  if (!hasHeader(request_.headers, "Content-Type"))
    headerLines_ = curl_slist_append(headerLines_, "Content-Type:");
  if (!hasHeader(request_.headers, "Expect"))
    headerLines_ = curl_slist_append(headerLines_, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headerLines_);

  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &CurlTransfer::onHeaderLine);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlTransfer::onBodyPiece);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
}

size_t CurlTransfer::onHeaderLine(char* data, size_t size, size_t count, void* self) {
  static_cast<CurlTransfer*>(self)->headerLine(std::string_view(data, size * count));
  return size * count;
}

size_t CurlTransfer::onBodyPiece(char* data, size_t size, size_t count, void* self) {
  auto* transfer = static_cast<CurlTransfer*>(self);
  size_t bytes = size * count;
  // curl does not pass on the bodies of redirects it follows, so a body always belongs to the
  // head read last; promote it in case a server's head did not look final to us.
  if (!transfer->headFinal_) transfer->headComplete();
  if (transfer->handler_->holdBody()) {
    transfer->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (!transfer->handler_->onBody(std::string_view(data, bytes))) {
    transfer->stopped_ = true;
    return 0;  // curl ends the transfer with a write error
  }
  return bytes;
}

void CurlTransfer::headerLine(std::string_view line) {
  if (headFinal_) return;  // trailers of a chunked body are not part of the head
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    head_ = ResponseHead{statusOf(line), {}};
    sawLocation_ = false;
  } else if (line.empty()) {
    // 1xx answers and redirects that curl is about to follow are followed by another head.
    bool interim = head_.status / 100 == 1;
    bool followed = head_.status / 100 == 3 && sawLocation_;
    if (head_.status != 0 && !interim && !followed) headComplete();
  } else if (isBlank(line.front())) {
    // An obsolete folded line continues the previous field's value.
    if (!head_.fields.empty()) {
      std::string& value = head_.fields.back().second;
      std::string_view more = trimBlanks(line);
      if (!more.empty()) value.append(value.empty() ? "" : " ").append(more);
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view name = line.substr(0, colon);
    std::string_view value = trimBlanks(line.substr(colon + 1));
    if (equalsIgnoringCase(name, "Location") && !value.empty()) sawLocation_ = true;
    head_.fields.emplace_back(std::string(name), std::string(value));
  }
}

void CurlTransfer::headComplete() {
  headFinal_ = true;
  if (head_.status == 0 && easy_) curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &head_.status);
  handler_->onHead(head_);
}

void CurlTransfer::resumeIfDue() {
  if (!paused_ || !handler_->mayResume()) return;
  paused_ = false;
  // Hands the kept piece over again from inside this call, which may pause once more.
  curl_easy_pause(easy_, CURLPAUSE_CONT);
}

void CurlTransfer::complete(CURLcode code) {
  TransferOutcome outcome;
  outcome.ok = code == CURLE_OK && easy_ != nullptr;
  if (outcome.ok && !headFinal_) headComplete();
  outcome.headReceived = headFinal_;
  outcome.stoppedByHandler = stopped_;
  if (!outcome.ok) {
    outcome.error = easy_ ? describeCurlFailure(code, errorBuffer_)
                          : std::string(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  }
  handler_->onComplete(outcome);
}

}  // namespace kivotra::host
