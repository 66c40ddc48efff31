// The locate sub-command through the executable: pixel coordinates in the working
// precision, corners and back, and the usage it refuses with exit code 2.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "app/ProgramRunner.h"

namespace zb::testing {
namespace {

std::vector<std::vector<std::string>> Rows(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    std::istringstream words(line);
    rows.emplace_back();
    for (std::string word; words >> word;) rows.back().push_back(word);
  }
  return rows;
}

// Significant digits of a decimal text ("-0.00125" has 3, "1.5e-20" has 2).
int SignificantDigits(const std::string& text) {
  std::string digits;
  for (char c : text.substr(0, text.find_first_of("eE"))) {
    if (std::isdigit(static_cast<unsigned char>(c))) digits += c;
  }
  const std::size_t first = digits.find_first_not_of('0');
  return first == std::string::npos ? 0 : static_cast<int>(digits.size() - first);
}

long double Number(const std::string& text) { return std::strtold(text.c_str(), nullptr); }

TEST(LocateCommand, PixelsOfASimpleViewLandWhereTheGeometrySays) {
  // 640 x 480 at magnification 1: 160 pixels per unit around the center; a quarter
  // turn maps the column offset to the imaginary axis.
  struct TCase {
    const char* Angle;
    long double (*Re)(long double x, long double y);
    long double (*Im)(long double x, long double y);
  } cases[] = {
      {"0", [](long double x, long double) { return 0.5L + (x - 320) / 160; },
       [](long double, long double y) { return -0.25L + (240 - y) / 160; }},
      {"90", [](long double, long double y) { return 0.5L - (240 - y) / 160; },
       [](long double x, long double) { return -0.25L + (x - 320) / 160; }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Angle);
    const TProgramResult r =
        RunProgram({"locate", "--size", "640x480", "--center", "0.5/-0.25", "--angle", c.Angle, "--pixel",
                    "0,0", "--pixel", "320,240", "--pixel", "639.5,17.25"});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    const auto rows = Rows(r.Out);
    ASSERT_EQ(rows.size(), 4u) << r.Out;
    for (std::size_t i = 0; i < 3; ++i) {
      ASSERT_EQ(rows[i].size(), 5u);
      EXPECT_EQ(rows[i][0], "pixel");
      const long double x = Number(rows[i][1]), y = Number(rows[i][2]);
      EXPECT_NEAR(Number(rows[i][3]), c.Re(x, y), 1e-15L);
      EXPECT_NEAR(Number(rows[i][4]), c.Im(x, y), 1e-15L);
    }
    EXPECT_EQ(rows[3], (std::vector<std::string>{"digits", "5"}));
  }
}

TEST(LocateCommand, PrintsEveryDigitOfTheWorkingPrecision) {
  struct TCase {
    const char* Name;
    std::vector<std::string> Args;
    int Digits;       // the location's
    int Significant;  // of the printed coordinates (a trailing zero or two is not printed)
  } cases[] = {
      {"double by the digits", {"--magn", "3e3"}, 8, 17},
      {"extended by the digits", {"--magn", "3e12"}, 17, 21},
      {"arbitrary by the digits", {"--magn", "3e40"}, 45, 50},
      {"arbitrary on request", {"--magn", "3e3", "--precision", "arbitrary"}, 8, 13},
      {"deep", {"--magn", "3e300"}, 305, 310},
      {"double on request", {"--magn", "3e12", "--precision", "double"}, 17, 17},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::string> args = {"locate", "--size", "640x480", "--center", "-0.7/0.3", "--pixel", "1,2"};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    const TProgramResult r = RunProgram(args);
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    const auto rows = Rows(r.Out);
    ASSERT_EQ(rows.size(), 2u) << r.Out;
    ASSERT_EQ(rows[0].size(), 5u);
    for (const std::string& part : {rows[0][3], rows[0][4]}) {
      EXPECT_LE(SignificantDigits(part), c.Significant) << part;
      EXPECT_GE(SignificantDigits(part), c.Significant - 2) << part;
    }
    EXPECT_EQ(rows[1], (std::vector<std::string>{"digits", std::to_string(c.Digits)}));
    // The pixel lies (-319, 238) pixels from the center, as far as the precision
    // (and a long double reading the text) resolves it.
    const long double spacing = 4 / (640 * Number(c.Args[1]));
    const long double resolution = (c.Significant == 17 ? 1e-16L : 1e-18L) / spacing;
    EXPECT_NEAR((Number(rows[0][3]) + 0.7L) / spacing, -319, std::max(1e-6L, resolution));
    EXPECT_NEAR((Number(rows[0][4]) - 0.3L) / spacing, 238, std::max(1e-6L, resolution));
  }
}

TEST(LocateCommand, CornersLeadBackToTheLocation) {
  const std::vector<std::string> location = {
      "--center",  "-0.743643887037158704752191506114774/0.131825904205311970493132056385139",
      "--magn",    "2.5e30",
      "--angle",   "-33.5",
      "--stretch", "1.75",
      "--skew",    "12"};
  std::vector<std::string> args = {"locate", "--size", "1000x100", "--corners"};
  args.insert(args.end(), location.begin(), location.end());
  const TProgramResult corners = RunProgram(args);
  ASSERT_EQ(corners.ExitCode, 0) << corners.Err;
  const auto rows = Rows(corners.Out);
  ASSERT_EQ(rows.size(), 4u) << corners.Out;
  EXPECT_EQ(rows[0][0], "lefttop");
  EXPECT_EQ(rows[1][0], "righttop");
  EXPECT_EQ(rows[2][0], "rightbottom");
  EXPECT_EQ(rows[3], (std::vector<std::string>{"digits", "35"}));

  const TProgramResult back =
      RunProgram({"locate", "--size", "1000x100", "--from-corners", rows[0][1] + "/" + rows[0][2],
                  rows[1][1] + "/" + rows[1][2], rows[2][1] + "/" + rows[2][2]});
  ASSERT_EQ(back.ExitCode, 0) << back.Err;
  const auto values = Rows(back.Out);
  ASSERT_EQ(values.size(), 6u) << back.Out;
  EXPECT_EQ(values[0][0], "center");
  // The center to 36 digits (a pixel is 1.2e-32 wide), the rest to the ten digits
  // the corners carry beyond the center's.
  const std::string re = "-0.743643887037158704752191506114774000",
                    im = "0.131825904205311970493132056385139000";
  auto padded = [](std::string text) { return text.append(50, '0'); };  // trailing zeros are not printed
  EXPECT_EQ(padded(values[0][1]).substr(0, re.size()), re);
  EXPECT_EQ(padded(values[0][2]).substr(0, im.size()), im);
  EXPECT_EQ(values[1][0], "magn");
  EXPECT_NEAR(Number(values[1][1]) / 2.5e30L, 1, 1e-9);
  EXPECT_EQ(values[2][0], "angle");
  EXPECT_NEAR(Number(values[2][1]), -33.5, 1e-7);
  EXPECT_EQ(values[3][0], "stretch");
  EXPECT_NEAR(Number(values[3][1]), 1.75, 1e-9);
  EXPECT_EQ(values[4][0], "skew");
  EXPECT_NEAR(Number(values[4][1]), 12, 1e-7);
  EXPECT_EQ(values[5], (std::vector<std::string>{"digits", "35"}));
}

TEST(LocateCommand, WrongUsageExitsWithCodeTwo) {
  struct TCase {
    const char* Name;
    std::vector<std::string> Args;
    const char* Message;
  } cases[] = {
      {"zero width", {"--size", "0x480", "--corners"}, "The image size must be positive, not 0x480"},
      {"negative height", {"--size", "640x-1", "--corners"}, "The image size must be positive, not 640x-1"},
      {"no size form", {"--size", "640*480", "--corners"}, "--size expects WxH"},
      {"zero magnification",
       {"--size", "64x48", "--magn", "0", "--corners"},
       "The magnification must be positive"},
      {"negative magnification",
       {"--size", "64x48", "--magn=-2", "--pixel", "1,1"},
       "The magnification must be positive"},
      {"magnification too deep",
       {"--size", "64x48", "--magn", "1e4001", "--corners"},
       "must not exceed 1e4000"},
      {"zero stretch", {"--size", "64x48", "--stretch", "0", "--corners"}, "The stretch must be positive"},
      {"negative stretch", {"--size", "64x48", "--stretch=-1", "--corners"}, "The stretch must be positive"},
      {"skew of 90 degrees", {"--size", "64x48", "--skew", "90", "--corners"}, "between -90 and 90"},
      {"center without slash", {"--size", "64x48", "--center", "1,2", "--corners"}, "--center expects RE/IM"},
      {"pixel without comma", {"--size", "64x48", "--pixel", "3"}, "--pixel expects X,Y"},
      {"pixel no number", {"--size", "64x48", "--pixel", "a,1"}, "--pixel expects a number"},
      {"pixel beyond any number",
       {"--size", "64x48", "--pixel", "1e5000,1"},
       "--pixel expects a finite position"},
      {"center beyond any number",
       {"--size", "64x48", "--center", "1e99999/0", "--corners"},
       "'1e99999' is not a valid location value"},
      {"nothing to do", {"--size", "64x48"}, "Give exactly one of"},
      {"two things to do", {"--size", "64x48", "--corners", "--pixel", "1,1"}, "Give exactly one of"},
      {"corners on a line",
       {"--size", "64x48", "--from-corners", "0/0", "1/1", "2/2"},
       "The corners do not span an image"},
      {"unknown precision", {"--size", "64x48", "--pixel", "1,1", "--precision", "quad"}, "quad"},
      {"no size", {"--corners"}, "--size"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::string> args = {"locate"};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    const TProgramResult r = RunProgram(args);
    EXPECT_EQ(r.ExitCode, 2);
    EXPECT_EQ(r.Out, "");
    EXPECT_NE(r.Err.find(c.Message), std::string::npos) << r.Err;
  }
}

}  // namespace
}  // namespace zb::testing
