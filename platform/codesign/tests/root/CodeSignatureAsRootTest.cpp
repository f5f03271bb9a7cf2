// Runs as root with a console user: a bundle in the person's home is signed and checked as the
// person, and her link to root's closed bundle is followed neither to check nor to sign it. The trust
// store and the inputs of a signing that lie in her home are read as her, through the walks, and
// handed to OpenSSL as bytes: her link to root's closed file, her FIFO and root's closed file lying
// in her folder are refused; her own file is taken.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/codesign/CodeSignature.h"
#include "testing/support/FifoGuard.h"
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

// The named input a row puts in her folder.
enum class Input { TrustStore, Certificate, Key, Certificates };

// What lies at its name.
enum class Layout {
    HerLink,   // her link to root's 0600 file in root's closed folder
    HerFifo,   // her FIFO
    RootsFile, // root's 0600 file lying in her folder
    HerFile,   // her own file, the same bytes (the sound road)
};

class NamedInputsAsRoot : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: a console user's home";
        profile_ = std::make_unique<lumaris::testing::ProfileScope>();
        ca_ = std::make_unique<TestCa>(dir_.Path(), "Orvex Test Root", "maker-ca");
        other_ = std::make_unique<TestCa>(dir_.Path(), "Root Only Root", "root-only-ca");
        leaf_ = ca_->IssueLeaf("Orvex Systems Incorporated");
        // Root's closed folder holding root's 0600 copies.
        closed_ = dir_ / "closed";
        fs::create_directories(closed_);
        ASSERT_EQ(::chmod(closed_.c_str(), 0700), 0);
        for (const auto& [name, from] : {std::pair{"ca.pem", ca_->Root().certificateFile},
                                         std::pair{"cert.pem", leaf_.certificateFile},
                                         std::pair{"key.pem", leaf_.keyFile},
                                         std::pair{"certs.pem", other_->Root().certificateFile}}) {
            fs::copy_file(from, closed_ + "/" + name);
            ASSERT_EQ(::chmod((closed_ + "/" + name).c_str(), 0600), 0);
        }
        // Root's file to check and sign, in root's open folder.
        code_ = dir_ / "lib.dylib";
        WriteFile(code_, "code");
        std::string error;
        ASSERT_TRUE(cs::Sign(code_, leaf_.certificateFile, leaf_.keyFile, "", error)) << error;
        folder_ = profile_->Home() + "/in";
        profile_->MakeHomeDirs(folder_);
    }

    static const char* NameOf(Input input) {
        switch (input) {
            case Input::TrustStore: return "ca.pem";
            case Input::Certificate: return "cert.pem";
            case Input::Key: return "key.pem";
            case Input::Certificates: return "certs.pem";
        }
        return "";
    }

    // Puts the layout at the input's name in her folder; its path.
    std::string Plant(Input input, Layout layout) {
        const std::string name = NameOf(input);
        const std::string at = folder_ + "/" + name;
        fs::remove(at);
        switch (layout) {
            case Layout::HerLink:
                fs::create_symlink(closed_ + "/" + name, at);
                EXPECT_EQ(::lchown(at.c_str(), kPerson, kPerson), 0);
                break;
            case Layout::HerFifo:
                EXPECT_EQ(::mkfifo(at.c_str(), 0600), 0);
                EXPECT_EQ(::chown(at.c_str(), kPerson, kPerson), 0);
                break;
            case Layout::RootsFile:
            case Layout::HerFile:
                fs::copy_file(closed_ + "/" + name, at);
                if (layout == Layout::HerFile) EXPECT_EQ(::chown(at.c_str(), kPerson, kPerson), 0);
                break;
        }
        return at;
    }

    // Checks or signs root's file with the input taken from at, the others from root's own copies.
    // True when the input was read; why says why not.
    bool Use(Input input, const std::string& at, std::string& why) {
        if (input == Input::TrustStore) {
            const cs::Verification v = cs::Verify(code_, at);
            why = v.detail;
            return v.status == cs::Status::Valid;
        }
        const std::string cert = input == Input::Certificate ? at : closed_ + "/cert.pem";
        const std::string key = input == Input::Key ? at : closed_ + "/key.pem";
        const std::string certs = input == Input::Certificates ? at : "";
        return cs::Sign(code_, cert, key, certs, why);
    }

    TempDir dir_;
    std::unique_ptr<lumaris::testing::ProfileScope> profile_;
    std::unique_ptr<TestCa> ca_;
    std::unique_ptr<TestCa> other_;
    TestCertificate leaf_;
    std::string closed_;
    std::string code_;
    std::string folder_;
};

TEST_F(NamedInputsAsRoot, InputsInHerHomeAreReadAsHer) {
    struct Kind {
        Input input;
        const char* refusal;  // the start of the line that refuses it
    };
    const Kind kinds[] = {
        {Input::TrustStore, "the trust store cannot be read: "},
        {Input::Certificate, "cannot read the certificate: "},
        {Input::Key, "cannot read the key: "},
        {Input::Certificates, "cannot read the certificates: "},
    };
    struct Row {
        const char* name;
        Layout layout;
        bool read;
    };
    const Row rows[] = {
        {"her link to root's 0600 file", Layout::HerLink, false},
        {"her FIFO", Layout::HerFifo, false},
        {"root's 0600 file in her folder", Layout::RootsFile, false},
        {"her own file", Layout::HerFile, true},
    };
    for (const Kind& kind : kinds) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(NameOf(kind.input)) + ": " + row.name);
            const std::string at = Plant(kind.input, row.layout);
            std::unique_ptr<lumaris::testing::FifoGuard> fifo;
            if (row.layout == Layout::HerFifo)
                fifo = std::make_unique<lumaris::testing::FifoGuard>(at, std::chrono::milliseconds(200));
            std::string why;
            EXPECT_EQ(Use(kind.input, at, why), row.read) << why;
            if (fifo) EXPECT_FALSE(fifo->Waited()) << "the read waited on her FIFO";
            if (!row.read) {
                EXPECT_EQ(why.rfind(kind.refusal, 0), 0u) << why;
                EXPECT_NE(why.find(at), std::string::npos) << why;  // names the path
            }
        }
    }
}

}  // namespace
