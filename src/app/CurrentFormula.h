#pragma once

#include "compiler/CompLexical.h"

namespace zb::app {

// Keeps an object current at the error manager while it is compiled, so its
// messages are recorded and it never borrows another object's compile. The
// object must outlive the guard. Not copyable.
class TCurrentFormula {
 public:
  explicit TCurrentFormula(const TLexical& formula) { ErrorManager().SetCurrent(&formula); }
  ~TCurrentFormula() { ErrorManager().SetCurrent(nullptr); }
  TCurrentFormula(const TCurrentFormula&) = delete;
  TCurrentFormula& operator=(const TCurrentFormula&) = delete;
};

}  // namespace zb::app
