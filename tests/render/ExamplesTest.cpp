// The bundled examples (data/Examples.zpr) as a user meets them: each renders a small
// image with its own settings that Pillow reads and that is not one flat colour, its
// parameter text reads without warnings and back to the same text, and saving one with
// its formulas stores none of the standard library's, which every installation has.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ExportTestSupport.h"
#include "library/CompEntryCollection.h"
#include "shell/ShellTestSupport.h"

namespace zb {
namespace {

using namespace zb::testing;
namespace fs = std::filesystem;

const std::string kExamples = std::string(ZB_DATA_DIR) + "/Examples.zpr";

std::vector<std::string> ExampleNames() {
  const auto collection = TEntryReader::FromFile(kExamples);
  std::vector<std::string> names;
  for (int i = 0; i < collection->Count(); ++i) names.push_back(collection->Items(i).Name);
  return names;
}

// The program with its queue, settings and user folders in a temporary home.
class ExamplesTest : public ::testing::Test {
 protected:
  ExamplesTest()
      : FState("XDG_STATE_HOME", FHome / "state"),
        FConfig("ZENORBISCAPE_CONFIG_DIR", FHome / "config"),
        FData("XDG_DATA_HOME", FHome / "data") {}

  static TProcessResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), ZB_PROGRAM_PATH);
    return RunProcess(args);
  }

  TTempFolder FHome;
  TScopedEnvironment FState, FConfig, FData;
};

class EveryExample : public ExamplesTest, public ::testing::WithParamInterface<std::string> {};

INSTANTIATE_TEST_SUITE_P(Examples, EveryExample, ::testing::ValuesIn(ExampleNames()),
                         [](const ::testing::TestParamInfo<std::string>& row) { return row.param; });

TEST_F(ExamplesTest, HoldsTheShowcaseAmongAtLeastTwelveExamples) {
  const std::vector<std::string> names = ExampleNames();
  EXPECT_GE(names.size(), 12u);
  EXPECT_NE(std::find(names.begin(), names.end(), "Showcase"), names.end());
}

TEST_P(EveryExample, RendersASmallImageThatIsNotFlat) {
  if (PillowPython().empty()) GTEST_SKIP() << "Pillow (python3-pil) is not installed";
  const std::string out = FHome / (GetParam() + ".png");
  const TProcessResult run = Run({"render", kExamples, GetParam(), "-o", out, "--size", "160x120", "-q"});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  TDecodedImage decoded;
  ASSERT_TRUE(DecodeWithPillow(out, decoded));
  EXPECT_EQ(decoded.Value("size"), "160x120");
  ASSERT_EQ(decoded.Value("mode"), "RGB");
  ASSERT_EQ(decoded.Pixels.size(), 160u * 120u * 3u);
  // The variance of the grey level: zero for one flat colour, in the hundreds for a
  // picture with light and dark parts.
  double sum = 0, squares = 0;
  const std::size_t count = decoded.Pixels.size() / 3;
  for (std::size_t i = 0; i < count; ++i) {
    const double grey = (decoded.Pixels[i * 3] + decoded.Pixels[i * 3 + 1] + decoded.Pixels[i * 3 + 2]) / 3.0;
    sum += grey;
    squares += grey * grey;
  }
  const double mean = sum / static_cast<double>(count);
  EXPECT_GT(squares / static_cast<double>(count) - mean * mean, 100.0);
}

TEST_P(EveryExample, ParameterTextReadsBackToItself) {
  const TProcessResult first = Run({"params", kExamples, GetParam()});
  ASSERT_EQ(first.ExitCode, 0) << first.Err;
  EXPECT_EQ(first.Err, "") << "a formula, coloring or parameter that does not read";
  const std::string copy = FHome / "copy.zpr";
  std::ofstream(copy, std::ios::binary) << GetParam() << " {\r\n" << first.Out << "\r\n}\r\n";
  const TProcessResult second = Run({"params", copy, GetParam()});
  ASSERT_EQ(second.ExitCode, 0) << second.Err;
  EXPECT_EQ(second.Err, "");
  EXPECT_EQ(second.Out, first.Out);
}

// Formulas of the "Standard" files are found in every installation, so a save with
// formulas leaves them out: the file holds the parameter set alone.
TEST_F(ExamplesTest, SavingWithFormulasLeavesTheStandardLibraryOut) {
  const std::string saved = FHome / "saved.zpr";
  const TProcessResult save =
      Run({"params", kExamples, "LayersAndMasks", "--save", saved, "--with-formulas"});
  ASSERT_EQ(save.ExitCode, 0) << save.Err;
  const TProcessResult entries = Run({"entries", saved});
  ASSERT_EQ(entries.ExitCode, 0) << entries.Err;
  EXPECT_EQ(entries.Out.substr(0, entries.Out.find('\t')), "LayersAndMasks");
  EXPECT_EQ(std::count(entries.Out.begin(), entries.Out.end(), '\n'), 1) << entries.Out;
  const TProcessResult reopened = Run({"params", saved, "LayersAndMasks"});
  ASSERT_EQ(reopened.ExitCode, 0) << reopened.Err;
  EXPECT_EQ(reopened.Out, Run({"params", kExamples, "LayersAndMasks"}).Out);
}

}  // namespace
}  // namespace zb
