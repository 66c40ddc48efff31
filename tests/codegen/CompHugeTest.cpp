// The arbitrary-precision back end end to end: operations folded through the
// evaluator (loads, template routines, stores emitted by THugeAccess and run on a
// real THugeProcessor) at 40 digits, compared with MPFR; and an iteration routine
// whose loop end calls the periodicity routine.
#include <gtest/gtest.h>
#include <mpfr.h>

#include <cmath>
#include <memory>
#include <set>
#include <string>

#include "codegen/CompEvaluator.h"
#include "bignum/HugeFPU.h"
#include "bignum/HugeMath.h"
#include "codegen/HugeRoutines.h"

namespace zb {
namespace {

// Compares the arbitrary-precision back end with MPFR at 300 bits, about 90 decimal digits, well
// beyond the 40 used here. HugeBackEnd folds single operations through an evaluator whose results
// land in R and Ri, or runs a block of THugeAccess code built by hand. HugeIteration assembles one
// iteration routine in its constructor and reruns it for each point after resetting z, the pixel
// and the processor. Both reach numbers through pointers stored in the pixel record or the formula
// block, so each THugeFloatMath must outlive the runs that use it.
constexpr int kDigits = 40;
constexpr mpfr_prec_t kReferenceBits = 300;

// Owns one MPFR number at kReferenceBits, initialised in the constructor and cleared in the
// destructor; copying is deleted because two copies would clear the same mpfr_t.
class TMpfrValue {
 public:
  TMpfrValue() { mpfr_init2(FValue, kReferenceBits); }
  // Parses decimal text, rounding to nearest.
  explicit TMpfrValue(const std::string& text) : TMpfrValue() { mpfr_set_str(FValue, text.c_str(), 10, MPFR_RNDN); }
  ~TMpfrValue() { mpfr_clear(FValue); }
  TMpfrValue(const TMpfrValue&) = delete;
  TMpfrValue& operator=(const TMpfrValue&) = delete;
  mpfr_ptr get() { return FValue; }
  // The implicit conversion lets a TMpfrValue be passed straight to mpfr functions.
  operator mpfr_ptr() { return FValue; }

 private:
  mpfr_t FValue;
};

// |ours - reference| <= 1e-37 |reference| (40 digits leave a few digits of slack)
bool Close(const THugeFloatMath& ours, mpfr_ptr reference) {
  // Our number reaches MPFR through its decimal text, parsed into a 300-bit value.
  TMpfrValue value(ours.ToText()), difference, bound;
  mpfr_sub(difference, value, reference, MPFR_RNDN);
  mpfr_abs(difference, difference, MPFR_RNDN);
  mpfr_abs(bound, reference, MPFR_RNDN);
  // The bound is relative, so a zero reference admits only an exact zero.
  mpfr_mul_d(bound, bound, 1e-37, MPFR_RNDN);
  return mpfr_cmp(difference, bound) <= 0;
}

class HugeBackEnd : public ::testing::Test {
 protected:
  // Members are built in declaration order, so Processor exists before Evaluator takes its
  // address; the operands, the results and the processor all use 40 digits.
  HugeBackEnd() : Processor(kDigits), A(kDigits), B(kDigits), R(kDigits), Ri(kDigits), Evaluator(TPrecision::Arbitrary, &HugeRoutineTable(), &Processor) {
    A.FromText(kA);
    B.FromText(kB);
    // Every real fold stores into R, and the imaginary part of a complex fold into Ri.
    Evaluator.SetResultNumbers(&R, &Ri);
  }
  // Holds a pointer to number, not a copy, so the number must stay alive while the value is used.
  TEvaluatorValue Real(THugeFloatMath& number) {
    TEvaluatorValue v;
    v.Type = TValueType::Float;
    v.Number[0] = static_cast<THugeFloatBase*>(&number);
    return v;
  }
  // The real part goes in Number[0] through Real, the imaginary part in Number[1].
  TEvaluatorValue Complex(THugeFloatMath& re, THugeFloatMath& im) {
    TEvaluatorValue v = Real(re);
    v.Type = TValueType::Complex;
    v.Number[1] = static_cast<THugeFloatBase*>(&im);
    return v;
  }

  // A is positive and B is negative with magnitude below one, so B < A and floor(B) is -1.
  static constexpr const char* kA = "1.234567890123456789012345678901234567890";
  static constexpr const char* kB = "-0.9876543210987654321098765432109876543210";
  THugeProcessor Processor;
  THugeFloatMath A, B, R, Ri;
  TOptimizerEvaluator Evaluator;
};

// The routine table follows the template list: no routine where the x87 code is
// shared, the template's own routine for a call, the transfer routine that moves as
// many reals as the x87 code takes, and each template routine used once.
TEST(HugeRoutineTable, FollowsTheTemplateList) {
  const THugeRoutineTable& table = HugeRoutineTable();
  // Indexed by the number of transfers; index 0 is unused because a ToFpu template moves between
  // one and four reals.
  const void* toFpu[] = {nullptr, reinterpret_cast<const void*>(&hugetemplate::PopToTransfer1),
                         reinterpret_cast<const void*>(&hugetemplate::PopToTransfer2),
                         reinterpret_cast<const void*>(&hugetemplate::PopToTransfer3),
                         reinterpret_cast<const void*>(&hugetemplate::PopToTransfer4)};
  // Routines already seen for Call templates; inserting the same pointer again fails, which flags
  // a routine shared by two templates.
  std::set<const void*> called;
  for (int n = 0; n < kTemplateCount; ++n) {
    const TTemplateInfo& info = TemplateInfo(TemplateOfNumber(n));
    SCOPED_TRACE(info.Name);
    const void* routine = table.Templates[static_cast<std::size_t>(n)];
    switch (info.HugeUse) {
      case THugeTemplateUse::Shared: EXPECT_EQ(routine, nullptr); break;
      case THugeTemplateUse::Call:
        EXPECT_NE(routine, nullptr);
        EXPECT_TRUE(called.insert(routine).second) << "a routine serves two templates";
        break;
      case THugeTemplateUse::ToFpu:
        ASSERT_GE(info.Transfers, 1);
        ASSERT_LE(info.Transfers, 4);
        EXPECT_EQ(routine, toFpu[info.Transfers]);
        break;
      case THugeTemplateUse::FromFpu:
        // Every FromFpu template uses the single PushFromTransfer routine.
        EXPECT_EQ(routine, reinterpret_cast<const void*>(&hugetemplate::PushFromTransfer));
        break;
    }
  }
  // Spot checks pin the table slot or the classification of a few named templates.
  EXPECT_EQ(table.Templates[TemplateNumber(TTemplate::ComplexAtan2)],
            reinterpret_cast<const void*>(&hugetemplate::ComplexAtan2));
  EXPECT_EQ(TemplateInfo(TTemplate::IntAdd).HugeUse, THugeTemplateUse::Shared);
  EXPECT_EQ(TemplateInfo(TTemplate::MergeHslAddition).HugeUse, THugeTemplateUse::Shared);
  EXPECT_EQ(TemplateInfo(TTemplate::ColorRed).HugeUse, THugeTemplateUse::FromFpu);
  EXPECT_EQ(TemplateInfo(TTemplate::Rgba).Transfers, 4);
}

TEST_F(HugeBackEnd, ArithmeticMatchesMpfr) {
  TMpfrValue a(kA), b(kB), expected;
  struct TCase {
    TBinaryOperator Op;
    // The MPFR function for the same operation, called with rounding to nearest.
    int (*Reference)(mpfr_ptr, mpfr_srcptr, mpfr_srcptr, mpfr_rnd_t);
  };
  const TCase cases[] = {{TBinaryOperator::Add, mpfr_add},
                         {TBinaryOperator::Subtract, mpfr_sub},
                         {TBinaryOperator::Multiply, mpfr_mul},
                         {TBinaryOperator::Divide, mpfr_div}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.Op));
    // The result lands in R through SetResultNumbers.
    Evaluator.FoldBinary(c.Op, Real(A), Real(B), TValueType::Float);
    c.Reference(expected, a, b, MPFR_RNDN);
    EXPECT_TRUE(Close(R, expected)) << R.ToText();
    // the other evaluation order through the same templates
    Evaluator.FoldBinary(c.Op, Real(B), Real(A), TValueType::Float);
    c.Reference(expected, b, a, MPFR_RNDN);
    EXPECT_TRUE(Close(R, expected)) << R.ToText();
  }
  // B is negative and A positive, so B < A is true and A < B false.
  EXPECT_TRUE(Evaluator.FoldBinary(TBinaryOperator::Less, Real(B), Real(A), TValueType::Bool).Bool);
  EXPECT_FALSE(Evaluator.FoldBinary(TBinaryOperator::Less, Real(A), Real(B), TValueType::Bool).Bool);
  const TEvaluatorValue floor[] = {Real(B)};
  // The floor of -0.98765... is -1 as an Int.
  EXPECT_EQ(Evaluator.FoldFunction(TFunctionCode::Floor, floor, TValueType::Int).Int, -1);
}

TEST_F(HugeBackEnd, FunctionsMatchMpfr) {
  TMpfrValue a(kA), expected;
  struct TCase {
    TFunctionCode Function;
    int (*Reference)(mpfr_ptr, mpfr_srcptr, mpfr_rnd_t);
  };
  const TCase cases[] = {{TFunctionCode::Sqrt, mpfr_sqrt}, {TFunctionCode::Exp, mpfr_exp},
                         {TFunctionCode::Log, mpfr_log},   {TFunctionCode::Sin, mpfr_sin},
                         {TFunctionCode::Atan, mpfr_atan}, {TFunctionCode::Cosh, mpfr_cosh}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.Function));
    const TEvaluatorValue arguments[] = {Real(A)};
    // Each result is left in R and held to the 1e-37 relative bound against the MPFR function of
    // A.
    Evaluator.FoldFunction(c.Function, arguments, TValueType::Float);
    c.Reference(expected, a, MPFR_RNDN);
    EXPECT_TRUE(Close(R, expected)) << R.ToText();
  }
}

TEST_F(HugeBackEnd, ComplexProductAndConversionsMatchMpfr) {
  TMpfrValue a(kA), b(kB), re, im, t;
  // (a + bi)(b + ai) = (ab - ba) + (a^2 + b^2) i
  Evaluator.FoldBinary(TBinaryOperator::Multiply, Complex(A, B), Complex(B, A), TValueType::Complex);
  mpfr_mul(re, a, b, MPFR_RNDN);
  mpfr_mul(t, b, a, MPFR_RNDN);
  mpfr_sub(re, re, t, MPFR_RNDN);
  // im = a^2 + b^2, the imaginary part of the product.
  mpfr_sqr(im, a, MPFR_RNDN);
  mpfr_sqr(t, b, MPFR_RNDN);
  mpfr_add(im, im, t, MPFR_RNDN);
  // a*b - b*a must come out exactly zero, so R is tested with IsZero.
  EXPECT_TRUE(R.IsZero()) << R.ToText();
  EXPECT_TRUE(Close(Ri, im)) << Ri.ToText();
  // |z| (the squared modulus) and int to float
  Evaluator.FoldUnary(TUnaryOperator::Modulus, Complex(A, B), TValueType::Float);
  // The squared modulus of A + Bi is a^2 + b^2 as well, so the same im serves as the reference.
  EXPECT_TRUE(Close(R, im)) << R.ToText();
  TEvaluatorValue seven;
  seven.Type = TValueType::Int;
  seven.Int = -7;
  const TEvaluatorValue arguments[] = {seven};
  Evaluator.FoldFunction(TFunctionCode::ToFloat, arguments, TValueType::Float);
  // An Int -7 converted at arbitrary precision prints as -7.
  EXPECT_EQ(R.ToText(), "-7");
}

TEST_F(HugeBackEnd, CopyElementsAndIndexedCellsReachTheRightNumbers) {
  // a block of four number references: [0] = A, [8] = B, [16] = R, [24] = Ri
  void* block[4] = {static_cast<THugeFloatBase*>(&A), static_cast<THugeFloatBase*>(&B),
                    static_cast<THugeFloatBase*>(&R), static_cast<THugeFloatBase*>(&Ri)};
  // THugeAccess only records code here; nothing runs until the routine below is entered.
  THugeAccess access(HugeRoutineTable());
  access.CopyElements(16, 0, 2);  // R := A, Ri := B
  // then Ri := A + B through an indexed store: EAX = 8, cell [rdi+rax+16]
  access.Load(TMemory::Block(0));
  access.Load(TMemory::Block(8));
  // FloatAdd replaces the two loaded reals with A + B on the processor stack.
  access.EmitTemplate(TTemplate::FloatAdd);
  access.LoadEax(8);
  // With EAX = 8, Element(16) addresses cell 8 + 16 = 24, the Ri slot.
  access.StorePop(TMemory::Element(16));
  TPixelRecord record(TPrecision::Arbitrary);
  // The assembled code reaches the block through the record's FormulaBlock field, whose offset
  // kRecordFormulaBlock is passed to EmitBlockEntry.
  record.Common().FormulaBlock = block;
  TRoutineAssembler routine(TPrecision::Arbitrary, &HugeRoutineTable());
  routine.EmitOpening();
  routine.EmitBlockEntry(kRecordFormulaBlock);
  routine.Append(access.Code(), static_cast<std::ptrdiff_t>(access.Size()));
  routine.EmitBlockExit();
  routine.EmitClosing();
  // The processor starts empty, so its depth afterwards shows whether the loads and stores
  // balanced.
  Processor.Reset();
  // The entry takes the record data and the processor.
  routine.Entry()(record.Data(), &Processor);
  TMpfrValue a(kA), b(kB), sum;
  mpfr_add(sum, a, b, MPFR_RNDN);
  // R holds an exact copy of A, so the texts match.
  EXPECT_EQ(R.ToText(), A.ToText());
  EXPECT_TRUE(Close(Ri, sum)) << Ri.ToText();
  // Two loads, an add that leaves one real and a store-pop bring the depth back to 0.
  EXPECT_EQ(Processor.Depth(), 0);
}

// z = sqr(z) + pixel, bailout |z| < 4, built from the emitters at arbitrary precision.
class HugeIteration : public ::testing::Test {
 protected:
  // The six numbers are bound to the record's Z, SavedZ and Pixel cells in that order, and
  // Block[0] holds the constant 4 used in the bailout comparison.
  HugeIteration() : Processor(kDigits) {
    for (auto& n : Numbers) n = std::make_unique<THugeFloatMath>(kDigits);
    THugeFractalVars& v = Record.HugeVars();
    void** cells[] = {&v.Z[0], &v.Z[1], &v.SavedZ[0], &v.SavedZ[1], &v.Pixel[0], &v.Pixel[1]};
    for (int i = 0; i < 6; ++i) *cells[i] = static_cast<THugeFloatBase*>(Numbers[static_cast<std::size_t>(i)].get());
    Four = std::make_unique<THugeFloatMath>(kDigits);
    Four->SetInt(4);
    Block[0] = static_cast<THugeFloatBase*>(Four.get());
    Record.Common().FormulaBlock = Block;

    // The offsets locate Pixel and Z inside the arbitrary-precision record.
    const TPrecisionOffsets o = PrecisionOffsets(TPrecision::Arbitrary);
    THugeAccess access(HugeRoutineTable());
    // The pixel is loaded before z, so after z is squared the add combines sqr(z) with the pixel.
    access.LoadComplex(TMemory::Record(o.Pixel));
    access.LoadComplex(TMemory::Record(o.Z));
    access.EmitTemplate(access.FunctionTemplate(TFunctionCode::Sqr, TValueType::Complex, TValueType::Complex));
    access.EmitTemplate(access.BinaryTemplate(TBinaryOperator::Add, TEvalOrder::RightFirst, TValueType::Complex, TValueType::Complex,
                                              TValueType::Complex));
    // The new z is stored and popped before the bailout part reloads it.
    access.StoreComplexPop(TMemory::Record(o.Z));
    // 4 is loaded first, then |z|^2 through Modulus, and Less leaves the Bool that the bailout
    // test consumes.
    access.Load(TMemory::Block(0));
    access.LoadComplex(TMemory::Record(o.Z));
    access.EmitTemplate(access.UnaryTemplate(TUnaryOperator::Modulus, TValueType::Complex));
    access.EmitTemplate(
        access.BinaryTemplate(TBinaryOperator::Less, TEvalOrder::RightFirst, TValueType::Bool, TValueType::Float, TValueType::Float));
    // The emission order fixes the routine layout: opening, block entry, colouring inits, the
    // formula, bailout test, loop end, block exit, final dispatch and closing.
    Routine.EmitOpening();
    Routine.EmitBlockEntry(kRecordFormulaBlock);
    Routine.EmitColoringInits();
    Routine.Append(access.Code(), static_cast<std::ptrdiff_t>(access.Size()));
    // The bailout test jumps to the loop end's bailout exit.
    Routine.EmitBailoutTest(static_cast<std::int32_t>(Routine.LoopEndBailoutExit()));
    Routine.EmitLoopEnd(static_cast<std::int32_t>(access.Size() + 8));
    Routine.EmitBlockExit();
    Routine.EmitFinalDispatch();
    Routine.EmitClosing();
    // Return holds only a near return, and all four colouring hooks point at it, so each hook
    // returns at once.
    Return.EmitNearReturn();
    TCommonFractalVars& c = Record.Common();
    c.InsideInit = c.OutsideInit = c.InsideFinal = c.OutsideFinal = Return.ExecutableCode();
  }

  int Iterate(const std::string& cx, const std::string& cy, int maxIter) {
    // z restarts at 0 + 0i for each point; the pixel comes from decimal text.
    Numbers[0]->SetInt(0);
    Numbers[1]->SetInt(0);
    Numbers[4]->FromText(cx);
    Numbers[5]->FromText(cy);
    Record.Common().MaxIter = maxIter;
    // The processor is emptied before each run, so the depth checks after the runs see only what
    // the routine left.
    Processor.Reset();
    Routine.Entry()(Record.Data(), &Processor);
    // The routine reports its count in NumIter.
    return Record.Common().NumIter;
  }

  // Runs the same iteration in MPFR: for c = -2.1 + 0i, z1 = -2.1 and |z1|^2 = 4.41 >= 4, so it
  // returns 1; a point that never escapes returns maxIter.
  static int Reference(const std::string& cxText, const std::string& cyText, int maxIter) {
    TMpfrValue cx(cxText), cy(cyText), x("0"), y("0"), xx, yy, xy, modulus;
    for (int n = 1;; ++n) {
      mpfr_sqr(xx, x, MPFR_RNDN);
      mpfr_sqr(yy, y, MPFR_RNDN);
      mpfr_mul(xy, x, y, MPFR_RNDN);
      mpfr_sub(x, xx, yy, MPFR_RNDN);
      mpfr_add(x, x, cx, MPFR_RNDN);
      mpfr_mul_2ui(y, xy, 1, MPFR_RNDN);
      mpfr_add(y, y, cy, MPFR_RNDN);
      mpfr_sqr(xx, x, MPFR_RNDN);
      mpfr_sqr(yy, y, MPFR_RNDN);
      mpfr_add(modulus, xx, yy, MPFR_RNDN);
      // Escape is tested after the update, so the count includes the escaping iteration.
      if (mpfr_cmp_ui(modulus, 4) >= 0 || n == maxIter) return n;
    }
  }

  THugeProcessor Processor;
  // Owned here; the record's cells hold raw pointers into them.
  std::unique_ptr<THugeFloatMath> Numbers[6];
  std::unique_ptr<THugeFloatMath> Four;
  void* Block[2] = {nullptr, nullptr};
  TPixelRecord Record{TPrecision::Arbitrary};
  TRoutineAssembler Routine{TPrecision::Arbitrary, &HugeRoutineTable()};
  TRoutineAssembler Return;
};

TEST_F(HugeIteration, CountsMatchMpfr) {
  // Eight points, each run to at most 200 iterations and compared count for count with Reference.
  const char* points[][2] = {{"-0.75", "0.1"},  {"0.3", "0.5"},   {"-1.3", "0.05"}, {"0.26", "0.0015"},
                             {"-0.1", "0.9"},   {"-2.1", "0"},    {"0.5", "0.5"},   {"-0.5", "0.55"}};
  for (const auto& point : points) {
    SCOPED_TRACE(std::string(point[0]) + ", " + point[1]);
    EXPECT_EQ(Iterate(point[0], point[1], 200), Reference(point[0], point[1], 200));
  }
  // After all the runs the processor stack is empty.
  EXPECT_EQ(Processor.Depth(), 0);
}

TEST_F(HugeIteration, PeriodicityEndsAFixedPointEarly) {
  TCommonFractalVars& c = Record.Common();
  c.PeriodicityStart = 0xFFFFFFFF;
  c.PeriodicityMask = 1;
  c.PeriodicityCountdown = 4;
  c.PeriodicityReload = 4;
  // The tolerance decides when z counts as matching SavedZ.
  c.PeriodicityTolerance = 1e-30L;
  // c = 0: z stays 0, found on the second iteration; the point is inside
  EXPECT_EQ(Iterate("0", "0", 1000), 1000);
  EXPECT_EQ(c.PeriodicityCountdown, 3);  // one save (counter 1000), then the match at 999
  // The mask is left unchanged by the early exit.
  EXPECT_EQ(c.PeriodicityMask, 1u);
  // an escaping point is unaffected
  c.PeriodicityMask = 1;
  // The countdown is restored because the first run decremented it.
  c.PeriodicityCountdown = 4;
  // With periodicity on, the count for 0.3 + 0.5i still matches the MPFR reference.
  EXPECT_EQ(Iterate("0.3", "0.5", 200), Reference("0.3", "0.5", 200));
}

}  // namespace
}  // namespace zb
