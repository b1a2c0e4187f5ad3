#include "fixtures.hpp"
#include "run.hpp"

#include <gtest/gtest.h>

#include <cstdio>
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
};

// Runs the whole sequence in-process with an empty standard input.
outcome runWith(std::vector<std::string_view> arguments) {
  const fileHandle in(std::tmpfile()), out(std::tmpfile()), err(std::tmpfile());
  arguments.insert(arguments.begin(), "korvenna");
  const int status = run(arguments, in.get(), out.get(), err.get());
  return {status, contents(out.get()), contents(err.get())};
}

class runSequence : public ::testing::Test {
protected:
  scopedTempDir dir;
  environmentGuard guard{{"MIRDAX_URL", "MIRDAX_KEY", "MIRDAX_SERVICE", "MIRDAX_DESTINATION",
                          "MIRDAX_SUBJECT", "MIRDAX_MESSAGE", "MIRDAX_FORMAT", "MIRDAX_TEMPLATE",
                          "MIRDAX_RETRY_FOR"}};
};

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
