#include "codegen/CompAssembler.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace zb {

namespace {

constexpr std::size_t kGrowStep = 4096;

std::uint8_t Byte(std::int64_t value) { return static_cast<std::uint8_t>(value & 0xFF); }

}  // namespace

// ---------------------------------------------------------------- TCodeAssembler

TCodeAssembler::~TCodeAssembler() { FreeBuffer(); }

std::uint8_t* TCodeAssembler::Allocate(std::size_t bytes) { return new std::uint8_t[bytes]; }

void TCodeAssembler::Release(std::uint8_t* memory, std::size_t) { delete[] memory; }

void TCodeAssembler::FreeBuffer() noexcept {
  if (FCode == nullptr) return;
  try {
    Release(FCode, FCapacity);
  } catch (...) {
    // A destructor cannot report it; the memory is lost.
  }
  FCode = nullptr;
  FCapacity = FPosition = FSize = 0;
}

void TCodeAssembler::Append(const void* bytes, std::ptrdiff_t length) {
  if (bytes == nullptr || length <= 0) return;
  const auto count = static_cast<std::size_t>(length);
  if (FPosition + count > FCapacity) {
    const std::size_t capacity = ((FPosition + count) / kGrowStep + 1) * kGrowStep;
    std::uint8_t* memory = Allocate(capacity);  // may throw; nothing changed yet
    if (FCode != nullptr) {
      std::memcpy(memory, FCode, FSize);
      try {
        Release(FCode, FCapacity);
      } catch (...) {
        Release(memory, capacity);
        throw;
      }
    }
    FCode = memory;
    FCapacity = capacity;
  } else {
    PrepareWrite();
  }
  std::memcpy(FCode + FPosition, bytes, count);
  FPosition += count;
  FSize = std::max(FSize, FPosition);
}

void TCodeAssembler::Append(std::initializer_list<std::uint8_t> bytes) {
  Append(bytes.begin(), static_cast<std::ptrdiff_t>(bytes.size()));
}

void TCodeAssembler::Append32(std::int32_t value) {
  std::uint8_t bytes[4];
  std::memcpy(bytes, &value, 4);
  Append(bytes, 4);
}

void TCodeAssembler::Append64(std::uint64_t value) {
  std::uint8_t bytes[8];
  std::memcpy(bytes, &value, 8);
  Append(bytes, 8);
}

void TCodeAssembler::Reset() { FPosition = FSize = 0; }

void TCodeAssembler::Seek(std::size_t position) {
  if (position <= FSize) FPosition = position;
}

// ---------------------------------------------------------------- TRoutineAssembler

namespace {

// A small builder for the fixed blocks of the routine frames, with forward labels.
class TBlockBuilder {
 public:
  void Bytes(std::initializer_list<std::uint8_t> bytes) { FCode.insert(FCode.end(), bytes); }
  void Int32(std::int32_t value) {
    for (int i = 0; i < 4; ++i) FCode.push_back(Byte(value >> (8 * i)));
  }
  // opcode bytes, ModRM with base RSI and disp32
  void Record(std::initializer_list<std::uint8_t> opcode, std::uint8_t reg, std::int32_t disp) {
    Bytes(opcode);
    FCode.push_back(static_cast<std::uint8_t>(0x86 | (reg << 3)));
    Int32(disp);
  }
  // 0F cc rel32 (or E9 rel32 for cc = 0xFF) to a label bound later
  int Jump(std::uint8_t cc, int label) {
    if (cc == 0xFF) {
      Bytes({0xE9});
    } else {
      Bytes({0x0F, cc});
    }
    FFixups.push_back({FCode.size(), label});
    Int32(0);
    return label;
  }
  void Bind(int label) {
    if (FLabels.size() <= static_cast<std::size_t>(label)) FLabels.resize(static_cast<std::size_t>(label) + 1);
    FLabels[static_cast<std::size_t>(label)] = FCode.size();
  }
  const std::vector<std::uint8_t>& Finish() {
    for (const auto& fixup : FFixups) {
      const auto target = static_cast<std::int64_t>(FLabels[static_cast<std::size_t>(fixup.Label)]);
      const auto rel = static_cast<std::int32_t>(target - static_cast<std::int64_t>(fixup.Offset + 4));
      std::memcpy(FCode.data() + fixup.Offset, &rel, 4);
    }
    return FCode;
  }
  std::size_t Size() const { return FCode.size(); }

 private:
  struct TFixup {
    std::size_t Offset;
    int Label;
  };
  std::vector<std::uint8_t> FCode;
  std::vector<TFixup> FFixups;
  std::vector<std::size_t> FLabels;
};

enum : int { kLabelStop, kLabelSave, kLabelExit };

// The loop-end block without its final jnz displacement (the caller appends it).
std::vector<std::uint8_t> BuildLoopEnd(TPrecision precision, const THugeRoutineTable* huge) {
  TBlockBuilder b;
  const TPrecisionOffsets offsets = PrecisionOffsets(precision);
  b.Record({0x3B}, 3, kRecordPeriodicityStart);  // cmp ebx,[rsi+PeriodicityStart]
  b.Jump(0x83, kLabelStop);                      // jae stop
  if (precision == TPrecision::Arbitrary) {
    if (huge == nullptr || huge->Periodicity == nullptr)
      throw std::logic_error("arbitrary-precision routines are not available");
    // periodicity routine (processor, record, counter) -> counter
    b.Bytes({0x56, 0x57, 0x49, 0x89, 0xE4, 0x48, 0x83, 0xE4, 0xF0});  // push rsi; push rdi; mov r12,rsp; and rsp,-16
    b.Bytes({0x48, 0x89, 0xEF});                                      // mov rdi,rbp
    b.Bytes({0x89, 0xDA});                                            // mov edx,ebx
    b.Bytes({0x48, 0xB8});                                            // mov rax,imm64
    const auto address = reinterpret_cast<std::uint64_t>(huge->Periodicity);
    for (int i = 0; i < 8; ++i) b.Bytes({Byte(static_cast<std::int64_t>(address >> (8 * i)))});
    b.Bytes({0xFF, 0xD0});                                      // call rax
    b.Bytes({0x4C, 0x89, 0xE4, 0x5F, 0x5E});                    // mov rsp,r12; pop rdi; pop rsi
    b.Bytes({0x89, 0xC3});                                      // mov ebx,eax
  } else {
    b.Record({0x85}, 3, kRecordPeriodicityMask);  // test [rsi+PeriodicityMask],ebx
    b.Jump(0x84, kLabelSave);                     // jz save
    for (int part = 0; part < 2; ++part) {
      const std::int32_t z = offsets.Z + part * offsets.ElementSize;
      const std::int32_t saved = offsets.SavedZ + part * offsets.ElementSize;
      if (precision == TPrecision::Double) {
        b.Record({0xDD}, 0, z);      // fld qword [rsi+z]
        b.Record({0xDC}, 4, saved);  // fsub qword [rsi+saved]
      } else {
        b.Record({0xDB}, 5, z);      // fld tbyte [rsi+z]
        b.Record({0xDB}, 5, saved);  // fld tbyte [rsi+saved]
        b.Bytes({0xDE, 0xE9});       // fsubp st(1),st
      }
      b.Bytes({0xD9, 0xE1});                         // fabs
      b.Record({0xD9}, 3, kRecordScratch);           // fstp dword [rsi+Scratch]
      b.Record({0x8B}, 0, kRecordScratch);           // mov eax,[rsi+Scratch]
      b.Record({0x3B}, 0, kRecordPeriodicityLimit);  // cmp eax,[rsi+PeriodicityLimit]
      b.Jump(0x87, kLabelStop);                      // ja stop
    }
    b.Bytes({0x31, 0xDB});       // xor ebx,ebx
    b.Jump(0xFF, kLabelExit);    // jmp exit
    b.Bind(kLabelSave);
    const std::int32_t copyBytes = precision == TPrecision::Double ? 8 : 16;
    for (std::int32_t at = 0; at < 2 * offsets.ElementSize; at += 8) {
      if (at % offsets.ElementSize >= copyBytes) continue;
      b.Record({0x48, 0x8B}, 0, offsets.Z + at);       // mov rax,[rsi+z]
      b.Record({0x48, 0x89}, 0, offsets.SavedZ + at);  // mov [rsi+saved],rax
    }
    b.Record({0xFF}, 1, kRecordPeriodicityCountdown);  // dec dword [rsi+countdown]
    b.Jump(0x85, kLabelStop);                          // jnz stop
    b.Record({0x8B}, 0, kRecordPeriodicityReload);     // mov eax,[rsi+reload]
    b.Record({0x89}, 0, kRecordPeriodicityCountdown);  // mov [rsi+countdown],eax
    b.Record({0x8B}, 0, kRecordPeriodicityMask);       // mov eax,[rsi+mask]
    b.Bytes({0x8D, 0x44, 0x00, 0x01});                 // lea eax,[rax+rax+1]
    b.Record({0x89}, 0, kRecordPeriodicityMask);       // mov [rsi+mask],eax
  }
  b.Bind(kLabelStop);
  b.Record({0x83}, 7, kRecordStop);  // cmp dword [rsi+Stop],0
  b.Bytes({0x00});
  b.Jump(0x85, kLabelExit);          // jne exit (uncounted)
  b.Bytes({0xFF, 0xCB});             // dec ebx
  b.Bytes({0x0F, 0x85, 0, 0, 0, 0}); // jnz loop start (patched by EmitLoopEnd)
  b.Bytes({0xEB, 0x02});             // jmp exit: the iterations ran out
  b.Bytes({0xFF, 0xCB});             // the bailout exit: dec ebx (the last iteration counts)
  b.Bind(kLabelExit);
  return b.Finish();
}

// Bytes after the loop start's jnz displacement, and the bailout exit's distance
// from the block's end.
constexpr std::size_t kLoopEndTail = 4;
constexpr std::size_t kBailoutExitLength = 2;

}  // namespace

TRoutineAssembler::TRoutineAssembler(TPrecision precision, const THugeRoutineTable* huge)
    : FPrecision(precision), FHuge(huge) {}

TRoutineAssembler::~TRoutineAssembler() { FreeBuffer(); }

std::uint8_t* TRoutineAssembler::Allocate(std::size_t bytes) {
  void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) throw std::bad_alloc();
  FExecutable = false;
  return static_cast<std::uint8_t*>(memory);
}

void TRoutineAssembler::Release(std::uint8_t* memory, std::size_t bytes) {
  if (munmap(memory, bytes) != 0) throw std::system_error(errno, std::system_category(), "munmap");
}

void TRoutineAssembler::Protect(int protection) {
  if (Capacity() == 0) return;
  if (mprotect(MutableCode(), Capacity(), protection) != 0)
    throw std::system_error(errno, std::system_category(), "mprotect");
}

void TRoutineAssembler::PrepareWrite() {
  if (!FExecutable) return;
  Protect(PROT_READ | PROT_WRITE);
  FExecutable = false;
}

const std::uint8_t* TRoutineAssembler::ExecutableCode() {
  if (Code() == nullptr) return nullptr;
  if (!FExecutable) {
    Protect(PROT_READ | PROT_EXEC);
    FExecutable = true;
  }
  return Code();
}

TRoutineEntry TRoutineAssembler::Entry() {
  return reinterpret_cast<TRoutineEntry>(const_cast<std::uint8_t*>(ExecutableCode()));
}

void TRoutineAssembler::EmitOpening() {
  Append({0x53, 0x55, 0x41, 0x54, 0x41, 0x55});  // push rbx; push rbp; push r12; push r13
  Append({0x48, 0x89, 0xF5});                    // mov rbp,rsi (the processor)
  Append({0x48, 0x89, 0xFE});                    // mov rsi,rdi (the record)
  Append({0x49, 0xBD});                          // mov r13,imm64 (the constant table)
  Append64(reinterpret_cast<std::uint64_t>(&TemplateConstants(Precision())));
  // The caller's control word is saved for the closing, which restores its rounding
  // and precision. No fninit: the System V ABI already hands every function an
  // empty x87 register stack, and the control word is loaded here in full, so a
  // reset would only cost tens of cycles on every pixel.
  Append({0xD9, 0xBE});        // fnstcw [rsi+SavedControlWord]
  Append32(kRecordSavedControlWord);
  Append({0x41, 0xD9, 0xAD});  // fldcw [r13+CwNearest]
  Append32(ZB_CONST_CW_NEAREST);
}

// The exception flags the code raised stay set: the System V ABI leaves the x87
// status word to the caller, every exception is masked in the compiled code's and
// the caller's control words alike, and fnclex costs more than a third of a quick
// pixel's call.
void TRoutineAssembler::EmitClosing() {
  Append({0xD9, 0xAE});  // fldcw [rsi+SavedControlWord]
  Append32(kRecordSavedControlWord);
  Append({0x41, 0x5D, 0x41, 0x5C, 0x5D, 0x5B, 0xC3});  // pop r13; pop r12; pop rbp; pop rbx; ret
}

void TRoutineAssembler::EmitBlockEntry(std::int32_t slot) {
  Append({0x57, 0x48, 0x8B, 0xBE});  // push rdi; mov rdi,[rsi+slot]
  Append32(slot);
}

void TRoutineAssembler::EmitBlockExit() { Append({0x5F}); }

void TRoutineAssembler::EmitNearReturn() { Append({0xC3}); }

void TRoutineAssembler::EmitColoringInits() {
  Append({0xFF, 0x96});
  Append32(kRecordInsideInit);
  Append({0xFF, 0x96});
  Append32(kRecordOutsideInit);
  Append({0x8B, 0x9E});
  Append32(kRecordMaxIter);
}

void TRoutineAssembler::EmitBailoutTest(std::int32_t distance) {
  Append({0x08, 0xC0, 0x0F, 0x84});
  Append32(distance);
}

std::size_t TRoutineAssembler::LoopEndLength() const { return BuildLoopEnd(FPrecision, FHuge).size(); }

std::size_t TRoutineAssembler::LoopEndBailoutExit() const { return LoopEndLength() - kBailoutExitLength; }

void TRoutineAssembler::EmitLoopEnd(std::int32_t distance) {
  std::vector<std::uint8_t> block = BuildLoopEnd(FPrecision, FHuge);
  const std::size_t jnzEnd = block.size() - kLoopEndTail;
  const auto rel = static_cast<std::int32_t>(-(static_cast<std::int64_t>(distance) +
                                               static_cast<std::int64_t>(jnzEnd)));
  std::memcpy(block.data() + jnzEnd - 4, &rel, 4);
  Append(block.data(), static_cast<std::ptrdiff_t>(block.size()));
}

void TRoutineAssembler::EmitFinalDispatch() {
  Append({0x8B, 0x86});
  Append32(kRecordMaxIter);  // mov eax,[rsi+MaxIter]
  Append({0x29, 0xD8});      // sub eax,ebx
  Append({0x89, 0x86});
  Append32(kRecordNumIter);      // mov [rsi+NumIter],eax
  Append({0x09, 0xDB, 0x74, 0x08});  // or ebx,ebx; je inside
  Append({0xFF, 0x96});
  Append32(kRecordOutsideFinal);     // call [rsi+OutsideFinal]
  Append({0xEB, 0x06});              // jmp end
  Append({0xFF, 0x96});
  Append32(kRecordInsideFinal);      // inside: call [rsi+InsideFinal]
}

// ---------------------------------------------------------------- TProcessorAccess

void TProcessorAccess::EmitModes(std::initializer_list<std::uint8_t> opcode, std::uint8_t reg,
                                 std::int32_t disp, int mode) {
  FBuffer.Append(opcode);
  const auto r = static_cast<std::uint8_t>(reg << 3);
  switch (mode) {
    case kModeRecord:
      FBuffer.Append({static_cast<std::uint8_t>(0x86 | r)});
      break;
    case kModeElement:
      FBuffer.Append({static_cast<std::uint8_t>(0x84 | r), 0x07});
      break;
    default:
      FBuffer.Append({static_cast<std::uint8_t>(0x87 | r)});
      break;
  }
  FBuffer.Append32(disp);
}

void TProcessorAccess::LoadBool(std::int32_t d, int m) { EmitModes({0x8A}, 0, d, m); }
void TProcessorAccess::LoadBoolToDl(std::int32_t d, int m) { EmitModes({0x8A}, 2, d, m); }
void TProcessorAccess::LoadInt(std::int32_t d, int m) { EmitModes({0x8B}, 0, d, m); }
void TProcessorAccess::LoadIntToEdx(std::int32_t d, int m) { EmitModes({0x8B}, 2, d, m); }
void TProcessorAccess::StoreBool(std::int32_t d, int m) { EmitModes({0x88}, 0, d, m); }
void TProcessorAccess::StoreBoolFromDl(std::int32_t d, int m) { EmitModes({0x88}, 2, d, m); }
void TProcessorAccess::StoreInt(std::int32_t d, int m) { EmitModes({0x89}, 0, d, m); }
void TProcessorAccess::StoreIntFromEdx(std::int32_t d, int m) { EmitModes({0x89}, 2, d, m); }
void TProcessorAccess::LoadQwordToRdx(std::int32_t d, int m) { EmitModes({0x48, 0x8B}, 2, d, m); }
void TProcessorAccess::StoreQwordFromRdx(std::int32_t d, int m) { EmitModes({0x48, 0x89}, 2, d, m); }
void TProcessorAccess::MoveEdxToEax() { Emit({0x89, 0xD0}); }
void TProcessorAccess::PushEax() { Emit({0x50}); }
void TProcessorAccess::PopEdx() { Emit({0x5A}); }
void TProcessorAccess::DropColor() { Emit({0x48, 0x83, 0xC4, 0x10}); }

void TProcessorAccess::LoadColor(std::int32_t d, int m) {
  Emit({0x48, 0x83, 0xEC, 0x10});  // sub rsp,16
  if (m == kModeElement) Emit({0x89, 0xC1});  // mov ecx,eax
  for (std::int32_t half = 0; half < 16; half += 8) {
    if (m == kModeElement) {
      Emit({0x8B, 0x84, 0x0F});  // mov eax,[rdi+rcx+d]
      FBuffer.Append32(d + half);
      Emit({0x8B, 0x94, 0x0F});  // mov edx,[rdi+rcx+d+4]
      FBuffer.Append32(d + half + 4);
    } else {
      LoadInt(d + half, m);
      LoadIntToEdx(d + half + 4, m);
    }
    Emit({0x89, 0x44, 0x24, Byte(half), 0x89, 0x54, 0x24, Byte(half + 4)});  // mov [rsp+h],eax; mov [rsp+h+4],edx
  }
}

void TProcessorAccess::StoreColor(std::int32_t d, int m) {
  if (m == kModeElement) Emit({0x89, 0xC1});  // mov ecx,eax
  for (std::int32_t half = 0; half < 16; half += 8) {
    Emit({0x8B, 0x44, 0x24, Byte(half), 0x8B, 0x54, 0x24, Byte(half + 4)});  // mov eax,[rsp+h]; mov edx,[rsp+h+4]
    if (m == kModeElement) {
      Emit({0x89, 0x84, 0x0F});  // mov [rdi+rcx+d],eax
      FBuffer.Append32(d + half);
      Emit({0x89, 0x94, 0x0F});  // mov [rdi+rcx+d+4],edx
      FBuffer.Append32(d + half + 4);
    } else {
      StoreInt(d + half, m);
      StoreIntFromEdx(d + half + 4, m);
    }
  }
}

void TProcessorAccess::StoreColorPop(std::int32_t d, int m) {
  StoreColor(d, m);
  DropColor();
}

void TProcessorAccess::LoadComplex(std::int32_t d, int m) {
  Load(d + FElementSize, m);
  Load(d, m);
}

void TProcessorAccess::StoreComplexPop(std::int32_t d, int m) {
  StorePop(d, m);
  StorePop(d + FElementSize, m);
}

void TProcessorAccess::StoreComplex(std::int32_t d, int m) {
  Store(d, m);
  Exchange(1);
  Store(d + FElementSize, m);
  Exchange(1);
}

void TProcessorAccess::LoadAddress(const void* object) {
  Emit({0x48, 0xB8});
  FBuffer.Append64(reinterpret_cast<std::uint64_t>(object));
}

void TProcessorAccess::LoadEdx(std::int32_t value) {
  Emit({0xBA});
  FBuffer.Append32(value);
}

void TProcessorAccess::LoadEax(std::int32_t value) {
  Emit({0xB8});
  FBuffer.Append32(value);
}

void TProcessorAccess::LoadAl(std::uint8_t value) { Emit({0xB0, value}); }

void TProcessorAccess::ScaleIndex(std::int32_t scale) {
  if (scale == 1) return;
  for (int i = 1; i <= 24; ++i) {
    if (scale == (std::int32_t{1} << i)) {
      Emit({0xC1, 0xE0, Byte(i)});  // shl eax,i
      return;
    }
  }
  Emit({0x69, 0xC0});  // imul eax,eax,imm32
  FBuffer.Append32(scale);
}

std::uint32_t TProcessorAccess::Position32(int line, int column) {
  const auto limit = [](int value) { return static_cast<std::uint32_t>(std::clamp(value, 0, 65535)); };
  return limit(line) << 16 | limit(column);
}

void TProcessorAccess::RunTimeError(const void* formula, std::int32_t code, std::uint32_t position) {
  LoadAddress(formula);
  LoadEdx(code);
  Emit({0xB9});
  FBuffer.Append32(static_cast<std::int32_t>(position));
  EmitTemplate(TTemplate::RunTimeError);
}

void TProcessorAccess::CheckIndex(std::int32_t count, bool debug, const void* formula, std::uint32_t position) {
  Emit({0x3D});  // cmp eax,count-1
  FBuffer.Append32(count - 1);
  std::size_t skip = 5;
  if (debug) skip += 10 + 5 + 5 + FpuTemplate(TTemplate::RunTimeError).size();
  Emit({0x76, Byte(static_cast<std::int64_t>(skip))});  // jbe over the clamp
  if (debug) RunTimeError(formula, 1, position);
  LoadEax(count - 1);
}

void TProcessorAccess::JumpIfFalse(std::int32_t distance) {
  Emit({0x08, 0xC0, 0x0F, 0x84});
  FBuffer.Append32(distance - 8);
}

void TProcessorAccess::Jump(std::int32_t distance) {
  Emit({0xE9});
  FBuffer.Append32(distance - 5);
}

void TProcessorAccess::StopTest(std::int32_t distance) {
  Emit({0x83, 0xBE});  // cmp dword [rsi+Stop],0
  FBuffer.Append32(kRecordStop);
  Emit({0x00, 0x75, Byte(distance - 9)});  // jne rel8
}

void TProcessorAccess::CopyBytes(std::int32_t target, std::int32_t source, std::int32_t bytes) {
  if (bytes < 1) return;
  TTemplate copy = TTemplate::CopyBytes1;
  std::int32_t unit = 1;
  if (bytes % 16 == 0) {
    copy = TTemplate::CopyBytes16, unit = 16;
  } else if (bytes % 8 == 0) {
    copy = TTemplate::CopyBytes8, unit = 8;
  } else if (bytes % 4 == 0) {
    copy = TTemplate::CopyBytes4, unit = 4;
  }
  LoadEax(target);
  LoadEdx(source);
  Emit({0xB9});
  FBuffer.Append32(bytes / unit);
  // The copy templates are the same at every precision.
  const auto code = FpuTemplate(copy);
  Emit(code.data(), static_cast<std::ptrdiff_t>(code.size()));
}

TTemplate TProcessorAccess::MapFunction(TFunctionCode function, TValueType argument, TValueType result) const {
  return FMapFunction ? FMapFunction(function, argument, result) : TTemplate::None;
}

TTemplate TProcessorAccess::UnaryTemplate(TUnaryOperator op, TValueType operand) const {
  switch (operand) {
    case TValueType::Complex:
      if (op == TUnaryOperator::Negate) return TTemplate::ComplexNegate;
      if (op == TUnaryOperator::Modulus) return TTemplate::ComplexModulus;
      return TTemplate::None;
    case TValueType::Float:
      return op == TUnaryOperator::Negate ? TTemplate::FloatNegate : TTemplate::None;
    case TValueType::Int:
      return op == TUnaryOperator::Negate ? TTemplate::IntNegate : TTemplate::None;
    case TValueType::Bool:
      return op == TUnaryOperator::Not ? TTemplate::BoolNot : TTemplate::None;
    default:
      return TTemplate::None;
  }
}

TTemplate TProcessorAccess::BinaryTemplate(TBinaryOperator op, int evalOrder, TValueType result, TValueType right,
                                           TValueType left) const {
  using T = TValueType;
  using O = TBinaryOperator;
  (void)result;
  const bool leftOnTop = evalOrder != 2;
  const auto pick = [leftOnTop](TTemplate leftTop, TTemplate rightTop) { return leftOnTop ? leftTop : rightTop; };
  if (left == T::Complex && right == T::Complex) {
    switch (op) {
      case O::Add: return TTemplate::ComplexAdd;
      case O::Subtract: return pick(TTemplate::ComplexSubtractLeftTop, TTemplate::ComplexSubtractRightTop);
      case O::Multiply: return TTemplate::ComplexMultiply;
      case O::Divide: return pick(TTemplate::ComplexDivideLeftTop, TTemplate::ComplexDivideRightTop);
      case O::Power: return pick(TTemplate::ComplexPowerLeftTop, TTemplate::ComplexPowerRightTop);
      case O::Equal: return TTemplate::ComplexEqual;
      case O::NotEqual: return TTemplate::ComplexNotEqual;
      default: return TTemplate::None;
    }
  }
  if (left == T::Complex && right == T::Float) {
    switch (op) {
      case O::Add: return pick(TTemplate::ComplexPlusFloatComplexTop, TTemplate::ComplexPlusFloatFloatTop);
      case O::Subtract: return pick(TTemplate::ComplexMinusFloatComplexTop, TTemplate::ComplexMinusFloatFloatTop);
      case O::Multiply: return pick(TTemplate::ComplexTimesFloatComplexTop, TTemplate::ComplexTimesFloatFloatTop);
      case O::Divide: return pick(TTemplate::ComplexByFloatComplexTop, TTemplate::ComplexByFloatFloatTop);
      default: return TTemplate::None;
    }
  }
  if (left == T::Float && right == T::Complex) {
    switch (op) {
      case O::Add: return pick(TTemplate::ComplexPlusFloatFloatTop, TTemplate::ComplexPlusFloatComplexTop);
      case O::Subtract: return pick(TTemplate::FloatMinusComplexFloatTop, TTemplate::FloatMinusComplexComplexTop);
      case O::Multiply: return pick(TTemplate::ComplexTimesFloatFloatTop, TTemplate::ComplexTimesFloatComplexTop);
      default: return TTemplate::None;
    }
  }
  if (left == T::Float && right == T::Float) {
    switch (op) {
      case O::Add: return TTemplate::FloatAdd;
      case O::Subtract: return pick(TTemplate::FloatSubtractLeftTop, TTemplate::FloatSubtractRightTop);
      case O::Multiply: return TTemplate::FloatMultiply;
      case O::Divide: return pick(TTemplate::FloatDivideLeftTop, TTemplate::FloatDivideRightTop);
      case O::Power: return pick(TTemplate::FloatPowerLeftTop, TTemplate::FloatPowerRightTop);
      case O::Modulo: return pick(TTemplate::FloatModuloLeftTop, TTemplate::FloatModuloRightTop);
      case O::Equal: return TTemplate::FloatEqual;
      case O::NotEqual: return TTemplate::FloatNotEqual;
      case O::Less: return pick(TTemplate::FloatTopLess, TTemplate::FloatTopGreater);
      case O::LessEqual: return pick(TTemplate::FloatTopLessEqual, TTemplate::FloatTopGreaterEqual);
      case O::Greater: return pick(TTemplate::FloatTopGreater, TTemplate::FloatTopLess);
      case O::GreaterEqual: return pick(TTemplate::FloatTopGreaterEqual, TTemplate::FloatTopLessEqual);
      default: return TTemplate::None;
    }
  }
  if (left == T::Int && right == T::Int) {
    switch (op) {
      case O::Add: return TTemplate::IntAdd;
      case O::Subtract: return TTemplate::IntSubtract;
      case O::Multiply: return TTemplate::IntMultiply;
      case O::Modulo: return TTemplate::IntModulo;
      case O::Equal: return TTemplate::IntEqual;
      case O::NotEqual: return TTemplate::IntNotEqual;
      case O::Less: return TTemplate::IntLess;
      case O::LessEqual: return TTemplate::IntLessEqual;
      case O::Greater: return TTemplate::IntGreater;
      case O::GreaterEqual: return TTemplate::IntGreaterEqual;
      default: return TTemplate::None;
    }
  }
  if (left == T::Bool && right == T::Bool) {
    switch (op) {
      case O::Equal: return TTemplate::BoolEqual;
      case O::NotEqual: return TTemplate::BoolNotEqual;
      case O::And: return TTemplate::BoolAnd;
      case O::Or: return TTemplate::BoolOr;
      default: return TTemplate::None;
    }
  }
  if (left == T::Color) {
    if (right == T::Color && op == O::Add) return TTemplate::ColorAdd;
    if (right == T::Color && op == O::Subtract) return TTemplate::ColorSubtract;
    if (right == T::Float && op == O::Multiply) return TTemplate::ColorMultiply;
    if (right == T::Float && op == O::Divide) return TTemplate::ColorDivide;
  }
  return TTemplate::None;
}

namespace {

using F = TFunctionCode;

TTemplate ComplexFunction(F f) {
  switch (f) {
    case F::Sin: return TTemplate::ComplexSin;
    case F::Sinh: return TTemplate::ComplexSinh;
    case F::Asin: return TTemplate::ComplexAsin;
    case F::Asinh: return TTemplate::ComplexAsinh;
    case F::Cos: return TTemplate::ComplexCos;
    case F::Cosh: return TTemplate::ComplexCosh;
    case F::Acos: return TTemplate::ComplexAcos;
    case F::Acosh: return TTemplate::ComplexAcosh;
    case F::Tan: return TTemplate::ComplexTan;
    case F::Tanh: return TTemplate::ComplexTanh;
    case F::Atan: return TTemplate::ComplexAtan;
    case F::Atanh: return TTemplate::ComplexAtanh;
    case F::Cotan: return TTemplate::ComplexCotan;
    case F::Cotanh: return TTemplate::ComplexCotanh;
    case F::Sqr: return TTemplate::ComplexSqr;
    case F::Sqrt: return TTemplate::ComplexSqrt;
    case F::Log: return TTemplate::ComplexLog;
    case F::Exp: return TTemplate::ComplexExp;
    case F::Abs: return TTemplate::ComplexAbs;
    case F::Cabs: return TTemplate::ComplexCabs;
    case F::Conj: return TTemplate::ComplexConj;
    case F::Flip: return TTemplate::ComplexFlip;
    case F::Recip: return TTemplate::ComplexRecip;
    case F::Ceil: return TTemplate::ComplexCeil;
    case F::Floor: return TTemplate::ComplexFloor;
    case F::Trunc: return TTemplate::ComplexTrunc;
    case F::Round: return TTemplate::ComplexRound;
    case F::Double: return TTemplate::ComplexDouble;
    case F::MulI: return TTemplate::ComplexMulI;
    case F::MulMinusI: return TTemplate::ComplexMulMinusI;
    case F::Cube: return TTemplate::ComplexCube;
    case F::Fourth: return TTemplate::ComplexFourth;
    default: return TTemplate::None;
  }
}

TTemplate FloatFunction(F f) {
  switch (f) {
    case F::Sin: return TTemplate::FloatSin;
    case F::Sinh: return TTemplate::FloatSinh;
    case F::Asin: return TTemplate::FloatAsin;
    case F::Asinh: return TTemplate::FloatAsinh;
    case F::Cos: return TTemplate::FloatCos;
    case F::Cosh: return TTemplate::FloatCosh;
    case F::Acos: return TTemplate::FloatAcos;
    case F::Acosh: return TTemplate::FloatAcosh;
    case F::Tan: return TTemplate::FloatTan;
    case F::Tanh: return TTemplate::FloatTanh;
    case F::Atan: return TTemplate::FloatAtan;
    case F::Atanh: return TTemplate::FloatAtanh;
    case F::Cotan: return TTemplate::FloatCotan;
    case F::Cotanh: return TTemplate::FloatCotanh;
    case F::Sqr: return TTemplate::FloatSqr;
    case F::Sqrt: return TTemplate::FloatSqrt;
    case F::Log: return TTemplate::FloatLog;
    case F::Exp: return TTemplate::FloatExp;
    case F::Abs: return TTemplate::FloatAbs;
    case F::Recip: return TTemplate::FloatRecip;
    case F::Double: return TTemplate::FloatDouble;
    case F::Cube: return TTemplate::FloatCube;
    case F::Fourth: return TTemplate::FloatFourth;
    default: return TTemplate::None;
  }
}

}  // namespace

TTemplate TProcessorAccess::FunctionTemplate(TFunctionCode function, TValueType argument, TValueType result) const {
  using T = TValueType;
  if (const TTemplate mapped = MapFunction(function, argument, result); mapped != TTemplate::None) return mapped;
  const F f = function;
  switch (argument) {
    case T::Complex:
      if (result == T::Complex) return ComplexFunction(f);
      if (result == T::Float) {
        if (f == F::Cabs) return TTemplate::ComplexCabsFloat;
        if (f == F::Real) return TTemplate::ComplexReal;
        if (f == F::Imag) return TTemplate::ComplexImag;
        if (f == F::Atan2) return TTemplate::ComplexAtan2;
      }
      return TTemplate::None;
    case T::Float:
      if (result == T::Complex) {
        if (f == F::ToComplex) return TTemplate::FloatToComplex;
        if (f == F::MulI) return TTemplate::FloatMulI;
        if (f == F::MulMinusI) return TTemplate::FloatMulMinusI;
        return TTemplate::None;
      }
      if (result == T::Float) return FloatFunction(f);
      if (result == T::Int) {
        if (f == F::Ceil) return TTemplate::FloatCeil;
        if (f == F::Floor) return TTemplate::FloatFloor;
        if (f == F::Trunc) return TTemplate::FloatTrunc;
        if (f == F::Round) return TTemplate::FloatRound;
        return TTemplate::None;
      }
      if (result == T::Color) {
        if (f == F::Rgb) return TTemplate::Rgb;
        if (f == F::Rgba) return TTemplate::Rgba;
        if (f == F::Hsl) return TTemplate::Hsl;
        if (f == F::Hsla) return TTemplate::Hsla;
      }
      return TTemplate::None;
    case T::Int:
      switch (f) {
        case F::Sqr: return TTemplate::IntSqr;
        case F::Abs: return TTemplate::IntAbs;
        case F::Random: return TTemplate::IntRandom;
        case F::ToFloat: return TTemplate::IntToFloat;
        case F::ToComplex: return TTemplate::IntToComplex;
        case F::Double: return TTemplate::IntDouble;
        default: return TTemplate::None;
      }
    case T::Bool:
      switch (f) {
        case F::ToInt: return TTemplate::BoolToInt;
        case F::ToFloat: return TTemplate::BoolToFloat;
        case F::ToComplex: return TTemplate::BoolToComplex;
        default: return TTemplate::None;
      }
    case T::Color: {
      // the merge functions and their templates are in the same order
      const int code = static_cast<int>(f);
      if (code >= static_cast<int>(F::MergeNormal) && code <= static_cast<int>(F::MergeBlue))
        return TemplateOfNumber(TemplateNumber(TTemplate::MergeNormal) + code - static_cast<int>(F::MergeNormal));
      switch (f) {
        case F::Blend: return TTemplate::Blend;
        case F::Compose: return TTemplate::Compose;
        case F::Red: return TTemplate::ColorRed;
        case F::Green: return TTemplate::ColorGreen;
        case F::Blue: return TTemplate::ColorBlue;
        case F::Alpha: return TTemplate::ColorAlpha;
        case F::Hue: return TTemplate::ColorHue;
        case F::Sat: return TTemplate::ColorSat;
        case F::Lum: return TTemplate::ColorLum;
        default: return TTemplate::None;
      }
    }
    default:
      return TTemplate::None;
  }
}

// ---------------------------------------------------------------- x87 back ends

void TFpuAccess::Exchange(int n) { Emit({0xD9, Byte(0xC8 + n)}); }

int TFpuAccess::ExtraRegisters(TTemplate t) const { return TemplateInfo(t).FpuExtra; }

void TFpuAccess::CopyElements(std::int32_t target, std::int32_t source, std::int32_t count) {
  CopyBytes(target, source, count * ElementSize());
}

void TFpuAccess::EmitTemplate(TTemplate t) {
  const auto code = FpuTemplate(t);
  Emit(code.data(), static_cast<std::ptrdiff_t>(code.size()));
}

void TDoubleAccess::StorePop(std::int32_t d, int m) { EmitModes({0xDD}, 3, d, m); }
void TDoubleAccess::Load(std::int32_t d, int m) { EmitModes({0xDD}, 0, d, m); }
void TDoubleAccess::Store(std::int32_t d, int m) { EmitModes({0xDD}, 2, d, m); }

void TExtendedAccess::StorePop(std::int32_t d, int m) { EmitModes({0xDB}, 7, d, m); }
void TExtendedAccess::Load(std::int32_t d, int m) { EmitModes({0xDB}, 5, d, m); }
void TExtendedAccess::Store(std::int32_t d, int m) {
  Emit({0xD9, 0xC0});  // fld st(0)
  StorePop(d, m);
}

// ---------------------------------------------------------------- arbitrary precision

THugeAccess::THugeAccess(const THugeRoutineTable& routines) : TProcessorAccess(8), FRoutines(routines) {
  if (routines.Push == nullptr || routines.Pop == nullptr || routines.Store == nullptr ||
      routines.Exchange == nullptr || routines.Copy == nullptr)
    throw std::logic_error("arbitrary-precision routines are not available");
}

// push rsi; push rdi; mov r12,rsp; and rsp,-16; mov rdi,rbp
void THugeAccess::EmitCallPrologue() {
  Emit({0x56, 0x57, 0x49, 0x89, 0xE4, 0x48, 0x83, 0xE4, 0xF0, 0x48, 0x89, 0xEF});
}

// mov rax,routine; call rax; mov rsp,r12; pop rdi; pop rsi
void THugeAccess::EmitCallEpilogue(const void* routine) {
  LoadAddress(routine);
  Emit({0xFF, 0xD0, 0x4C, 0x89, 0xE4, 0x5F, 0x5E});
}

void THugeAccess::EmitCellCall(const void* routine, std::int32_t disp, int mode) {
  EmitModes({0x48, 0x8B}, 2, disp, mode);  // mov rdx,[cell] (the number reference)
  if (mode == kModeElement) PushEax();     // the index survives the call
  EmitCallPrologue();
  Emit({0x48, 0x89, 0xD6});  // mov rsi,rdx
  EmitCallEpilogue(routine);
  if (mode == kModeElement) Emit({0x58});  // pop rax
}

void THugeAccess::Load(std::int32_t d, int m) { EmitCellCall(FRoutines.Push, d, m); }
void THugeAccess::StorePop(std::int32_t d, int m) { EmitCellCall(FRoutines.Pop, d, m); }
void THugeAccess::Store(std::int32_t d, int m) { EmitCellCall(FRoutines.Store, d, m); }

void THugeAccess::Exchange(int n) {
  PushEax();
  EmitCallPrologue();
  Emit({0xBE});  // mov esi,n
  FBuffer.Append32(n);
  EmitCallEpilogue(FRoutines.Exchange);
  Emit({0x58});
}

void THugeAccess::CopyElements(std::int32_t target, std::int32_t source, std::int32_t count) {
  EmitCallPrologue();
  // The prologue aligned RSP; the variable block (the pushed RDI) is read through R12.
  Emit({0x49, 0x8B, 0x34, 0x24});  // mov rsi,[r12]
  Emit({0xBA});
  FBuffer.Append32(target);
  Emit({0xB9});
  FBuffer.Append32(source);
  Emit({0x41, 0xB8});
  FBuffer.Append32(count);
  EmitCallEpilogue(FRoutines.Copy);
}

int THugeAccess::ExtraRegisters(TTemplate t) const { return TemplateInfo(t).HugeExtra; }

void THugeAccess::EmitTemplate(TTemplate t) {
  const TTemplateInfo& info = TemplateInfo(t);
  const void* routine = FRoutines.Templates[static_cast<std::size_t>(TemplateNumber(t))];
  const auto fpu = FpuTemplate(t);
  if (routine == nullptr || info.HugeUse == THugeTemplateUse::Shared) {
    Emit(fpu.data(), static_cast<std::ptrdiff_t>(fpu.size()));
    return;
  }
  if (info.HugeUse == THugeTemplateUse::FromFpu) {
    Emit(fpu.data(), static_cast<std::ptrdiff_t>(fpu.size()));
    Emit({0xDB, 0xBD});  // fstp tbyte [rbp+transfer]
    FBuffer.Append32(FRoutines.TransferOffset);
  }
  EmitCallPrologue();
  Emit({0x89, 0xC6});  // mov esi,eax (an integer operand)
  EmitCallEpilogue(routine);
  if (info.HugeUse == THugeTemplateUse::ToFpu) {
    for (int i = info.Transfers; i-- > 0;) {
      Emit({0xDB, 0xAD});  // fld tbyte [rbp+transfer+16i]
      FBuffer.Append32(FRoutines.TransferOffset + 16 * i);
    }
    Emit(fpu.data(), static_cast<std::ptrdiff_t>(fpu.size()));
  }
}

std::unique_ptr<TProcessorAccess> CreateProcessorAccess(TPrecision precision, const THugeRoutineTable* huge) {
  switch (precision) {
    case TPrecision::Double:
      return std::make_unique<TDoubleAccess>();
    case TPrecision::Extended:
      return std::make_unique<TExtendedAccess>();
    case TPrecision::Arbitrary:
      if (huge == nullptr) throw std::logic_error("arbitrary-precision routines are not available");
      return std::make_unique<THugeAccess>(*huge);
  }
  return nullptr;
}

}  // namespace zb
