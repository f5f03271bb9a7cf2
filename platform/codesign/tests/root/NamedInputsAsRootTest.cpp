// Runs as root with a console user: the trust store and the inputs of a signing that lie in her home
// are read as her, through the walks, and handed to OpenSSL as bytes. Her link to root's closed file,
// her FIFO and root's closed file lying in her folder are refused; her own file is taken.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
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
