// The arbitrary-precision back end's routine table, filled from the number
// library's processor routines, and the loop-end periodicity routine of the
// iteration routine at arbitrary precision.
#include <cmath>

#include "codegen/CompAssembler.h"
#include "codegen/HugeRoutines.h"

namespace zb {

namespace {

// (processor, record, counter) -> counter, or 1 when z came back within the
// tolerance (the following decrement then ends the loop with the counter at 0).
std::uint32_t HugePeriodicity(THugeProcessor* processor, THugeFractalRecord* record, std::uint32_t counter) noexcept {
  TCommonFractalVars& common = record->Common;
  THugeFractalVars& vars = record->Vars;
  auto number = [](void* cell) -> THugeFloatBase& { return *static_cast<THugeFloatBase*>(cell); };
  if ((counter & common.PeriodicityMask) != 0) {
    for (int part = 0; part < 2; ++part) {
      processor->Load(number(vars.Z[part]));
      processor->Load(number(vars.SavedZ[part]));
      processor->SubPop(1);
      processor->Abs();
      const long double difference = processor->ReadExtended();
      processor->Pop();
      if (!(difference <= common.PeriodicityTolerance)) return counter;
    }
    return 1;
  }
  number(vars.SavedZ[0]).Assign(number(vars.Z[0]));
  number(vars.SavedZ[1]).Assign(number(vars.Z[1]));
  if (--common.PeriodicityCountdown <= 0) {
    common.PeriodicityCountdown = common.PeriodicityReload;
    common.PeriodicityMask = common.PeriodicityMask * 2 + 1;
  }
  return counter;
}

// Called from C++ through the table's untyped entry, so it takes the untyped pointer.
void HugeReset(void* processor) noexcept { static_cast<THugeProcessor*>(processor)->Reset(); }

// The number library's routine of each template, by its arbitrary-precision form.
#define ZB_HUGE_ROUTINE_Shared(name) nullptr
#define ZB_HUGE_ROUTINE_Call(name) &hugetemplate::name
#define ZB_HUGE_ROUTINE_ToFpu1(name) &hugetemplate::PopToTransfer1
#define ZB_HUGE_ROUTINE_ToFpu2(name) &hugetemplate::PopToTransfer2
#define ZB_HUGE_ROUTINE_ToFpu3(name) &hugetemplate::PopToTransfer3
#define ZB_HUGE_ROUTINE_ToFpu4(name) &hugetemplate::PopToTransfer4
#define ZB_HUGE_ROUTINE_FromFpu(name) &hugetemplate::PushFromTransfer
constexpr THugeRoutine kTemplateRoutines[kTemplateCount] = {
#define ZB_TEMPLATE(name, number, fpuExtra, hugeExtra, hugeForm) ZB_HUGE_ROUTINE_##hugeForm(name),
#include "codegen/CompTemplateList.h"
#undef ZB_TEMPLATE
};
#undef ZB_HUGE_ROUTINE_Shared
#undef ZB_HUGE_ROUTINE_Call
#undef ZB_HUGE_ROUTINE_ToFpu1
#undef ZB_HUGE_ROUTINE_ToFpu2
#undef ZB_HUGE_ROUTINE_ToFpu3
#undef ZB_HUGE_ROUTINE_ToFpu4
#undef ZB_HUGE_ROUTINE_FromFpu

// Every template routine of the number library is called by exactly one template (a
// routine missing from the list would not compile above).
constexpr int CalledRoutines() {
  int count = 0;
  for (const TTemplateInfo& info : templates::kInfo) count += info.HugeUse == THugeTemplateUse::Call;
  return count;
}
static_assert(CalledRoutines() == kHugeTemplateRoutineCount,
              "the template list and the number library's template routines differ");

THugeRoutineTable BuildTable() {
  THugeRoutineTable table;
  table.Push = reinterpret_cast<const void*>(&HugeLoad);
  table.Pop = reinterpret_cast<const void*>(&HugeStorePop);
  table.Store = reinterpret_cast<const void*>(&HugeStore);
  table.Exchange = reinterpret_cast<const void*>(&HugeExchange);
  table.Copy = reinterpret_cast<const void*>(&HugeCopyElements);
  table.Periodicity = reinterpret_cast<const void*>(&HugePeriodicity);
  table.Reset = reinterpret_cast<const void*>(&HugeReset);
  table.TransferOffset = kHugeTransferOffset;
  for (int n = 0; n < kTemplateCount; ++n)
    table.Templates[static_cast<std::size_t>(n)] = reinterpret_cast<const void*>(kTemplateRoutines[n]);
  return table;
}

}  // namespace

const THugeRoutineTable& HugeRoutineTable() {
  static const THugeRoutineTable table = BuildTable();
  return table;
}

}  // namespace zb
