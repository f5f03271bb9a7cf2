// Runs as root with a console user: a bundle in the person's home is signed and checked as the
// person, and her link to root's closed bundle is followed neither to check nor to sign it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/codesign/CodeSignature.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/TempDir.h"
#include "testing/support/TestCa.h"

namespace cs = lumaris::platform::codesign;
namespace fs = std::filesystem;
using lumaris::testing::TempDir;
using lumaris::testing::TestCa;
using lumaris::testing::TestCertificate;
using lumaris::testing::WriteFile;

namespace {

constexpr uid_t kPerson = 1000;  // the profile's console user when root runs the tests

uid_t OwnerOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

class CodeSignatureAsRoot : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: a console user's home";
        profile_ = std::make_unique<lumaris::testing::ProfileScope>();
        ca_ = std::make_unique<TestCa>(dir_.Path(), "Orvex Test Root", "maker-ca");
        leaf_ = ca_->IssueLeaf("Orvex Systems Incorporated");
        // Root's closed folder holding root's signed bundle.
        closed_ = dir_ / "closed";
        WriteFile(closed_ + "/Tool.app/Contents/Info.plist", "<plist/>");
        ASSERT_EQ(::chmod(closed_.c_str(), 0700), 0);
        std::string error;
        ASSERT_TRUE(cs::Sign(closed_ + "/Tool.app", leaf_.certificateFile, leaf_.keyFile, "", error))
            << error;
        ASSERT_EQ(cs::Verify(closed_ + "/Tool.app", ca_->Root().certificateFile).status, cs::Status::Valid);
    }

    // Her bundle in her home, all hers.
    std::string HerBundle() {
        const std::string bundle = profile_->Home() + "/Apps/Tool.app";
        profile_->MakeHomeDirs(bundle + "/Contents");
        WriteFile(bundle + "/Contents/Info.plist", "<plist/>");
        EXPECT_EQ(::chown((bundle + "/Contents/Info.plist").c_str(), kPerson, kPerson), 0);
        return bundle;
    }

    // Her link in her home to root's closed bundle.
    std::string HerLink() {
        profile_->MakeHomeDirs(profile_->Home() + "/Apps");
        const std::string link = profile_->Home() + "/Apps/Linked.app";
        fs::create_symlink(closed_ + "/Tool.app", link);
        EXPECT_EQ(::lchown(link.c_str(), kPerson, kPerson), 0);
        return link;
    }

    TempDir dir_;
    std::unique_ptr<lumaris::testing::ProfileScope> profile_;
    std::unique_ptr<TestCa> ca_;
    TestCertificate leaf_;
    std::string closed_;
};

TEST_F(CodeSignatureAsRoot, HerHomeIsWorkedInAsHer) {
    struct Row {
        const char* name;
        std::function<std::string()> prepare;
        bool sign;
        bool ok;  // signed, or checked Valid
    };
    const Row rows[] = {
        {"signing her bundle", [&] { return HerBundle(); }, true, true},
        {"checking root's bundle through her link", [&] { return HerLink(); }, false, false},
        {"signing root's bundle through her link", [&] { return HerLink(); }, true, false},
        // Signed, then a folder of it opened to a group no user has as theirs: another user may change
        // what is read there.
        {"checking her bundle holding a folder others may change",
         [&] {
             const std::string bundle = HerBundle();
             profile_->MakeHomeDirs(bundle + "/Contents/Resources");
             std::string error;
             EXPECT_TRUE(cs::Sign(bundle, leaf_.certificateFile, leaf_.keyFile, "", error)) << error;
             EXPECT_EQ(::chown((bundle + "/Contents/Resources").c_str(), kPerson, 4242), 0);
             EXPECT_EQ(::chmod((bundle + "/Contents/Resources").c_str(), 0775), 0);
             return bundle;
         },
         false, false},
    };
    const std::string rootsSignature = closed_ + "/Tool.app/Contents/_CodeSignature/CodeSignature.p7s";
    struct stat before {};
    ASSERT_EQ(::stat(rootsSignature.c_str(), &before), 0);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = row.prepare();
        std::string why;
        if (row.sign) {
            EXPECT_EQ(cs::Sign(path, leaf_.certificateFile, leaf_.keyFile, "", why), row.ok) << why;
        } else {
            const cs::Verification v = cs::Verify(path, ca_->Root().certificateFile);
            EXPECT_EQ(v.status == cs::Status::Valid, row.ok) << v.detail;
            why = v.detail;
        }
        if (row.ok) {
            // What the signing made in her bundle is hers, and it checks.
            EXPECT_EQ(OwnerOf(path + "/Contents/_CodeSignature"), kPerson);
            EXPECT_EQ(OwnerOf(cs::SignaturePath(path, true)), kPerson);
            EXPECT_EQ(cs::Verify(path, ca_->Root().certificateFile).status, cs::Status::Valid);
        } else {
            EXPECT_NE(why.find("is refused"), std::string::npos) << why;
        }
        fs::remove_all(profile_->Home() + "/Apps");
    }
    struct stat after {};
    ASSERT_EQ(::stat(rootsSignature.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
}

}  // namespace
