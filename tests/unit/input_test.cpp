#include "fixtures.hpp"
#include "input.hpp"
#include "json.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <unistd.h>

namespace korvenna {
namespace {

using testing::scopedTempDir;

struct fileCloser {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using fileHandle = std::unique_ptr<std::FILE, fileCloser>;

void writeFile(const std::string& path, const std::string& contents) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

// The file opened for reading and moved `offset` bytes in.
fileHandle openAt(const std::string& path, long offset) {
  fileHandle file(std::fopen(path.c_str(), "rb"));
  EXPECT_EQ(std::fseek(file.get(), offset, SEEK_SET), 0);
  return file;
}

// A pipe holding `contents`, its writing end closed.
fileHandle pipeOf(const std::string& contents) {
  int ends[2];
  EXPECT_EQ(pipe(ends), 0);
  EXPECT_EQ(write(ends[1], contents.data(), contents.size()),
            static_cast<ssize_t>(contents.size()));
  close(ends[1]);
  return fileHandle(fdopen(ends[0], "rb"));
}

// The source's bytes from its position on, then "failed: CAUSE" if it
// fails. With `keep`,
// a window that is not the last is used but for its last `keep` bytes, as
// the escaper leaves a multibyte sequence the window's end cuts.
std::string drainRaw(rawSource& source, std::size_t keep) {
  std::string bytes;
  for (;;) {
    const result<rawPiece> piece = source.window();
    if (!piece) {
      return bytes + "failed: " + piece.error();
    }
    const rawPiece& got = piece.value();
    const std::size_t used = got.Last ? got.Bytes.size() : got.Bytes.size() - keep;
    bytes.append(got.Bytes.substr(0, used));
    source.consume(used);
    if (got.Last) {
      return bytes;
    }
  }
}

// Reads the body to its end `capacity` bytes at a time; "failed" when it
// fails.
std::string drain(byteSource& source, std::size_t capacity) {
  std::string text;
  std::vector<char> buffer(capacity);
  for (;;) {
    const std::size_t got = source.read(buffer.data(), capacity);
    if (got == byteSource::failed) {
      return "failed";
    }
    if (got == 0) {
      return text;
    }
    text.append(buffer.data(), got);
  }
}

TEST(readMessage, givesTheRawBytesWithoutTrailingLineFeeds) {
  scopedTempDir dir;
  // clang-format off
  const struct {
    const char* Note;
    std::string contents;
    long start;
    std::string message;
  } cases[] = {
    // note                            contents                                   start  message
    {"trailing line feeds only",       "a\nb\r\n\n\n",                            0,     "a\nb\r"},
    {"empty after trimming",           "\n\n\n\n\n\n\n\n\n\n\n",                  0,     ""},
    {"line feeds across chunks",       "ab\n\n\n\n\n\n\n\n\n\n\n",                0,     "ab"},
    {"nonzero start offset",           "skip<x>\n",                               4,     "<x>"},
    {"offset past the message",        "gone\n",                                  5,     ""},
    {"multibyte across chunks",        "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x93\xA6\xE2\x80\xA8\"", 0,
                                                                                         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x93\xA6\xE2\x80\xA8\""},
    {"cut sequence before line feeds", "ab\xE2\x82\n\n\n\n\n",                    0,     "ab\xE2\x82"},
    {"invalid bytes",                  "\xFF\xC0\xAF\xED\xA0\x80x",               0,     "\xFF\xC0\xAF\xED\xA0\x80x"},
  };
  // clang-format on
  for (const auto& row : cases) {
    writeFile("message", row.contents);
    textSource expected(row.message);
    result<escapedSource> expectedEscaped = escapedSource::measure(expected);
    ASSERT_TRUE(expectedEscaped);
    const std::string escaped = drain(expectedEscaped.value(), 4096);
    // A limit of 0 holds only an empty message: the file is read in place.
    for (const auto& [chunk, holdLimit] :
         {std::pair{4u, 0u}, {5u, 0u}, {7u, 0u}, {64u, 0u}, {64u, 1u << 20}}) {
      for (const bool piped : {false, true}) {
        if (piped && row.start != 0) {
          continue;
        }
        SCOPED_TRACE(std::string(row.Note) + ", chunks of " + std::to_string(chunk) +
                     (piped           ? ", piped"
                      : holdLimit > 0 ? ", held"
                                      : ", in place"));
        const fileHandle file = piped ? pipeOf(row.contents) : openAt("message", row.start);
        result<std::unique_ptr<rawSource>> read = readMessage(file.get(), chunk, holdLimit);
        ASSERT_TRUE(read) << read.error();
        rawSource& source = *read.value();
        EXPECT_EQ(source.immutable(),
                  piped || row.contents.size() - static_cast<std::size_t>(row.start) <= holdLimit);
        if (!piped) {
          EXPECT_EQ(std::ftell(file.get()), static_cast<long>(row.contents.size()));
        }
        EXPECT_EQ(source.length(), row.message.size());
        EXPECT_EQ(drainRaw(source, 0), row.message);
        source.rewind();
        EXPECT_EQ(drainRaw(source, 3), row.message);
        // Escaped as it is read, rewound halfway through as a redirect that
        // repeats the POST does.
        result<escapedSource> measured = escapedSource::measure(source);
        ASSERT_TRUE(measured) << measured.error();
        escapedSource& body = measured.value();
        EXPECT_EQ(body.size(), escaped.size());
        EXPECT_EQ(drain(body, 3), escaped);
        body.rewind();
        char head[5];
        (void)body.read(head, sizeof head);
        body.rewind();
        EXPECT_EQ(drain(body, 1000), escaped);
        EXPECT_EQ(body.failureCause(), "");
      }
    }
  }
}

// A file's message of up to the limit is read once, into memory: a second
// sending sends it as first read, whatever the file holds by then. A larger
// one is read again, and must not have changed.
TEST(readMessage, holdsAMessageUpToTheLimitAndReadsALargerOneAgain) {
  scopedTempDir dir;
  const std::string message = "one <two> three";
  // clang-format off
  const struct {
    const char* Note;
    std::uint64_t holdLimit;
    bool held;
    std::string resent;
  } cases[] = {
    // note                  holdLimit            held    resent
    {"default limit",        heldFileLimit,       true,   message},
    {"the bytes to the end", message.size() + 2,  true,   message},
    {"one byte less",        message.size() + 1,  false,  "failed: the file changed while it was sent"},
  };
  // clang-format on
  for (const auto& row : cases) {
    SCOPED_TRACE(row.Note);
    writeFile("message", "skip" + message + "\n\n");
    const fileHandle file = openAt("message", 4);
    result<std::unique_ptr<rawSource>> read = readMessage(file.get(), 64, row.holdLimit);
    ASSERT_TRUE(read) << read.error();
    rawSource& source = *read.value();
    EXPECT_EQ(source.immutable(), row.held);
    EXPECT_EQ(std::ftell(file.get()), static_cast<long>(4 + message.size() + 2));
    EXPECT_EQ(drainRaw(source, 0), message);
    writeFile("message", "skipOne <two> three\n\n");
    source.rewind();
    EXPECT_EQ(drainRaw(source, 0), row.resent);
  }
}

// Messages around the limits, from a file (held in small pages or one huge
// page, or read in place) and as a pipe's are read (growing from small pages
// into a huge page, then by remapping): every byte, from the offset the
// stream stood at.
TEST(readMessage, readsMessagesAroundEveryLimitWhole) {
  scopedTempDir dir;
  std::string contents = "head";
  for (std::size_t i = 0; contents.size() < heldFileLimit + 8; ++i) {
    contents += static_cast<char>((i * 7919) >> 3);
  }
  // With its line feed, each message is a limit's size or a byte more.
  for (const std::size_t length :
       {std::size_t{64u << 10} - 1, std::size_t{64u << 10}, std::size_t{1u << 20},
        std::size_t{heldFileLimit} - 1, std::size_t{heldFileLimit}}) {
    SCOPED_TRACE("message of " + std::to_string(length) + " bytes");
    std::string message = contents.substr(4, length);
    message.back() = 'x';
    writeFile("message", "head" + message + "\n");
    const fileHandle file = openAt("message", 4);
    result<std::unique_ptr<rawSource>> read = readMessage(file.get());
    ASSERT_TRUE(read) << read.error();
    rawSource& source = *read.value();
    EXPECT_EQ(source.immutable(), length + 1 <= heldFileLimit);
    EXPECT_EQ(source.length(), length);
    EXPECT_TRUE(drainRaw(source, 3) == message);
    EXPECT_EQ(std::ftell(file.get()), static_cast<long>(4 + length + 1));
    const fileHandle again = openAt("message", 4);
    result<inputText> whole = readAll(again.get());
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_TRUE(whole->bytes() == message + "\n");
  }
}

// Every pass after the first must read what the first read: a file
// rewritten in place between two sendings fails the second before any byte
// of a changed chunk is handed out.
TEST(fileSource, failsWhenTheFileChangesBetweenPasses) {
  scopedTempDir dir;
  const std::string original = "one <two> three\n\n";
  const std::string changed = "failed: the file changed while it was sent";
  const std::string shorter = "failed: the file became shorter while it was sent";
  // clang-format off
  const struct {
    const char* Note;
    std::string now;
    std::string sent4; // in chunks of 4 bytes
    std::string sent64;
  } cases[] = {
    // note                        now                        sent4                   sent64
    {"unchanged",                  original,                  "one <two> three",      "one <two> three"},
    {"cut short",                  "one <two",                "one <two" + shorter,   shorter},
    {"same length, last byte",     "one <two> threx\n\n",     "one <two> th" + changed, changed},
    {"same length, first byte",    "One <two> three\n\n",     changed,                changed},
    {"only the line feeds",        "one <two> three\nx",      "one <two> three",      "one <two> three"},
    {"grows: measured part sent",  original + "four\n",       "one <two> three",      "one <two> three"},
  };
  // clang-format on
  for (const auto& row : cases) {
    for (const std::size_t chunk : {4u, 64u}) {
      SCOPED_TRACE(std::string(row.Note) + ", chunks of " + std::to_string(chunk));
      writeFile("message", original);
      const fileHandle file = openAt("message", 0);
      result<fileSource> opened = openInPlace(file.get(), chunk);
      ASSERT_TRUE(opened) << opened.error();
      fileSource& source = opened.value();
      ASSERT_EQ(drainRaw(source, 0), "one <two> three");
      writeFile("message", row.now);
      source.rewind();
      EXPECT_EQ(drainRaw(source, 0), chunk == 4 ? row.sent4 : row.sent64);
    }
  }
}

// The check through the escaper, as libcurl pulls the body: a failed chunk
// fails the read, and the cause stays for the exchange to report.
TEST(fileSource, aChangedFileFailsTheEscapedBody) {
  scopedTempDir dir;
  writeFile("message", std::string(100, 'a') + "<b>");
  const fileHandle file = openAt("message", 0);
  result<fileSource> opened = openInPlace(file.get(), 16);
  ASSERT_TRUE(opened);
  result<escapedSource> measured = escapedSource::measure(opened.value());
  ASSERT_TRUE(measured);
  escapedSource& body = measured.value();
  writeFile("message", std::string(50, 'a') + "b" + std::string(49, 'a') + "<b>");
  char buffer[40];
  EXPECT_EQ(body.read(buffer, sizeof buffer), sizeof buffer);
  EXPECT_EQ(body.read(buffer, sizeof buffer), byteSource::failed);
  EXPECT_EQ(body.failureCause(), "the file changed while it was sent");
  body.rewind();
  EXPECT_EQ(body.read(buffer, sizeof buffer), byteSource::failed);
}

// Only a regular file with something in it is read in place, even with no
// room to hold any of it; anything else is read whole.
TEST(readMessage, readsInPlaceOnlyARegularFileWithSomethingInIt) {
  scopedTempDir dir;
  writeFile("full", "x");
  writeFile("empty", "");
  const fileHandle full(std::fopen("full", "rb")), empty(std::fopen("empty", "rb")),
      piped = pipeOf(""), null(std::fopen("/dev/null", "rb"));
  for (const auto& [stream, inPlace] : {std::pair{full.get(), true},
                                        {empty.get(), false},
                                        {piped.get(), false},
                                        {null.get(), false}}) {
    result<std::unique_ptr<rawSource>> read = readMessage(stream, 64, 0);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read.value()->immutable(), !inPlace);
  }
}

// Where the huge page lies in a mapping of twice its size, wherever the
// mapping starts: the kernel aligns large mappings, but not every kernel,
// and not on every architecture.
TEST(cutHugePage, findsTheAlignedPageAndWhatLiesAroundIt) {
  // clang-format off
  const struct {
    std::uintptr_t start;
    hugePageCut cut;
  } cases[] = {
    // start         page         before    after
    {0x40000000,   {0x40000000, 0,        0x200000}},
    {0x40001000,   {0x40200000, 0x1FF000, 0x1000}},
    {0x401FF000,   {0x40200000, 0x1000,   0x1FF000}},
    {0xBFC00000,   {0xBFC00000, 0,        0x200000}},
    {0xBFA10000,   {0xBFC00000, 0x1F0000, 0x10000}},
  };
  // clang-format on
  for (const auto& row : cases) {
    SCOPED_TRACE(row.start);
    const hugePageCut cut = cutHugePage(row.start);
    EXPECT_EQ(cut.Page, row.cut.Page);
    EXPECT_EQ(cut.Before, row.cut.Before);
    EXPECT_EQ(cut.After, row.cut.After);
    EXPECT_EQ(cut.Before + hugePage + cut.After, 2 * hugePage);
  }
}

// What a held message leaves free for a transfer's buffer: the rest of its
// huge page, 2 KiB off the 4 KiB grid, where writing changes no byte of the
// message; nothing beside a message in small pages, nor where the rest is
// too short to hold the offset.
TEST(inputText, sparesTheRestOfItsHugePage) {
  scopedTempDir dir;
  // clang-format off
  const struct {
    std::size_t length;
    bool spares;
  } cases[] = {
    // length                  spares
    {1000,                     false},
    {heldFileLimit - 2048,     false},
    {(1u << 20) + 5,           true},
    {heldFileLimit - 6000,     true},
  };
  // clang-format on
  for (const auto& row : cases) {
    SCOPED_TRACE("message of " + std::to_string(row.length) + " bytes");
    std::string message(row.length, 'm');
    message.back() = 'z';
    writeFile("message", message);
    const fileHandle file = openAt("message", 0);
    result<std::unique_ptr<rawSource>> read = readMessage(file.get());
    ASSERT_TRUE(read) << read.error();
    rawSource& source = *read.value();
    const char* const bytes = source.window().value().Bytes.data();
    const std::span<char> spare = source.spare();
    if (!row.spares) {
      EXPECT_TRUE(spare.empty());
      continue;
    }
    if (spare.empty()) {
      GTEST_SKIP() << "the kernel gave no huge page";
    }
    EXPECT_GE(spare.data(), bytes + row.length);
    EXPECT_EQ(spare.data() + spare.size(), bytes + hugePage);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(spare.data()) % 4096, 2048u);
    std::fill(spare.begin(), spare.end(), 'x');
    source.rewind();
    EXPECT_TRUE(drainRaw(source, 0) == message);
  }
}

// A file that has become shorter than its size said: what it still holds.
TEST(readHeld, readsWhatAShortenedFileStillHolds) {
  scopedTempDir dir;
  writeFile("message", "skip<x>");
  for (const std::uint64_t end : {std::uint64_t{100}, std::uint64_t{1u << 20}}) {
    SCOPED_TRACE(end);
    const fileHandle file = openAt("message", 4);
    result<inputText> held = readHeld(file.get(), 4, end);
    ASSERT_TRUE(held) << held.error();
    EXPECT_EQ(held->bytes(), "<x>");
  }
}

TEST(digestOf, matchesXxh64) {
  std::string counting;
  for (int round = 0; round < 4; ++round) {
    for (int byte = 0; byte < 256; ++byte) {
      counting += static_cast<char>(byte);
    }
  }
  counting += "\xFF\xFE\xFD";
  // clang-format off
  const struct {
    const char* Note;
    std::string bytes;
    std::uint64_t digest;
  } cases[] = {
    // note                          bytes                                              digest
    {"empty",                        "",                                                0xEF46DB3751D8E999},
    {"one byte",                     "a",                                               0xD24EC4F1A98C6E5B},
    {"four bytes",                   "abcd",                                            0xDE0327B0D25D92CC},
    {"word, four, one",              "hello, world!",                                   0xC16842BD699E259E},
    {"stripe, word, two",            "0123456789abcdef0123456789abcdef0123456789",      0xA76190C3ACF08A1C},
    {"stripe, word, three",          "The quick brown fox jumps over the lazy dog",     0x0B242D361FDA71BC},
    {"every byte value, 1027 bytes", counting,                                          0x8CF7A31E28AD6DF1},
  };
  // clang-format on
  for (const auto& row : cases) {
    SCOPED_TRACE(row.Note);
    EXPECT_EQ(digestOf(row.bytes), row.digest);
  }
}

} // namespace
} // namespace korvenna
