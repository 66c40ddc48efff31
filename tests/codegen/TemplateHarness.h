// Runs operation templates through real routines: loads operands from a variable
// block, appends the template exactly as the code generator would, stores the
// result and calls the routine.
#pragma once

#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <ostream>
#include <vector>

#include "codegen/CompAssembler.h"
#include "codegen/CompRoutines.h"
#include "codegen/FracPixelRecord.h"

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

namespace zb {

// Test output names templates.
inline void PrintTo(TTemplate t, std::ostream* os) { *os << TemplateInfo(t).Name; }

}  // namespace zb

namespace zb::test {

// Valgrind emulates the x87 unit with 64-bit doubles and without control-word
// rounding or exception flags; tests of extended precision and of the control
// word cannot pass there and skip themselves.
inline bool UnderValgrind() {
#ifdef RUNNING_ON_VALGRIND
  return RUNNING_ON_VALGRIND != 0;
#else
  return false;
#endif
}

// Code bytes as upper-case hex, one space apart.
inline std::string Hex(const std::uint8_t* code, std::size_t size) {
  std::string text;
  char byte[4];
  for (std::size_t i = 0; i < size; ++i) {
    std::snprintf(byte, sizeof byte, i == 0 ? "%02X" : " %02X", code[i]);
    text += byte;
  }
  return text;
}

inline std::string Hex(std::span<const std::uint8_t> code) { return Hex(code.data(), code.size()); }

// One operand or result value; which members count depends on the type.
struct TValue {
  TValueType Type = TValueType::Float;
  std::complex<long double> Complex{};
  long double Float = 0;
  std::int32_t Int = 0;
  bool Bool = false;
  float Color[4] = {0, 0, 0, 0};

  static TValue C(long double re, long double im) { TValue v; v.Type = TValueType::Complex; v.Complex = {re, im}; return v; }
  static TValue F(long double x) { TValue v; v.Type = TValueType::Float; v.Float = x; return v; }
  static TValue I(std::int32_t x) { TValue v; v.Type = TValueType::Int; v.Int = x; return v; }
  static TValue B(bool x) { TValue v; v.Type = TValueType::Bool; v.Bool = x; return v; }
  static TValue K(float r, float g, float b, float a) {
    TValue v; v.Type = TValueType::Color; v.Color[0] = r; v.Color[1] = g; v.Color[2] = b; v.Color[3] = a; return v;
  }
};

// Builds and runs one routine per call at double or extended precision.
class TTemplateHarness {
 public:
  explicit TTemplateHarness(TPrecision precision) : FPrecision(precision), FRecord(precision) {}

  TPixelRecord& Record() { return FRecord; }
  bool FillIntact = true;

  // Evaluates operands in the given order (each pushes its value), then appends
  // the templates and stores a value of resultType.
  // fill: floats pushed below the operands (values 1000, 1001, ...); they must
  // survive the templates unchanged (checked into FillIntact), which shows that the
  // templates stay within their registers.
  TValue Run(const std::vector<TValue>& pushOrder, const std::vector<TTemplate>& templates, TValueType resultType,
             const std::function<void(TProcessorAccess&)>& extra = {}, int fill = 0) {
    auto access = CreateProcessorAccess(FPrecision);
    const std::int32_t slot = 32;
    std::vector<long double> storage((pushOrder.size() + 1) * 2 + 2 + static_cast<std::size_t>(fill) * 2);
    const std::int32_t fillBase = slot * static_cast<std::int32_t>(pushOrder.size() + 1);
    for (int i = 0; i < fill; ++i) access->Load(TMemory::Block(fillBase + slot * i));
    auto* block = reinterpret_cast<std::uint8_t*>(storage.data());
    const std::int32_t element = access->ElementSize();
    for (std::size_t i = 0; i < pushOrder.size(); ++i) {
      Write(block + slot * static_cast<std::int32_t>(i), pushOrder[i], element);
    }
    for (int i = 0; i < fill; ++i) WriteReal(block + fillBase + slot * i, 1000 + i);
    for (std::size_t i = 0; i < pushOrder.size(); ++i) {
      const std::int32_t d = slot * static_cast<std::int32_t>(i);
      switch (pushOrder[i].Type) {
        case TValueType::Complex: access->LoadComplex(TMemory::Block(d)); break;
        case TValueType::Float: access->Load(TMemory::Block(d)); break;
        case TValueType::Int:
          // ints: the generator keeps the left operand in EAX and the right in EDX
          if (i + 1 < pushOrder.size() && pushOrder[i + 1].Type == TValueType::Int) {
            access->LoadInt(TMemory::Block(d));
            access->PushEax();
          } else {
            access->LoadInt(TMemory::Block(d));
            if (i > 0 && pushOrder[i - 1].Type == TValueType::Int) access->PopEdx();
          }
          break;
        case TValueType::Bool:
          if (i + 1 < pushOrder.size() && pushOrder[i + 1].Type == TValueType::Bool) {
            access->LoadBool(TMemory::Block(d));
            access->PushEax();
          } else {
            access->LoadBool(TMemory::Block(d));
            if (i > 0 && pushOrder[i - 1].Type == TValueType::Bool) access->PopEdx();
          }
          break;
        case TValueType::Color: access->LoadColor(TMemory::Block(d)); break;
        default: break;
      }
    }
    for (TTemplate t : templates) access->EmitTemplate(t);
    if (extra) extra(*access);
    const std::int32_t out = slot * static_cast<std::int32_t>(pushOrder.size());
    switch (resultType) {
      case TValueType::Complex: access->StoreComplexPop(TMemory::Block(out)); break;
      case TValueType::Float: access->StorePop(TMemory::Block(out)); break;
      case TValueType::Int: access->StoreInt(TMemory::Block(out)); break;
      case TValueType::Bool: access->StoreBool(TMemory::Block(out)); break;
      case TValueType::Color: access->StoreColorPop(TMemory::Block(out)); break;
      default: break;
    }
    for (int i = fill - 1; i >= 0; --i) access->StorePop(TMemory::Block(fillBase + slot * i));
    TRoutineAssembler routine(FPrecision);
    routine.EmitOpening();
    routine.EmitBlockEntry(kRecordFormulaBlock);
    routine.Append(access->Code(), static_cast<std::ptrdiff_t>(access->Size()));
    routine.EmitBlockExit();
    routine.EmitClosing();
    FRecord.Common().FormulaBlock = block;
    routine.Entry()(FRecord.Data(), nullptr);
    FillIntact = true;
    for (int i = 0; i < fill; ++i) FillIntact = FillIntact && ReadReal(block + fillBase + slot * i) == 1000 + i;
    return Read(block + out, resultType, element);
  }

 private:
  void Write(std::uint8_t* p, const TValue& v, std::int32_t element) {
    switch (v.Type) {
      case TValueType::Complex:
        WriteReal(p, v.Complex.real());
        WriteReal(p + element, v.Complex.imag());
        break;
      case TValueType::Float: WriteReal(p, v.Float); break;
      case TValueType::Int: std::memcpy(p, &v.Int, 4); break;
      case TValueType::Bool: *p = v.Bool ? 1 : 0; break;
      case TValueType::Color: std::memcpy(p, v.Color, 16); break;
      default: break;
    }
  }
  void WriteReal(std::uint8_t* p, long double x) {
    if (FPrecision == TPrecision::Double) {
      const double d = static_cast<double>(x);
      std::memcpy(p, &d, 8);
    } else {
      std::memcpy(p, &x, 10);
    }
  }
  long double ReadReal(const std::uint8_t* p) {
    if (FPrecision == TPrecision::Double) {
      double d;
      std::memcpy(&d, p, 8);
      return d;
    }
    long double x = 0;
    std::memcpy(&x, p, 10);
    return x;
  }
  TValue Read(const std::uint8_t* p, TValueType type, std::int32_t element) {
    TValue v;
    v.Type = type;
    switch (type) {
      case TValueType::Complex: v.Complex = {ReadReal(p), ReadReal(p + element)}; break;
      case TValueType::Float: v.Float = ReadReal(p); break;
      case TValueType::Int: std::memcpy(&v.Int, p, 4); break;
      case TValueType::Bool: v.Bool = (*p & 1) != 0; break;
      case TValueType::Color: std::memcpy(v.Color, p, 16); break;
      default: break;
    }
    return v;
  }

  TPrecision FPrecision;
  TPixelRecord FRecord;
};

}  // namespace zb::test
