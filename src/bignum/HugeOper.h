#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bignum/HugeBase.h"

namespace zb {

// A number with the arithmetic: add, subtract, multiply, divide, the small-integer forms, square
// root and the text conversions. All operations are in place on the receiver and round to its
// length; operands may be of any length and may be the receiver itself.
//
// Error bounds (ulp = one unit of the receiver's last word after the operation): Add, Sub, Mul,
// Sqr, Div, DivInto, Reciprocal, AddSmall, SubSmall, MulSmall, DivSmall and Sqrt round to nearest
// (ties up) a result that is itself within 2^-28 ulp of the exact value: total error
// <= 1/2 ulp + 2^-28 ulp. Add and Sub are exact whenever the exact result fits the receiver
// (in particular under cancellation); MulSmall and AddSmall of integers that fit are exact.
// Specials never raise: infinity - infinity, 0 x infinity, 0 / 0, infinity / infinity and the
// square root of a negative number give NaN; x / 0 gives a signed infinity (0 is unsigned, so
// the sign is that of x); NaN operands give NaN.
//
// Memory: the operations take their temporary numbers from one scratch area of
// ScratchWordsFor(WordCount()) words, obtained through the virtual AllocateScratch the first time
// an operation needs it and kept until the number is destroyed. An operation uses the scratch
// only while it runs, so one area may be shared by all numbers of one thread (the processor's
// numbers do this by overriding AllocateScratch / FreeScratch). The constant and work-number
// slots (MakeOne, MakeTwo, MakeWork and their release functions) serve compound operations built
// on these numbers; a derived class may hand out pooled numbers instead of allocating them. A
// class that overrides FreeScratch must call ReleaseScratch() in its own destructor, since the
// base destructor can no longer reach the override.
class THugeFloatOper : public THugeFloatBase {
 public:
  explicit THugeFloatOper(int digits);
  THugeFloatOper(int digits, std::uint32_t* storage);
  ~THugeFloatOper() override;

  // Scratch words an operation on a receiver of `wordCount` words may need (elementary functions
  // of THugeFloatMath included, whatever the operands): at least 40960 words (the reduction of
  // large sine arguments), about 180 x wordCount for long numbers.
  static std::size_t ScratchWordsFor(int wordCount) noexcept;

  // ---- arithmetic
  void Add(const THugeFloatBase& other);
  void Sub(const THugeFloatBase& other);
  void Mul(const THugeFloatBase& other);
  void Sqr();
  void Div(const THugeFloatBase& other);        // this / other
  void DivInto(const THugeFloatBase& dividend);  // dividend / this (the reversed form)
  void Reciprocal();                             // 1 / this; 1/0 = +infinity, 1/infinity = 0
  void AddSmall(std::uint32_t value);
  void SubSmall(std::uint32_t value);
  void MulSmall(std::uint32_t value);
  void DivSmall(std::uint32_t value);  // division by 0 as Div
  void Sqrt();                         // sqrt(negative) = NaN, sqrt(0) = 0, sqrt(+inf) = +inf

  // ---- text
  // "NAN", "+INF", "-INF", "0"; otherwise an optional "-", the significant digits with a point
  // ("0." before a fraction below 1) and, when the decimal exponent is below -5 or not below the
  // digit count, "e" and the decimal exponent ("1.5e-20", "2.5e400"). `digits` significant digits
  // (trailing zeros dropped); 0 chooses enough digits to read the number back unchanged at its
  // own length (FromText(ToText()) restores every word).
  std::string ToText(int digits = 0) const;
  // Reads the text form: blanks and tabs first, an optional "+" or "-", digits with at most one
  // ".", an optional exponent "e"/"E" with an optionally signed decimal integer, trailing blanks
  // and tabs. The written forms "NAN", "INF", "+INF", "-INF" are read back as well. Error
  // <= 1/2 ulp + 2^-28 ulp; values beyond the range give infinity, below it zero. Anything
  // else throws EHugeError("'<text>' is not a valid floating point value"); the number is then
  // unchanged.
  void FromText(std::string_view text);

 protected:
  // Slots, in the order of the design. AllocateScratch is asked for ScratchWordsFor(WordCount())
  // words once, on the first operation that needs scratch.
  virtual std::uint32_t* AllocateScratch(std::size_t words);
  virtual void FreeScratch(std::uint32_t* scratch) noexcept;
  virtual const THugeFloatOper* MakeOne();
  virtual const THugeFloatOper* MakeTwo();
  virtual THugeFloatOper* MakeWork();  // a number of this number's digits
  virtual void ReleaseConstant(const THugeFloatOper* constant) noexcept;
  virtual void ReleaseWork(THugeFloatOper* work) noexcept;

  // The scratch area of at least `words` words, allocated on first use and replaced by a larger
  // one when needed.
  std::uint32_t* Scratch(std::size_t words) {
    return FScratch != nullptr && FScratchWords >= words ? FScratch : GrowScratch(words);
  }
  // Frees the scratch through FreeScratch now (for destructors of overriding classes).
  void ReleaseScratch() noexcept;
  // ScratchWordsFor(WordCount()), computed once.
  std::size_t ScratchNeed() const noexcept { return FScratchNeed; }

 private:
  std::uint32_t* GrowScratch(std::size_t words);

  std::uint32_t* FScratch = nullptr;
  std::size_t FScratchWords = 0;
  const std::size_t FScratchNeed;
};

}  // namespace zb
