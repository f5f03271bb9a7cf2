/*
 * Checks signing and verification of files and bundles end to end, against certificates issued on
 * the spot in a temporary folder. Nearly all tests share one cycle: write content, sign it,
 * disturb one thing, then compare the status and the reason that Verify gives. Tables hold rows
 * whose preparation runs inside the loop, so a row touches the disk only at its turn. The fixture
 * trusts a single root, which separates a signature that does not match from one that matches but
 * comes from the wrong signer. One signature is built with OpenSSL directly, because Sign takes a
 * single certificate.
 */
#include "platform/codesign/CodeSignature.h"

#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "testing/support/FifoGuard.h"
#include "testing/support/TempDir.h"
#include "testing/support/TestCa.h"

namespace cs = lumaris::platform::codesign;
using lumaris::testing::CertificateUse;
using lumaris::testing::FifoGuard;
using lumaris::testing::ReadFile;
using lumaris::testing::TempDir;
using lumaris::testing::TestCa;
using lumaris::testing::TestCertificate;
using lumaris::testing::WriteFile;

namespace {

// Two unrelated authorities share one temporary folder, kept apart by their last constructor
// argument. leaf_ is the ordinary signer and trust_ names the file of the maker's root alone, so
// whatever foreign_ issues can match its content and still be untrusted.
class CodeSignatureTest : public ::testing::Test {
protected:
    void SetUp() override {
        maker_ = std::make_unique<TestCa>(dir_.Path(), "Orvex Test Root", "maker-ca");
        foreign_ = std::make_unique<TestCa>(dir_.Path(), "Foreign Root", "foreign-ca");
        leaf_ = maker_->IssueLeaf("Orvex Systems Incorporated");
        trust_ = maker_->Root().certificateFile;
    }

    std::string File(const std::string& name, const std::string& content = "library bytes\n") {
        std::string path = dir_ / name;
        WriteFile(path, content);
        return path;
    }

    // The assertion sits in a void helper because ASSERT_TRUE returns from the enclosing function,
    // which the string-returning lambdas of the tables could not compile. A failure here therefore
    // ends only this helper: the calling test runs on, already marked as failed.
    void SignWith(const std::string& path, const TestCertificate& cert, const std::string& extra = "") {
        std::string error;
        ASSERT_TRUE(cs::Sign(path, cert.certificateFile, cert.keyFile, extra, error)) << error;
    }

    // Declared first so that it is destroyed last: the authorities below are built on its path.
    TempDir dir_;
    std::unique_ptr<TestCa> maker_;
    std::unique_ptr<TestCa> foreign_;
    TestCertificate leaf_;
    std::string trust_;
};

// All rows work in the same folder, so each needs file names of its own. A signature left under a
// reused name would be found by a later row and turn, for example, the expected NotSigned into
// something else.
TEST_F(CodeSignatureTest, FileSignaturesTable) {
    struct Row {
        const char* name;
        std::function<std::string()> prepare;  // the path to verify
        cs::Status status;
        std::vector<std::string> authorities;  // checked when not empty
    };
    const std::vector<std::string> makerChain{"Orvex Systems Incorporated", "Orvex Test Root"};
    const Row rows[] = {
        {"signed by the maker",
         [&] {
             auto p = File("good.dylib");
             SignWith(p, leaf_);
             return p;
         },
         cs::Status::Valid, makerChain},
        {"content changed after signing",
         [&] {
             auto p = File("changed.dylib");
             SignWith(p, leaf_);
             // Only the content is replaced; the signature beside it still speaks for the old
             // bytes.
             WriteFile(p, "library bytes, changed\n");
             return p;
         },
         cs::Status::Invalid,
         {}},
        {"another file's signature",
         [&] {
             // The two contents must differ. A file's signature covers its bytes and not its name,
             // so with equal contents the copied signature would match b as well.
             auto a = File("a.dylib", "first\n");
             auto b = File("b.dylib", "second\n");
             SignWith(a, leaf_);
             std::filesystem::copy_file(a + ".sig", b + ".sig");
             return b;
         },
         cs::Status::Invalid,
         {}},
        {"unsigned", [&] { return File("unsigned.dylib"); }, cs::Status::NotSigned, {}},
        {"garbage signature",
         [&] {
             auto p = File("garbage.dylib");
             // A signature that is present but cannot be parsed counts as Invalid; NotSigned is
             // kept for a missing one.
             WriteFile(p + ".sig", "not a signature at all");
             return p;
         },
         cs::Status::Invalid,
         {}},
        {"empty signature",
         [&] {
             auto p = File("empty-sig.dylib");
             // An existing empty file is likewise Invalid and must not be taken for an absent
             // signature.
             WriteFile(p + ".sig", "");
             return p;
         },
         cs::Status::Invalid,
         {}},
        {"truncated signature",
         [&] {
             auto p = File("truncated.dylib");
             SignWith(p, leaf_);
             // The outer DER length still announces the full size, so half of the bytes cannot be
             // parsed.
             std::string sig = ReadFile(p + ".sig");
             WriteFile(p + ".sig", sig.substr(0, sig.size() / 2));
             return p;
         },
         cs::Status::Invalid,
         {}},
        {"signer from an untrusted authority",
         [&] {
             auto p = File("foreign.dylib");
             // The content matches, so the verdict comes from the chain alone. No extra
             // certificates are passed, so the signature carries just the leaf, and the reported
             // authorities stop at "Foreign Corp" without naming its root.
             SignWith(p, foreign_->IssueLeaf("Foreign Corp"));
             return p;
         },
         cs::Status::Untrusted,
         {"Foreign Corp"}},
        {"certificate not for code signing",
         [&] {
             auto p = File("server.dylib");
             // Issued by the trusted root, so that the key usage is the one thing left to refuse.
             SignWith(p, maker_->IssueLeaf("Orvex Systems Incorporated", CertificateUse::ServerAuth));
             return p;
         },
         cs::Status::Untrusted,
         {}},
        {"certificate without extended usage",
         [&] {
             auto p = File("plain.dylib");
             // X.509 reads a missing extended key usage as no restriction; here the code-signing
             // usage has to be stated, so its absence is refused too.
             SignWith(p, maker_->IssueLeaf("Orvex Systems Incorporated", CertificateUse::NoExtendedUsage));
             return p;
         },
         cs::Status::Untrusted,
         {}},
        {"expired certificate",
         [&] {
             auto p = File("expired.dylib");
             // Issuer and usage are good; with -1 in place of a lifetime such as 365, only the
             // validity period stands in the way.
             SignWith(p, maker_->IssueLeaf("Orvex Systems Incorporated", CertificateUse::CodeSigning, -1));
             return p;
         },
         cs::Status::Untrusted,
         {}},
        {"nothing at the path", [&] { return dir_ / "missing.dylib"; }, cs::Status::NoSuchPath, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = row.prepare();
        cs::Verification v = cs::Verify(path, trust_);
        EXPECT_EQ(v.status, row.status) << v.detail;
        if (!row.authorities.empty()) {
            EXPECT_EQ(v.signer.authorities, row.authorities);
        }
        // The anchor and the reason exclude each other: a Valid result names the anchor and leaves
        // the detail empty, and any other status does the opposite.
        if (row.status == cs::Status::Valid) {
            EXPECT_EQ(v.signer.anchorSha256, maker_->RootSha256());
            EXPECT_TRUE(v.detail.empty());
        } else {
            EXPECT_TRUE(v.signer.anchorSha256.empty());
            EXPECT_FALSE(v.detail.empty());
        }
    }
}

// The trust store holds the root only, so the link between leaf and root has to travel inside the
// signature.
TEST_F(CodeSignatureTest, ChainThroughAnIntermediateEndsAtTheAnchor) {
    TestCertificate intermediate = maker_->IssueIntermediate("Orvex Code Signing CA");
    TestCertificate leaf =
        maker_->IssueLeaf("Orvex Systems Incorporated", CertificateUse::CodeSigning, 365, &intermediate);
    auto p = File("chained.dylib");
    SignWith(p, leaf, intermediate.certificateFile);
    cs::Verification v = cs::Verify(p, trust_);
    ASSERT_EQ(v.status, cs::Status::Valid) << v.detail;
    EXPECT_EQ(v.signer.authorities, (std::vector<std::string>{"Orvex Systems Incorporated",
                                                              "Orvex Code Signing CA", "Orvex Test Root"}));
    EXPECT_EQ(v.signer.anchorSha256, maker_->RootSha256());

    // Without the intermediate in the signature the chain cannot be built.
    auto q = File("unchained.dylib");
    SignWith(q, leaf);
    EXPECT_EQ(cs::Verify(q, trust_).status, cs::Status::Untrusted);
}

// One unchanged signature is judged against different stores, so each change of status is due to
// the store alone.
TEST_F(CodeSignatureTest, TrustStoreDecidesWhoIsTrusted) {
    auto p = File("lib.dylib");
    SignWith(p, foreign_->IssueLeaf("Foreign Corp"));
    EXPECT_EQ(cs::Verify(p, trust_).status, cs::Status::Untrusted);
    // An empty store name, like the missing file below, trusts nobody: the result is Untrusted,
    // with no fallback to the system's certificates.
    EXPECT_EQ(cs::Verify(p, "").status, cs::Status::Untrusted);
    EXPECT_EQ(cs::Verify(p, dir_ / "no-such-store.pem").status, cs::Status::Untrusted);

    // A store of several anchors trusts each of them; the anchor is reported.
    const std::string both = dir_ / "both.pem";
    lumaris::testing::ConcatenateFiles(both,
                                       {maker_->Root().certificateFile, foreign_->Root().certificateFile});
    cs::Verification v = cs::Verify(p, both);
    ASSERT_EQ(v.status, cs::Status::Valid) << v.detail;
    EXPECT_EQ(v.signer.authorities, (std::vector<std::string>{"Foreign Corp", "Foreign Root"}));
    // The foreign root comes second in the joined file, so this also shows that reading does not
    // end at the first certificate.
    EXPECT_EQ(v.signer.anchorSha256, foreign_->RootSha256());
}

// Both signers are good on their own, with certificates from the trusted root and digests of the
// right content. Their number is thus the only ground for refusal, which the exact text of the
// detail confirms.
TEST_F(CodeSignatureTest, TwoSignersAreRefused) {
    auto p = File("twice.dylib");
    TestCertificate second = maker_->IssueLeaf("Orvex Systems Incorporated");
    // Hands the certificate and the key to the caller, who must free them. The BIOs can go at
    // once, since the parsed objects do not depend on them.
    auto load = [](const TestCertificate& c, X509*& cert, EVP_PKEY*& key) {
        BIO* cb = BIO_new_file(c.certificateFile.c_str(), "r");
        BIO* kb = BIO_new_file(c.keyFile.c_str(), "r");
        cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
        key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
        BIO_free(cb);
        BIO_free(kb);
    };
    X509 *c1, *c2;
    EVP_PKEY *k1, *k2;
    load(leaf_, c1, k1);
    load(second, c2, k2);
    BIO* data = BIO_new_file(p.c_str(), "rb");
    // CMS_PARTIAL leaves the structure open so that signers can be added before CMS_final computes
    // the digests. CMS_DETACHED keeps the content out of it, and CMS_BINARY prevents line-end
    // translation, which would change the digested bytes.
    CMS_ContentInfo* cms = CMS_sign(nullptr, nullptr, nullptr, data, CMS_DETACHED | CMS_BINARY | CMS_PARTIAL);
    ASSERT_NE(cms, nullptr);
    // The add1 call takes its own references, so the certificates and keys still have to be freed
    // below.
    ASSERT_NE(CMS_add1_signer(cms, c1, k1, EVP_sha256(), 0), nullptr);
    ASSERT_NE(CMS_add1_signer(cms, c2, k2, EVP_sha256(), 0), nullptr);
    // CMS_final digests from the current position, so it has to start at the first byte for the
    // signatures to cover the whole file.
    BIO_reset(data);
    ASSERT_EQ(CMS_final(cms, data, nullptr, CMS_DETACHED | CMS_BINARY), 1);
    BIO* out = BIO_new_file((p + ".sig").c_str(), "wb");
    ASSERT_EQ(i2d_CMS_bio(out, cms), 1);
    // Closing flushes the buffered output; Verify must not read the file before that.
    BIO_free(out);
    BIO_free(data);
    CMS_ContentInfo_free(cms);
    X509_free(c1);
    X509_free(c2);
    EVP_PKEY_free(k1);
    EVP_PKEY_free(k2);
    cs::Verification v = cs::Verify(p, trust_);
    EXPECT_EQ(v.status, cs::Status::Invalid);
    EXPECT_EQ(v.detail, "the signature must have exactly one signer");
}

TEST_F(CodeSignatureTest, BundleSignatureCoversEveryEntry) {
    const std::string bundle = dir_ / "Tool.app";
    WriteFile(bundle + "/Contents/Info.plist", "<plist/>");
    WriteFile(bundle + "/Contents/MacOS/Tool", "binary");
    // The manifest records a link by its text, here "link Contents/Link -> MacOS/Tool".
    std::filesystem::create_symlink("MacOS/Tool", bundle + "/Contents/Link");
    EXPECT_EQ(cs::SignaturePath(bundle, true), bundle + "/Contents/_CodeSignature/CodeSignature.p7s");
    SignWith(bundle, leaf_);
    ASSERT_EQ(cs::Verify(bundle, trust_).status, cs::Status::Valid);

    // Other files in the signature folder are not covered.
    WriteFile(bundle + "/Contents/_CodeSignature/notes", "x");
    EXPECT_EQ(cs::Verify(bundle, trust_).status, cs::Status::Valid);

    // Each undo must restore exactly the signed state, because the next row starts from it.
    struct Change {
        const char* name;
        std::function<void()> apply;
        std::function<void()> undo;
    };
    const Change changes[] = {
        {"file content", [&] { WriteFile(bundle + "/Contents/MacOS/Tool", "patched"); },
         [&] { WriteFile(bundle + "/Contents/MacOS/Tool", "binary"); }},
        {"added file", [&] { WriteFile(bundle + "/Contents/Extra", "x"); },
         [&] { std::filesystem::remove(bundle + "/Contents/Extra"); }},
        {"added folder", [&] { std::filesystem::create_directory(bundle + "/Contents/Plugins"); },
         [&] { std::filesystem::remove(bundle + "/Contents/Plugins"); }},
        {"removed file", [&] { std::filesystem::remove(bundle + "/Contents/Info.plist"); },
         [&] { WriteFile(bundle + "/Contents/Info.plist", "<plist/>"); }},
        {"link target",
         [&] {
             std::filesystem::remove(bundle + "/Contents/Link");
             // The new target exists as well, so the changed text of the link is what breaks the
             // signature, not a dangling link.
             std::filesystem::create_symlink("Info.plist", bundle + "/Contents/Link");
         },
         [&] {
             std::filesystem::remove(bundle + "/Contents/Link");
             std::filesystem::create_symlink("MacOS/Tool", bundle + "/Contents/Link");
         }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        change.apply();
        EXPECT_EQ(cs::Verify(bundle, trust_).status, cs::Status::Invalid);
        change.undo();
        // Besides guarding the next row, this shows that a file rewritten with its old content
        // verifies again: the manifest holds digests and paths, not times.
        EXPECT_EQ(cs::Verify(bundle, trust_).status, cs::Status::Valid);
    }
}

TEST_F(CodeSignatureTest, ManifestIsOrderedAndRefusesWhatCannotBeSigned) {
    const std::string bundle = dir_ / "B.app";
    WriteFile(bundle + "/b", "2");
    WriteFile(bundle + "/a/z", "1");
    std::string manifest, error;
    ASSERT_TRUE(cs::ManifestOf(bundle, manifest, error)) << error;
    // "b" was written first but is listed last, as the order follows the relative path, and the
    // folder "a" precedes "a/z". The digests are of the one-byte contents "1" and "2".
    EXPECT_EQ(manifest,
              "dir a\n"
              "file 6b86b273ff34fce19d6b804eff5a3f5747ada4eaa22f1d49c01e52ddb7875b4b a/z\n"
              "file d4735e3a265e16eee03f59718b9b5d03019c07d8b6c51f90da3a666eec13ab35 b\n");
    ASSERT_EQ(::mkfifo((bundle + "/pipe").c_str(), 0600), 0);
    EXPECT_FALSE(cs::ManifestOf(bundle, manifest, error));
    // Removed so that the line end in the next name is the only cause of the second failure.
    std::filesystem::remove(bundle + "/pipe");
    // The manifest has one line per entry, so this name would spread a single entry over two
    // lines, the second being "end".
    WriteFile(bundle + "/line\nend", "x");
    EXPECT_FALSE(cs::ManifestOf(bundle, manifest, error));
    EXPECT_EQ(error, "a name holds a line end");
}

TEST_F(CodeSignatureTest, NoLinkIsFollowedAndNoFifoOpened) {
    namespace fs = std::filesystem;
    // Stands in for a place beyond the bundle; it must stay empty through all rows.
    const std::string outside = dir_ / "outside";
    fs::create_directory(outside);
    // Only writes the bundle; a row that needs a signature on it calls SignWith itself.
    auto signedBundle = [&](const std::string& name) {
        const std::string bundle = dir_ / name;
        WriteFile(bundle + "/Contents/Info.plist", "<plist/>");
        return bundle;
    };
    struct Row {
        const char* name;
        std::function<std::string()> prepare;  // the path to sign or verify
        bool sign;                             // else verify
        cs::Status status;                     // a verification's; a signing's fails unless Valid
        const char* why;                       // in the reason
        std::string fifo;                      // a FIFO the row plants (never to be opened)
    };
    const Row rows[] = {
        {"signing through a signature folder that is a link",
         [&] {
             auto bundle = signedBundle("Linked.app");
             fs::create_symlink(outside, bundle + "/Contents/_CodeSignature");
             return bundle;
         },
         true, cs::Status::Invalid, "cannot make the folder of", ""},
        {"signing a FIFO",
         [&] {
             ::mkfifo((dir_ / "pipe.dylib").c_str(), 0600);
             return dir_ / "pipe.dylib";
         },
         true, cs::Status::Invalid, "is refused: not a regular file", dir_ / "pipe.dylib"},
        {"a signature that is a link to a good one",
         [&] {
             // Equal contents make a's signature match b too, so if the link were followed the
             // result would be Valid.
             auto a = File("a.dylib", "same\n");
             auto b = File("b.dylib", "same\n");
             SignWith(a, leaf_);
             fs::create_symlink(a + ".sig", b + ".sig");
             return b;
         },
         false, cs::Status::Invalid, "a link, which is never followed", ""},
        {"a FIFO at the signature's name",
         [&] {
             auto p = File("fifo-sig.dylib");
             ::mkfifo((p + ".sig").c_str(), 0600);
             return p;
         },
         false, cs::Status::Invalid, "not a regular file", dir_ / "fifo-sig.dylib.sig"},
        {"a bundle's signature folder that is a link to a good one",
         [&] {
             // Both bundles have the same entries and so the same manifest; again only the refusal
             // of the link keeps the copy from being Valid.
             auto good = signedBundle("Good.app");
             SignWith(good, leaf_);
             auto copy = signedBundle("Copy.app");
             fs::create_symlink(good + "/Contents/_CodeSignature", copy + "/Contents/_CodeSignature");
             return copy;
         },
         false, cs::Status::Invalid, "_CodeSignature: a link, which is never followed", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = row.prepare();
        std::unique_ptr<FifoGuard> guard;
        // Created after prepare, which plants the FIFO, and before the call under test, which
        // could otherwise block for good on opening a FIFO without a writer.
        if (!row.fifo.empty()) guard = std::make_unique<FifoGuard>(row.fifo, std::chrono::milliseconds(100));
        std::string why;
        if (row.sign) {
            // For a signing row only the failure and its reason are checked; the row's status is
            // not read.
            EXPECT_FALSE(cs::Sign(path, leaf_.certificateFile, leaf_.keyFile, "", why));
        } else {
            cs::Verification v = cs::Verify(path, trust_);
            EXPECT_EQ(v.status, row.status) << v.detail;
            why = v.detail;
        }
        EXPECT_NE(why.find(row.why), std::string::npos) << why;
        EXPECT_EQ(why.find('\n'), std::string::npos) << why;
        if (guard) EXPECT_FALSE(guard->Waited());
        // A signature written through the linked folder would show up here.
        EXPECT_TRUE(fs::is_empty(outside));
    }
}

}  // namespace
