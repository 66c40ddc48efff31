#pragma once

// The shipped library files (data/Standard.*) in tests: their entries, compiling an
// entry with the image settings a layer would give it, parameter values from text,
// a watchdog that stops a run taking too long, and plain C++ complex arithmetic for
// the references.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "codegen/FracAbstractFormula.h"
#include "compiler/CompLexical.h"
#include "compiler/CompParameters.h"
#include "library/CompEntries.h"
#include "shell/CommonClasses.h"

namespace zb::test {

inline std::string LibraryPath(const std::string& fileName) { return std::string(ZB_DATA_DIR) + "/" + fileName; }

// The entries of a library file in file order, without the "comment" entry.
inline std::vector<std::string> LibraryEntries(const std::string& path) {
  TEntryCollection& collection = FileManager().Open(path);
  std::vector<std::string> names;
  {
    TScopedLock lock(collection.CriticalSection());
    for (int i = 0; i < collection.Count(); ++i)
      if (!NamesEqual(collection.Items(i).Name, "comment")) names.push_back(collection.Items(i).Name);
  }
  FileManager().Release(collection);
  return names;
}

// What a layer tells the code about its image.
struct TImageSettings {
  int Width = 24;
  int Height = 18;
  int MaxIterations = 100;
  std::string Magnification = "1";
  std::string CenterReal = "0";
  std::string CenterImaginary = "0";
};

// Compiles an entry; answers the compile error ("" when none). Warnings are
// collected while the object is current (see Warnings).
inline std::string CompileEntry(TAbstractFormula& object, const std::string& path, const std::string& entry,
                                TPrecision precision, int digits, const TImageSettings& image = {}) {
  object.SetPrecision(precision, digits);
  TFormulaConstants& constants = object.FormulaConstants();
  constants.SetMaxIterations(image.MaxIterations);
  constants.SetWidth(image.Width);
  constants.SetHeight(image.Height);
  constants.SetMagnification(image.Magnification);
  constants.SetCenter(image.CenterReal, image.CenterImaginary);
  ErrorManager().SetCurrent(&object);
  object.SelectEntry(path, entry);
  if (object.HasError()) return object.ErrorText();
  if (!object.HasCode()) return "no code";
  return {};
}

// The warnings of the current object's last compile.
inline std::vector<std::string> Warnings() {
  std::vector<std::string> texts;
  for (const TCompilerMessage& message : ErrorManager().Messages())
    if (message.MessageKind == TMessageKind::Warning)
      texts.push_back(message.Text + " @" + std::to_string(message.Line + 1) + ":" + std::to_string(message.Column + 1));
  return texts;
}

// Sets a value parameter from text: numbers, "RE,IM" for complex values, "true" or
// "false", an enumerated choice by its index. Answers whether the value was taken
// (the object recompiles its code with it).
inline bool SetParameter(TAbstractFormula& object, const std::string& name, const std::string& value) {
  const int index = object.Params().IndexOf(name, kValueParams);
  if (index < 0) return false;
  TParam& param = object.Params().Items(index);
  if (auto* f = dynamic_cast<TFloatParam*>(&param)) return f->SetValue(value);
  if (auto* c = dynamic_cast<TComplexParam*>(&param)) {
    const std::size_t comma = value.find(',');
    return comma == std::string::npos ? c->SetValue(value, "0")
                                      : c->SetValue(value.substr(0, comma), value.substr(comma + 1));
  }
  if (auto* i = dynamic_cast<TIntParam*>(&param)) return i->SetValue(std::stoi(value));
  if (auto* b = dynamic_cast<TBoolParam*>(&param)) {
    if (value != "true" && value != "false") return false;
    b->SetValue(value == "true");
    return true;
  }
  return false;
}

// Stops a run through its stop flag when it takes longer than the limit.
class TWatchdog {
 public:
  TWatchdog(TFormulaRun& run, std::chrono::seconds limit)
      : FThread([this, &run, limit] {
          std::unique_lock<std::mutex> guard(FLock);
          if (!FChanged.wait_for(guard, limit, [this] { return FDone; })) {
            FFired = true;
            run.Stop();
          }
        }) {}
  ~TWatchdog() {
    {
      std::lock_guard<std::mutex> guard(FLock);
      FDone = true;
    }
    FChanged.notify_all();
    FThread.join();
  }
  TWatchdog(const TWatchdog&) = delete;
  TWatchdog& operator=(const TWatchdog&) = delete;
  bool Fired() {
    std::lock_guard<std::mutex> guard(FLock);
    return FFired;
  }

 private:
  std::mutex FLock;
  std::condition_variable FChanged;
  bool FDone = false;
  bool FFired = false;
  std::thread FThread;
};

// Complex arithmetic on parts of type T, each operation rounded to T as the
// compiled code rounds it: double at double precision (53-bit precision control),
// long double at extended precision.
template <class T>
struct TPair {
  T Re = 0, Im = 0;
};
template <class T>
TPair<T> operator+(TPair<T> a, TPair<T> b) { return {a.Re + b.Re, a.Im + b.Im}; }
template <class T>
TPair<T> operator-(TPair<T> a, TPair<T> b) { return {a.Re - b.Re, a.Im - b.Im}; }
template <class T>
TPair<T> operator*(TPair<T> a, TPair<T> b) { return {a.Re * b.Re - a.Im * b.Im, a.Re * b.Im + a.Im * b.Re}; }
template <class T>
TPair<T> Sqr(TPair<T> a) { return {a.Re * a.Re - a.Im * a.Im, (a.Re * a.Im) * 2}; }
// n / d as (n conj(d)) / |d|^2 with one reciprocal.
template <class T>
TPair<T> operator/(TPair<T> n, TPair<T> d) {
  const T r = 1 / (d.Re * d.Re + d.Im * d.Im);
  const T a = d.Re * r, b = d.Im * r;
  return {n.Re * a + n.Im * b, n.Im * a - n.Re * b};
}
template <class T>
TPair<T> Conj(TPair<T> a) { return {a.Re, -a.Im}; }
template <class T>
T Modulus(TPair<T> a) { return a.Re * a.Re + a.Im * a.Im; }
// A decimal text rounded once to T, as the compiler reads a literal.
template <class T>
T Decimal(const char* text) {
  if constexpr (sizeof(T) == sizeof(double)) return std::strtod(text, nullptr);
  else return std::strtold(text, nullptr);
}

}  // namespace zb::test
