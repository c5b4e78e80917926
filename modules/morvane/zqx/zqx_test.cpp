/*
 * Checks the text of each prefix and how names are joined behind it.
 */
#include "modules/morvane/zqx/zqx.h"

#include <gtest/gtest.h>

namespace {

TEST(ZqxTest, PrefixTexts) {
  EXPECT_EQ(zqx::String(zqx::PrefixFromVT), "FromVT");
  EXPECT_EQ(zqx::String(zqx::PrefixToVT), "ToVT");
  EXPECT_EQ(zqx::String(zqx::PrefixFromUlvo), "FromULVO");
  EXPECT_EQ(zqx::String(zqx::PrefixToUlvo), "ToULVO");
  // 4 is one past the last enumerator and exercises the bounds check.
  EXPECT_EQ(zqx::String(static_cast<zqx::Prefix>(4)), "");
}

TEST(ZqxTest, GetNameJoinsWithUnderscores) {
  EXPECT_EQ(zqx::GetName(zqx::PrefixFromVT, {"VED2"}), "FromVT_VED2");
  // The blank inside a name has to survive.
  EXPECT_EQ(zqx::GetName(zqx::PrefixToUlvo, {"a b", "c"}), "ToULVO_a b_c");
  EXPECT_EQ(zqx::GetName(zqx::PrefixToVT), "ToVT");
}

}  // namespace
