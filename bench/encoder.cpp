// Throughput of the request-body encoder on 64 MiB messages: measuring
// (the size sent as Content-Length) and escaping (as libcurl pulls the
// body, 64 KiB at a time), each in bytes of message per second, on each
// path the machine runs (words; SSE2 on x86-64; AVX2 where the processor
// has it).
//
//   make bench   (or: cmake --build build --target korvenna_encoder_bench)

#include "json.hpp"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

constexpr std::size_t messageSize = 64u << 20;

// Log-like English text: words, one in `quoteEvery` between double quotes,
// lines of 40 to 100 bytes.
std::string asciiText(unsigned quoteEvery) {
  static const char* const words[] = {
      "disk", "full", "on",     "/var", "backup", "failed", "retry", "at",      "02:30", "the",
      "job",  "exit", "status", "1",    "see",    "log",    "for",   "details", "host",  "web-01"};
  std::minstd_rand random(1);
  std::string text;
  text.reserve(messageSize + 128);
  std::size_t lineStart = 0;
  while (text.size() < messageSize) {
    const std::string_view word = words[random() % std::size(words)];
    if (random() % quoteEvery == 0) {
      text.append("\"").append(word).append("\"");
    } else {
      text.append(word);
    }
    if (text.size() - lineStart > 40 + random() % 60) {
      text.push_back('\n');
      lineStart = text.size();
    } else {
      text.push_back(' ');
    }
  }
  text.resize(messageSize);
  return text;
}

// Two-, three- and four-byte characters (Latin, Cyrillic, CJK, emoji)
// between spaces and line feeds.
std::string multibyteText() {
  static const char* const words[] = {"caf\xC3\xA9",
                                      "\xD0\xB4\xD0\xB8\xD1\x81\xD0\xBA",
                                      "\xE7\xA3\x81\xE7\x9B\x98",
                                      "\xE2\x82\xAC"
                                      "42",
                                      "\xF0\x9F\x93\xA6",
                                      "\xC3\xBC\x62\x65\x72"};
  std::minstd_rand random(2);
  std::string text;
  text.reserve(messageSize + 128);
  while (text.size() < messageSize) {
    text.append(words[random() % std::size(words)]);
    text.push_back(random() % 10 == 0 ? '\n' : ' ');
  }
  // Cut at a character boundary.
  std::size_t end = messageSize;
  while ((static_cast<unsigned char>(text[end]) & 0xC0u) == 0x80u) {
    --end;
  }
  text.resize(end);
  return text;
}

// ASCII with a byte to escape every 40 bytes or so (a quote pair in about
// every third line), the same every 16 bytes, multibyte UTF-8, and NUL
// bytes only (each escaped as six).
enum sampleKind { ascii, denseAscii, multibyte, nul };

const std::string& sample(sampleKind kind) {
  static const std::string texts[] = {asciiText(24), asciiText(8), multibyteText(),
                                      std::string(messageSize, '\0')};
  return texts[kind];
}

void measure(benchmark::State& state, korvenna::escapePath path, sampleKind kind) {
  const std::string& text = sample(kind);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        korvenna::measureEscaped(text, korvenna::textEnd::Final, path).Produced);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void escape(benchmark::State& state, korvenna::escapePath path, sampleKind kind) {
  const std::string& text = sample(kind);
  std::vector<char> buffer(64u << 10);
  for (auto _ : state) {
    korvenna::jsonEscaper escaper(path);
    std::string_view rest = text;
    while (!rest.empty() || escaper.holding()) {
      const korvenna::escapeProgress done = escaper.write(rest, korvenna::textEnd::Final, buffer);
      rest.remove_prefix(done.Consumed);
      benchmark::DoNotOptimize(buffer.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void registerAll() {
  const std::pair<const char*, sampleKind> samples[] = {
      {"ascii", ascii}, {"dense_ascii", denseAscii}, {"multibyte", multibyte}, {"nul", nul}};
  for (const korvenna::escapePath path : korvenna::escapePaths()) {
    const std::string pathName = path == korvenna::escapePath::Avx2    ? "avx2"
                                 : path == korvenna::escapePath::Ssse3 ? "ssse3"
                                 : path == korvenna::escapePath::Sse2  ? "sse2"
                                                                       : "words";
    for (const auto& [name, kind] : samples) {
      benchmark::RegisterBenchmark(("measure/" + pathName + "/" + name).c_str(), measure, path,
                                   kind)
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("escape/" + pathName + "/" + name).c_str(), escape, path, kind)
          ->Unit(benchmark::kMillisecond);
    }
  }
}

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  registerAll();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
