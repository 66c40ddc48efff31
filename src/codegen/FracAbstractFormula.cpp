#include "codegen/FracAbstractFormula.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include <spawn.h>
#include <sys/wait.h>

#include "bignum/HugeFPU.h"
#include "bignum/HugeMath.h"
#include "compiler/CompParameters.h"
#include "shell/CommonClasses.h"
#include "shell/GenSetup.h"

// Passed to posix_spawnp so the help viewer inherits this process's environment.
extern char** environ;

namespace zb {


// ---------------------------------------------------------------- TAbstractFormula

TAbstractFormula::TAbstractFormula(TFormulaObjectKind kind) : FObjectKind(kind) {}

TAbstractFormula::~TAbstractFormula() { WithdrawFromSharing(); }

std::string_view TAbstractFormula::StringConstant(std::int32_t index) const {
  // An index outside the list gives an empty view instead of throwing.
  if (index < 0 || static_cast<std::size_t>(index) >= Strings().size()) return {};
  return Strings()[static_cast<std::size_t>(index)];
}

void TAbstractFormula::RunTimeMessage(std::string_view text, std::int32_t code, int line, int column) {
  // An installed sink replaces the default report entirely.
  if (FRunTimeSink) {
    FRunTimeSink(text, code, line, column);
    return;
  }
  ReportRunTimeMessage(TSourcePosition{line, column}, code, text);
}

namespace {

std::filesystem::path ProgramFolder() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  // On Linux the executable's own path comes from /proc/self/exe; on error the empty path makes
  // HelpTarget skip this candidate.
  return error ? std::filesystem::path() : program.parent_path();
}

}  // namespace

TAbstractFormula::THelpTarget TAbstractFormula::HelpTarget() const {
  namespace fs = std::filesystem;
  THelpTarget help;
  // No help file gives the default target, whose viewer the caller must treat as having nothing to
  // open.
  if (FHelpFile.empty()) return help;
  // Secure addresses too: a help page today is rarely served over plain http.
  const std::string_view file = FHelpFile;
  if (NamesEqual(file.substr(0, 7), "http://") || NamesEqual(file.substr(0, 8), "https://")) {
    help.Viewer = THelpViewer::Browser;
    help.Target = FHelpFile;
    return help;
  }
  std::string versioned = FHelpFile;
  const std::string major = std::to_string(ProgramVersion().Major);
  // Each '*' becomes the major version number, and the search resumes after the inserted digits:
  // "help*.htm" with major 3 becomes "help3.htm". Only the program-folder candidate is versioned.
  for (std::size_t at = versioned.find('*'); at != std::string::npos; at = versioned.find('*', at + major.size()))
    versioned.replace(at, 1, major);
  // Candidates are the program folder, the formula file's folder, then the configured help folder;
  // the first that exists wins, and when none exists the last one is used.
  std::vector<fs::path> candidates;
  const fs::path folder = ProgramFolder();
  if (!folder.empty()) candidates.push_back(folder / versioned);
  if (!FileName().empty()) candidates.push_back(fs::path(FileName()).parent_path() / FHelpFile);
  const std::string helpFolder = ConfigManager().Folder.FormulaHelp;
  if (!helpFolder.empty()) candidates.push_back(fs::path(helpFolder) / FHelpFile);
  if (candidates.empty()) candidates.push_back(FHelpFile);
  fs::path chosen = candidates.back();
  for (const fs::path& candidate : candidates) {
    std::error_code error;
    // A failed existence check counts as missing.
    if (fs::exists(candidate, error)) {
      chosen = candidate;
      break;
    }
  }
  // The extension is upper-cased, so the match ignores case.
  const std::string extension = NameUpper(chosen.extension().string());
  help.Target = chosen.string();
  if (extension == ".HTM" || extension == ".HTML") {
    help.Viewer = THelpViewer::Browser;
    if (!FHelpTopic.empty()) help.Target += "#" + FHelpTopic;
  } else if (extension == ".CHM") {
    help.Viewer = THelpViewer::CompiledHelp;
    help.Topic = FHelpTopic;
  } else if (extension == ".HLP") {
    help.Viewer = THelpViewer::OldHelp;
    // An old-style help topic is passed as a JumpID macro string.
    if (!FHelpTopic.empty()) help.Topic = FormatText("JumpID(\"\", \"%s\")", FHelpTopic.c_str());
  } else if (extension == ".TXT" || extension == ".DOC" || extension == ".PDF") {
    help.Viewer = THelpViewer::DefaultProgram;
  } else {
    help.Viewer = THelpViewer::None;
  }
  return help;
}

void TAbstractFormula::OpenHelp() const {
  const THelpTarget help = HelpTarget();
  if (help.Viewer == THelpViewer::None) return;
  // Linux has no help viewers of its own: the desktop's handler for the file or
  // address opens it (a topic inside compiled or old help files is not reachable).
  std::string target = help.Target;
  if (help.Viewer == THelpViewer::Browser && target.find("://") == std::string::npos) {
    const std::size_t hash = target.find('#');
    const std::string file = std::filesystem::absolute(target.substr(0, hash)).string();
    target = "file://" + file + (hash == std::string::npos ? std::string() : target.substr(hash));
  }
  // argv needs writable char pointers, hence the arrays instead of literals.
  char launcher[] = "xdg-open";
  char* argv[] = {launcher, target.data(), nullptr};
  pid_t child = 0;
  const int error = ::posix_spawnp(&child, launcher, nullptr, nullptr, argv, environ);
  // Only a failure to start the launcher is reported; what xdg-open itself does is not checked.
  if (error != 0) throw std::system_error(error, std::generic_category(), "Could not start xdg-open");
  // A detached thread waits for the child so it does not linger as a zombie, while OpenHelp
  // returns at once.
  std::thread([child] {
    int status = 0;
    ::waitpid(child, &status, 0);
  }).detach();
}

void TAbstractFormula::ReleaseCode() {
  FGlobalRoutine.reset();
  FHasCode = false;
}

void TAbstractFormula::ClearCode() {
  // The compiler's code goes first, then this class's routines, which derived classes extend
  // through the virtual ReleaseCode.
  TCompiler::ClearCode();
  ReleaseCode();
  FHelpFile.clear();
  FHelpTopic.clear();
  // An empty formula is titled "(None)", and the caption always follows the title here.
  if (Empty()) FTitle = "(None)";
  FCaption = FTitle;
  FExtraDigits = 0;
  FBlockSize = 0;
  FRenderEnabled = true;
}

void TAbstractFormula::StartEntry() {
  TCompiler::StartEntry();
  FHelpFile.clear();
  FHelpTopic.clear();
  // Title and caption start as the entry name until ReadSettings applies host rules.
  FTitle = FCaption = EntryName();
  FExtraDigits = 0;
  FRenderEnabled = true;
}

void TAbstractFormula::AssignFrom(const TLexical& other) {
  TCompiler::AssignFrom(other);
  // Help, caption, title and render flag are copied only when the other object is also a formula.
  if (const auto* formula = dynamic_cast<const TAbstractFormula*>(&other)) {
    FHelpFile = formula->FHelpFile;
    FHelpTopic = formula->FHelpTopic;
    FCaption = formula->FCaption;
    FTitle = formula->FTitle;
    FRenderEnabled = formula->FRenderEnabled;
  }
}

void TAbstractFormula::ReadSettings() {
  const THostRules* rules = HostRules();
  // Without host rules the current settings stay.
  if (rules == nullptr) return;
  const std::string title = rules->Title.empty() ? EntryName() : rules->Title;
  // The caption follows a new title only if it had not been set apart from the old title.
  if (FCaption == FTitle) FCaption = title;
  FTitle = title;
  FHelpFile = rules->HelpFile;
  FHelpTopic = rules->HelpTopic;
  // A negative number of extra digits is clamped to 0.
  FExtraDigits = std::max(rules->ExtraDigits, 0);
  FRenderEnabled = rules->RenderEnabled;
}

void TAbstractFormula::CompileCode() {
  ReleaseCode();
  FBlockSize = 0;
  TCompiler::CompileCode();  // optimizer, then the generator (GenerateCode)
  FBlockSize = Storage().BlockSize();
  FHasCode = true;
  ReadSettings();
  CodeCompiled();
}

std::unique_ptr<TRoutineAssembler> TAbstractFormula::FullRoutine(const std::uint8_t* code, std::size_t length) const {
  // Only arbitrary precision gets the huge routine table.
  auto routine = std::make_unique<TRoutineAssembler>(
      Precision(), Precision() == TPrecision::Arbitrary ? &HugeRoutineTable() : nullptr);
  // A full routine has its own opening and closing around the block entry and exit, so it can be
  // called from outside.
  routine->EmitOpening();
  routine->EmitBlockEntry(BlockSlot());
  routine->Append(code, static_cast<std::ptrdiff_t>(length));
  routine->EmitBlockExit();
  routine->EmitClosing();
  return routine;
}

std::unique_ptr<TRoutineAssembler> TAbstractFormula::NearRoutine(const std::uint8_t* code, std::size_t length) const {
  auto routine = std::make_unique<TRoutineAssembler>(
      Precision(), Precision() == TPrecision::Arbitrary ? &HugeRoutineTable() : nullptr);
  // A near routine has no frame of its own and ends in a near return, so it is called from inside
  // code that already set up the frame.
  routine->EmitBlockEntry(BlockSlot());
  routine->Append(code, static_cast<std::ptrdiff_t>(length));
  routine->EmitBlockExit();
  routine->EmitNearReturn();
  return routine;
}

void TAbstractFormula::SectionCompiled(const std::string& upperName, const std::uint8_t* code, std::size_t length) {
  // The base class keeps only GLOBAL; any other section name is ignored here.
  if (upperName == "GLOBAL") FGlobalRoutine = FullRoutine(code, length);
}

void TAbstractFormula::RunGlobal(void* record, void* processor) {
  // Without global code this does nothing.
  if (FGlobalRoutine) FGlobalRoutine->Entry()(record, processor);
}

// ---------------------------------------------------------------- TFormulaCode

TFormulaCode::TFormulaCode() : TFormulaHost<TAbstractFormula>(TFormulaKind::Formula, TFormulaObjectKind::Formula) {}

TFormulaCode::~TFormulaCode() { WithdrawFromSharing(); }

void TFormulaCode::ReleaseCode() {
  // The section bytes and the routine built from them are all dropped, so the iteration routine
  // cannot outlive its sections.
  TFormulaHost<TAbstractFormula>::ReleaseCode();
  FInit.clear();
  FLoop.clear();
  FBailout.clear();
  FIteration.reset();
}

void TFormulaCode::SectionCompiled(const std::string& upperName, const std::uint8_t* code, std::size_t length) {
  // The bytes are copied, not wrapped, because BuildIterationRoutine splices them into one routine
  // later.
  std::vector<std::uint8_t> bytes(code, code + length);
  if (upperName == "INIT")
    FInit = std::move(bytes);
  else if (upperName == "LOOP")
    FLoop = std::move(bytes);
  else if (upperName == "BAILOUT")
    FBailout = std::move(bytes);
  else
    TFormulaHost<TAbstractFormula>::SectionCompiled(upperName, code, length);
}

// Z in registers: the loop code reads the registers (that is the iteration's
// chain). At double precision assignments store the record at once (an fst is
// cheap) and the bailout code, which only decides a branch, loads the record and
// leaves the x87 ports to the next iteration's arithmetic. At extended precision a
// store costs two instructions and a load is slow, so the registers are read and
// the record is written back only where other code reads it.
TKeptZ TFormulaCode::KeepZInRegisters(const std::string& upperName) {
  // Arbitrary precision never keeps Z in x87 registers.
  if (!FKeepZ || Precision() == TPrecision::Arbitrary) return TKeptZ::No;
  if (upperName == "LOOP") return TKeptZ::ReadRegisters;
  // The bailout section reads the record only when assignments write it through.
  if (upperName == "BAILOUT") return KeptZWrittenThrough() ? TKeptZ::ReadRecord : TKeptZ::ReadRegisters;
  return TKeptZ::No;
}

void TFormulaCode::CodeCompiled() {
  // Without a bailout: section the condition is always false.
  if (Expressions().FindLabel("bailout") == nullptr) {
    // The bytes are the same at every precision, so a double-precision access produces them.
    const auto access = CreateProcessorAccess(TPrecision::Double);  // the same at every precision
    access->ClearAl();
    FBailout.assign(access->Code(), access->Code() + access->Size());
  }
  // Built without colorings here; TFormulaRun rebuilds it with the colorings it is given.
  BuildIterationRoutine(nullptr, nullptr);
}

namespace {

// The code that moves Z between its two registers and the record while the loop
// keeps it there (double and extended precision).
struct TKeptZCode {
  std::vector<std::uint8_t> Load;       // registers from the record (before the loop)
  std::vector<std::uint8_t> Leave;      // registers into the record and dropped (or just dropped)
  std::vector<std::uint8_t> Periodicity;  // into the record while the periodicity test may run
};

TKeptZCode KeptZCode(TPrecision precision, bool writtenThrough) {
  const auto access = CreateProcessorAccess(precision);
  const TMemory z = TMemory::Record(PrecisionOffsets(precision).Z);
  // Each piece is copied out and the access reset, so one access object produces the three pieces
  // separately.
  auto take = [&access] {
    std::vector<std::uint8_t> code(access->Code(), access->Code() + access->Size());
    access->Reset();
    return code;
  };
  TKeptZCode code;
  access->LoadComplex(z);
  code.Load = take();
  if (writtenThrough) {
    access->DropComplex();  // the record is current
    code.Leave = take();
    return code;
  }
  // The store pops, so the registers are written back and dropped in one step.
  access->StoreComplexPop(z);
  code.Leave = take();
  // Over the store unless the loop-end block's own test lets periodicity run.
  TInstructionWriter& w = access->Instructions();
  const TLabel skip = w.NewLabel();
  // The unsigned compare of RBX against the record's periodicity start skips the store. With a
  // start of 0, as Start sets it without periodicity, the jump is always taken.
  w.Alu(TAlu::Cmp, TWidth::Dword, TGpr::Rbx, TMemory::Record(kRecordPeriodicityStart));
  w.JumpIf(TCondition::AboveEqual, skip, TJumpSize::Short);
  access->StoreComplex(z);
  w.Bind(skip);
  code.Periodicity = take();
  return code;
}

}  // namespace

// When the loop and bailout code keep Z in the two lowest x87 registers, the
// registers are loaded from the record before the loop and leave after it, and the
// colorings' loop code (compiled for an empty register stack) runs between a leave
// and a load. Unless the code writes the record through, the record also gets the
// registers back before the loop-end block whenever its periodicity test may run.
void TFormulaCode::BuildIterationRoutine(const TColoringCode* inside, const TColoringCode* outside) {
  // Reset first, so a formula without code is left with no routine.
  FIteration.reset();
  if (!HasCode()) return;
  const bool keptZ = ZInRegisters();
  const TKeptZCode z = keptZ ? KeptZCode(Precision(), KeptZWrittenThrough()) : TKeptZCode{};
  // The colorings' loop code expects an empty register stack, so Z leaves before it and is loaded
  // again after; an absent coloring or empty loop adds nothing.
  auto coloringLoop = [&](const TColoringCode* coloring) {
    std::vector<std::uint8_t> code;
    if (coloring == nullptr || coloring->InlineLoop().empty()) return code;
    code = z.Leave;
    code.insert(code.end(), coloring->InlineLoop().begin(), coloring->InlineLoop().end());
    code.insert(code.end(), z.Load.begin(), z.Load.end());
    return code;
  };
  const std::vector<std::uint8_t> a = coloringLoop(inside);
  const std::vector<std::uint8_t> b = coloringLoop(outside);
  auto append = [](TRoutineAssembler& routine, const std::vector<std::uint8_t>& code) {
    routine.Append(code.data(), static_cast<std::ptrdiff_t>(code.size()));
  };
  auto routine = std::make_unique<TRoutineAssembler>(
      Precision(), Precision() == TPrecision::Arbitrary ? &HugeRoutineTable() : nullptr);
  routine->EmitOpening();
  routine->EmitBlockEntry(kRecordFormulaBlock);
  append(*routine, FInit);
  routine->EmitColoringInits();
  append(*routine, z.Load);
  // The loop head, used to measure the backward jump of the loop end.
  const std::size_t start = routine->Position();
  append(*routine, FLoop);
  append(*routine, FBailout);
  // The bailout test's forward jump must skip both colorings' loop code, the periodicity store and
  // the loop end's own exit bytes, so all of them are measured before any is appended.
  routine->EmitBailoutTest(
      static_cast<std::int32_t>(a.size() + b.size() + z.Periodicity.size() + routine->LoopEndBailoutExit()));
  append(*routine, a);
  append(*routine, b);
  append(*routine, z.Periodicity);
  routine->EmitLoopEnd(static_cast<std::int32_t>(routine->Position() - start));
  // After the loop Z leaves the registers before the block is exited.
  append(*routine, z.Leave);
  routine->EmitBlockExit();
  routine->EmitFinalDispatch();
  routine->EmitClosing();
  FIteration = std::move(routine);
}

// Null until an iteration routine has been built.
TRoutineEntry TFormulaCode::IterationRoutine() { return FIteration ? FIteration->Entry() : nullptr; }

// ---------------------------------------------------------------- TColoringCode

TColoringCode::TColoringCode(bool inside)
    : TFormulaHost<TAbstractFormula>(TFormulaKind::Coloring,
                                     inside ? TFormulaObjectKind::InsideColoring : TFormulaObjectKind::OutsideColoring) {
}

TColoringCode::~TColoringCode() { WithdrawFromSharing(); }

void TColoringCode::SetDefaultFinal(TDefaultFinal kind) {
  if (kind == FDefaultFinal) return;
  FDefaultFinal = kind;
  // A changed kind discards the built-in final, so FinalRoutine builds it again on demand.
  FBuiltInFinal.reset();
}

void TColoringCode::ReleaseCode() {
  TFormulaHost<TAbstractFormula>::ReleaseCode();
  // The built-in init is kept, since it does not depend on compiled code.
  FInit.reset();
  FFinal.reset();
  FInlineLoop.clear();
}

void TColoringCode::SectionCompiled(const std::string& upperName, const std::uint8_t* code, std::size_t length) {
  if (upperName == "INIT") {
    FInit = NearRoutine(code, length);
  } else if (upperName == "FINAL") {
    FFinal = NearRoutine(code, length);
  } else if (upperName == "LOOP") {
    // An empty loop section leaves no inline loop, so the iteration routine adds nothing for this
    // coloring.
    if (length == 0) return;
    const auto routine = NearRoutine(code, length);
    // A near routine ends in a one-byte ret, which is cut off so the code can be inlined into the
    // iteration routine.
    FInlineLoop.assign(routine->Code(), routine->Code() + routine->Size() - 1);  // without the ret
  } else {
    TFormulaHost<TAbstractFormula>::SectionCompiled(upperName, code, length);
  }
}

void TColoringCode::CodeCompiled() {}

TTemplate TColoringCode::MapFunction(TFunctionCode function, TValueType, TValueType) {
  // Only Gradient has a coloring-specific template, chosen by inside or outside.
  if (function == TFunctionCode::Gradient) return Inside() ? TTemplate::GradientInside : TTemplate::GradientOutside;
  return TTemplate::None;
}

void TColoringCode::CheckPrecision(TPrecision precision) const {
  // A coloring without code accepts any precision.
  if (HasCode() && precision != Precision())
    throw std::logic_error("TColoringCode: the coloring is compiled for another precision");
}

const void* TColoringCode::InitRoutine(TPrecision precision) {
  CheckPrecision(precision);
  if (FInit) return FInit->ExecutableCode();
  // The built-in init is only a return, built once.
  if (!FBuiltInInit) {
    FBuiltInInit = std::make_unique<TRoutineAssembler>(precision);
    FBuiltInInit->EmitNearReturn();
  }
  return FBuiltInInit->ExecutableCode();
}

const void* TColoringCode::FinalRoutine(TPrecision precision) {
  CheckPrecision(precision);
  if (FFinal) return FFinal->ExecutableCode();
  // The built-in final is rebuilt when asked for another precision.
  if (!FBuiltInFinal || FBuiltInFinal->Precision() != precision) BuildDefaultFinal(precision);
  return FBuiltInFinal->ExecutableCode();
}

namespace {

// The single-precision float nearest to 0.01 is 10737418 * 2^-30.
constexpr std::int32_t kFloatHundredthMantissa = 10737418;
static_assert(static_cast<float>(kFloatHundredthMantissa) / static_cast<float>(1 << 30) == 0.01f);

}  // namespace

void TColoringCode::BuildDefaultFinal(TPrecision precision) {
  const TPrecisionOffsets o = PrecisionOffsets(precision);
  const THugeRoutineTable* huge = precision == TPrecision::Arbitrary ? &HugeRoutineTable() : nullptr;
  auto access = CreateProcessorAccess(precision, huge);
  switch (FDefaultFinal) {
    case TDefaultFinal::IterationIndex:
      // INDEX := NUMITER * 0.01f. At double and extended precision the x87 unit
      // multiplies the exact count by the exact single (fld m32 from the red zone):
      // one rounding, and no division at the end of every pixel. Arbitrary precision
      // forms the product from integers, the single 0.01 being exactly
      // kFloatHundredthMantissa / 2^30: the product is exact and so is the division.
      if (precision == TPrecision::Arbitrary) {
        access->LoadInt(TMemory::Record(kRecordNumIter));
        access->EmitTemplate(TTemplate::IntToFloat);
        access->LoadEax(kFloatHundredthMantissa);
        access->EmitTemplate(TTemplate::IntToFloat);
        access->EmitTemplate(TTemplate::FloatMultiply);
        access->LoadEax(std::int32_t{1} << 30);
        access->EmitTemplate(TTemplate::IntToFloat);
        access->EmitTemplate(TTemplate::FloatDivideRightTop);
      } else {
        const TMemory redZone = TMemory::Base(TGpr::Rsp, -8);
        // The single's bit pattern goes through EAX into the red zone below RSP, which the System
        // V convention leaves free for a leaf, and is loaded from there as a single.
        access->LoadEax(static_cast<std::int32_t>(std::bit_cast<std::uint32_t>(0.01f)));
        access->Instructions().Store(TWidth::Dword, redZone, TGpr::Rax);
        access->Instructions().FloatLoad(TFloatWidth::Single, redZone);
        access->LoadInt(TMemory::Record(kRecordNumIter));
        access->EmitTemplate(TTemplate::IntToFloat);
        access->EmitTemplate(TTemplate::FloatMultiply);
      }
      break;
    case TDefaultFinal::Checkerboard:
      // INDEX := ((floor(4 re) + floor(4 im)) and 1) / 2
      access->LoadEax(4);
      access->EmitTemplate(TTemplate::IntToFloat);
      access->Load(TMemory::Record(o.Pixel));
      access->EmitTemplate(TTemplate::FloatMultiply);
      access->EmitTemplate(TTemplate::FloatFloor);
      // The real part's floor is saved with a push and comes back in EDX for the integer add.
      access->PushEax();
      access->LoadEax(4);
      access->EmitTemplate(TTemplate::IntToFloat);
      // The imaginary part is one element after the real part.
      access->Load(TMemory::Record(o.Pixel + o.ElementSize));
      access->EmitTemplate(TTemplate::FloatMultiply);
      access->EmitTemplate(TTemplate::FloatFloor);
      access->PopEdx();
      access->EmitTemplate(TTemplate::IntAdd);
      access->Instructions().AluImmediate(TAlu::And, TWidth::Dword, TGpr::Rax, 1);
      access->EmitTemplate(TTemplate::IntToFloat);
      access->LoadEax(2);
      access->EmitTemplate(TTemplate::IntToFloat);
      access->EmitTemplate(TTemplate::FloatDivideRightTop);
      break;
    case TDefaultFinal::Column:
      // INDEX := X / ImageWidth
      access->LoadInt(TMemory::Record(kRecordX));
      access->EmitTemplate(TTemplate::IntToFloat);
      access->LoadInt(TMemory::Record(kRecordImageWidth));
      access->EmitTemplate(TTemplate::IntToFloat);
      access->EmitTemplate(TTemplate::FloatDivideRightTop);
      break;
  }
  // Every kind ends by popping its value into the record's index.
  access->StorePop(TMemory::Record(o.Index));
  FBuiltInFinal = std::make_unique<TRoutineAssembler>(precision, huge);
  FBuiltInFinal->Append(access->Code(), static_cast<std::ptrdiff_t>(access->Size()));
  FBuiltInFinal->EmitNearReturn();
}

void TColoringCode::Install(TCommonFractalVars& record, TPrecision precision) {
  if (Inside()) {
    record.InsideInit = InitRoutine(precision);
    record.InsideFinal = FinalRoutine(precision);
    // The loop pointers stay null because the loop code is inlined into the iteration routine.
    record.InsideLoop = nullptr;
  } else {
    record.OutsideInit = InitRoutine(precision);
    record.OutsideFinal = FinalRoutine(precision);
    record.OutsideLoop = nullptr;
  }
}

// ---------------------------------------------------------------- TTransformCode

TTransformCode::TTransformCode()
    : TFormulaHost<TAbstractFormula>(TFormulaKind::Transformation, TFormulaObjectKind::Transform) {}

TTransformCode::~TTransformCode() { WithdrawFromSharing(); }

void TTransformCode::ReleaseCode() {
  TFormulaHost<TAbstractFormula>::ReleaseCode();
  FTransform.reset();
}

void TTransformCode::SectionCompiled(const std::string& upperName, const std::uint8_t* code, std::size_t length) {
  // TRANSFORM gets a full routine; other names go to the base class.
  if (upperName == "TRANSFORM")
    FTransform = FullRoutine(code, length);
  else
    TFormulaHost<TAbstractFormula>::SectionCompiled(upperName, code, length);
}

void TTransformCode::RunTransform(void* record, void* processor) {
  // Without transform code this does nothing.
  if (FTransform) FTransform->Entry()(record, processor);
}

// ---------------------------------------------------------------- TFormulaRun

std::string PrecisionText(long double value, TPrecision precision) {
  char text[64];
  // 17 significant digits for double, otherwise 21, in general format.
  const int digits = precision == TPrecision::Double ? 17 : 21;
  std::to_chars_result result{};
  if (precision == TPrecision::Double)
    result = std::to_chars(text, text + sizeof text, static_cast<double>(value), std::chars_format::general, digits);
  else
    result = std::to_chars(text, text + sizeof text, value, std::chars_format::general, digits);
  return std::string(text, result.ptr);
}

TFormulaRun::TFormulaRun(TFormulaCode& formula, TColoringCode& inside, TColoringCode& outside)
    : FPrecision(formula.Precision()),
      FDigits(formula.Digits()),
      FFormula(formula),
      FRecord(formula.Precision()) {
  TCommonFractalVars& c = FRecord.Common();
  c.ImageWidth = 640;
  c.ImageHeight = 480;
  // At arbitrary precision the record's cells from Z onward hold pointers to eleven numbers owned
  // by FNumbers.
  if (FPrecision == TPrecision::Arbitrary) {
    FProcessor = std::make_unique<THugeProcessor>(FDigits);
    void** cells = &FRecord.HugeVars().Z[0];
    for (int i = 0; i < 11; ++i) {
      FNumbers.push_back(std::make_unique<THugeFloatMath>(FDigits));
      cells[i] = FNumbers.back().get();
    }
  }
  // Built with both colorings, so their loop code is inlined before the routine is fetched.
  formula.BuildIterationRoutine(&inside, &outside);
  FEntry = formula.IterationRoutine();
  if (FEntry == nullptr) throw std::logic_error("TFormulaRun: the formula has no code");
  inside.Install(c, FPrecision);
  outside.Install(c, FPrecision);
  AllocateBlock(formula, kRecordFormulaBlock);
  AllocateBlock(inside, kRecordInsideBlock);
  AllocateBlock(outside, kRecordOutsideBlock);
  // Blocks run their global code in the order formula, inside, outside, with the processor reset
  // before each.
  for (const TBlock& block : FBlocks) {
    if (FProcessor) FProcessor->Reset();
    block.Owner->RunGlobal(FRecord.Data(), FProcessor.get());
  }
}

TFormulaRun::~TFormulaRun() {
  for (TBlock& block : FBlocks) {
    // Only owners with code finalize their block, but every block is freed.
    if (block.Owner->HasCode()) block.Owner->FinalizeBlock(block.Memory);
    std::free(block.Memory);
  }
}

void TFormulaRun::AllocateBlock(TAbstractFormula& owner, std::int32_t slot) {
  // At least 16 bytes, and the request is rounded up to the alignment that aligned_alloc needs: 20
  // bytes with 16-byte alignment asks for 32.
  const auto size = static_cast<std::size_t>(std::max<std::int64_t>(owner.BlockSize(), 16));
  const std::size_t alignment = TStorageList::kBlockAlignment;
  auto* memory = static_cast<std::uint8_t*>(std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment));
  if (memory == nullptr) throw std::bad_alloc();
  std::memset(memory, 0, size);
  try {
    if (owner.HasCode()) owner.InitializeBlock(memory);
  } catch (...) {
    std::free(memory);
    throw;
  }
  FBlocks.push_back({&owner, memory});
  void* address = memory;
  // The block's address is written into the record at the slot byte by byte, so the slot needs no
  // pointer alignment.
  std::memcpy(static_cast<std::uint8_t*>(FRecord.Data()) + slot, &address, sizeof address);
}

void TFormulaRun::SetPeriodicity(int mode, long double pixelSpacing) {
  TCommonFractalVars& c = FRecord.Common();
  static constexpr long double kFactors[] = {0.0L, 0.25L, 0.5L, 1.0L};
  // The mode is clamped to 0..3; mode 2 with spacing 0.004 gives a tolerance of 0.002, also kept
  // as a single in PeriodicityLimit.
  mode = std::clamp(mode, 0, 3);
  c.PeriodicityMode = static_cast<std::uint8_t>(mode);
  c.PixelSpacing = pixelSpacing;
  c.PeriodicityTolerance = pixelSpacing * kFactors[mode];
  c.PeriodicityLimit = static_cast<float>(c.PeriodicityTolerance);
}

const void* TFormulaRun::Cell(int offset) const {
  return static_cast<const std::uint8_t*>(const_cast<TPixelRecord&>(FRecord).Data()) + offset;
}

void TFormulaRun::SetReal(int field, int part, std::string_view text) {
  const TPrecisionOffsets o = PrecisionOffsets(FPrecision);
  // Part 0 is the real part and part 1 the imaginary part, one element apart.
  auto* at = static_cast<std::uint8_t*>(FRecord.Data()) + field + part * o.ElementSize;
  if (FPrecision == TPrecision::Arbitrary) {
    THugeFloatMath* number = nullptr;
    std::memcpy(&number, at, sizeof number);
    // At arbitrary precision the cell holds a pointer to the number; empty text sets it to zero.
    if (text.empty())
      number->SetZero();
    else
      number->FromText(text);
    return;
  }
  long double value = 0;
  if (!text.empty()) {
    const char* first = text.data();
    const char* last = first + text.size();
    // std::from_chars does not accept a leading '+', so it is skipped here.
    if (*first == '+') ++first;
    std::from_chars_result result{};
    if (FPrecision == TPrecision::Double) {
      double d = 0;
      result = std::from_chars(first, last, d);
      value = d;
    } else {
      result = std::from_chars(first, last, value);
    }
    // Text that is only a '+', parses only in part, or is out of range is rejected.
    if (result.ec != std::errc() || result.ptr != last || first == last)
      throw std::invalid_argument("'" + std::string(text) + "' is not a valid floating point value");
  }
  if (FPrecision == TPrecision::Double) {
    const double d = static_cast<double>(value);
    std::memcpy(at, &d, sizeof d);
  } else {
    // Only the 10 bytes of the x87 extended value are stored.
    std::memcpy(at, &value, 10);
  }
}

void TFormulaRun::SetRealValue(int field, int part, long double value) {
  const TPrecisionOffsets o = PrecisionOffsets(FPrecision);
  auto* at = static_cast<std::uint8_t*>(FRecord.Data()) + field + part * o.ElementSize;
  if (FPrecision == TPrecision::Arbitrary) {
    THugeFloatMath* number = nullptr;
    std::memcpy(&number, at, sizeof number);
    number->SetExtended(value);
  } else if (FPrecision == TPrecision::Double) {
    const double d = static_cast<double>(value);
    std::memcpy(at, &d, sizeof d);
  } else {
    std::memcpy(at, &value, 10);
  }
}

void TFormulaRun::RunPoint(std::string_view re, std::string_view im, int maxIter) {
  const TPrecisionOffsets o = PrecisionOffsets(FPrecision);
  // Both the pixel and the screen pixel get the same value.
  SetReal(o.Pixel, 0, re);
  SetReal(o.Pixel, 1, im);
  SetReal(o.ScreenPixel, 0, re);
  SetReal(o.ScreenPixel, 1, im);
  Start(maxIter);
}

void TFormulaRun::RunPoint(long double re, long double im, int maxIter) {
  // Written field by field: this is the per-pixel path of every caller.
  switch (FPrecision) {
    case TPrecision::Double: {
      TDoubleFractalVars& v = FRecord.DoubleVars();
      v.Pixel[0] = v.ScreenPixel[0] = static_cast<double>(re);
      v.Pixel[1] = v.ScreenPixel[1] = static_cast<double>(im);
      break;
    }
    case TPrecision::Extended: {
      TExtendedFractalVars& v = FRecord.ExtendedVars();
      v.Pixel[0] = v.ScreenPixel[0] = re;
      v.Pixel[1] = v.ScreenPixel[1] = im;
      break;
    }
    case TPrecision::Arbitrary: {
      const TPrecisionOffsets o = PrecisionOffsets(FPrecision);
      SetRealValue(o.Pixel, 0, re);
      SetRealValue(o.Pixel, 1, im);
      SetRealValue(o.ScreenPixel, 0, re);
      SetRealValue(o.ScreenPixel, 1, im);
      break;
    }
  }
  Start(maxIter);
}

void TFormulaRun::Start(int maxIter) {
  FRecord.ClearPointValues();
  TCommonFractalVars& c = FRecord.Common();
  // At least one iteration.
  c.MaxIter = std::max(maxIter, 1);
  c.NumIter = 0;
  std::memset(c.Color, 0, sizeof c.Color);
  // The engine's periodicity parameters for a first pixel.
  if (FReloadMaxIter != c.MaxIter) {  // computed once per maximum, not per pixel
    FReloadMaxIter = c.MaxIter;
    // The reload is round(log10 of the maximum), but at least 4: 1000000 gives 6 and a first mask
    // of 13, while 100 gives 4 and 9.
    FReload = std::max(static_cast<int>(std::lround(std::log10(static_cast<double>(c.MaxIter)))), 4);
  }
  const int reload = FReload;
  c.PeriodicityReload = reload;
  c.PeriodicityFirstMask = 2 * reload + 1;
  c.PeriodicityMask = static_cast<std::uint32_t>(c.PeriodicityFirstMask);
  c.PeriodicityCountdown = reload;
  // Set to all ones only when periodicity is on and the formula sets Z, otherwise 0.
  c.PeriodicityStart = c.PeriodicityMode != 0 && FFormula.FormulaRules().SetsZ ? 0xFFFFFFFFu : 0u;
  // The processor stack starts empty for every point.
  if (FProcessor) FProcessor->Reset();
  FEntry(FRecord.Data(), FProcessor.get());
}

std::string TFormulaRun::RealText(const void* cell) const {
  if (FPrecision == TPrecision::Arbitrary) {
    const THugeFloatMath* number = nullptr;
    std::memcpy(&number, cell, sizeof number);
    // At arbitrary precision the number gives its own text with the formula's digits.
    return number->ToText(FDigits);
  }
  return PrecisionText(RealValue(cell), FPrecision);
}

long double TFormulaRun::RealValue(const void* cell) const {
  if (FPrecision == TPrecision::Arbitrary) {
    const THugeFloatMath* number = nullptr;
    std::memcpy(&number, cell, sizeof number);
    return number->ToExtended();
  }
  if (FPrecision == TPrecision::Double) {
    double d = 0;
    std::memcpy(&d, cell, sizeof d);
    return d;
  }
  long double value = 0;
  // Only the 10 bytes of the extended value are read, into a zeroed long double.
  std::memcpy(&value, cell, 10);
  return value;
}

std::string TFormulaRun::ZText(int part) {
  const TPrecisionOffsets o = PrecisionOffsets(FPrecision);
  // Part 0 is the real part of Z and part 1 the imaginary part.
  return RealText(Cell(o.Z + part * o.ElementSize));
}

std::string TFormulaRun::IndexText() { return RealText(Cell(PrecisionOffsets(FPrecision).Index)); }

long double TFormulaRun::ZValue(int part) {
  const TPrecisionOffsets o = PrecisionOffsets(FPrecision);
  return RealValue(Cell(o.Z + part * o.ElementSize));
}

long double TFormulaRun::IndexValue() { return RealValue(Cell(PrecisionOffsets(FPrecision).Index)); }

}  // namespace zb
