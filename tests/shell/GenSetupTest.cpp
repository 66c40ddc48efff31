#include "shell/GenSetup.h"

#include <gtest/gtest.h>

namespace zb {
namespace {

TEST(ConfigManager, StartsWithTheDefaults) {
  TConfigManager& manager = ConfigManager();
  EXPECT_EQ(manager.Editor.TabSize, 2);
  EXPECT_TRUE(manager.General.GenerateWarnings);
  EXPECT_EQ(manager.General.RunTimeMessageCount, 100);
  EXPECT_EQ(manager.Fractal.MaxThreads, 4);
  EXPECT_EQ(&manager, &ConfigManager());
}

}  // namespace
}  // namespace zb
