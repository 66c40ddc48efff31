#pragma once

// The operation templates by name. Every operator, built-in function and conversion
// of the formula language is one template: a short piece of x87/x86 code assembled
// from CompTemplates.S and copied into compiled code. TTemplate names them (the
// numbers are those of the template stream); TemplateInfo answers what the code
// generator and the back ends need to know of each. Both come from the one list in
// CompTemplateList.h, which the assembly source reads too.
//
// FpuTemplate reads the template stream once, thread-safely; it never changes
// afterwards. Throws std::logic_error on the first call when the stream is corrupted.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace zb {

enum class TTemplate : std::uint8_t {
#define ZB_TEMPLATE(name, number, fpuExtra, hugeExtra, hugeForm) name = number,
#include "codegen/CompTemplateList.h"
#undef ZB_TEMPLATE
};

inline constexpr int kTemplateCount = 0
#define ZB_TEMPLATE(name, number, fpuExtra, hugeExtra, hugeForm) +1
#include "codegen/CompTemplateList.h"
#undef ZB_TEMPLATE
    ;

// How the arbitrary-precision back end emits a template (CompTemplateList.h):
//   Shared   the x87 code unchanged;
//   Call     a call of the template's processor routine; that is the whole operation;
//   ToFpu    the routine moves Transfers operands off the processor stack into its
//            transfer area (extended values 16 bytes apart, st(0) first), the back end
//            loads them onto the x87 stack and emits the x87 code (print, colors);
//   FromFpu  the x87 code, its float result stored to the transfer area, then the
//            routine pushes it onto the processor stack.
enum class THugeTemplateUse : std::uint8_t { Shared, Call, ToFpu, FromFpu };

struct TTemplateInfo {
  std::string_view Name;
  int Number;
  int FpuExtra;   // x87 registers beyond the operands
  int HugeExtra;  // processor stack registers beyond the operands (arbitrary precision)
  THugeTemplateUse HugeUse;
  int Transfers;  // ToFpu: the operands moved to x87 registers
};

namespace templates {
#define ZB_HUGE_FORM_Shared THugeTemplateUse::Shared, 0
#define ZB_HUGE_FORM_Call THugeTemplateUse::Call, 0
#define ZB_HUGE_FORM_ToFpu1 THugeTemplateUse::ToFpu, 1
#define ZB_HUGE_FORM_ToFpu2 THugeTemplateUse::ToFpu, 2
#define ZB_HUGE_FORM_ToFpu3 THugeTemplateUse::ToFpu, 3
#define ZB_HUGE_FORM_ToFpu4 THugeTemplateUse::ToFpu, 4
#define ZB_HUGE_FORM_FromFpu THugeTemplateUse::FromFpu, 0
inline constexpr std::array<TTemplateInfo, kTemplateCount> kInfo{{
#define ZB_TEMPLATE(name, number, fpuExtra, hugeExtra, hugeForm) \
  {#name, number, fpuExtra, hugeExtra, ZB_HUGE_FORM_##hugeForm},
#include "codegen/CompTemplateList.h"
#undef ZB_TEMPLATE
}};
#undef ZB_HUGE_FORM_Shared
#undef ZB_HUGE_FORM_Call
#undef ZB_HUGE_FORM_ToFpu1
#undef ZB_HUGE_FORM_ToFpu2
#undef ZB_HUGE_FORM_ToFpu3
#undef ZB_HUGE_FORM_ToFpu4
#undef ZB_HUGE_FORM_FromFpu

// The list is in number order without gaps, so a template's number indexes kInfo.
constexpr bool NumberedInOrder() {
  for (int i = 0; i < kTemplateCount; ++i)
    if (kInfo[static_cast<std::size_t>(i)].Number != i) return false;
  return true;
}
static_assert(NumberedInOrder(), "CompTemplateList.h must list the templates in number order without gaps");
}  // namespace templates

constexpr int TemplateNumber(TTemplate t) { return static_cast<int>(t); }

constexpr const TTemplateInfo& TemplateInfo(TTemplate t) {
  return templates::kInfo[static_cast<std::size_t>(TemplateNumber(t))];
}

// The template with a number (tests and loops over all templates); None outside 0..count - 1.
constexpr TTemplate TemplateOfNumber(int number) {
  return number >= 0 && number < kTemplateCount ? static_cast<TTemplate>(number) : TTemplate::None;
}

// The x87 code of a template (empty for None, CopyElements and numbers outside the list).
std::span<const std::uint8_t> FpuTemplate(TTemplate t);

}  // namespace zb
