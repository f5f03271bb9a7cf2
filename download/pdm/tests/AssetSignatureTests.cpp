/*
 * Runs pdm::validateAssetSignature on packages that differ in signer, place and file mode, and
 * checks its verdict together with what it logs. The fixture sets up two certificate authorities
 * and a private downloads folder inside one profile, and the tests sign packages with leaves
 * issued from those authorities. A PdmLogCapture has to exist before the call it observes, since
 * it receives only the lines logged while it lives.
 */
#include "download/pdm/AssetSignature.h"

#include <gtest/gtest.h>
#include <json/value.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "download/pdm/tests/AssetTestSupport.h"
#include "platform/codesign/CodeSignature.h"
#include "testing/support/CodeSigningProfile.h"
#include "testing/support/LogCapture.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/TestCa.h"
#include "testing/support/ToolPaths.h"

namespace pdm = orvex::PackageDownloadManager;
using lumaris::testing::MakeDirs;
using lumaris::testing::TestCa;
using lumaris::testing::TestCertificate;
using lumaris::testing::WriteFile;
using pdmtest::PdmLogCapture;

namespace {

// Compared with the whole logged message, so it has to match letter for letter, spelling included.
const char* const kNotMaker = "OKM Helper: Process certificate didnt match to Orvex certificate!";

// The trust store holds the maker's anchor and another company's; the maker's anchor is pinned.
class AssetSignature : public ::testing::Test {
protected:
    // Both authorities must exist before trust is set up. The foreign root is trusted too, so a
    // refusal of its leaf does not come from an unknown root.
    void SetUp() override {
        maker_ = std::make_unique<TestCa>(profile_.Dir(), "Orvex Test Root", "maker-ca");
        foreign_ = std::make_unique<TestCa>(profile_.Dir(), "Foreign Root", "foreign-ca");
        lumaris::testing::TrustForCodeSigning(profile_, *maker_, *foreign_);
        downloads_ = profile_.Dir() + "/downloads";
        MakeDirs(downloads_);
        ::chmod(downloads_.c_str(), 0700);
    }

    // Writes the package, sets its mode and only then signs it, so the signature covers the final
    // bytes. A null signer leaves it unsigned, and an empty folder means downloads_. The content
    // depends on the name alone. A failed signing marks the test as failed, but the path is still
    // returned.
    std::string Downloaded(const std::string& name, const TestCertificate* signer,
                           const std::string& folder = {}) {
        const std::string path = (folder.empty() ? downloads_ : folder) + "/" + name;
        WriteFile(path, "package bytes of " + name);
        ::chmod(path.c_str(), 0644);
        if (signer) {
            std::string error;
            EXPECT_TRUE(
                lumaris::platform::codesign::Sign(path, signer->certificateFile, signer->keyFile, "", error))
                << error;
        }
        return path;
    }

    // Declared first and so destroyed last: the authorities below are built in its folder.
    lumaris::testing::ProfileScope profile_;
    std::unique_ptr<TestCa> maker_, foreign_;
    std::string downloads_;
};

TEST_F(AssetSignature, OnlyTheMakersSignatureUnderThePinnedAnchorPasses) {
    const TestCertificate makerLeaf = maker_->IssueLeaf("Orvex Systems Incorporated");
    const TestCertificate foreignLeaf = foreign_->IssueLeaf("Foreign Corp");
    // The next two leaves each meet half of the rule: impostor has the right name under the wrong
    // root, wrongName the right root with the wrong name.
    const TestCertificate impostor = foreign_->IssueLeaf("Orvex Systems Incorporated");
    const TestCertificate wrongName = maker_->IssueLeaf("Orvex Build Robot");
    struct Row {
        const char* name;
        std::string path;
        bool ok;
        // A signature by someone else under a trusted root logs one such line; an unsigned or
        // missing file is refused without it.
        size_t notMakerLines;
    };
    const Row rows[] = {
        {"the maker", Downloaded("maker.pkg", &makerLeaf), true, 0},
        {"another trusted company", Downloaded("foreign.pkg", &foreignLeaf), false, 1},
        {"the maker's name under another anchor", Downloaded("impostor.pkg", &impostor), false, 1},
        {"another signer under the maker's anchor", Downloaded("robot.pkg", &wrongName), false, 1},
        {"unsigned", Downloaded("unsigned.pkg", nullptr), false, 0},
        {"nothing there", downloads_ + "/none.pkg", false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PdmLogCapture log;
        lumaris::testing::LogCapture foundationLog;
        // The log is counted before the second call below, which writes to the same capture and
        // could add a line for a refused row.
        EXPECT_EQ(pdm::validateAssetSignature(row.path, true, true), row.ok);
        EXPECT_EQ(log.Count(50, "validateAssetSignature", kNotMaker), row.notMakerLines);
        EXPECT_EQ(log.Problems().size(), row.notMakerLines);
        // Without the honour flag the check runs whatever the initiator's flag says.
        EXPECT_EQ(pdm::validateAssetSignature(row.path, false, false), row.ok);
    }
}

// The test above expects both files to be refused when the flag is set, so a pass here comes from
// the clear flag.
TEST_F(AssetSignature, AClearFlagPassesWithoutLookingAtTheFile) {
    PdmLogCapture log;
    lumaris::testing::LogCapture foundationLog;
    EXPECT_TRUE(pdm::validateAssetSignature(Downloaded("unsigned.pkg", nullptr), true, false));
    EXPECT_TRUE(pdm::validateAssetSignature(downloads_ + "/none.pkg", true, false));
    // No signature tool run, nothing logged.
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_TRUE(foundationLog.Lines().empty());
}

TEST_F(AssetSignature, AFileOthersCanChangeIsRefused) {
    const TestCertificate makerLeaf = maker_->IssueLeaf("Orvex Systems Incorporated");
    const std::string open = profile_.Dir() + "/open";
    MakeDirs(open);
    // Signed before the folder is opened to every user: the signer takes nothing from such a folder.
    const std::string inOpenFolder = Downloaded("maker.pkg", &makerLeaf, open);
    ::chmod(open.c_str(), 0777);
    // The folder stays at 0700, so the file's own mode is what gets it refused.
    const std::string writableFile = Downloaded("writable.pkg", &makerLeaf);
    ::chmod(writableFile.c_str(), 0666);
    struct Row {
        const char* name;
        std::string path;
        std::string why;
    };
    const Row rows[] = {
        {"folder writable by others", inOpenFolder,
         "the folder " + open + " can be changed by other users: every user (mode 0777, not sticky) may change it"},
        {"file writable by others", writableFile, writableFile + " can be changed by other users"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PdmLogCapture log;
        EXPECT_FALSE(pdm::validateAssetSignature(row.path, true, true));
        const auto problems = log.Problems();
        ASSERT_EQ(problems.size(), 1u);
        EXPECT_EQ(problems[0].level, 50);
        EXPECT_EQ(problems[0].function, "validateAssetSignature");
        EXPECT_EQ(
            problems[0].message,
            "The asset " + row.path + " is not in a location that only the installer can change: " + row.why);
    }
    // The same signed file in the protected folder passes.
    EXPECT_TRUE(pdm::validateAssetSignature(Downloaded("maker.pkg", &makerLeaf), true, true));
}

}  // namespace
