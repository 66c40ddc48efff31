/*
 * Checks the entry parser against an independent count of entries for every .frm and .par file in
 * the corpus folder. It also checks that TEntryReader, run on a CR LF copy of each text, finds the
 * same names, lines and columns. A second test checks the info text, position, comment and body of
 * one known formula. Both tests skip when the corpus is absent.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "CorpusSupport.h"
#include "library/CompEntries.h"

namespace zb {
namespace {

std::string ReadAll(const std::filesystem::path& path) {
  // Read in binary so CR bytes reach both the simple count and the parser unchanged.
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// An independent count of the entries of a text, line by line: the part of a
// line before its first ";" is code; in the code, a "{" with a name before it
// (after skipping blanks and an information text in parentheses) opens an
// entry, and a "}" closes the open one.
int SimpleEntryCount(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(line);
      line.clear();
      // A CR, an LF, or a CR LF pair each end one line; the last line is kept even when empty.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      line += c;
    }
  }
  lines.push_back(line);
  int count = 0;
  bool open = false;
  for (const std::string& full : lines) {
    std::string code = full.substr(0, full.find(';'));
    for (std::size_t i = 0; i < code.size(); ++i) {
      // A "}" counts only while an entry is open, so stray closing braces are ignored and an entry
      // left open at the end is not counted.
      if (code[i] == '}' && open) {
        ++count;
        open = false;
      } else if (code[i] == '{') {
        // Example: "mandelbrot(XAXIS) {" leaves "mandelbrot(XAXIS)", the parenthesised part is
        // removed, and the name "mandelbrot" opens an entry; a "{" with nothing before it opens
        // none.
        std::string before = code.substr(0, i);
        while (!before.empty() && (before.back() == ' ' || before.back() == '\t')) before.pop_back();
        if (!before.empty() && before.back() == ')' && before.rfind('(') != std::string::npos) {
          before.erase(before.rfind('('));
          while (!before.empty() && (before.back() == ' ' || before.back() == '\t')) before.pop_back();
        }
        // The name is whatever follows the last blank or "}", so an entry that opens on the same
        // line as the previous one closes is still found.
        std::size_t start = before.find_last_of(" \t}");
        std::string name = start == std::string::npos ? before : before.substr(start + 1);
        if (!name.empty()) open = true;
      }
    }
  }
  return count;
}

std::vector<std::filesystem::path> CorpusFiles() {
  std::vector<std::filesystem::path> files;
  std::filesystem::path folder = test::FractintCorpus();
  std::error_code error;
  // The error_code form makes a missing folder give an empty list instead of throwing; sorting
  // keeps the file order stable between runs.
  for (const auto& item : std::filesystem::directory_iterator(folder, error)) {
    std::string extension = item.path().extension().string();
    if (extension == ".frm" || extension == ".par") files.push_back(item.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST(EntryCorpus, CountsAgreeWithASimpleLineCount) {
  ZB_SKIP_WITHOUT_CORPUS(test::FractintCorpus());
  std::vector<std::filesystem::path> files = CorpusFiles();
  ASSERT_FALSE(files.empty()) << "no .frm or .par files in " << test::FractintCorpus();
  for (const auto& path : files) {
    SCOPED_TRACE(path.string());
    std::string text = ReadAll(path);
    TEntryFile file(path.string());
    file.SetLoadTexts(true);
    file.Parse();
    int expected = SimpleEntryCount(text);
    EXPECT_GT(expected, 0);
    EXPECT_EQ(file.Count(), expected);
    // CR LF copies of the files read the same.
    std::string crlf;
    // Every LF becomes CR LF while any CR already present stays, so positions must not depend on
    // the line ending.
    for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    TEntryReader reader(crlf);
    ASSERT_EQ(reader.Count(), file.Count());
    for (int i = 0; i < file.Count(); ++i) {
      EXPECT_EQ(reader.Items(i).Name, file.Items(i).Name);
      EXPECT_EQ(reader.Items(i).Line, file.Items(i).Line);
      EXPECT_EQ(reader.Items(i).Column, file.Items(i).Column);
    }
  }
}

TEST(EntryCorpus, KnownFormulaWithItsComment) {
  std::filesystem::path path = test::FractintCorpus() / "fractint.frm";
  ZB_SKIP_WITHOUT_CORPUS(path);
  TEntryFile file(path.string());
  file.Parse();
  int index = file.IndexOf("mandelbrot");
  ASSERT_GE(index, 0);
  TEntryData& entry = file.Items(index);
  EXPECT_EQ(entry.Info, "XAXIS");
  EXPECT_EQ(entry.Line, 29);  // line 30 in an editor, right after the brace
  EXPECT_EQ(entry.Column, 19);
  EXPECT_EQ(entry.Comment(), "Mark Peterson\r\nClassical fractal showing LastSqr speedup");
  EXPECT_NE(entry.Text().find("z = Pixel, z = Sqr(z):"), std::string::npos);
}

}  // namespace
}  // namespace zb
