/*
 * Gathers one HTTP response in memory and posts a single result, either the response or an error
 * text, through the main delivery. The head and body pieces are stored as they arrive, and nothing
 * is converted or reported until the transfer completes.
 */
#include "host/transport/http_request_job.h"

#include <algorithm>

#include "host/transport/utf8_stream_decoder.h"

namespace kivotra::host {
namespace {

bool isPrintableAscii(std::string_view value) {
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    if ((b < 32 || b > 126) && b != '\t') return false;
  }
  return true;
}

std::string asciiLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return lower;
}

}  // namespace

HeaderList responseHeaderMap(const HeaderList& fields) {
  HeaderList map;
  for (const auto& [name, value] : fields) {
    std::string key = asciiLower(name);
    // A value with other bytes becomes empty, but its name stays in the map.
    std::string text = isPrintableAscii(value) ? value : std::string();
    auto existing = std::find_if(map.begin(), map.end(),
                                 [&key](const auto& entry) { return entry.first == key; });
    // The last duplicate wins but keeps the first one's place: X-A: 1 followed by x-a: 2 gives one
    // entry, x-a with 2.
    if (existing != map.end())
      existing->second = std::move(text);
    else
      map.emplace_back(std::move(key), std::move(text));
  }
  return map;
}

HttpRequestJob::HttpRequestJob(MainDelivery delivery, HttpCallback onDone)
    : delivery_(std::move(delivery)), onDone_(std::move(onDone)) {}

void HttpRequestJob::onHead(const ResponseHead& head) {
  head_ = head;
}

bool HttpRequestJob::onBody(std::string_view piece) {
  if (body_.size() + piece.size() > kResponseBodyLimit) {
    // Stopped at once: reading on would cost the memory the limit is there to save.
    tooLarge_ = true;
    body_ = std::string();
    return false;
  }
  body_.append(piece);
  return true;
}

void HttpRequestJob::onComplete(const TransferOutcome& outcome) {
  HttpOutcome result;
  // Checked first because stopping the transfer makes curl report a write error, which would hide
  // the real reason.
  if (tooLarge_) {
    result.error = kResponseBodyTooLarge;
  } else if (outcome.ok) {
    // Decoding waits for the whole body, since a piece may end inside a multi-byte character.
    result.response =
        HttpResponsePayload{head_.status, responseHeaderMap(head_.fields), decodeUtf8Lossy(body_)};
  } else {
    result.error = outcome.error;
  }
  delivery_.post([onDone = std::move(onDone_), result = std::move(result)]() mutable {
    onDone(std::move(result));
  });
}

}  // namespace kivotra::host
