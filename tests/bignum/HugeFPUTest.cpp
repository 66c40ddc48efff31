/*
 * Drives THugeProcessor as an eight-register stack machine in the x87 manner: pushes and pops, the
 * arithmetic forms with their operand orders, comparisons, integer conversions, the work-number
 * pool and the transfer area. The Text and Stack helpers print values top first with 30 digits,
 * and each arithmetic case starts from a reset processor holding 8, 2 and 5. The last test counts
 * operator new to show that a processor's numbers take constants and scratch from the processor
 * without allocating.
 */
#include "bignum/HugeFPU.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "bignum/HugeFPUAllocations.h"
#include "bignum/HugeTestSupport.h"

namespace zb {
namespace {

using test::TMpfr;

constexpr int kDigits = 40;

// Copying into a THugeFloatOper of the same length lets the value be printed with 30 significant
// digits.
std::string Text(const THugeFloatBase& x) {
  THugeFloatOper copy(x.Digits());
  copy.Assign(x);
  return copy.ToText(30);
}

// ------------------------------------------------------------------ the stack machine

class HugeProcessorTest : public ::testing::Test {
 protected:
  THugeProcessor P{kDigits};
  // Pushes the values bottom first, so that values[0] ends in st(0).
  void PushTopFirst(std::initializer_list<int> values) {
    for (auto it = std::rbegin(values); it != std::rend(values); ++it) P.LoadInt(*it);
  }
  std::string Stack() {
    std::string s;
    for (int i = 0; i < P.Depth(); ++i) s += (i ? " " : "") + Text(P.St(i));
    return s;
  }
};

TEST_F(HugeProcessorTest, CreatedEmptyWithClampedLength) {
  // Top() starts at 8 and falls by one per push, reaching 5 after three.
  EXPECT_EQ(P.Top(), 8);
  EXPECT_EQ(P.Depth(), 0);
  EXPECT_EQ(P.Digits(), 40);
  EXPECT_EQ(P.WordCount(), HugeWordCount(40));
  THugeProcessor tiny(1);
  EXPECT_EQ(tiny.Digits(), 2);
  EXPECT_EQ(tiny.WordCount(), 2);
  EXPECT_EQ(Text(P.One()), "1");
  EXPECT_EQ(Text(P.Two()), "2");
  EXPECT_EQ(Text(P.Three()), "3");
}

TEST_F(HugeProcessorTest, StackMovesFollowTheX87Forms) {
  P.LoadInt(3);  // bottom
  P.LoadInt(2);
  P.LoadInt(1);
  EXPECT_EQ(P.Top(), 5);
  EXPECT_EQ(Stack(), "1 2 3");
  // Duplicate(2) pushes a copy of st(2), 3, giving 3 1 2 3; Exchange(2) then swaps st(0) and
  // st(2).
  P.Duplicate(2);
  EXPECT_EQ(Stack(), "3 1 2 3");
  P.Exchange(2);
  EXPECT_EQ(Stack(), "2 1 3 3");
  P.StoreStPop(2);  // st(2) := st(0)
  EXPECT_EQ(Stack(), "1 2 3");
  THugeFloatMath cell(kDigits);
  // Store copies st(0) without popping; Remove(1) then drops st(1) from the middle.
  P.Store(cell);
  EXPECT_EQ(Text(cell), "1");
  EXPECT_EQ(P.Depth(), 3);
  P.Remove(1);
  EXPECT_EQ(Stack(), "1 3");
  P.StorePop(cell);
  EXPECT_EQ(Text(cell), "1");
  EXPECT_EQ(Stack(), "3");
  P.LoadZero();
  P.LoadOne();
  P.LoadExtended(-2.5L);
  EXPECT_EQ(Stack(), "-2.5 1 0 3");
  EXPECT_EQ(P.ReadExtended(), -2.5L);
  EXPECT_EQ(P.ReadText(), "-2.5");
  P.Load(cell);
  EXPECT_EQ(Stack(), "1 -2.5 1 0 3");
  P.Reset();
  EXPECT_EQ(P.Depth(), 0);
}

// THugeFloatBase::SetExtended raised EHugeError for an unnormal; the processor's load instead
// leaves NaN in st(0).
TEST_F(HugeProcessorTest, AnUnnormalExtendedLoadsNaN) {
  // exponent 1, integer bit clear: the x87 unit treats it as invalid
  long double unnormal = 0;
  unsigned char bytes[16] = {};
  // Byte 0 is the low mantissa byte and byte 8 the low exponent byte, so the mantissa is 1 with
  // its integer bit clear.
  bytes[0] = 1;
  bytes[8] = 1;
  std::memcpy(&unnormal, bytes, 10);
  P.LoadExtended(unnormal);
  EXPECT_TRUE(P.St(0).IsNaN());
}

TEST_F(HugeProcessorTest, FullAndEmptyStacksStayInsideTheRegisters) {
  for (int i = 1; i <= 9; ++i) P.LoadInt(i);  // the ninth push overwrites the deepest register
  EXPECT_EQ(Text(P.St(0)), "9");
  // Popping past empty leaves Top at 8.
  for (int i = 0; i < 12; ++i) P.Pop();
  EXPECT_EQ(P.Top(), 8);
}

// With st(0)=8, st(1)=2 and st(2)=5, the To forms put st(i) op st(0) into st(i) (5 - 8 = -3), the
// reverse forms swap operands (2 - 8 = -6), Pop forms then pop, fpatan leaves atan(2/8) where
// st(1) was, and Scale takes its power of two as an argument (8 * 2^-3 = 1).
struct TArithCase {
  const char* Name;
  void (*Apply)(THugeProcessor&);
  const char* Expected;  // the stack afterwards, top first
};

// st(0) = 8, st(1) = 2, st(2) = 5 before each form.
const TArithCase kArith[] = {
    {"fadd st0,st1", [](THugeProcessor& p) { p.Add(1); }, "10 2 5"},
    {"fadd st2,st0", [](THugeProcessor& p) { p.AddTo(2); }, "8 2 13"},
    {"faddp st2", [](THugeProcessor& p) { p.AddPop(2); }, "2 13"},
    {"fsub st0,st1", [](THugeProcessor& p) { p.Sub(1); }, "6 2 5"},
    {"fsub st2,st0", [](THugeProcessor& p) { p.SubTo(2); }, "8 2 -3"},
    {"fsubp st2", [](THugeProcessor& p) { p.SubPop(2); }, "2 -3"},
    {"fsubr st0,st1", [](THugeProcessor& p) { p.SubReverse(1); }, "-6 2 5"},
    {"fsubr st2,st0", [](THugeProcessor& p) { p.SubReverseTo(2); }, "8 2 3"},
    {"fsubrp st2", [](THugeProcessor& p) { p.SubReversePop(2); }, "2 3"},
    {"fmul st0,st1", [](THugeProcessor& p) { p.Mul(1); }, "16 2 5"},
    {"fmul st2,st0", [](THugeProcessor& p) { p.MulTo(2); }, "8 2 40"},
    {"fmulp st2", [](THugeProcessor& p) { p.MulPop(2); }, "2 40"},
    {"fdiv st0,st1", [](THugeProcessor& p) { p.Div(1); }, "4 2 5"},
    {"fdiv st2,st0", [](THugeProcessor& p) { p.DivTo(2); }, "8 2 0.625"},
    {"fdivp st2", [](THugeProcessor& p) { p.DivPop(2); }, "2 0.625"},
    {"fdivr st0,st1", [](THugeProcessor& p) { p.DivReverse(1); }, "0.25 2 5"},
    {"fdivr st2,st0", [](THugeProcessor& p) { p.DivReverseTo(2); }, "8 2 1.6"},
    {"fdivrp st2", [](THugeProcessor& p) { p.DivReversePop(2); }, "2 1.6"},
    {"fpatan", [](THugeProcessor& p) { p.ArcTan2Pop(); }, "0.244978663126864154172082481211 5"},
    {"fchs", [](THugeProcessor& p) { p.Negate(); }, "-8 2 5"},
    {"fsqrt", [](THugeProcessor& p) { p.Sqrt(); }, "2.82842712474619009760337744842 2 5"},
    {"fscale", [](THugeProcessor& p) { p.Scale(-3); }, "1 2 5"},
    {"reciprocal", [](THugeProcessor& p) { p.Reciprocal(); }, "0.125 2 5"},
};

TEST_F(HugeProcessorTest, ArithmeticFormsTakeTheirOperandsInX87Order) {
  for (const auto& c : kArith) {
    SCOPED_TRACE(c.Name);
    P.Reset();
    PushTopFirst({8, 2, 5});
    c.Apply(P);
    EXPECT_EQ(Stack(), c.Expected);
  }
}

TEST_F(HugeProcessorTest, ComparisonsAndConversionsOfTheTop) {
  // st(0) is -3 and st(1) is 7, so each predicate asks st(0) against st(1).
  PushTopFirst({-3, 7});
  EXPECT_TRUE(P.Less(1));
  EXPECT_TRUE(P.LessEqual(1));
  EXPECT_FALSE(P.Greater(1));
  EXPECT_FALSE(P.GreaterEqual(1));
  EXPECT_FALSE(P.Equal(1));
  EXPECT_TRUE(P.NotEqual(1));
  P.St(0).SetNaN();
  // With NaN on top every ordered predicate is false and only NotEqual holds.
  EXPECT_FALSE(P.Less(1) || P.LessEqual(1) || P.Greater(1) || P.GreaterEqual(1) || P.Equal(1));
  EXPECT_TRUE(P.NotEqual(1));
  P.LoadExtended(-2.5L);
  EXPECT_EQ(P.Floor(), -3);
  EXPECT_EQ(P.Ceil(), -2);
  EXPECT_EQ(P.Trunc(), -2);
  EXPECT_EQ(P.Round(), -2);
}

// Releases may come in any order, and a newly acquired number must differ from those still held.
TEST_F(HugeProcessorTest, WorkNumbersComeBackInAnyOrder) {
  TProcessorFloat& a = P.AcquireWork();
  TProcessorFloat& b = P.AcquireWork();
  TProcessorFloat& c = P.AcquireWork();
  EXPECT_EQ(P.WorkInUse(), 3);
  EXPECT_NE(&a, &b);
  P.ReleaseWork(a);
  EXPECT_EQ(P.WorkInUse(), 2);
  TProcessorFloat& d = P.AcquireWork();
  EXPECT_NE(&d, &b);
  EXPECT_NE(&d, &c);
  P.ReleaseWork(c);
  P.ReleaseWork(d);
  P.ReleaseWork(b);
  EXPECT_EQ(P.WorkInUse(), 0);
}

// The transfer area must start kHugeTransferOffset bytes into the processor and be 16-byte
// aligned.
TEST_F(HugeProcessorTest, TransferAreaSitsAtTheAnnouncedOffset) {
  const auto offset = reinterpret_cast<const char*>(P.Transfer()) - reinterpret_cast<const char*>(&P);
  EXPECT_EQ(offset, kHugeTransferOffset);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(P.Transfer()) % 16, 0u);
}

// Reaches the protected slots of a processor number.
class TSlotProbe : public TProcessorFloat {
 public:
  using TProcessorFloat::TProcessorFloat;
  using TProcessorFloat::MakeMathWork;
  using TProcessorFloat::MakeOne;
  using TProcessorFloat::MakeThree;
  using TProcessorFloat::MakeTwo;
  using TProcessorFloat::MakeWork;
  using TProcessorFloat::ReleaseConstant;
  using TProcessorFloat::ReleaseMathWork;
  using TProcessorFloat::ReleaseWork;
};

TEST_F(HugeProcessorTest, NumberSlotsServeThePoolsWithoutAllocating) {
  std::vector<std::uint32_t> storage(static_cast<std::size_t>(P.WordCount()));
  TSlotProbe probe(P, storage.data());
  probe.SetInt(7);
  probe.Sqrt();  // takes the processor's scratch on first use
  // Counting starts after the scratch is taken, so any allocation counted comes from the slot
  // calls.
  const long before = test::AllocationCount();
  test::CountAllocations(true);
  const THugeFloatOper* one = probe.MakeOne();
  const THugeFloatOper* two = probe.MakeTwo();
  const THugeFloatMath* three = probe.MakeThree();
  THugeFloatOper* work = probe.MakeWork();
  THugeFloatMath* mathWork = probe.MakeMathWork();
  // The constants are the processor's One, Two and Three, so only the work and math-work numbers
  // count as in use.
  const int inUse = P.WorkInUse();
  work->SetInt(5);
  work->Mul(probe);
  probe.ReleaseWork(work);
  probe.ReleaseMathWork(mathWork);
  probe.ReleaseConstant(one);
  test::CountAllocations(false);
  EXPECT_EQ(test::AllocationCount(), before);
  EXPECT_EQ(one, &P.One());
  EXPECT_EQ(two, &P.Two());
  EXPECT_EQ(three, &P.Three());
  EXPECT_EQ(inUse, 2);
  EXPECT_EQ(P.WorkInUse(), 0);
  EXPECT_EQ(Text(P.One()), "1");  // the shared constant survives its release
}

}  // namespace
}  // namespace zb
