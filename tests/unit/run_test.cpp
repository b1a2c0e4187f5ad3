#include "fixtures.hpp"
#include "run.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace korvenna {
namespace {

using testing::environmentGuard;
using testing::scopedTempDir;

struct fileCloser {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using fileHandle = std::unique_ptr<std::FILE, fileCloser>;

std::string contents(std::FILE* file) {
  std::rewind(file);
  std::string text;
  char buffer[4096];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, file)) {
    text.append(buffer, n);
  }
  return text;
}

struct outcome {
  int status;
  std::string output;
  std::string errors;
  long inputLeft;
};

// Runs the whole sequence in-process with `input` as standard input.
outcome runWith(std::vector<std::string_view> arguments, std::string_view input = "") {
  const fileHandle in(std::tmpfile()), out(std::tmpfile()), err(std::tmpfile());
  std::fwrite(input.data(), 1, input.size(), in.get());
  std::rewind(in.get());
  arguments.insert(arguments.begin(), "korvenna");
  const int status = run(arguments, in.get(), out.get(), err.get());
  const long consumed = std::ftell(in.get());
  return {status, contents(out.get()), contents(err.get()),
          static_cast<long>(input.size()) - consumed};
}

class runSequence : public ::testing::Test {
protected:
  scopedTempDir dir;
  environmentGuard guard{{"MIRDAX_URL", "MIRDAX_KEY", "MIRDAX_SERVICE", "MIRDAX_DESTINATION",
                          "MIRDAX_SUBJECT", "MIRDAX_MESSAGE", "MIRDAX_FORMAT", "MIRDAX_TEMPLATE"}};
};

TEST_F(runSequence, helpPrintsOnlyTheListing) {
  std::ofstream(".env") << "garbage\n";
  std::filesystem::permissions(".env", std::filesystem::perms::none);
  const outcome help = runWith({"-key", "k", "--help", "-message", "m"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.output, "");
  EXPECT_TRUE(help.errors.starts_with("Usage of korvenna:\n  -destination string\n"));
}

TEST_F(runSequence, commandLineErrorsExitTwo) {
  const outcome bad = runWith({"-verbose"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_TRUE(bad.errors.starts_with("flag provided but not defined: -verbose\nUsage of korvenna:\n"));
  EXPECT_EQ(bad.output, "");
}

TEST_F(runSequence, checksKeyAfterReadingStdinThenMessage) {
  const struct {
    const char* Note;
    std::vector<std::string_view> arguments;
    std::string_view input;
    std::string errors;
  } cases[] = {
      {"no key, stdin read first", {"-message", "-"}, "text\n", "API key required: --key or MIRDAX_KEY\n"},
      {"neither key nor message", {}, "", "API key required: --key or MIRDAX_KEY\n"},
      {"no message", {"-key", "k"}, "", "message required: --message or MIRDAX_MESSAGE\n"},
      {"stdin only line feeds", {"-key", "k", "-message=-"}, "\n\n\n",
       "message required: --message or MIRDAX_MESSAGE\n"},
      {"empty option is not given", {"-key=", "-message=m"}, "", "API key required: --key or MIRDAX_KEY\n"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.Note);
    const outcome result = runWith(row.arguments, row.input);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.errors, row.errors);
    EXPECT_EQ(result.inputLeft, 0);
    EXPECT_EQ(result.output, "");
  }
}

TEST_F(runSequence, reportsEnvFileFailuresWithThePath) {
  const outcome missing = runWith({"-env-file", "no\"such"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.errors, "load \"no\\\"such\": open no\"such: No such file or directory\n");
}

TEST_F(runSequence, failsOnASchemelessUrl) {
  const outcome result = runWith({"-key", "k", "-message", "m", "-url", "///"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.errors, "request: Post \"/v1/send\": unsupported protocol scheme \"\"\n");
}

} // namespace
} // namespace korvenna
