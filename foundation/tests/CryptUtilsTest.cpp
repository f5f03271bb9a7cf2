/*
 * Checks who signed a file and whether others could change it, using files signed on the spot by
 * test certificate authorities. A ProfileScope supplies the folder for the files and the settings
 * the checks read, such as the pinned anchor and the path of the codesign tool. Tests that need a
 * special tool write a shell script and name it through Update before making the call. The
 * signer's chain travels as one string, leaf first, its names joined by {|}. CheckedCode brings
 * the single checks together into one result and gives out a descriptor when the file is verified.
 */
#include "foundation/CryptUtils.h"

#include <gtest/gtest.h>
#include <json/value.h>
#include <sys/stat.h>

#include <filesystem>
#include <iostream>

#include "platform/codesign/CodeSignature.h"
#include "platform/process/Spawn.h"
#include "testing/support/CodeSigningProfile.h"
#include "testing/support/LogCapture.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/TestCa.h"
#include "testing/support/ToolPaths.h"

using lumaris::testing::CertificateUse;
using lumaris::testing::LogCapture;
using lumaris::testing::MakeDirs;
using lumaris::testing::ProfileScope;
using lumaris::testing::TempDir;
using lumaris::testing::TestCa;
using lumaris::testing::TestCertificate;
using lumaris::testing::WriteFile;

namespace {

// A trust store of two anchors, the maker's and another company's; the maker's anchor is pinned.
class CryptUtilsTest : public ::testing::Test {
protected:
    // Only the first two authorities go into the trust store. The third signs just as well, which
    // gives a signature that is sound in itself but leads to an anchor outside the store.
    void SetUp() override {
        maker_ = std::make_unique<TestCa>(profile_.Dir(), "Orvex Test Root", "maker-ca");
        foreign_ = std::make_unique<TestCa>(profile_.Dir(), "Foreign Root", "foreign-ca");
        untrusted_ = std::make_unique<TestCa>(profile_.Dir(), "Untrusted Root", "untrusted-ca");
        lumaris::testing::TrustForCodeSigning(profile_, *maker_, *foreign_);
    }

    // The name is part of the content, so files with different names differ in their bytes. A null
    // cert leaves the file unsigned. A failed signing is recorded without stopping the test, and
    // the path is returned all the same.
    std::string Signed(const std::string& name, const TestCertificate* cert) {
        const std::string path = profile_.Dir() + "/" + name;
        WriteFile(path, "code of " + name);
        if (cert) {
            std::string error;
            EXPECT_TRUE(
                lumaris::platform::codesign::Sign(path, cert->certificateFile, cert->keyFile, "", error))
                << error;
        }
        return path;
    }

    // Declared first, so destroyed last: the authorities below are built on its folder.
    ProfileScope profile_;
    std::unique_ptr<TestCa> maker_, foreign_, untrusted_;
};

TEST_F(CryptUtilsTest, SignerChainAndMakerChecks) {
    const TestCertificate makerLeaf = maker_->IssueLeaf("Orvex Systems Incorporated");
    const TestCertificate foreignLeaf = foreign_->IssueLeaf("Foreign Corp");
    // Same subject as the maker's leaf but issued by the other company's authority: the name check
    // passes and only the anchor check tells them apart.
    const TestCertificate impostor = foreign_->IssueLeaf("Orvex Systems Incorporated");
    const TestCertificate untrustedLeaf = untrusted_->IssueLeaf("Orvex Systems Incorporated");
    struct Row {
        const char* name;
        std::string path;
        int32_t result;
        std::string chain;
        bool makerName;
        bool makerAnchor;
        bool reported;  // "Certificate validation failed..."
    };
    const Row rows[] = {
        {"maker", Signed("maker.dylib", &makerLeaf), 0, "Orvex Systems Incorporated{|}Orvex Test Root", true,
         true, false},
        {"another trusted company", Signed("foreign.dylib", &foreignLeaf), 0, "Foreign Corp{|}Foreign Root",
         false, false, false},
        {"maker's name under another anchor", Signed("impostor.dylib", &impostor), 0,
         "Orvex Systems Incorporated{|}Foreign Root", true, false, false},
        {"untrusted anchor", Signed("untrusted.dylib", &untrustedLeaf), 1, "", false, false, true},
        {"unsigned", Signed("unsigned.dylib", nullptr), 1, "", false, false, true},
        {"nothing at the path", profile_.Dir() + "/none.dylib", 1, "", false, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture log;
        // The outputs start with leftovers. Rows that fail expect an empty chain, so a call that
        // returns 1 must clear it instead of leaving it alone.
        std::string chain = "stale";
        std::string anchor = "stale";
        EXPECT_EQ(CryptUtils::GetSignerName(row.path, chain, &anchor), row.result);
        EXPECT_EQ(chain, row.chain);
        EXPECT_EQ(CryptUtils::CheckSignerName(chain), row.makerName);
        EXPECT_EQ(CryptUtils::CheckSignerAnchor(anchor), row.makerAnchor);
        bool reported = false;
        for (const auto& line : log.Lines()) {
            if (line.message.rfind("Certificate validation failed. CodeSign verify output: : ", 0) == 0) {
                reported = true;
                EXPECT_EQ(line.level, 50);
                EXPECT_EQ(line.className, "CryptUtils");
            }
        }
        EXPECT_EQ(reported, row.reported);
        if (!row.reported) {
            EXPECT_TRUE(log.Lines().empty());
        }
    }
}

// No tool, or one that does not end: no chain. A tool past its bound is ended and the check says so.
TEST_F(CryptUtilsTest, NoToolOrOneThatDoesNotEndMeansNoChain) {
    // The destructor runs after a failed ASSERT too, so the 1 s bound does not reach the tests
    // that follow.
    struct BoundScope {
        BoundScope() { lumaris::platform::testhooks::SetToolBound(std::chrono::seconds(1)); }
        ~BoundScope() { lumaris::platform::testhooks::SetToolBound(std::chrono::milliseconds(0)); }
    } bound;
    const TestCertificate makerLeaf = maker_->IssueLeaf("Orvex Systems Incorporated");
    const std::string path = Signed("lib.dylib", &makerLeaf);
    const std::string endless = profile_.Dir() + "/codesign";
    // The sleep is a child of the shell and inherits its output, so ending the shell alone would
    // leave a process holding that output open for the rest of the 6 s.
    WriteFile(endless, "#!/bin/sh\nsleep 6 & wait\n");  // does not end for 6 s
    ASSERT_EQ(::chmod(endless.c_str(), 0755), 0);
    struct Row {
        std::string tool;
        std::string line;  // the one line logged, if any
    };
    const Row rows[] = {
        {profile_.Dir() + "/no-such-tool", ""},
        {profile_.Dir(), ""},
        {endless, "Certificate validation failed: " + endless + " did not end within 1 s: it was ended"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.tool);
        Json::Value tools(Json::objectValue);
        tools["codesign"] = row.tool;
        Json::Value extra(Json::objectValue);
        extra["tools"] = tools;
        profile_.Update(extra);
        LogCapture log;
        std::string chain;
        EXPECT_EQ(CryptUtils::GetSignerName(path, chain), 1);
        EXPECT_EQ(chain, "");
        if (row.line.empty())
            EXPECT_TRUE(log.Lines().empty());
        else
            EXPECT_TRUE(log.Has(row.line));
    }
}

// Only the part before the first {|} counts, and it has to match as a whole: Clone at the end or
// Not in front fails it. Letter case, commas and full stops make no difference, and Inc may stand
// for Incorporated. So "ORVEX INC{|}x" passes on ORVEX INC, whereas "Foreign Corp{|}Orvex Systems
// Incorporated" fails on Foreign Corp.
TEST(CryptUtils, CheckSignerNameLooksAtTheSignerOnly) {
    struct Row {
        const char* chain;
        bool maker;
    };
    const Row rows[] = {
        {"Orvex Systems Incorporated{|}Orvex Code Signing CA{|}Orvex Root", true},
        {"Orvex Systems Inc", true},
        {"ORVEX INC{|}x", true},
        {"Orvex, Systems. Incorporated", true},
        {"Orvex Systems Inc.", true},
        {"Foreign Corp{|}Orvex Systems Incorporated", false},
        {"Foreign Corp{|}Orvex Systems Incorporated Root", false},
        {"Not Orvex Systems Incorporated", false},
        {"Orvex Systems Incorporated Clone", false},
        {"Orvex", false},
        {"", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.chain);
        EXPECT_EQ(CryptUtils::CheckSignerName(row.chain), row.maker);
    }
}

TEST(CryptUtils, CheckSignerAnchorNeedsAPin) {
    const std::string pin(64, 'a');
    {
        // With no pin configured no anchor may pass, the empty one included, or a missing setting
        // would let through a file whose anchor is unknown. The braces end this profile before the
        // next one is made.
        ProfileScope profile;
        EXPECT_EQ(CryptUtils::PinnedAnchor(), "");
        EXPECT_FALSE(CryptUtils::CheckSignerAnchor(pin));
        EXPECT_FALSE(CryptUtils::CheckSignerAnchor(""));
    }
    Json::Value extra(Json::objectValue);
    extra["codeSigningAnchorSha256"] = pin;
    ProfileScope profile(extra);
    EXPECT_TRUE(CryptUtils::CheckSignerAnchor(pin));
    // Hex digits match in either case, but the length has to be exact, and the right anchor given
    // twice over is still not the pin.
    EXPECT_TRUE(CryptUtils::CheckSignerAnchor(std::string(64, 'A')));
    EXPECT_FALSE(CryptUtils::CheckSignerAnchor(std::string(63, 'a')));
    EXPECT_FALSE(CryptUtils::CheckSignerAnchor(pin + "{|}" + pin));
    EXPECT_FALSE(CryptUtils::CheckSignerAnchor(""));
}

TEST(CryptUtils, RunCodesignCollectsPrefixedLines) {
    ProfileScope profile;
    const std::string tool = profile.Dir() + "/tool.sh";
    WriteFile(
        tool,
        "#!/bin/sh\necho \"Authority=A\"\necho \"Other=B\" >&2\necho \"Authority=C\" >&2\necho \"$1\"\n");
    ::chmod(tool.c_str(), 0755);
    Json::Value tools(Json::objectValue);
    tools["codesign"] = tool;
    Json::Value extra(Json::objectValue);
    extra["tools"] = tools;
    profile.Update(extra);
    // Lines that start with the prefix are appended without it. A from standard output, C from
    // standard error and D, echoed from the first argument, follow the X already there, while
    // Other=B is dropped. So out is added to, not replaced, and both streams are read in the order
    // written.
    std::string out = "X";
    CryptUtils::RunCodesign({"Authority=D"}, "Authority=", out);
    EXPECT_EQ(out, "X{|}A{|}C{|}D");
}

// The code-signing tool the profile names is started only when it is a program this process may
// start (the walks' OpenProgramAtPath), and then that very file: one in a folder every user may write,
// or another user's in a folder of root's, is not run, and the refusal says why.
TEST(CryptUtils, CodesignToolOthersMayChangeIsNotRun) {
    struct Row {
        const char* name;
        mode_t folderMode;
        uid_t toolOwner;  // -1: this process's user
        const char* why;
    } rows[] = {
        {"in a folder every user may write", 0777, static_cast<uid_t>(-1), "may change"},
        {"another user's tool", 0755, 2001, "uid 2001"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Giving a file to uid 2001 takes root. Only that row is passed over; the folder row still
        // runs for an ordinary user.
        if (row.toolOwner != static_cast<uid_t>(-1) && ::geteuid() != 0) {
            std::cout << "skipped without root: " << row.name << "\n";
            continue;
        }
        ProfileScope profile;
        const std::string folder = profile.Dir() + "/tools";
        MakeDirs(folder);
        const std::string tool = folder + "/tool.sh";
        // The script creates this file as soon as it runs, which tells a tool that was never
        // started from one whose output was merely ignored.
        const std::string ran = profile.Dir() + "/ran";
        WriteFile(tool, "#!/bin/sh\ntouch \"" + ran + "\"\necho \"Authority=A\"\n");
        ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
        if (row.toolOwner != static_cast<uid_t>(-1))
            ASSERT_EQ(::chown(tool.c_str(), row.toolOwner, row.toolOwner), 0);
        ASSERT_EQ(::chmod(folder.c_str(), row.folderMode), 0);
        Json::Value extra(Json::objectValue);
        extra["tools"]["codesign"] = tool;
        profile.Update(extra);
        LogCapture log;
        std::string out;
        CryptUtils::RunCodesign({"-dvv"}, "Authority=", out);
        EXPECT_EQ(out, "");
        EXPECT_FALSE(std::filesystem::exists(ran));
        std::string said;
        for (const auto& line : log.Lines())
            if (line.message.find("Not starting the code-signing tool") != std::string::npos) said += line.message;
        EXPECT_NE(said.find(row.why), std::string::npos) << said;
        ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    }
}

TEST(CryptUtils, ProtectedLocationTable) {
    TempDir dir;
    const std::string base = dir.Path();
    struct Row {
        const char* name;
        // Runs only when the row's turn comes. Rows that build something use their own lettered
        // folder, so the modes and links of one do not touch another.
        std::function<std::string()> prepare;
        bool ok;
    };
    // Only the file's own folder gets folderMode; those above it keep what MakeDirs gave them.
    // Using chmod makes a mode such as 0777 exact whatever the umask.
    auto file = [&](const std::string& rel, mode_t folderMode, mode_t fileMode) {
        const std::string path = base + "/" + rel;
        const std::string folder = std::filesystem::path(path).parent_path().string();
        MakeDirs(folder);
        WriteFile(path, "x");
        ::chmod(folder.c_str(), folderMode);
        ::chmod(path.c_str(), fileMode);
        return path;
    };
    // A folder open to all lets anyone rename or replace what is in it, however private the file's
    // own mode. With the sticky bit, 01777, only the owner of the entry or of the folder, or root,
    // may do that, so that row passes.
    const Row rows[] = {
        {"private folder", [&] { return file("a/lib", 0700, 0600); }, true},
        {"readable by all", [&] { return file("b/lib", 0755, 0644); }, true},
        {"file writable by the group", [&] { return file("c/lib", 0700, 0660); }, false},
        {"file writable by all", [&] { return file("d/lib", 0700, 0666); }, false},
        {"folder writable by all", [&] { return file("e/lib", 0777, 0600); }, false},
        {"folder writable by all, sticky", [&] { return file("f/lib", 01777, 0600); }, true},
        {"folder above writable by all",
         [&] {
             // The helper sets the mode of h alone; opening g lets others move h aside and put
             // their own in its place.
             auto p = file("g/h/lib", 0700, 0600);
             ::chmod((base + "/g").c_str(), 0777);
             return p;
         },
         false},
        {"link to a file",
         [&] {
             // The target has the modes of the private folder row, which passes; a link as the
             // last part of the path is what is refused.
             auto target = file("i/lib", 0700, 0600);
             std::filesystem::create_symlink(target, base + "/i/link");
             return base + "/i/link";
         },
         false},
        {"folder reached through a link",
         [&] {
             // On the way to the file a link is accepted, provided both its own folder and the
             // place it leads to are protected. The next two rows each break one of these.
             file("j/real/lib", 0700, 0600);
             std::filesystem::create_symlink(base + "/j/real", base + "/j/alias");
             return base + "/j/alias/lib";
         },
         true},
        {"link in a folder writable by all",
         [&] {
             // The real folder is private, but others could replace the link itself, since it sits
             // in open.
             file("k/real/lib", 0700, 0600);
             MakeDirs(base + "/k/open");
             ::chmod((base + "/k/open").c_str(), 0777);
             std::filesystem::create_symlink(base + "/k/real", base + "/k/open/alias");
             return base + "/k/open/alias/lib";
         },
         false},
        {"link into a folder writable by all",
         [&] {
             // Here the link is out of others' reach and the folder it leads to is not.
             file("l/open/lib", 0777, 0600);
             std::filesystem::create_symlink(base + "/l/open", base + "/l/alias");
             return base + "/l/alias/lib";
         },
         false},
        {"folder", [&] { return base; }, false},
        {"nothing", [&] { return base + "/missing"; }, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string why;
        EXPECT_EQ(CryptUtils::IsProtectedLocation(row.prepare(), why), row.ok) << why;
        EXPECT_EQ(why.empty(), row.ok);
    }
}

}  // namespace

namespace {

// Another suite name over the same fixture, so the trust store and the pin are in place here too.
class CheckedCodeTest : public CryptUtilsTest {};

TEST_F(CheckedCodeTest, ResultsTable) {
    const TestCertificate makerLeaf = maker_->IssueLeaf("Orvex Systems Incorporated");
    const TestCertificate foreignLeaf = foreign_->IssueLeaf("Foreign Corp");
    struct Row {
        const char* name;
        std::function<std::string()> prepare;
        CryptUtils::CheckedCode::Result result;
        std::string chain;
    };
    // A refusal because of who signed still reports the chain that was read; the file others may
    // write reports none, though the maker signed it.
    const Row rows[] = {
        {"maker", [&] { return Signed("maker.dylib", &makerLeaf); }, CryptUtils::CheckedCode::kVerified,
         "Orvex Systems Incorporated{|}Orvex Test Root"},
        {"another company", [&] { return Signed("foreign.dylib", &foreignLeaf); },
         CryptUtils::CheckedCode::kNotMaker, "Foreign Corp{|}Foreign Root"},
        {"unsigned", [&] { return Signed("unsigned.dylib", nullptr); },
         CryptUtils::CheckedCode::kNoSignerChain, ""},
        {"changeable by others",
         [&] {
             auto p = Signed("open.dylib", &makerLeaf);
             ::chmod(p.c_str(), 0666);
             return p;
         },
         CryptUtils::CheckedCode::kNotProtected, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = row.prepare();
        CryptUtils::CheckedCode code(path);
        EXPECT_EQ(code.result(), row.result) << code.why();
        EXPECT_EQ(code.chain(), row.chain);
        EXPECT_EQ(code.verified(), row.result == CryptUtils::CheckedCode::kVerified);
        if (code.verified()) {
            // The descriptor must be open on the very file the path names, which equal inode
            // numbers show. A caller that reads through it no longer depends on what the path
            // comes to name later.
            struct stat a {
            }, b{};
            ASSERT_EQ(::fstat(code.descriptor(), &a), 0);
            ASSERT_EQ(::stat(path.c_str(), &b), 0);
            EXPECT_EQ(a.st_ino, b.st_ino);
        } else {
            EXPECT_EQ(code.descriptor(), -1);
            EXPECT_FALSE(code.why().empty());
        }
    }
}

// A file checked under a temporary name with the signature of the name it will have: that signature
// vouches for the very bytes it was made over, and only when asked for.
TEST_F(CheckedCodeTest, TheSignatureOfTheNameToComeIsUsedWhenNamed) {
    const TestCertificate makerLeaf = maker_->IssueLeaf("Orvex Systems Incorporated");
    const std::string final = Signed("tool.bin", &makerLeaf);
    const std::string temporary = final + ".part";
    // Only the code file moves. Its signature stays with the old name, which is why the row that
    // gives no name expects no chain for the .part file.
    ASSERT_EQ(::rename(final.c_str(), temporary.c_str()), 0);
    const std::string other = profile_.Dir() + "/other.part";
    WriteFile(other, "other code");
    struct Row {
        const char* name;
        std::string path;
        std::string signatureOf;
        CryptUtils::CheckedCode::Result result;
    };
    const Row rows[] = {
        {"the signed bytes, the name to come", temporary, final, CryptUtils::CheckedCode::kVerified},
        {"the signed bytes, no name given", temporary, "", CryptUtils::CheckedCode::kNoSignerChain},
        {"other bytes, the name to come", other, final, CryptUtils::CheckedCode::kNoSignerChain},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CryptUtils::CheckedCode code(row.path, row.signatureOf);
        EXPECT_EQ(code.result(), row.result) << code.why();
        EXPECT_EQ(code.chain(), row.result == CryptUtils::CheckedCode::kVerified
                                    ? "Orvex Systems Incorporated{|}Orvex Test Root"
                                    : "");
    }
}

// A tool that vouches for the file and then puts another file in its place: the file that was
// opened is no longer the one the path names.
TEST_F(CheckedCodeTest, FileReplacedDuringTheCheckIsRefused) {
    // Left unsigned, as the script below supplies the answers the check asks for.
    const std::string path = Signed("swapped.dylib", nullptr);
    const std::string tool = profile_.Dir() + "/swapping-tool.sh";
    // Asked with -dvv, the script names the maker and the pinned root, then copies the file and
    // moves the copy over it. The bytes stay the same and the inode changes, so comparing contents
    // would miss the swap. Any other call gets a line saying that its fourth argument meets the
    // requirement.
    WriteFile(tool,
              "#!/bin/sh\n"
              "if [ \"$1\" = \"-dvv\" ]; then\n"
              "  echo 'Authority=Orvex Systems Incorporated'\n"
              "  echo 'AnchorSHA256=" +
                  maker_->RootSha256() +
                  "'\n"
                  "  cp \"$2\" \"$2.new\" && mv \"$2.new\" \"$2\"\n"
                  "else\n"
                  "  echo \"$4: explicit requirement satisfied\"\n"
                  "fi\n");
    ::chmod(tool.c_str(), 0755);
    Json::Value tools(Json::objectValue);
    tools["codesign"] = tool;
    Json::Value extra(Json::objectValue);
    extra["tools"] = tools;
    profile_.Update(extra);

    // With signer and anchor both right, the swap is what is left to refuse, so the result has to
    // be kChanged and not kNotMaker or kNoSignerChain.
    CryptUtils::CheckedCode code(path);
    EXPECT_EQ(code.result(), CryptUtils::CheckedCode::kChanged) << code.why();
    EXPECT_EQ(code.descriptor(), -1);
}

}  // namespace
