// Code buffers, instruction emitters and the precision back ends of the formula
// compiler. The code generator never writes bytes itself: it asks a
// TProcessorAccess for abstract operations (load a cell, store a cell, append the
// template of an operator) and the access object appends x86-64 machine code to
// its TCodeAssembler. Finished section code is copied into TRoutineAssembler
// buffers, whose memory is never writable and executable at the same time.
//
// Register roles of compiled code: RSI pixel record (FracPixelRecord.h), RDI the
// variable block, RBP the arbitrary-precision processor, RBX the iteration counter,
// R13 the template constant table, R12 the stack pointer saved around calls into
// C++; RAX, RCX, RDX scratch. Reals live on the x87 stack (double and extended).
//
// Used only by the compiling thread. Allocation failures throw std::bad_alloc;
// a refused mprotect or munmap throws std::system_error.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>

#include "codegen/CompRoutines.h"
#include "codegen/CompTemplates.h"
#include "codegen/FracPixelRecord.h"
#include "compiler/CompCodes.h"

namespace zb {

// Addressing modes of cell loads and stores.
constexpr int kModeBlock = 0;    // [rdi + disp32]
constexpr int kModeRecord = 1;   // [rsi + disp32]
constexpr int kModeElement = 2;  // [rdi + rax + disp32]

// A growable byte buffer in heap memory. Append is transactional: when it throws,
// the buffer is unchanged. Not copyable.
class TCodeAssembler {
 public:
  TCodeAssembler() = default;
  virtual ~TCodeAssembler();
  TCodeAssembler(const TCodeAssembler&) = delete;
  TCodeAssembler& operator=(const TCodeAssembler&) = delete;

  // Appends length bytes at Position (nothing for a null source or length <= 0).
  void Append(const void* bytes, std::ptrdiff_t length);
  void Append(std::initializer_list<std::uint8_t> bytes);
  void Append32(std::int32_t value);
  void Append64(std::uint64_t value);
  // Position and size back to 0; the memory is kept.
  void Reset();
  // Moves the write position; ignored outside 0..Size.
  void Seek(std::size_t position);

  const std::uint8_t* Code() const { return FCode; }
  std::size_t Capacity() const { return FCapacity; }
  std::size_t Position() const { return FPosition; }
  std::size_t Size() const { return FSize; }

 protected:
  virtual std::uint8_t* Allocate(std::size_t bytes);
  virtual void Release(std::uint8_t* memory, std::size_t bytes);
  // Called before bytes are written into existing memory.
  virtual void PrepareWrite() {}
  // Gives the memory back (each destructor calls it, as virtual calls do not reach
  // a derived class from the base destructor).
  void FreeBuffer() noexcept;
  std::uint8_t* MutableCode() { return FCode; }

 private:
  std::uint8_t* FCode = nullptr;
  std::size_t FCapacity = 0;
  std::size_t FPosition = 0;
  std::size_t FSize = 0;
};

// Addresses of the arbitrary-precision processor's routines called by compiled
// code (System V; the processor is the first argument, template routines get the
// calling code's EAX as the second and answer EAX). Filled from the number library
// by the template list's arbitrary-precision forms (TemplateInfo(t).HugeUse says
// how a routine is used); a null template entry means the x87 code of the template
// is used unchanged.
struct THugeRoutineTable {
  const void* Push = nullptr;         // (processor, number*): push a copy
  const void* Pop = nullptr;          // (processor, number*): pop the top into the number
  const void* Store = nullptr;        // (processor, number*): copy the top into the number
  const void* Exchange = nullptr;     // (processor, n): swap the top with the n-th
  const void* Copy = nullptr;         // (processor, block, target, source, count)
  const void* Periodicity = nullptr;  // (processor, record, counter) -> counter
  const void* Reset = nullptr;        // (processor): empty the number stack (called from C++)
  std::array<const void*, kTemplateCount> Templates{};  // by template number: (processor, EAX) -> EAX/AL
  std::int32_t TransferOffset = 0;                       // of the transfer area in the processor
};

// The table of the number library's processor routines (THugeProcessor, built once).
const THugeRoutineTable& HugeRoutineTable();

// The entry of a full-frame routine: the pixel record and the thread's
// arbitrary-precision processor (null at double and extended precision).
using TRoutineEntry = void (*)(void* record, void* processor);

// A routine in memory of its own: written while read-write, switched to
// read-execute by Entry(); a later write (append or patch) makes it read-write
// again. Adds the frame emitters. Precision selects the loop-end block.
class TRoutineAssembler : public TCodeAssembler {
 public:
  explicit TRoutineAssembler(TPrecision precision = TPrecision::Double,
                             const THugeRoutineTable* huge = nullptr);
  ~TRoutineAssembler() override;

  TPrecision Precision() const { return FPrecision; }

  // Full frame: saves RBX, RBP, R12, R13, takes the record (RDI) into RSI and the
  // processor (RSI) into RBP, points R13 at the constant table, saves the caller's
  // control word in the record (EmitClosing restores it) and loads the precision's
  // round-to-nearest control word (53-bit significand at double precision, 64-bit
  // otherwise; all exceptions masked). The closing gives the caller its control
  // word back and restores the registers.
  void EmitOpening();
  void EmitClosing();
  // push rdi; mov rdi,[rsi+slot]
  void EmitBlockEntry(std::int32_t slot);
  void EmitBlockExit();  // pop rdi
  void EmitNearReturn(); // ret
  // call [rsi+InsideInit]; call [rsi+OutsideInit]; mov ebx,[rsi+MaxIter]
  void EmitColoringInits();
  // or al,al; je rel32: distance counted from the end of these 8 bytes. The
  // target is the loop-end block's bailout exit: the iteration routine passes
  // A + B + LoopEndBailoutExit(), A and B being the colorings' inlined loop code.
  void EmitBailoutTest(std::int32_t distance);
  // The loop-end block: periodicity test, stop test, dec ebx; jnz back to the loop
  // start, which lies distance bytes before the first byte of this block. Every
  // way out continues after the block: the counter ran out or periodicity was
  // found (EBX = 0, inside), the stop flag (EBX unchanged), or the bailout exit
  // (a false bailout condition: EBX - 1, so the last iteration counts).
  void EmitLoopEnd(std::int32_t distance);
  std::size_t LoopEndLength() const;
  // Offset of the bailout exit inside the loop-end block.
  std::size_t LoopEndBailoutExit() const;
  // NumIter := MaxIter - EBX; the inside final routine when EBX = 0, else the
  // outside one.
  void EmitFinalDispatch();

  // Makes the code executable and returns its start (the memory must hold a
  // full-frame routine to be called through it).
  TRoutineEntry Entry();
  const std::uint8_t* ExecutableCode();
  bool Executable() const { return FExecutable; }

 protected:
  std::uint8_t* Allocate(std::size_t bytes) override;
  void Release(std::uint8_t* memory, std::size_t bytes) override;
  void PrepareWrite() override;

 private:
  void Protect(int protection);

  TPrecision FPrecision;
  const THugeRoutineTable* FHuge;
  bool FExecutable = false;
};

// Owns the heap buffer in which section code is assembled.
class TAbstractProcessorAccess {
 public:
  TAbstractProcessorAccess() = default;
  virtual ~TAbstractProcessorAccess() = default;
  TAbstractProcessorAccess(const TAbstractProcessorAccess&) = delete;
  TAbstractProcessorAccess& operator=(const TAbstractProcessorAccess&) = delete;

  void Emit(const void* bytes, std::ptrdiff_t length) { FBuffer.Append(bytes, length); }
  void Emit(std::initializer_list<std::uint8_t> bytes) { FBuffer.Append(bytes); }
  std::size_t Position() const { return FBuffer.Position(); }
  void Seek(std::size_t position) { FBuffer.Seek(position); }
  const std::uint8_t* Code() const { return FBuffer.Code(); }
  std::size_t Size() const { return FBuffer.Size(); }
  void Reset() { FBuffer.Reset(); }
  TCodeAssembler& Buffer() { return FBuffer; }

 protected:
  TCodeAssembler FBuffer;
};

// Host hook consulted before the function table: (function code, argument type,
// result type) -> template number or 0.
using TMapFunction = std::function<TTemplate(TFunctionCode function, TValueType argument, TValueType result)>;

// The instruction emitter of one working precision.
class TProcessorAccess : public TAbstractProcessorAccess {
 public:
  explicit TProcessorAccess(std::int32_t elementSize) : FElementSize(elementSize) {}

  std::int32_t ElementSize() const { return FElementSize; }
  void SetMapFunction(TMapFunction map) { FMapFunction = std::move(map); }

  // Real numbers, by back end.
  virtual void Exchange(int n) = 0;
  virtual void StorePop(std::int32_t disp, int mode) = 0;
  virtual void Load(std::int32_t disp, int mode) = 0;
  virtual void Store(std::int32_t disp, int mode) = 0;
  // Template selection; None = no template.
  virtual TTemplate UnaryTemplate(TUnaryOperator op, TValueType operand) const;
  // evalOrder 1 and 3 leave the left operand on top, 2 the right.
  virtual TTemplate BinaryTemplate(TBinaryOperator op, int evalOrder, TValueType result, TValueType right,
                                   TValueType left) const;
  virtual TTemplate FunctionTemplate(TFunctionCode function, TValueType argument, TValueType result) const;
  virtual int ExtraRegisters(TTemplate t) const = 0;
  virtual void CopyElements(std::int32_t target, std::int32_t source, std::int32_t count) = 0;
  virtual void EmitTemplate(TTemplate t) = 0;

  void LoadBool(std::int32_t disp, int mode);
  void LoadBoolToDl(std::int32_t disp, int mode);
  void LoadInt(std::int32_t disp, int mode);
  void LoadIntToEdx(std::int32_t disp, int mode);
  void StoreBool(std::int32_t disp, int mode);
  void StoreBoolFromDl(std::int32_t disp, int mode);
  void StoreInt(std::int32_t disp, int mode);
  void StoreIntFromEdx(std::int32_t disp, int mode);
  // mov rdx,[cell] / mov [cell],rdx: eight bytes at once (a double's bits), so a
  // following eight-byte load is served from the store.
  void LoadQwordToRdx(std::int32_t disp, int mode);
  void StoreQwordFromRdx(std::int32_t disp, int mode);
  void MoveEdxToEax();
  void PushEax();
  void PopEdx();
  void DropColor();
  void LoadColor(std::int32_t disp, int mode);
  void StoreColor(std::int32_t disp, int mode);
  void StoreColorPop(std::int32_t disp, int mode);
  void LoadComplex(std::int32_t disp, int mode);
  void StoreComplexPop(std::int32_t disp, int mode);
  void StoreComplex(std::int32_t disp, int mode);
  void DropComplex() { EmitTemplate(TTemplate::ComplexDrop); }
  void DropReal() { EmitTemplate(TTemplate::FloatDrop); }
  void LoadAddress(const void* object);  // mov rax, imm64
  void LoadEdx(std::int32_t value);      // mov edx, imm32
  void LoadEax(std::int32_t value);      // mov eax, imm32
  void LoadAl(std::uint8_t value);       // mov al, imm8
  void ScaleIndex(std::int32_t scale);
  // Clamps an unsigned index in EAX to count - 1; in debug mode reports error 1
  // for the formula object first.
  void CheckIndex(std::int32_t count, bool debug, const void* formula, std::uint32_t position);
  // mov rax, formula; mov edx, code; mov ecx, position; the RunTimeError template.
  void RunTimeError(const void* formula, std::int32_t code, std::uint32_t position);
  // Distances are counted from the first byte of the emitted instruction.
  void JumpIfFalse(std::int32_t distance);  // or al,al; je (8 bytes)
  void Jump(std::int32_t distance);         // jmp rel32 (5 bytes)
  void StopTest(std::int32_t distance);     // cmp dword [rsi+Stop],0; jne rel8 (9 bytes)
  void CopyBytes(std::int32_t target, std::int32_t source, std::int32_t bytes);

  static std::uint32_t Position32(int line, int column);

 protected:
  // opcode bytes, then the ModRM for [rdi+d] / [rsi+d] / [rdi+rax+d] and d.
  void EmitModes(std::initializer_list<std::uint8_t> opcode, std::uint8_t reg, std::int32_t disp,
                 int mode);
  TTemplate MapFunction(TFunctionCode function, TValueType argument, TValueType result) const;

 private:
  std::int32_t FElementSize;
  TMapFunction FMapFunction;
};

// x87 back ends: templates are copied from the template stream.
class TFpuAccess : public TProcessorAccess {
 public:
  using TProcessorAccess::TProcessorAccess;
  void Exchange(int n) override;
  int ExtraRegisters(TTemplate t) const override;
  void CopyElements(std::int32_t target, std::int32_t source, std::int32_t count) override;
  void EmitTemplate(TTemplate t) override;
};

class TDoubleAccess : public TFpuAccess {
 public:
  TDoubleAccess() : TFpuAccess(8) {}
  void StorePop(std::int32_t disp, int mode) override;
  void Load(std::int32_t disp, int mode) override;
  void Store(std::int32_t disp, int mode) override;
};

class TExtendedAccess : public TFpuAccess {
 public:
  TExtendedAccess() : TFpuAccess(16) {}
  void StorePop(std::int32_t disp, int mode) override;
  void Load(std::int32_t disp, int mode) override;
  void Store(std::int32_t disp, int mode) override;  // fld st(0); fstp tbyte
};

// Arbitrary precision: cells hold references (8 bytes) to number objects, and every
// real operation is a call into the thread's processor (RBP) through the routine
// table, which must outlive the access object.
class THugeAccess : public TProcessorAccess {
 public:
  explicit THugeAccess(const THugeRoutineTable& routines);
  void Exchange(int n) override;
  void StorePop(std::int32_t disp, int mode) override;
  void Load(std::int32_t disp, int mode) override;
  void Store(std::int32_t disp, int mode) override;
  int ExtraRegisters(TTemplate t) const override;
  void CopyElements(std::int32_t target, std::int32_t source, std::int32_t count) override;
  void EmitTemplate(TTemplate t) override;

 private:
  void EmitCellCall(const void* routine, std::int32_t disp, int mode);
  void EmitCallPrologue();
  void EmitCallEpilogue(const void* routine);
  const THugeRoutineTable& FRoutines;
};

// The access object for a precision (huge needs the routine table).
std::unique_ptr<TProcessorAccess> CreateProcessorAccess(TPrecision precision,
                                                        const THugeRoutineTable* huge = nullptr);

}  // namespace zb
