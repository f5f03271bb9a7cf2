// The zip_extract tool: what it prints and its exit status.
#include "download/unzip/tests/UnzipFixture.h"
#include "testing/support/RunProcess.h"

using namespace unzip_test;
using lumaris::testing::FileEntry;
using lumaris::testing::FolderEntry;
using lumaris::testing::RunProcess;

TEST_F(UnzipTest, ZipExtractToolReportsEntriesBytesAndResult) {
    Write({FolderEntry("d/"), FileEntry("d/a.txt", "alpha"), FileEntry("b.bin", Noise(70000))});
    auto result = RunProcess({LUMARIS_ZIP_EXTRACT_TOOL, zip, dest});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "entry d/\nentry d/a.txt\nentry b.bin\nresult ok entries=3 bytes=70005\n");
    EXPECT_EQ(Read(dest + "/b.bin"), Noise(70000));

    // A failed entry: the handler's message and a non-zero status.
    Write({FileEntry("ok.txt", "fine"), FileEntry("../evil", "payload")});
    result = RunProcess({LUMARIS_ZIP_EXTRACT_TOOL, zip, work + "/out2"});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_NE(result.out.find("result failed entries=1 bytes=4\n"), std::string::npos) << result.out;
    EXPECT_NE(result.err.find("UnzipHandler: Refusing entry with an unsafe name: ../evil"), std::string::npos)
        << result.err;

    EXPECT_EQ(RunProcess({LUMARIS_ZIP_EXTRACT_TOOL, zip}).exitCode, 1);
    EXPECT_EQ(RunProcess({LUMARIS_ZIP_EXTRACT_TOOL, zip, dest, "--entry-mode", "x"}).exitCode, 1);
}
