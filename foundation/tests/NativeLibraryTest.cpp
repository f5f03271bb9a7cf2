/*
 * Loads shared libraries by name and through an open descriptor, looks up symbols in them, and
 * checks the results and the logged lines when loading fails. A log capture collects those lines,
 * and it is created just before the failing loads so that it holds only theirs. A library object
 * that loaded nothing answers symbol lookups with null.
 */
#include "foundation/NativeLibrary.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "testing/support/LogCapture.h"
#include "testing/support/TempDir.h"
#include "testing/support/ToolPaths.h"

TEST(NativeLibrary, LoadsResolvesAndReportsFailures) {
    lumaris::testing::LogCapture log;
    NativeLibrary missing;
    EXPECT_FALSE(missing.Load("libnothing-here.so"));
    // A path is not looked up: a file is loaded through its open descriptor.
    EXPECT_FALSE(missing.Load("/nonexistent/libnothing.so"));
    EXPECT_FALSE(missing.IsLoaded());
    EXPECT_EQ(missing.GetSymbol("anything"), nullptr);
    ASSERT_EQ(log.Lines().size(), 2u);
    for (const auto& line : log.Lines()) {
        EXPECT_EQ(line.level, 40);
        EXPECT_EQ(line.className, "NativeLibrary");
    }
    // rfind with position 0 tests for a prefix. What follows "Error: " comes from the system's
    // loader and may differ between systems.
    EXPECT_EQ(log.Lines()[0].message.rfind("Unable to load library at path: libnothing-here.so. Error: ", 0),
              0u);
    EXPECT_EQ(
        log.Lines()[1].message,
        "Refused to load library at path: /nonexistent/libnothing.so: a path, not a library name; load the "
        "open file instead");

    NativeLibrary libm;
    ASSERT_TRUE(libm.Load("libm.so.6"));
    EXPECT_TRUE(libm.Load("libm.so.6"));  // already loaded
    // GetSymbol knows nothing of the function's type, so the cast must match the real signature.
    // The pointer may be used only until Unload below.
    auto cosine = reinterpret_cast<double (*)(double)>(libm.GetSymbol("cos"));
    ASSERT_NE(cosine, nullptr);
    EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
    EXPECT_EQ(libm.GetSymbol("no_such_symbol_here"), nullptr);
    libm.Unload();
    EXPECT_FALSE(libm.IsLoaded());
}

TEST(NativeLibrary, LoadsTheVeryFileThatIsOpen) {
    int fd = ::open(lumaris::testing::VozDoubleLibrary().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    NativeLibrary library;
    EXPECT_TRUE(library.LoadOpenFile(fd, "OrvexVOZ.dylib"));
    ::close(fd);
    // The system gives out the lowest free descriptor number, so the next open gets this one again
    // as long as nothing else is opened in between. The lookup below also shows that the library
    // stays usable after its descriptor is closed.
    const int firstNumber = fd;
    EXPECT_NE(library.GetSymbol("voz_startWorkflow"), nullptr);

    lumaris::testing::TempDir dir;
    lumaris::testing::WriteFile(dir / "text.dylib", "not a library");
    // The same descriptor number for another file must not give the library loaded before.
    fd = ::open((dir / "text.dylib").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(fd, firstNumber);
    lumaris::testing::LogCapture log;
    NativeLibrary text;
    EXPECT_FALSE(text.LoadOpenFile(fd, dir / "text.dylib"));
    ::close(fd);
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0].message.rfind(
                  "Unable to load library at path: " + (dir / "text.dylib") + ". Error: ", 0),
              0u);
    EXPECT_FALSE(text.LoadOpenFile(-1, "none"));
    EXPECT_FALSE(text.IsLoaded());
}
