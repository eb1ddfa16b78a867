#pragma once
// One HTTP exchange on its own curl easy handle: the options every call shares (HTTP/1.1, no
// connection reuse, redirects, proxies, no headers added by the host), the reading of the final
// response's head, and the hand-over of body pieces to a TransferHandler. The Transport owns the
// multi handle that drives it; everything here runs on the transport thread.
#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>

#include "host/transport/http_request.h"

namespace kivotra::host {

// The head of the final response (not of 1xx answers or of redirects that curl follows).
struct ResponseHead {
  long status = 0;
  HeaderList fields;  // in response order; names as sent, values without surrounding blanks
};

struct TransferOutcome {
  bool ok = false;            // the whole exchange succeeded
  bool headReceived = false;  // the final response's head arrived (failures after it are reads)
  bool stoppedByHandler = false;
  std::string error;  // curl's description of the failure when !ok
};

// What one transfer reports, in this order: at most one onHead, any number of onBody after it,
// then exactly one onComplete, unless the Transport is destroyed first (then nothing more).
// All calls happen on the transport thread.
class TransferHandler {
 public:
  virtual ~TransferHandler() = default;
  virtual void onHead(const ResponseHead& head) = 0;
  // One piece as curl received it. Returning false stops the transfer at once.
  virtual bool onBody(std::string_view piece) = 0;
  virtual void onComplete(const TransferOutcome& outcome) = 0;
  // Asked before each piece: true pauses the transfer instead, and curl keeps the piece (and
  // the server the rest, in the socket) until the transfer resumes; the piece then comes again.
  virtual bool holdBody() { return false; }
  // Asked about a paused transfer each time the transport thread wakes: true resumes it.
  virtual bool mayResume() { return true; }
};

class CurlTransfer {
 public:
  CurlTransfer(HttpRequest request, std::unique_ptr<TransferHandler> handler);
  ~CurlTransfer();
  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;

  CURL* easy() const { return easy_; }
  // Tells the handler how the exchange ended; `code` is what curl reported for the easy handle.
  void complete(CURLcode code);
  // Resumes the transfer when the handler held it and now lets it go on.
  void resumeIfDue();

 private:
  static size_t onHeaderLine(char* data, size_t size, size_t count, void* self);
  static size_t onBodyPiece(char* data, size_t size, size_t count, void* self);
  void headerLine(std::string_view line);
  void headComplete();
  void configure();

  HttpRequest request_;
  std::unique_ptr<TransferHandler> handler_;
  CURL* easy_ = nullptr;
  curl_slist* headerLines_ = nullptr;
  char errorBuffer_[CURL_ERROR_SIZE] = {};
  std::string setupError_;

  // The head being read; reset at every status line, because redirects and 1xx answers each
  // bring their own head before the final one.
  ResponseHead head_;
  bool headFinal_ = false;
  bool sawLocation_ = false;
  bool stopped_ = false;
  bool paused_ = false;
};

// curl's description of a failure: the error buffer when it says something, else the code's text.
std::string describeCurlFailure(CURLcode code, const char* errorBuffer);

}  // namespace kivotra::host
