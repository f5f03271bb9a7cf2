// The signature tool as a separate process, as the installer runs it.
#include <gtest/gtest.h>
#include <json/value.h>

#include "platform/codesign/CodeSignature.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/RunProcess.h"
#include "testing/support/TestCa.h"
#include "testing/support/ToolPaths.h"

using lumaris::testing::CodesignTool;
using lumaris::testing::ProfileScope;
using lumaris::testing::RunProcess;
using lumaris::testing::TestCa;
using lumaris::testing::WriteFile;

namespace {

// Drives the signing tool as a child process and checks its exit codes and stderr text. SetUp
// makes two certificate authorities but names only the root of maker_ as trustedCaFile in the
// profile, so a leaf from untrusted_ can sign the file yet does not count as trusted. Tests
// usually call Sign on path_, then Run to verify or display the result.
class CodesignToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        maker_ = std::make_unique<TestCa>(profile_.Dir(), "Orvex Test Root", "maker-ca");
        untrusted_ = std::make_unique<TestCa>(profile_.Dir(), "Untrusted Root", "untrusted-ca");
        Json::Value extra(Json::objectValue);
        extra["trustedCaFile"] = maker_->Root().certificateFile;
        profile_.Update(extra);
        path_ = profile_.Dir() + "/lib.dylib";
        WriteFile(path_, "code");
    }

    lumaris::testing::ProcessResult Run(const std::vector<std::string>& args) {
        std::vector<std::string> argv{CodesignTool()};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProcess(argv);
    }

    // Fails the test unless signing exits 0, but ASSERT_EQ returns only from this helper, so the
    // caller's next lines still run after a failure.
    void Sign(const lumaris::testing::TestCertificate& cert) {
        auto r = Run({"--sign", cert.certificateFile, "--key", cert.keyFile, path_});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }

    // Declared first, so it is built before the authorities that write into its folder and
    // destroyed after them.
    ProfileScope profile_;
    std::unique_ptr<TestCa> maker_;
    std::unique_ptr<TestCa> untrusted_;
    std::string path_;
};

TEST_F(CodesignToolTest, VerifiesAndDisplaysATrustedSignature) {
    Sign(maker_->IssueLeaf("Orvex Systems Incorporated"));
    auto verify = Run({"--verbose", "--verify", "-R=anchor trusted", path_});
    EXPECT_EQ(verify.exitCode, 0);
    // Compares the whole of stderr, so an extra line or another order fails. The third line
    // answers the -R argument.
    EXPECT_EQ(verify.err, path_ + ": valid on disk\n" + path_ + ": satisfies its Designated Requirement\n" +
                              path_ + ": explicit requirement satisfied\n");
    auto display = Run({"-dvv", path_});
    EXPECT_EQ(display.exitCode, 0);
    // Authorities are listed from the signer up to the root.
    EXPECT_EQ(display.err,
              "Executable=" + path_ +
                  "\nIdentifier=Orvex Systems Incorporated\nFormat=detached CMS signature\n"
                  "Authority=Orvex Systems Incorporated\nAuthority=Orvex Test Root\nAnchorSHA256=" +
                  maker_->RootSha256() + "\n");
}

TEST_F(CodesignToolTest, ReportsFailuresOnLinesOfThePath) {
    struct Row {
        const char* name;
        std::function<void()> prepare;
        std::vector<std::string> args;
        int exitCode;
        std::string firstLine;  // after "<path>: "
    };
    // The rows share path_ and depend on their order: the first needs a file never signed, the
    // second signs it, and the third changes the content under that signature. Run earlier,
    // "modified" would find no signature to contradict.
    const Row rows[] = {
        {"unsigned",
         [] {},
         {"--verbose", "--verify", "-R=anchor trusted"},
         1,
         "code object is not signed at all"},
        {"untrusted signer",
         [&] { Sign(untrusted_->IssueLeaf("Orvex Systems Incorporated")); },
         {"--verbose", "--verify", "-R=anchor trusted"},
         3,
         "valid on disk"},
        {"modified",
         [&] { WriteFile(path_, "patched"); },
         {"--verbose", "--verify", "-R=anchor trusted"},
         1,
         "invalid signature (code or signature have been modified): "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.prepare();
        auto args = row.args;
        args.push_back(path_);
        auto r = Run(args);
        EXPECT_EQ(r.exitCode, row.exitCode);
        // rfind from position 0 matches only at the start, so this is a prefix test and later text
        // may vary.
        EXPECT_EQ(r.err.rfind(path_ + ": " + row.firstLine, 0), 0u) << r.err;
        // Matters most for the untrusted row, which prints "valid on disk" but exits 3 because the
        // requirement is not met.
        EXPECT_EQ(r.err.find("explicit requirement satisfied"), std::string::npos);
    }
    auto untrustedDisplay = Run({"-dvv", path_});  // the last signature is the untrusted one, modified
    EXPECT_EQ(untrustedDisplay.exitCode, 1);

    auto missing = Run({"--verbose", "--verify", profile_.Dir() + "/none"});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_EQ(missing.err, profile_.Dir() + "/none: No such file or directory\n");
    // Exit code 2 marks arguments the tool does not accept, here an unknown anchor and then a
    // missing path, apart from 1 for a failed check.
    EXPECT_EQ(Run({"--verify", "-R=anchor vendor", path_}).exitCode, 2);
    EXPECT_EQ(Run({"--verify"}).exitCode, 2);
}

TEST_F(CodesignToolTest, UntrustedSignatureIsStillDisplayedWithoutAnAnchor) {
    Sign(untrusted_->IssueLeaf("Someone Else"));
    auto display = Run({"-dvv", path_});
    EXPECT_EQ(display.exitCode, 0);
    EXPECT_NE(display.err.find("Authority=Someone Else\n"), std::string::npos);
    EXPECT_EQ(display.err.find("AnchorSHA256="), std::string::npos);
    // Without -R an untrusted signer is itself the failure and gives 1, not the 3 of an unmet
    // requirement.
    auto verify = Run({"--verbose", "--verify", path_});
    EXPECT_EQ(verify.exitCode, 1);
    EXPECT_NE(verify.err.find(path_ + ": signer not trusted: "), std::string::npos);
}

}  // namespace
