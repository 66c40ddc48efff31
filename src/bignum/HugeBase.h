#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zb {

// Raised by the two conversions that can fail: an extended value with a non-zero exponent but a
// clear integer bit ("Invalid floating point operation") and text that is not a number
// ("'%s' is not a valid floating point value"). Arithmetic never raises.
class EHugeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kHugeInvalidOperationText = "Invalid floating point operation";
inline constexpr const char* kHugeInvalidValueText = "'%s' is not a valid floating point value";

// Number state: 0 finite, 1 infinity, 2 not a number.
enum class THugeSpecial : std::uint8_t { Finite = 0, Infinity = 1, NaN = 2 };

inline constexpr int kHugeMinDigits = 2;
inline constexpr int kHugeMaxDigits = 16384;
inline constexpr int kHugeMaxWords = 1702;       // HugeWordCount(kHugeMaxDigits)
inline constexpr std::int32_t kHugeMaxExponent = 4096;  // limit after a shift
inline constexpr std::int32_t kHugeMaxArithExponent = 4095;  // limit after arithmetic
inline constexpr std::int32_t kHugeMinExponent = -4096;
// Compare() answer when either operand is NaN.
inline constexpr int kHugeUnordered = 2;

// Digits clamped to 2..16384.
int HugeClampDigits(int digits) noexcept;
// Mantissa words for a digit count: trunc(clamped digits / 9.63295986125) + 2
// (16384 digits -> 1702 words, 20 -> 4, fewer than 2 digits count as 2).
int HugeWordCount(int digits) noexcept;

// A binary floating-point number of selectable length.
//
// Value: M x 2^(32 x Exponent), M = w[N-1] + w[N-2]*2^-32 + ... + w[0]*2^-32(N-1), the mantissa
// words least significant first, the most significant word being the integer part. A finite
// non-zero number keeps w[N-1] != 0; zero has all words 0, Exponent 0 and no sign. Exponent stays
// within -4096..4096: arithmetic whose result exceeds 4095 gives infinity, a shift beyond 4096
// gives infinity, anything below -4096 gives zero. Numbers of different lengths combine freely;
// an operation works on (and rounds to) the length of the receiving number.
//
// "ulp" below is one unit of the receiver's last word: 2^(32 x (Exponent - N + 1)) of the result.
//
// The base class holds the value and the exact operations that need no scratch memory. Not
// copyable (use Assign). The words are owned, or borrowed from a caller-supplied storage that
// must outlive the number (pools use this to place many numbers in one block); the choice is made
// by the constructor rather than by a virtual allocation slot, which a constructor could not
// reach in a derived class. Thread use: one thread at a time per number; the constant tables are
// read-only and shared.
class THugeFloatBase {
 public:
  explicit THugeFloatBase(int digits);
  // Borrows `storage`, which must hold HugeWordCount(digits) words and outlive the number.
  THugeFloatBase(int digits, std::uint32_t* storage);
  virtual ~THugeFloatBase();
  THugeFloatBase(const THugeFloatBase&) = delete;
  THugeFloatBase& operator=(const THugeFloatBase&) = delete;

  // ---- state
  int Digits() const noexcept { return FDigits; }
  int WordCount() const noexcept { return FWordCount; }
  std::int32_t Exponent() const noexcept { return FExponent; }
  bool Negative() const noexcept { return FNegative; }
  THugeSpecial Special() const noexcept { return FSpecial; }
  const std::uint32_t* Words() const noexcept { return FWords; }
  bool IsZero() const noexcept { return FSpecial == THugeSpecial::Finite && FWords[FWordCount - 1] == 0; }
  bool IsFinite() const noexcept { return FSpecial == THugeSpecial::Finite; }
  bool IsNaN() const noexcept { return FSpecial == THugeSpecial::NaN; }
  bool IsInfinite() const noexcept { return FSpecial == THugeSpecial::Infinity; }

  // ---- setting values (all exact unless noted)
  void SetZero() noexcept;
  void SetInt(std::int32_t value) noexcept;
  void SetNaN() noexcept;
  void SetInfinity(bool negative) noexcept;
  // Exact (64 mantissa bits always fit). Infinities and NaN set Special, denormals are
  // normalized. Throws EHugeError("Invalid floating point operation") for an unnormal value
  // (non-zero exponent with a clear integer bit).
  void SetExtended(long double value);
  // Copies the value; a longer source is rounded to nearest (half up) at this length, error
  // <= 1/2 ulp; a shorter one is extended with zero words (exact).
  void Assign(const THugeFloatBase& source) noexcept;
  // The constants from the built-in tables, rounded to nearest at this length: error <= 1/2 ulp.
  void SetPi() noexcept;
  void SetE() noexcept;
  void SetLn2() noexcept;
  void SetLog2E() noexcept;

  // ---- exact operations
  // -1, 0 or +1 as this <, =, > other (infinities order as usual); kHugeUnordered when either
  // is NaN.
  int Compare(const THugeFloatBase& other) const noexcept;
  void Negate() noexcept;  // zero stays unsigned
  void Abs() noexcept;
  // Multiplies by 2^bits: exact unless bits move out of the last word (the leading bit keeps its
  // place in the top word modulo 32, so a right shift can drop bits; they are rounded to nearest,
  // ties up). Exponent above 4096 gives infinity, below -4096 zero.
  void Shift(int bits) noexcept;

  // ---- conversions to int32: saturate to 0x7FFFFFFF / 0x80000000 by sign when the magnitude
  // does not fit or the value is infinite; NaN gives 0. Round is floor(x + 0.5).
  std::int32_t Floor() const noexcept;
  std::int32_t Ceil() const noexcept;
  std::int32_t Trunc() const noexcept;
  std::int32_t Round() const noexcept;

  // Leading 64 significant bits, truncated toward zero (error < 1 unit of the extended value's
  // last bit). Beyond the extended range: infinity; below the normal range: zero. Infinities and
  // NaN map to their extended forms.
  long double ToExtended() const noexcept;

 protected:
  // Raw access for the derived classes and the kernels of this library.
  std::uint32_t* MutableWords() noexcept { return FWords; }
  void SetRaw(std::int32_t exponent, bool negative, THugeSpecial special) noexcept {
    FExponent = exponent;
    FNegative = negative;
    FSpecial = special;
  }
  friend struct THugeWordAccess;

 private:
  std::uint32_t* FWords = nullptr;
  int FWordCount = 0;
  int FDigits = 0;
  std::int32_t FExponent = 0;
  bool FNegative = false;
  THugeSpecial FSpecial = THugeSpecial::Finite;
  bool FOwnsWords = false;
};

// Constant tables: the mantissa words of pi, e, ln 2 and log2 e, most significant word first,
// kHugeConstantWords words each (the 1702 words of the longest number plus guard words used by
// argument reductions). The value is 0.w0 w1 w2 ... x 2^(32 x (exponent + 1)) with the exponent
// given below (pi, e, log2 e: 0; ln 2: -1).
inline constexpr int kHugeConstantWords = 1712;
extern const std::uint32_t kHugePiWords[kHugeConstantWords];
extern const std::uint32_t kHugeEWords[kHugeConstantWords];
extern const std::uint32_t kHugeLn2Words[kHugeConstantWords];
extern const std::uint32_t kHugeLog2EWords[kHugeConstantWords];
inline constexpr std::int32_t kHugePiExponent = 0;
inline constexpr std::int32_t kHugeEExponent = 0;
inline constexpr std::int32_t kHugeLn2Exponent = -1;
inline constexpr std::int32_t kHugeLog2EExponent = 0;

}  // namespace zb
