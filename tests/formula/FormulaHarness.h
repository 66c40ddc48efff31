#pragma once

// Compiles formula and coloring entries written into a temporary folder through the
// compile cycle (SelectEntry) and runs them point by point with TFormulaRun.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "codegen/FracAbstractFormula.h"
#include "compiler/CompLexical.h"

namespace zb::test {

namespace fs = std::filesystem;

class TFormulaHarness {
 public:
  explicit TFormulaHarness(const std::string& name) {
    FFolder = fs::temp_directory_path() / ("zb-formula-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(FFolder);
    fs::create_directories(FFolder);
  }
  ~TFormulaHarness() {
    Run.reset();
    ErrorManager().SetCurrent(nullptr);
    std::error_code error;
    fs::remove_all(FFolder, error);
  }

  // Writes a file with one entry and answers its path.
  std::string WriteEntry(const std::string& fileName, const std::string& entry, const std::string& body) {
    const fs::path path = FFolder / fileName;
    std::ofstream(path, std::ios::binary) << entry << " {\n" << body << "\n}\n";
    return path.string();
  }

  // Compiles `body` as the fractal formula (and optionally colorings) at a
  // precision; answers the first error text ("" when all compiled).
  std::string Compile(const std::string& body, TPrecision precision = TPrecision::Double, int digits = 0,
                      const std::string& inside = {}, const std::string& outside = {}) {
    Run.reset();  // before the objects it runs
    Outside.reset();
    Inside.reset();
    Formula.reset();
    Formula = std::make_unique<TFormulaCode>();
    Formula->SetKeepZInRegisters(KeepZInRegisters);
    Inside = std::make_unique<TInsideColoringCode>();
    Outside = std::make_unique<TOutsideColoringCode>();
    std::string error = CompileOne(*Formula, WriteEntry("f.zfm", "F", body), "F", precision, digits);
    if (error.empty() && !inside.empty())
      error = CompileOne(*Inside, WriteEntry("i.zcl", "I", inside), "I", precision, digits);
    if (error.empty() && !outside.empty())
      error = CompileOne(*Outside, WriteEntry("o.zcl", "O", outside), "O", precision, digits);
    if (!error.empty()) return error;
    Run = std::make_unique<TFormulaRun>(*Formula, *Inside, *Outside);
    return {};
  }

  static std::string CompileOne(TAbstractFormula& object, const std::string& file, const std::string& entry,
                                TPrecision precision, int digits) {
    object.SetPrecision(precision, digits);
    object.FormulaConstants().SetMaxIterations(MaxIterations);
    ErrorManager().SetCurrent(&object);
    object.SelectEntry(file, entry);
    return object.HasError() ? object.ErrorText() : std::string();
  }

  // Run-time messages collected while the formula object was current.
  static std::vector<std::string> RunTimeMessages() {
    std::vector<std::string> texts;
    for (const TCompilerMessage& message : ErrorManager().Messages())
      if (message.MessageKind == TMessageKind::RunTime)
        texts.push_back(message.Text + " @" + std::to_string(message.Line) + ":" + std::to_string(message.Column));
    return texts;
  }

  // The #maxiter the code is compiled with.
  static inline int MaxIterations = 100;
  // Whether the formula may keep Z in registers (double precision).
  bool KeepZInRegisters = true;
  std::unique_ptr<TFormulaCode> Formula;
  std::unique_ptr<TColoringCode> Inside;
  std::unique_ptr<TColoringCode> Outside;
  std::unique_ptr<TFormulaRun> Run;

 private:
  fs::path FFolder;
};

inline std::string TestName() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "-" + info->name();
  for (char& c : name)
    if (c == '/') c = '_';
  return name;
}

}  // namespace zb::test
