#include "fixtures.hpp"
#include "input.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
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

// Reads the source to its end `capacity` bytes at a time; "failed" when it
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

// The escaped form of `text`, as the in-memory body writes it.
std::string escapedInMemory(std::string_view text) {
  const std::vector<jsonField> fields{{"m", text}};
  requestBody body(fields);
  std::string out = drain(body, 4096);
  return out.substr(6, out.size() - 8);
}

TEST(fileText, readsTheMessageInChunks) {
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
    {"empty after trimming",           "\n\n\n\n\n\n",                            0,     ""},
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
    for (const std::size_t chunk : {4u, 5u, 7u, 64u}) {
      SCOPED_TRACE(std::string(row.Note) + ", chunks of " + std::to_string(chunk));
      const fileHandle file = openAt("message", row.start);
      ASSERT_TRUE(readsInPlace(file.get()));
      result<fileText> measured = measureFile(file.get(), chunk);
      ASSERT_TRUE(measured) << measured.error();
      fileText& text = measured.value();
      EXPECT_EQ(std::ftell(file.get()), static_cast<long>(row.contents.size()));
      const std::string expected = escapedInMemory(row.message);
      EXPECT_EQ(text.length(), row.message.size());
      EXPECT_EQ(text.size(), expected.size());
      EXPECT_EQ(drain(text, 3), expected);
      // Rewound halfway through, as a redirect that repeats the POST does.
      text.rewind();
      char head[5];
      (void)text.read(head, sizeof head);
      text.rewind();
      EXPECT_EQ(drain(text, 1000), expected);
      EXPECT_EQ(text.problem(), "");
    }
  }
}

TEST(fileText, failsWhenTheFileChangesBetweenPasses) {
  scopedTempDir dir;
  const std::string original = "one <two> three\n\n";
  const char* changed = "the file changed while it was sent";
  const char* shorter = "the file became shorter while it was sent";
  // clang-format off
  const struct {
    const char* Note;
    std::string now;
    std::string sent; // "failed" when the read fails
    const char* problem;
  } cases[] = {
    // note                        now                        sent                              problem
    {"cut short",                  "one <two",                "failed",                         shorter},
    {"escapes to more bytes",      "one <two> <hree",        "failed",                         changed},
    {"escapes to fewer bytes",     "one xtwo> three\n\n",     "failed",                         changed},
    {"grows: measured part sent",  original + "four\n",       "one \\u003ctwo\\u003e three",    ""},
  };
  // clang-format on
  for (const auto& row : cases) {
    for (const std::size_t chunk : {4u, 64u}) {
      SCOPED_TRACE(std::string(row.Note) + ", chunks of " + std::to_string(chunk));
      writeFile("message", original);
      const fileHandle file = openAt("message", 0);
      result<fileText> measured = measureFile(file.get(), chunk);
      ASSERT_TRUE(measured) << measured.error();
      writeFile("message", row.now);
      EXPECT_EQ(drain(measured.value(), 5), row.sent);
      EXPECT_EQ(measured.value().problem(), row.problem);
    }
  }
}

TEST(fileText, readsOnlyNonEmptyRegularFilesInPlace) {
  scopedTempDir dir;
  writeFile("full", "x");
  writeFile("empty", "");
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const fileHandle full(std::fopen("full", "rb")), empty(std::fopen("empty", "rb")),
      piped(fdopen(ends[0], "rb")), null(std::fopen("/dev/null", "rb"));
  close(ends[1]);
  EXPECT_TRUE(readsInPlace(full.get()));
  EXPECT_FALSE(readsInPlace(empty.get()));
  EXPECT_FALSE(readsInPlace(piped.get()));
  EXPECT_FALSE(readsInPlace(null.get()));
}

} // namespace
} // namespace korvenna
