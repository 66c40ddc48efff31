#pragma once

// The shared corpus of real formula and parameter files that some suites read
// (ZB_CORPUS_DIR, set when configuring; CMake says where it looked). A test that
// needs it skips, saying which path it did not find, when it is not there.

#include <gtest/gtest.h>

#include <filesystem>

namespace zb::test {

// The folder of the Fractint formula and parameter files.
inline std::filesystem::path FractintCorpus() { return std::filesystem::path(ZB_CORPUS_DIR) / "fractint"; }

}  // namespace zb::test

// Skips the calling test with the missing path as the reason when `where` does not exist.
#define ZB_SKIP_WITHOUT_CORPUS(where)                                                 \
  do {                                                                                \
    if (!std::filesystem::exists(where))                                              \
      GTEST_SKIP() << "corpus not found at " << std::filesystem::path(where).string() \
                   << " (configure with -DZB_CORPUS_DIR=FOLDER to run this test)";    \
  } while (false)
