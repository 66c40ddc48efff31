// The eval sub-command: compiles a fractal formula (and optionally an inside and
// an outside coloring) to native code and runs it for one point, as the engine
// runs a pixel: the point is the pixel's coordinate #pixel, z starts cleared, the
// colorings' init, loop and final code run as in an image. With --builtin
// mandelbrot|julia in place of FILE ENTRY the built-in formula runs instead, its
// parameters given as --param start=RE/IM (Mandelbrot), seed=RE/IM (Julia) and
// bailout=X (a missing one counts as 0). A formula's --param values read as in a
// parameter file (RE/IM, yes/no, function and choice names, colours). Prints
//
//   iterations N
//   inside yes|no
//   z RE IM
//   index X            (gradient coloring)   or   color R G B A   (direct coloring)
//
// followed by the print output and run-time messages of debug mode. Numbers carry
// every digit of the working precision. Compile errors are printed as `check`
// prints them (exit code 1); a formula that runs longer than --timeout seconds is
// stopped through the stop flag (exit code 1).

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/Commands.h"
#include "app/CurrentFormula.h"
#include "codegen/FracAbstractFormula.h"
#include "compiler/CompParameters.h"
#include "library/CompEntries.h"
#include "model/FracBuiltIn.h"
#include "persistence/FracDocumentParams.h"
#include "persistence/FracParameters.h"
#include "shell/CommonClasses.h"
#include "shell/GenSetup.h"

namespace zb::app {
namespace {

struct TEvalOptions {
  std::string File;
  std::string Entry;
  std::string BuiltIn;
  std::string At;
  std::string Inside;
  std::string Outside;
  int MaxIter = 100;
  std::string Precision = "double";
  int Digits = 40;
  std::vector<std::string> Params;
  int Periodicity = 0;
  double Timeout = 10;
};

// A failure the command reports on its own (the text is already printed).
class EEvalFailed : public ECommandFailed {
 public:
  explicit EEvalFailed(const std::string& what) : ECommandFailed(what, 1, TReport::Silent) {}
};

std::string FloatText(float value) {
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

// "FILE:ENTRY" (the entry after the last colon).
std::pair<std::string, std::string> SplitSource(const std::string& text, const char* option) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
    throw std::invalid_argument(std::string(option) + " expects FILE:ENTRY, not '" + text + "'");
  return {text.substr(0, colon), text.substr(colon + 1)};
}

// Prints the errors of the last compile the way `check` prints them and fails.
void ReportErrors(const TAbstractFormula& object, const std::string& file, const std::string& entry) {
  bool failed = object.HasError();
  for (const TCompilerMessage& message : ErrorManager().Messages()) {
    if (message.MessageKind != TMessageKind::Error) continue;
    failed = true;
    WriteOut(file + ":" + std::to_string(message.Line + 1) + ":" + std::to_string(message.Column + 1) +
             ": error: " + message.Text + " [" + entry + "]\n");
  }
  if (failed) throw EEvalFailed("compile error");
}

void CompileObject(TAbstractFormula& object, const std::string& file, const std::string& entry,
                   TPrecision precision, int digits, int maxIter) {
  object.SetPrecision(precision, digits);
  object.FormulaConstants().SetMaxIterations(maxIter);
  TCurrentFormula current(object);
  try {
    object.SelectEntry(file, entry);
  } catch (const EEntryError& error) {
    WriteOut(file + ":1:1: error: " + error.what() + " [" + entry + "]\n");
    throw EEvalFailed("entry error");
  }
  ReportErrors(object, file, entry);
  if (object.Empty() || !object.HasCode()) {
    WriteOut(file + ":1:1: error: The entry produced no code [" + entry + "]\n");
    throw EEvalFailed("no code");
  }
}

// The run-time messages of the formula and its colorings in the order the code
// produced them (all on the thread that runs the point), limited like the error
// manager's list ("RunTimeMessageCount").
class TMessageLog {
 public:
  // Sends the object's messages here; `file` and `entry` name its source.
  void Follow(TAbstractFormula& object, const std::string& file, const std::string& entry) {
    object.SetRunTimeSink([this, file, entry](std::string_view text, std::int32_t code, int line,
                                              int column) { Add(file, entry, text, code, line, column); });
  }
  const std::string& Text() const { return FText; }

 private:
  void Add(const std::string& file, const std::string& entry, std::string_view text, std::int32_t code,
           int line, int column) {
    if (FFull) return;
    if (FCount >= ConfigManager().General.RunTimeMessageCount) {
      FText += std::string(kTooManyMessagesText) + "\n";
      FFull = true;
      return;
    }
    ++FCount;
    if (code == static_cast<int>(TRunTimeCode::Print))
      FText += std::string(text) + "\n";
    else
      FText += file + ":" + std::to_string(line + 1) + ":" + std::to_string(column + 1) +
               ": run-time error: " + std::string(text) + " [" + entry + "]\n";
  }

  std::string FText;
  int FCount = 0;
  bool FFull = false;
};

// NAME=VALUE for a parameter of the formula, the value read as a parameter file reads
// it: complex values RE/IM, numbers, yes/no, choice and function names or indexes,
// colours. The older forms stay accepted: complex RE,IM or one real number, booleans
// true/false.
void SetParameter(TFormulaCode& formula, const std::string& assignment) {
  const std::size_t equals = assignment.find('=');
  if (equals == std::string::npos || equals == 0)
    throw std::invalid_argument("--param expects NAME=VALUE, not '" + assignment + "'");
  const std::string name = assignment.substr(0, equals);
  const std::string value = assignment.substr(equals + 1);
  TParReader reader{std::string()};
  if (ReadParameterValue(reader, formula, "f_" + name, value) ||
      ReadParameterValue(reader, formula, "p_" + name, value))
    return;
  if (formula.Params().IndexOf(name, kFunctionParams) >= 0)
    throw std::invalid_argument("'" + value + "' is not a valid value for parameter '" + name + "'");
  const int index = formula.Params().IndexOf(name, kValueParams);
  if (index < 0) throw std::invalid_argument("The formula has no parameter '" + name + "'");
  TParam& param = formula.Params().Items(index);
  bool accepted = false;
  if (auto* f = dynamic_cast<TFloatParam*>(&param)) {
    accepted = f->SetValue(value);
  } else if (auto* c = dynamic_cast<TComplexParam*>(&param)) {
    const std::size_t comma = value.find(',');
    accepted = comma == std::string::npos ? c->SetValue(value, "0")
                                          : c->SetValue(value.substr(0, comma), value.substr(comma + 1));
  } else if (auto* i = dynamic_cast<TIntParam*>(&param)) {
    int number = 0;
    const auto result = std::from_chars(value.data(), value.data() + value.size(), number);
    accepted = result.ec == std::errc() && result.ptr == value.data() + value.size() && i->SetValue(number);
  } else if (auto* b = dynamic_cast<TBoolParam*>(&param)) {
    accepted = value == "true" || value == "false";
    if (accepted) b->SetValue(value == "true");
  }
  if (!accepted)
    throw std::invalid_argument("'" + value + "' is not a valid value for parameter '" + name + "'");
}

// NAME=VALUE for a parameter of a built-in formula: the complex one as RE/IM (or
// RE,IM, or one real number), the bailout as a number. The texts keep every digit.
void SetBuiltInParameter(const TBuiltInFormula& formula, TBuiltInValues& values,
                         const std::string& assignment) {
  const std::size_t equals = assignment.find('=');
  if (equals == std::string::npos || equals == 0)
    throw std::invalid_argument("--param expects NAME=VALUE, not '" + assignment + "'");
  const std::string name = assignment.substr(0, equals);
  const std::string value = assignment.substr(equals + 1);
  const auto param = std::find_if(formula.Params().begin(), formula.Params().end(),
                                  [&name](const TBuiltInParam& p) { return NamesEqual(p.Name, name); });
  if (param == formula.Params().end())
    throw std::invalid_argument("The formula has no parameter '" + name + "'");
  const auto number = [](const std::string& text) {
    double ignored = 0;
    return ParseFloat(text, ignored);
  };
  std::string re = value, im;
  if (param->ParamType == TValueType::Complex) {
    const std::size_t separator = value.find_first_of("/,");
    if (separator != std::string::npos) re = value.substr(0, separator), im = value.substr(separator + 1);
  }
  if (!number(re) || (!im.empty() && !number(im)) || value.back() == '/' || value.back() == ',')
    throw std::invalid_argument("'" + value + "' is not a valid value for parameter '" + name + "'");
  if (param->ParamType == TValueType::Complex)
    values.Re = re, values.Im = im;
  else
    values.Bailout = re;
}

TPrecision ParsePrecision(const std::string& text) {
  if (text == "extended") return TPrecision::Extended;
  if (text == "arbitrary") return TPrecision::Arbitrary;
  return TPrecision::Double;
}

// Runs the point under the watchdog, which stops the code through the stop flag as
// the engine does, and prints the result. False when the run was stopped.
template <class TRun>
bool RunAndPrint(TRun& run, const TEvalOptions& options, const TColoringCode& inside,
                 const TColoringCode& outside, const TMessageLog& messages, const std::string& re,
                 const std::string& im) {
  run.SetPeriodicity(options.Periodicity, 4.0L / 640.0L);
  std::mutex lock;
  std::condition_variable finished;
  bool done = false;
  bool timedOut = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> guard(lock);
    const auto limit = std::chrono::duration<double>(std::max(options.Timeout, 0.0));
    if (!finished.wait_for(guard, limit, [&] { return done; })) {
      timedOut = true;
      run.Stop();
    }
  });
  const auto finish = [&] {
    {
      std::lock_guard<std::mutex> guard(lock);
      done = true;
    }
    finished.notify_all();
    watchdog.join();
  };
  try {
    run.RunPoint(re, im, options.MaxIter);
  } catch (...) {
    finish();
    throw;
  }
  finish();
  if (timedOut) {
    std::fflush(stdout);
    std::fprintf(stderr, "zenorbiscape: the formula was stopped after running longer than %g seconds\n",
                 options.Timeout);
    return false;
  }

  const bool isInside = run.Inside();
  const TColoringCode& coloring = isInside ? inside : outside;
  std::string text = "iterations " + std::to_string(run.Iterations()) + "\n";
  text += std::string("inside ") + (isInside ? "yes" : "no") + "\n";
  text += "z " + run.ZText(0) + " " + run.ZText(1) + "\n";
  if (coloring.HasCode() && coloring.ColoringRules().ColoringKind == TColoringKind::DirectColor) {
    const float* color = run.Common().Color;
    text += "color " + FloatText(color[0]) + " " + FloatText(color[1]) + " " + FloatText(color[2]) + " " +
            FloatText(color[3]) + "\n";
  } else {
    text += "index " + run.IndexText() + "\n";
  }
  text += messages.Text();
  WriteOut(text);
  if (std::fflush(stdout) != 0) throw std::runtime_error("Could not write to the standard output");
  return true;
}

void RunEval(TCommandContext& context, const TEvalOptions& options) {
  RunCommand(context, [&] {
    ConfigManager().Editor.TabSize = 1;
    const TPrecision precision = ParsePrecision(options.Precision);
    const int digits = precision == TPrecision::Arbitrary ? options.Digits : 0;
    const std::size_t comma = options.At.find(',');
    if (comma == std::string::npos)
      throw std::invalid_argument("--at expects RE,IM, not '" + options.At + "'");
    const std::string re = options.At.substr(0, comma);
    const std::string im = options.At.substr(comma + 1);

    TFormulaCode formula;
    TInsideColoringCode inside;
    TOutsideColoringCode outside;
    TMessageLog messages;
    const TBuiltInFormula* builtIn = nullptr;
    TBuiltInValues builtInValues;
    if (!options.BuiltIn.empty()) {
      builtIn = BuiltInManager().Find(options.BuiltIn);
      if (builtIn == nullptr)
        throw std::invalid_argument("Unknown built-in formula '" + options.BuiltIn + "'");
      for (const std::string& assignment : options.Params)
        SetBuiltInParameter(*builtIn, builtInValues, assignment);
    } else {
      CompileObject(formula, options.File, options.Entry, precision, digits, options.MaxIter);
      if (!options.Params.empty()) {
        TCurrentFormula current(formula);
        formula.BeginUpdate();
        try {
          for (const std::string& assignment : options.Params) SetParameter(formula, assignment);
        } catch (...) {
          formula.EndUpdate();
          throw;
        }
        formula.EndUpdate();
        ReportErrors(formula, options.File, options.Entry);
      }
      messages.Follow(formula, options.File, options.Entry);
    }
    if (!options.Inside.empty()) {
      const auto [file, entry] = SplitSource(options.Inside, "--inside");
      CompileObject(inside, file, entry, precision, digits, options.MaxIter);
      messages.Follow(inside, file, entry);
    }
    if (!options.Outside.empty()) {
      const auto [file, entry] = SplitSource(options.Outside, "--outside");
      CompileObject(outside, file, entry, precision, digits, options.MaxIter);
      messages.Follow(outside, file, entry);
    }

    // Construction runs the global: routines, whose messages count too.
    bool finished = false;
    if (builtIn != nullptr) {
      TBuiltInRun run(*builtIn, builtInValues, inside, outside, precision, digits);
      finished = RunAndPrint(run, options, inside, outside, messages, re, im);
    } else {
      TFormulaRun run(formula, inside, outside);
      finished = RunAndPrint(run, options, inside, outside, messages, re, im);
    }
    return finished ? 0 : 1;
  });
}

}  // namespace

void RegisterEvalCommand(CLI::App& app, TCommandContext& context) {
  auto options = std::make_shared<TEvalOptions>();
  CLI::App* eval = app.add_subcommand("eval", "Compile a fractal formula and run it for one point");
  CLI::Option* file = eval->add_option("FILE", options->File, "Formula file (.zfm, .frm)");
  eval->add_option("ENTRY", options->Entry, "Formula entry");
  eval->add_option("--builtin", options->BuiltIn, "A built-in formula in place of FILE ENTRY")
      ->check(CLI::IsMember({"mandelbrot", "julia"}, CLI::ignore_case))
      ->excludes(file);
  eval->add_option("--at", options->At, "The point RE,IM (decimal texts)")->required();
  eval->add_option("--inside", options->Inside, "Inside coloring FILE:ENTRY");
  eval->add_option("--outside", options->Outside, "Outside coloring FILE:ENTRY");
  eval->add_option("--maxiter", options->MaxIter, "Maximum iterations")->check(CLI::Range(1, 2147483647));
  eval->add_option("--precision", options->Precision, "Working precision")
      ->check(CLI::IsMember({"double", "extended", "arbitrary"}));
  eval->add_option("--digits", options->Digits, "Decimal digits at arbitrary precision")
      ->check(CLI::Range(1, 100000));
  eval->add_option("--param", options->Params,
                   "Parameter value NAME=VALUE (repeatable); built-in: start=RE/IM, seed=RE/IM, bailout=X");
  eval->add_option("--periodicity", options->Periodicity, "Periodicity checking 0 (off) to 3")
      ->check(CLI::Range(0, 3));
  eval->add_option("--timeout", options->Timeout, "Stop the formula after this many seconds")
      ->check(CLI::NonNegativeNumber);
  eval->callback([&context, options] {
    if (options->BuiltIn.empty() && (options->File.empty() || options->Entry.empty()))
      throw CLI::RequiredError("FILE ENTRY or --builtin");
    RunEval(context, *options);
  });
}

}  // namespace zb::app
