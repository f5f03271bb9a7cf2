#include "foundation/NativeLibrary.h"

#include <gtest/gtest.h>

#include "testing/support/LogCapture.h"

TEST(NativeLibrary, LoadsResolvesAndReportsFailures) {
    lumaris::testing::LogCapture log;
    NativeLibrary missing;
    EXPECT_FALSE(missing.Load("/nonexistent/libnothing.so"));
    EXPECT_FALSE(missing.IsLoaded());
    EXPECT_EQ(missing.GetSymbol("anything"), nullptr);
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0].level, 40);
    EXPECT_EQ(log.Lines()[0].className, "NativeLibrary");
    EXPECT_EQ(log.Lines()[0].message.rfind(
                  "Unable to load library at path: /nonexistent/libnothing.so. Error: ", 0),
              0u);

    NativeLibrary libm;
    ASSERT_TRUE(libm.Load("libm.so.6"));
    EXPECT_TRUE(libm.Load("libm.so.6"));  // already loaded
    auto cosine = reinterpret_cast<double (*)(double)>(libm.GetSymbol("cos"));
    ASSERT_NE(cosine, nullptr);
    EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
    EXPECT_EQ(libm.GetSymbol("no_such_symbol_here"), nullptr);
    libm.Unload();
    EXPECT_FALSE(libm.IsLoaded());
}
