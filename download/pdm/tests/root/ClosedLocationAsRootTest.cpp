// Runs as root with a console user: a kind-1 location she may not pass through (her own folder of mode
// 0000, or one on the way to it) refuses the start with the walk's line, naming the folder's owner and
// mode, under the engine's code for a refused access that a later start may pass (recoverable).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "download/engine/RetryCounter.h"
#include "download/pdm/tests/PdmTestSupport.h"
#include "testing/fixtures/HttpProfile.h"
#include "testing/support/ProfileScope.h"

namespace orvex::PackageDownloadManager {
namespace {

TEST(ClosedLocationAsRoot, TheRefusalNamesTheFolderItsOwnerAndMode) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: a console user's home";
    lumaris::testing::ProfileScope profile{lumaris::testing::HttpProfileKeys()};
    const std::string closed = profile.Home() + "/closed";
    profile.MakeHomeDirs(closed + "/sub");
    ASSERT_EQ(::chmod(closed.c_str(), 0), 0);
    const std::string line = closed + " (uid 1000's, 0000) cannot be passed through by uid 1000";
    for (const std::string& location : {closed + "/sub", closed}) {
        SCOPED_TRACE(location);
        PdmInitRecord r;
        r.initiator.kind = kInitiatorSingleFile;
        r.initiator.initiatorUrl = "https://127.0.0.1:1/x.bin";
        r.initiator.operationLocation = location;
        r.initiator.checkSignature = false;
        const testing::RunResult run = testing::RunToEnd(r);
        EXPECT_EQ(run.startResult, kPdmFailed);
        EXPECT_EQ(run.error.reason, "the operation location " + location + " cannot be reached: " + line);
        EXPECT_EQ(run.error.code, gde::ERROR_WRITE_PERMISSION);
        EXPECT_TRUE(run.error.recoverable);
    }
    ASSERT_EQ(::chmod(closed.c_str(), 0755), 0);
}

}  // namespace
}  // namespace orvex::PackageDownloadManager
