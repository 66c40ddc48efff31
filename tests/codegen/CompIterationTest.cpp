// A whole iteration routine assembled the way the code generator and the formula
// object assemble one: z = sqr(z) + pixel with the bailout |z| < 4, run per pixel
// and compared, iteration count by iteration count, with the same arithmetic in C++.
#include <gtest/gtest.h>

#include "TemplateHarness.h"

namespace zb::test {
namespace {

// Each instance builds one complete routine for one precision and runs it once per pixel through
// Iterate.
class MandelbrotRoutine : public ::testing::TestWithParam<TPrecision> {
 protected:
  void SetUp() override {
    // The Extended instance is skipped under valgrind, which the skip message says has no 80-bit
    // x87.
    if (GetParam() == TPrecision::Extended && UnderValgrind()) GTEST_SKIP() << "valgrind has no 80-bit x87";
    Build();
  }

  void Build() {
    // The offsets of Pixel and Z in the record differ by precision, so every memory operand below
    // is built from the offsets for the current parameter.
    const TPrecisionOffsets o = PrecisionOffsets(GetParam());
    auto access = CreateProcessorAccess(GetParam());
    // loop: z = sqr(z) + pixel (the right operand first, the left ends on top)
    access->LoadComplex(TMemory::Record(o.Pixel));
    access->LoadComplex(TMemory::Record(o.Z));
    // The sqr template consumes the complex z on top of the stack and leaves sqr(z) there, with
    // pixel still below it.
    access->EmitTemplate(access->FunctionTemplate(TFunctionCode::Sqr, TValueType::Complex, TValueType::Complex));
    // With RightFirst order, the add takes the pixel pushed first and sqr(z) pushed second and
    // leaves one complex sum.
    access->EmitTemplate(access->BinaryTemplate(TBinaryOperator::Add, TEvalOrder::RightFirst, TValueType::Complex, TValueType::Complex, TValueType::Complex));
    // The sum is stored back into Z and popped, so the loop body leaves the x87 stack as it found
    // it.
    access->StoreComplexPop(TMemory::Record(o.Z));
    // The loop bytes are copied out here because Reset below clears the same access object, which
    // is then reused for the bailout expression.
    const std::vector<std::uint8_t> loop(access->Code(), access->Code() + access->Size());
    // bailout: |z| < 4, the constant 4 in the formula's block
    access->Reset();
    // The bailout constant 4 is pushed first, from offset 0 of the formula block that Build fills
    // below, so it ends up as the right operand of Less.
    access->Load(TMemory::Block(0));
    access->LoadComplex(TMemory::Record(o.Z));
    access->EmitTemplate(access->UnaryTemplate(TUnaryOperator::Modulus, TValueType::Complex));
    // Less receives two floats, |z| and the constant, and yields a Bool, which EmitBailoutTest
    // tests to decide whether to leave the loop.
    access->EmitTemplate(access->BinaryTemplate(TBinaryOperator::Less, TEvalOrder::RightFirst, TValueType::Bool, TValueType::Float, TValueType::Float));
    const std::vector<std::uint8_t> bailout(access->Code(), access->Code() + access->Size());

    Routine.EmitOpening();
    Routine.EmitBlockEntry(kRecordFormulaBlock);
    Routine.EmitColoringInits();
    // The start of the loop body is recorded so that EmitLoopEnd can be given the byte distance
    // from there back to the start.
    const std::size_t start = Routine.Position();
    Routine.Append(loop.data(), static_cast<std::ptrdiff_t>(loop.size()));
    Routine.Append(bailout.data(), static_cast<std::ptrdiff_t>(bailout.size()));
    Routine.EmitBailoutTest(static_cast<std::int32_t>(Routine.LoopEndBailoutExit()));
    // The distance is taken after the bailout test has been appended, so the loop end jumps back
    // over the body, the bailout and the test.
    Routine.EmitLoopEnd(static_cast<std::int32_t>(Routine.Position() - start));
    Routine.EmitBlockExit();
    Routine.EmitFinalDispatch();
    Routine.EmitClosing();
    Return.EmitNearReturn();
    TCommonFractalVars& c = Record.Common();
    // All four inside and outside initialise and final hooks point at a routine that only returns,
    // so the coloring steps do nothing and only NumIter matters.
    c.InsideInit = c.OutsideInit = c.InsideFinal = c.OutsideFinal = Return.ExecutableCode();
    if (GetParam() == TPrecision::Double) {
      const double four = 4;
      // A double is stored as 8 bytes; the long double on the next path fills 10 bytes, the x87
      // extended format, which is why Block has room for 16.
      std::memcpy(Block, &four, 8);
    } else {
      const long double four = 4;
      std::memcpy(Block, &four, 10);
    }
    c.FormulaBlock = Block;
  }

  int Iterate(long double cx, long double cy, int maxIter) {
    TCommonFractalVars& c = Record.Common();
    c.MaxIter = maxIter;
    if (GetParam() == TPrecision::Double) {
      TDoubleFractalVars& v = Record.DoubleVars();
      // Z is reset for every pixel because the routine continues from whatever Z holds in the
      // record.
      v.Z[0] = v.Z[1] = 0;
      v.Pixel[0] = static_cast<double>(cx);
      v.Pixel[1] = static_cast<double>(cy);
    } else {
      TExtendedFractalVars& v = Record.ExtendedVars();
      v.Z[0] = v.Z[1] = 0;
      v.Pixel[0] = cx;
      v.Pixel[1] = cy;
    }
    // The routine runs directly on the record's data, and its result is read back from NumIter in
    // the common block.
    Routine.Entry()(Record.Data(), nullptr);
    return c.NumIter;
  }

  // The same operations in the same order; cells round to the cell precision.
  template <class TCell>
  static int Reference(TCell cx, TCell cy, int maxIter) {
    TCell x = 0, y = 0;
    for (int n = 1;; ++n) {
      // The products and sums are done in long double, as on the x87 stack, and are rounded to
      // TCell only when stored to x and y. This matches the generated code, which rounds only when
      // it stores to a cell.
      const long double xx = static_cast<long double>(x) * x;
      const long double xy = static_cast<long double>(x) * y;
      const long double twoXy = xy + xy;
      const long double yy = static_cast<long double>(y) * y;
      const long double re = (xx - yy) + cx;
      const long double im = twoXy + cy;
      x = static_cast<TCell>(re);
      y = static_cast<TCell>(im);
      const long double modulus = static_cast<long double>(x) * x + static_cast<long double>(y) * y;
      // n starts at 1, so a point that escapes on its first step returns 1, and a point that never
      // escapes returns exactly maxIter.
      if (!(modulus < 4) || n == maxIter) return n;
    }
  }

  TPixelRecord Record{GetParam()};
  TRoutineAssembler Routine{GetParam()};
  TRoutineAssembler Return;
  alignas(16) std::uint8_t Block[16] = {};
};

INSTANTIATE_TEST_SUITE_P(Precisions, MandelbrotRoutine, ::testing::Values(TPrecision::Double, TPrecision::Extended),
                         [](const ::testing::TestParamInfo<TPrecision>& param) {
                           return param.param == TPrecision::Double ? "Double" : "Extended";
                         });

TEST_P(MandelbrotRoutine, CountsMatchTheSameArithmeticInCpp) {
  constexpr int kMaxIter = 300;
  int inside = 0, total = 0;
  // The grid is 24 by 16 points. For example, column 23 gives cx = -2.1 + 3.0 = 0.9 and row 15
  // gives cy = 1.2, so the grid covers both the escaping and the bounded regions.
  for (int row = 0; row < 16; ++row) {
    for (int column = 0; column < 24; ++column) {
      const long double cx = -2.1L + 3.0L * column / 23;
      const long double cy = -1.2L + 2.4L * row / 15;
      const int expected = GetParam() == TPrecision::Double
                               ? Reference<double>(static_cast<double>(cx), static_cast<double>(cy), kMaxIter)
                               : Reference<long double>(cx, cy, kMaxIter);
      // ASSERT stops at the first mismatch, and the streamed coordinates identify the pixel that
      // diverged.
      ASSERT_EQ(Iterate(cx, cy, kMaxIter), expected) << static_cast<double>(cx) << ", " << static_cast<double>(cy);
      inside += expected == kMaxIter;
      ++total;
    }
  }
  // the grid holds both kinds of point
  EXPECT_GT(inside, 20);
  // With 384 points in total, the inside count must stay below 284, so at least 101 points escape
  // before kMaxIter.
  EXPECT_LT(inside, total - 100);
}

}  // namespace
}  // namespace zb::test
