// The arbitrary-precision back end's routine table, filled from the number
// library's processor routines, and the loop-end periodicity routine of the
// iteration routine at arbitrary precision.
#include <cmath>

#include "codegen/CompAssembler.h"
#include "codegen/bignum/HugeRoutines.h"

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
  static_assert(kHugeTemplateCount == kTemplateCount);
  for (int n = 0; n < kTemplateCount; ++n) {
    const auto i = static_cast<std::size_t>(n);
    switch (HugeTemplateKind(n)) {
      case THugeTemplateKind::Shared:
        continue;
      case THugeTemplateKind::Call:
        table.Uses[i] = THugeTemplateUse::Call;
        break;
      case THugeTemplateKind::ToFpu:
        table.Uses[i] = THugeTemplateUse::ToFpu;
        table.Transfers[i] = static_cast<std::uint8_t>(HugeTemplateTransfers(n));
        break;
      case THugeTemplateKind::FromFpu:
        table.Uses[i] = THugeTemplateUse::FromFpu;
        break;
    }
    table.Templates[i] = reinterpret_cast<const void*>(kHugeTemplateRoutines[i]);
  }
  return table;
}

}  // namespace

const THugeRoutineTable& HugeRoutineTable() {
  static const THugeRoutineTable table = BuildTable();
  return table;
}

}  // namespace zb
