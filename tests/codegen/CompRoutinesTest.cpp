// Run-time routines reached from compiled code: print, message reports, run-time
// errors, gradient lookup; the control-word guard.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "TemplateHarness.h"

namespace zb::test {
namespace {

struct TMessage {
  std::string Text;
  int Code, Line, Column;
};

// StringConstant answers "z = " for index 1 and "?" for any other index. Every reported message is
// kept in Messages so the tests can inspect text, code and position.
class TFakeFormula : public IFormulaRunTime {
 public:
  std::string_view StringConstant(std::int32_t index) const override {
    return index == 1 ? std::string_view("z = ") : std::string_view("?");
  }
  void RunTimeMessage(std::string_view text, std::int32_t code, int line, int column) override {
    Messages.push_back({std::string(text), code, line, column});
  }
  std::vector<TMessage> Messages;
};

class RoutinesTest : public ::testing::TestWithParam<TPrecision> {
 protected:
  TTemplateHarness Harness{GetParam()};
  TFakeFormula Formula;

  // print(values...) then the report with the given position.
  void Print(const std::vector<TValue>& values, const std::function<void(TProcessorAccess&)>& appends,
             std::uint32_t position) {
    // Each value is pushed before the body runs. The body prints string constant 1, then runs
    // whatever appends adds, then reports the text it has gathered.
    Harness.Run(values, {}, TValueType::Int, [&](TProcessorAccess& a) {
      a.LoadAddress(&Formula);
      a.LoadEdx(1);
      a.EmitTemplate(TTemplate::PrintString);
      appends(a);
      a.LoadAddress(&Formula);
      a.LoadEdx(static_cast<std::int32_t>(position));
      // ReportMessage receives the formula's address and the encoded position in edx.
      a.EmitTemplate(TTemplate::ReportMessage);
    });
  }
};

INSTANTIATE_TEST_SUITE_P(Precisions, RoutinesTest, ::testing::Values(TPrecision::Double, TPrecision::Extended),
                         [](const ::testing::TestParamInfo<TPrecision>& param) {
                           return param.param == TPrecision::Double ? "Double" : "Extended";
                         });

TEST_P(RoutinesTest, PrintAssemblesAndReportsTheMessage) {
  // values are pushed in order and printed from the top down
  Print({TValue::K(0.5f, 0.25f, 1, 1), TValue::F(2.5L), TValue::C(1.5L, -1e-7L)},
        [](TProcessorAccess& a) {
          // The last value pushed is on top, so the complex is printed first, then the float, and
          // the color pushed first is printed last.
          a.EmitTemplate(TTemplate::PrintComplex);
          a.EmitTemplate(TTemplate::PrintFloat);
          a.LoadEax(-42);
          a.EmitTemplate(TTemplate::PrintInt);
          // The int and bool come from registers, not from the pushed values, so they are loaded
          // just before their templates.
          a.LoadAl(1);
          a.EmitTemplate(TTemplate::PrintBool);
          a.EmitTemplate(TTemplate::PrintColor);
        },
        TProcessorAccess::Position32(12, 7));
  ASSERT_EQ(Formula.Messages.size(), 1u);
  // A single report carries the whole concatenated text, with no separators between the items.
  EXPECT_EQ(Formula.Messages[0].Text, "z = (1.5, -1e-07)2.5-42true(0.5, 0.25, 1, 1)");
  EXPECT_EQ(Formula.Messages[0].Code, 3);
  EXPECT_EQ(Formula.Messages[0].Line, 12);
  EXPECT_EQ(Formula.Messages[0].Column, 7);
  // Reporting hands the text over and leaves the record's message buffer empty.
  EXPECT_TRUE(Harness.Record().Message().empty());
}

TEST_P(RoutinesTest, StopSilencesMessagesAndClearsTheText) {
  // With Stop set, the report produces no message, and the text gathered for it is still cleared.
  Harness.Record().Common().Stop = 1;
  Print({TValue::B(false)}, [](TProcessorAccess& a) { a.EmitTemplate(TTemplate::PrintBool); }, 5);
  EXPECT_TRUE(Formula.Messages.empty());
  EXPECT_TRUE(Harness.Record().Message().empty());
}

TEST_P(RoutinesTest, RunTimeErrorsCarryTheirTextAndPosition) {
  Harness.Run({}, {}, TValueType::Int, [&](TProcessorAccess& a) {
    a.RunTimeError(&Formula, 1, TProcessorAccess::Position32(70000, 3));
    a.RunTimeError(&Formula, 2, TProcessorAccess::Position32(4, 5));
  });
  ASSERT_EQ(Formula.Messages.size(), 2u);
  EXPECT_EQ(Formula.Messages[0].Text, "Array index out of bounds.");
  EXPECT_EQ(Formula.Messages[0].Line, 65535);
  EXPECT_EQ(Formula.Messages[0].Column, 3);
  EXPECT_EQ(Formula.Messages[1].Text, "Arrays are not compatible.");
  EXPECT_EQ(Formula.Messages[1].Code, 2);
}

TEST_P(RoutinesTest, CheckIndexClampsAndReportsInDebugMode) {
  struct TCase {
    std::int32_t Index;
    bool Debug;
    std::int32_t Expected;
    std::size_t Reports;
  };
  // CheckIndex against a size of 10 keeps 3 and 9. An index of 12 or -1 comes back as 9, and only
  // debug mode turns such an index into one report.
  const TCase cases[] = {{3, false, 3, 0}, {9, false, 9, 0}, {12, false, 9, 0}, {-1, false, 9, 0},
                         {12, true, 9, 1},  {4, true, 4, 0}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Index << (c.Debug ? " debug" : ""));
    Formula.Messages.clear();
    const TValue r = Harness.Run({TValue::I(c.Index)}, {}, TValueType::Int, [&](TProcessorAccess& a) {
      a.CheckIndex(10, c.Debug, &Formula, TProcessorAccess::Position32(2, 9));
    });
    EXPECT_EQ(r.Int, c.Expected);
    EXPECT_EQ(Formula.Messages.size(), c.Reports);
  }
}

class TFakeMapper : public IGradientMapper {
 public:
  explicit TFakeMapper(float base) : FBase(base) {}
  // The lookup value passes into color[0], and FBase marks which mapper answered, so the test can
  // tell whether the inside or outside mapper was used.
  void LookupColor(double value, float color[4]) const override {
    color[0] = static_cast<float>(value);
    color[1] = FBase;
    color[2] = 0.25f;
    color[3] = 1;
  }

 private:
  float FBase;
};

TEST_P(RoutinesTest, GradientUsesTheColoringsMapper) {
  TFakeMapper inside(0.1f), outside(0.9f);
  Harness.Record().Common().InsideMapper = &inside;
  Harness.Record().Common().OutsideMapper = &outside;
  TDoubleAccess select;
  // The map function overrides only Gradient; any other function returns None, which lets the
  // default table choose the template.
  select.SetMapFunction(
      [](TFunctionCode function, TValueType, TValueType) {
        return function == TFunctionCode::Gradient ? TTemplate::GradientInside : TTemplate::None;
      });
  EXPECT_EQ(select.FunctionTemplate(TFunctionCode::Gradient, TValueType::Float, TValueType::Color),
            TTemplate::GradientInside);
  // the table still answers the rest
  EXPECT_EQ(select.FunctionTemplate(TFunctionCode::Sin, TValueType::Float, TValueType::Float), TTemplate::FloatSin);
  // another value below on the x87 stack survives the call
  const TValue in = Harness.Run({TValue::F(3), TValue::F(0.75L)}, {TTemplate::GradientInside}, TValueType::Color, [](TProcessorAccess& a) {
    a.DropReal();
  });
  EXPECT_FLOAT_EQ(in.Color[0], 0.75f);
  EXPECT_FLOAT_EQ(in.Color[1], 0.1f);
  const TValue out = Harness.Run({TValue::F(0.5L)}, {TTemplate::GradientOutside}, TValueType::Color);
  EXPECT_FLOAT_EQ(out.Color[0], 0.5f);
  EXPECT_FLOAT_EQ(out.Color[1], 0.9f);
  Harness.Record().Common().OutsideMapper = nullptr;
  const TValue none = Harness.Run({TValue::F(0.5L)}, {TTemplate::GradientOutside}, TValueType::Color);
  // With no outside mapper the result is a color whose fourth component is 0.
  EXPECT_EQ(none.Color[3], 0.0f);
}

TEST(ControlWordGuard, ComputesLikeCompiledCodeAndRestoresTheCallersWord) {
  if (UnderValgrind()) GTEST_SKIP() << "valgrind does not emulate the x87 control and status words";
  // The caller's control word is saved here and restored at the end, so setting the chop mode does
  // not affect other tests.
  std::uint16_t original = 0;
  asm volatile("fnstcw %0" : "=m"(original));
  const std::uint16_t chop = kControlWordChop;
  asm volatile("fldcw %0" : : "m"(chop));
  std::uint16_t saved = 0;
  // EnterCompiledFpuMode stores the control word in force into saved and installs round-to-nearest
  // for compiled code.
  EnterCompiledFpuMode(saved, TPrecision::Extended);
  EXPECT_EQ(saved, kControlWordChop);
  std::uint16_t inside = 0;
  asm volatile("fnstcw %0" : "=m"(inside));
  EXPECT_EQ(inside, kControlWordNearest);
  volatile long double zero = 0;
  // Division by zero yields infinity instead of a trap because exceptions are masked in the
  // compiled mode.
  volatile long double inf = 1 / zero;  // masked: no trap
  EXPECT_TRUE(std::isinf(inf));
  LeaveCompiledFpuMode(saved);
  std::uint16_t after = 0, status = 0;
  asm volatile("fnstcw %0" : "=m"(after));
  asm volatile("fnstsw %0" : "=m"(status));
  EXPECT_EQ(after, kControlWordChop);
  // The low six status bits are the x87 exception flags; leaving the compiled mode must clear the
  // ones raised by the division.
  EXPECT_EQ(status & 0x3F, 0);  // pending exceptions cleared
  asm volatile("fldcw %0" : : "m"(original));
}

TEST(Formatting, GeneralFormatLikeTheRunTimeLibrary) {
  EXPECT_EQ(FormatG(2.5L), "2.5");
  EXPECT_EQ(FormatG(1e-7L), "1e-07");
  // As with %g, six significant digits are kept and an exponent of two digits is written, so
  // 123456789 becomes 1.23457e+08.
  EXPECT_EQ(FormatG(123456789.0L), "1.23457e+08");
  EXPECT_EQ(FormatG(0.0001L), "0.0001");
  EXPECT_EQ(FormatG(-3.0L), "-3");
}

}  // namespace
}  // namespace zb::test
