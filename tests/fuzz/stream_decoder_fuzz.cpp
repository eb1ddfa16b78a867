// The event-stream decoder must not depend on how the network cut the body: fed whole, byte by
// byte or in pieces of any size (empty ones included), the same bytes give the same text
// pieces, tool calls, failure and end of body.
//
// Input: one byte of options (bit 0: Anthropic format, bit 1: read tool calls), four bytes that
// seed the cutting, then the body.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/stream_decoder.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using kivotra::model::RequestFormat;
using kivotra::model::StreamDecoder;
using kivotra::model::ToolCall;
using kivotra::model::ToolCallAccumulator;

struct Outcome {
  std::vector<std::string> texts;  // every piece of feed(), then those of finish()
  std::optional<std::string> errorAfterFeeds;
  bool lineTooLong = false;
  std::optional<std::string> endError;
  std::vector<ToolCall> toolCalls;

  bool operator==(const Outcome&) const = default;
};

// Decodes `body` cut at the sizes `nextSize` gives, one after the other.
template <typename NextSize>
Outcome decode(std::string_view body, RequestFormat format, bool tools, NextSize nextSize) {
  ToolCallAccumulator accumulator;
  StreamDecoder decoder(format, tools ? &accumulator : nullptr);
  Outcome out;
  std::size_t at = 0;
  while (at < body.size()) {
    std::size_t size = std::min(nextSize(), body.size() - at);
    for (std::string& text : decoder.feed(body.substr(at, size)))
      out.texts.push_back(std::move(text));
    at += size;
  }
  out.errorAfterFeeds = decoder.error();
  out.lineTooLong = decoder.lineTooLong();
  StreamDecoder::BodyEnd end = decoder.finish();
  for (std::string& text : end.texts)
    out.texts.push_back(std::move(text));
  out.endError = end.error;
  out.toolCalls = accumulator.finish();
  return out;
}

std::string describe(const Outcome& outcome) {
  kivotra::Json texts = kivotra::Json::array();
  for (const std::string& text : outcome.texts)
    texts.push_back(text);
  kivotra::Json calls = kivotra::Json::array();
  for (const ToolCall& call : outcome.toolCalls)
    calls.push_back({call.id, call.name, call.arguments});
  kivotra::Json all = {{"texts", texts},
                       {"error", outcome.errorAfterFeeds.value_or("-")},
                       {"lineTooLong", outcome.lineTooLong},
                       {"endError", outcome.endError.value_or("-")},
                       {"toolCalls", calls}};
  return kivotra::base::dumpJson(all);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  const RequestFormat format =
      (data[0] & 1) ? RequestFormat::Anthropic : RequestFormat::OpenAiCompatible;
  const bool tools = (data[0] & 2) != 0;
  std::uint32_t seed = (std::uint32_t{data[1]} << 24 | std::uint32_t{data[2]} << 16 |
                        std::uint32_t{data[3]} << 8 | data[4]) |
                       1u;
  std::string_view body(reinterpret_cast<const char*>(data) + 5, size - 5);

  const Outcome whole = decode(body, format, tools, [&] { return body.size(); });
  const Outcome bytes = decode(body, format, tools, [] { return std::size_t{1}; });
  // Pieces of 0 to 63 bytes, as a xorshift of the seed picks them.
  const Outcome pieces = decode(body, format, tools, [&] {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    return std::size_t{seed % 64};
  });
  FUZZ_CHECK_MSG(whole == bytes, "whole:   " + describe(whole) + "\nby byte: " + describe(bytes));
  FUZZ_CHECK_MSG(whole == pieces, "whole:  " + describe(whole) + "\npieces: " + describe(pieces));
  return 0;
}
