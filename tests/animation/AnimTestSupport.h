#pragma once
// Helpers shared by the animation tests: an owner that records what its values report.

#include <string>
#include <vector>

#include "animation/AnimClasses.h"
#include "animation/AnimGeneral.h"

namespace zb::test {

class TRecordingOwner : public IAnimationOwner {
 public:
  explicit TRecordingOwner(IAnimationController* controller = nullptr) : FController(controller) {}
  IAnimationController& GetController() override {
    return FController ? *FController : DummyAnimationController();
  }
  void RegisterAnimated(TAnimatedObject& value) override { Registered.push_back(&value); }
  void UnregisterAnimated(TAnimatedObject& value) override { Unregistered.push_back(&value); }
  void AnimatedKeysChanged(TAnimatedObject&) override { ++KeyReports; }
  void AnimatedValueChanged(TAnimatedObject&) override { ++ValueReports; }

  std::vector<TAnimatedObject*> Registered;
  std::vector<TAnimatedObject*> Unregistered;
  int KeyReports = 0;
  int ValueReports = 0;

 private:
  IAnimationController* FController;
};

// "t0=f0 t1=f1 ..." of a value's keys: value text and frame, for compact comparisons.
inline std::string DescribeKeys(const TAnimatedObject& value) {
  std::string text;
  for (int i = 0; i < value.KeyCount(); ++i) {
    if (i) text += ' ';
    text += value.Keys(i).ValueText() + "@" + std::to_string(value.Keys(i).Frame());
  }
  return text;
}

}  // namespace zb::test
