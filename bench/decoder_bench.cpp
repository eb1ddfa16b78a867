// Stream decoder throughput: a 50 MB recorded-style chat-completions stream (cut into the
// uneven pieces a network delivers) decoded by our StreamDecoder, and in the same run by the
// event-stream parser of the official `openai` npm package (bench/node/decode_bench.mjs) on the
// very same bytes and pieces. Prints MB/s for both and their ratio. Needs node and
// bench/node/node_modules (scripts/install-deps.sh installs them); without them only our
// figures are printed.
//
//   decoder_bench [--mb 50] [--rounds 5] [--node-script PATH]
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "core/model/stream_decoder.h"
#include "tests/support/mock_llm_sse.h"

namespace {

using kivotra::model::RequestFormat;
using kivotra::model::StreamDecoder;
namespace sse = kivotra::testsupport::sse;

// Token-sized text pieces as models stream them: English words, Chinese characters, code and
// Markdown, with the odd escape-heavy piece.
std::string tokenText(std::mt19937& random) {
  static const char* const kPieces[] = {
      " the", " model", ",",    " and",        " stream", "ing",  " tokens", ".",         "\n\n",
      "你好", "，",     "世界", "模型",        "的",      "回答", "。",      "##",        " Step",
      " 1",   ":",      " `",   "int",         " main",   "()",   " {",      "\n    ",    "return",
      " 0",   ";",      "\n}",  " \"quoted\"", "\ttab",   " 😀",   " -",      " **bold**", " é",
  };
  return kPieces[random() % (sizeof kPieces / sizeof *kPieces)];
}

struct Recording {
  std::string bytes;
  std::vector<std::size_t> cuts;  // piece boundaries
  std::size_t expectedText = 0;
};

Recording record(std::size_t targetBytes, bool anthropic) {
  std::mt19937 random(2026);
  Recording out;
  sse::ReplyScript reply;
  reply.model = "gpt-4o-mini-2024-07-18";
  // One long reply, as a provider streams it: its start, the text deltas, finish, usage and end
  // (a parser may stop reading at the end marker, so there is only one).
  std::size_t estimate = 0;
  while (estimate < targetBytes) {
    reply.texts.push_back(tokenText(random));
    out.expectedText += reply.texts.back().size();
    estimate += anthropic ? sse::anthropicText(reply.texts.back()).size()
                          : sse::openAiText(reply.texts.back(), reply.model).size();
  }
  for (const std::string& event : anthropic ? sse::anthropicReply(reply) : sse::openAiReply(reply))
    out.bytes += event;
  // Network reads: 1 to 4096 bytes, never inside a UTF-8 character (the host never cuts one).
  for (std::size_t at = 0;;) {
    at += 1 + random() % 4096;
    while (at < out.bytes.size() && (static_cast<unsigned char>(out.bytes[at]) & 0xC0) == 0x80)
      ++at;
    if (at >= out.bytes.size()) break;
    out.cuts.push_back(at);
  }
  return out;
}

// Decodes the whole recording once; returns seconds, and checks what came out.
double decodeOnce(const Recording& recording, RequestFormat format) {
  auto started = std::chrono::steady_clock::now();
  StreamDecoder decoder(format);
  std::string whole;
  std::size_t start = 0;
  auto feed = [&](std::size_t end) {
    for (const std::string& piece :
         decoder.feed(std::string_view(recording.bytes).substr(start, end - start)))
      whole += piece;
    start = end;
  };
  for (std::size_t cut : recording.cuts)
    feed(cut);
  feed(recording.bytes.size());
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (whole.size() != recording.expectedText) {
    std::cerr << "decoder_bench: decoded " << whole.size() << " bytes of text, expected "
              << recording.expectedText << "\n";
    std::exit(1);
  }
  return seconds;
}

double megabytes(std::size_t bytes) {
  return double(bytes) / 1e6;
}

double bestOf(int rounds, const Recording& recording, RequestFormat format) {
  double best = 1e9;
  for (int i = 0; i < rounds; ++i)
    best = std::min(best, decodeOnce(recording, format));
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mb = 50;
  int rounds = 5;
  std::filesystem::path script =
      std::filesystem::path(__FILE__).parent_path() / "node" / "decode_bench.mjs";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string arg = argv[i];
    if (arg == "--mb") mb = std::stoul(argv[i + 1]);
    if (arg == "--rounds") rounds = std::stoi(argv[i + 1]);
    if (arg == "--node-script") script = argv[i + 1];
  }

  Recording openAi = record(mb * 1000 * 1000, false);
  Recording anthropic = record(mb * 1000 * 1000, true);
  std::printf("recorded-style streams: %.1f MB (OpenAI format, %zu pieces), %.1f MB (Anthropic)\n",
              megabytes(openAi.bytes.size()), openAi.cuts.size() + 1,
              megabytes(anthropic.bytes.size()));

  double ours =
      megabytes(openAi.bytes.size()) / bestOf(rounds, openAi, RequestFormat::OpenAiCompatible);
  double oursAnthropic =
      megabytes(anthropic.bytes.size()) / bestOf(rounds, anthropic, RequestFormat::Anthropic);
  std::printf("StreamDecoder, OpenAI format:    %8.1f MB/s (best of %d)\n", ours, rounds);
  std::printf("StreamDecoder, Anthropic format: %8.1f MB/s (best of %d)\n", oursAnthropic, rounds);

  // The same bytes and pieces for the Node side.
  std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                 ("kivotra-decoder-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  {
    std::ofstream(folder / "stream.sse", std::ios::binary) << openAi.bytes;
    std::ofstream cuts(folder / "cuts.txt");
    for (std::size_t cut : openAi.cuts)
      cuts << cut << "\n";
  }
  bool haveNode = std::system("node --version >/dev/null 2>&1") == 0 &&
                  std::filesystem::exists(script.parent_path() / "node_modules" / "openai");
  if (!haveNode) {
    std::printf(
        "openai npm parser: skipped (node or bench/node/node_modules missing; run "
        "scripts/install-deps.sh)\n");
  } else {
    std::string command = "node '" + script.string() + "' '" + (folder / "stream.sse").string() +
                          "' '" + (folder / "cuts.txt").string() + "' " +
                          std::to_string(std::max(1, rounds / 2)) + " " +
                          std::to_string(openAi.expectedText);
    FILE* pipe = ::popen(command.c_str(), "r");
    double node = 0;
    if (pipe && std::fscanf(pipe, "%lf", &node) == 1 && ::pclose(pipe) == 0 && node > 0) {
      std::printf("openai npm parser:               %8.1f MB/s (best of %d)\n", node,
                  std::max(1, rounds / 2));
      std::printf("ratio: %.1fx\n", ours / node);
    } else {
      std::printf("openai npm parser: failed to run %s\n", command.c_str());
    }
  }
  std::filesystem::remove_all(folder);
  return 0;
}
