// The gradient sub-command: colour-table samples and interpolated colours of the
// entries in tests/data/gradient, compared with the ramps worked out by hand, and
// its errors.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "app/ProgramRunner.h"

namespace zb::testing {
namespace {

// File with several entries, so an entry name is needed.
const std::string kSample = std::string(ZB_TEST_DATA_DIR) + "/gradient/Sample.zgr";
// File with one entry, which is used when no name is given.
const std::string kSingle = std::string(ZB_TEST_DATA_DIR) + "/gradient/Single.zgr";

// Each line becomes a row of the numbers it holds. Reading stops at the first field that is not a
// number.
std::vector<std::vector<double>> Rows(const std::string& text) {
  std::vector<std::vector<double>> rows;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::vector<double> row;
    for (double value; fields >> value;) row.push_back(value);
    rows.push_back(row);
  }
  return rows;
}

// The "Ramp" entry: black at 0 to white at 200 and back to black at 400 (linear),
// opacity 255 at 0 to 55 at 200 and back.
double RampGray(double position) { return 255.0 * (position <= 200 ? position : 400 - position) / 200; }
// Both ramps are mirrored at 200, so position 240 gives the same values as 160.
double RampAlpha(double position) { return 255.0 - 200.0 * (position <= 200 ? position : 400 - position) / 200; }

TEST(GradientCommand, SamplesAreEvenlySpacedTableEntries) {
  const TProgramResult result = RunProgram({"gradient", kSample, "Ramp", "--samples", "8"});
  ASSERT_EQ(result.ExitCode, 0) << result.Err;
  const auto rows = Rows(result.Out);
  ASSERT_EQ(rows.size(), 8u) << result.Out;
  for (int k = 0; k < 8; ++k) {
    SCOPED_TRACE(k);
    const auto& row = rows[static_cast<std::size_t>(k)];
    ASSERT_EQ(row.size(), 5u);
    // 8 samples over 51200 table entries lie 6400 apart. Dividing by 128 maps an entry onto the
    // ramp's 0 to 400 scale, so k = 3 gives 19200 and position 150.
    EXPECT_EQ(row[0], k * 6400);
    const double position = row[0] / 128;
    // Red, green and blue all equal the grey level, rounded to whole numbers.
    for (int c = 1; c <= 3; ++c) EXPECT_EQ(row[static_cast<std::size_t>(c)], std::round(RampGray(position)));
    EXPECT_EQ(row[4], std::round(RampAlpha(position)));
  }
}

TEST(GradientCommand, DefaultsToSixteenSamples) {
  const TProgramResult result = RunProgram({"gradient", kSample, "sunset"});
  ASSERT_EQ(result.ExitCode, 0) << result.Err;
  const auto rows = Rows(result.Out);
  ASSERT_EQ(rows.size(), 16u);
  // 16 samples lie 51200 / 16 = 3200 entries apart.
  EXPECT_EQ(rows[1][0], 3200);
  // the first node: 0xFF000050; no opacity section: opaque
  EXPECT_EQ(rows[0], (std::vector<double>{0, 0, 0, 0x50, 255}));
}

TEST(GradientCommand, PositionsGiveInterpolatedColours) {
  const TProgramResult result =
      RunProgram({"gradient", kSample, "Ramp", "--position", "0.125", "--position", "0.6", "--position", "1"});
  ASSERT_EQ(result.ExitCode, 0) << result.Err;
  const auto rows = Rows(result.Out);
  ASSERT_EQ(rows.size(), 3u) << result.Out;
  // A position is a fraction of the 400 range: 0.125 gives 50 and 0.6 gives 240. 1 gives 400,
  // which the ramp colours like 0.
  const double positions[] = {50, 240, 0};
  for (std::size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    // Positions print four components as fractions of 255, with no table index in front.
    ASSERT_EQ(rows[k].size(), 4u);
    for (std::size_t c = 0; c < 3; ++c) EXPECT_NEAR(rows[k][c], RampGray(positions[k]) / 255, 1e-6);
    EXPECT_NEAR(rows[k][3], RampAlpha(positions[k]) / 255, 1e-6);
  }
}

TEST(GradientCommand, TheOnlyEntryNeedsNoName) {
  const TProgramResult result = RunProgram({"gradient", kSingle, "--samples", "2"});
  ASSERT_EQ(result.ExitCode, 0) << result.Err;
  // Two samples lie at entries 0 and 51200 / 2.
  EXPECT_EQ(result.Out, "0 255 0 0 255\n25600 255 0 0 255\n");
}

struct TFailureCase {
  const char* Name;
  std::vector<std::string> Args;
  int ExitCode;
  std::string ErrContains;
};

TEST(GradientCommand, ErrorsAndWrongUsage) {
  const std::string missing = std::string(ZB_TEST_DATA_DIR) + "/gradient/None.zgr";
  const TFailureCase cases[] = {
      {"bad value", {"gradient", kSample, "Broken"}, 1,
       kSample + ":23:19: error: Invalid parameter set. The first error was encountered at position (23:19). "
                 "[Broken]"},
      {"no such entry", {"gradient", kSample, "Dawn"}, 1, "Could not open 'Dawn' in '" + kSample + "'"},
      {"no such file", {"gradient", missing}, 1, "Could not open '" + missing + "'"},
      {"entry needed", {"gradient", kSample}, 2, "holds 3 entries; name one of Ramp, Sunset, Broken"},
      {"no samples", {"gradient", kSample, "Ramp", "--samples", "0"}, 2, "samples"},
      {"too many samples", {"gradient", kSample, "Ramp", "--samples", "51201"}, 2, "samples"},
      {"position above 1", {"gradient", kSample, "Ramp", "--position", "1.5"}, 2, "position"},
      {"position not a number", {"gradient", kSample, "Ramp", "--position", "x"}, 2, "position"},
      {"no file", {"gradient"}, 2, "FILE"},
  };
  // Each failure prints only to standard error. Code 2 marks wrong usage and 1 a file or content
  // error.
  for (const TFailureCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TProgramResult result = RunProgram(c.Args);
    EXPECT_EQ(result.ExitCode, c.ExitCode);
    EXPECT_NE(result.Err.find(c.ErrContains), std::string::npos) << result.Err;
    EXPECT_EQ(result.Out, "");
  }
}

}  // namespace
}  // namespace zb::testing
