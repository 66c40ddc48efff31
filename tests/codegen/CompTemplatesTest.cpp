#include <gtest/gtest.h>

#include "TemplateHarness.h"

namespace zb::test {
namespace {

TEST(Smoke, FloatAdd) {
  TTemplateHarness h(TPrecision::Double);
  const TValue r = h.Run({TValue::F(2), TValue::F(3.5)}, {75}, kTypeFloat);
  EXPECT_EQ(r.Float, 5.5L);
}

}  // namespace
}  // namespace zb::test
