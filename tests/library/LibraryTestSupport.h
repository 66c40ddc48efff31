/*
 * Gives each test a fresh folder made by mkdtemp under the system temporary folder and removes it
 * afterwards. PathOf, WriteFile and ReadFile all work with paths relative to that folder.
 * WithLineEnds rewrites the CR LF pairs of a text.
 */
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace zb::testing {

// A fresh temporary folder per test, removed afterwards.
class TTempFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "zb-library-XXXXXX").string();
    // mkdtemp fills in the XXXXXX of the buffer in place, so pattern then names the created
    // folder. A failed assertion here ends the test before FFolder is set.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    FFolder = pattern;
  }
  void TearDown() override {
    std::error_code error;
    // The error_code overload keeps a failed removal from throwing in TearDown.
    std::filesystem::remove_all(FFolder, error);
  }

  std::string PathOf(const std::string& name) const { return (FFolder / name).string(); }

  std::string WriteFile(const std::string& name, const std::string& content) const {
    std::string path = PathOf(name);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return path;
  }

  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
  }

  std::filesystem::path FFolder;
};

// The same text with every CR LF turned into `lineEnd`.
inline std::string WithLineEnds(const std::string& text, const std::string& lineEnd) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A lone CR or LF is copied as it is. After a pair, ++i skips the LF.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out += lineEnd;
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace zb::testing
