/*
 * Checks when ChainTrustedByCaFile accepts a PEM chain for a host, given the file of the one CA to
 * trust. TestPki makes the certificates, and the second test replaces the CA file with a FIFO.
 */
#include "platform/ui/TlsTrust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "testing/fixtures/TestPki.h"
#include "testing/support/FifoGuard.h"
#include "testing/support/TempDir.h"

using lumaris::testing::TempDir;
using lumaris::testing::TestPki;
using lumaris::testing::WriteFile;
namespace ui = lumaris::platform::ui;

TEST(TlsTrust, OnlyAChainOfTheTrustedCaForItsHostPasses) {
    TestPki pki({"pages.example.test"});
    TestPki other;
    TempDir dir;
    const std::string leaf = pki.Server().certificatePem;
    struct Row {
        const char* name;
        std::vector<std::string> chain;
        std::string host;
        std::string caFile;
        bool trusted;
    };
    // The expired certificate comes from the trusted CA and has the right address, so only its
    // dates can refuse it.
    const Row rows[] = {
        {"address", {leaf}, "127.0.0.1", pki.CaFile(), true},
        {"name", {leaf}, "pages.example.test", pki.CaFile(), true},
        {"other host", {leaf}, "other.example.test", pki.CaFile(), false},
        {"other address", {leaf}, "127.0.0.2", pki.CaFile(), false},
        {"other CA", {leaf}, "127.0.0.1", other.CaFile(), false},
        {"expired", {pki.IssueExpired({"127.0.0.1"}).certificatePem}, "127.0.0.1", pki.CaFile(), false},
        {"self-signed", {TestPki::SelfSigned({"127.0.0.1"}).certificatePem}, "127.0.0.1", pki.CaFile(), false},
        {"no CA file", {leaf}, "127.0.0.1", "", false},
        {"missing CA file", {leaf}, "127.0.0.1", dir / "none.pem", false},
        {"no chain", {}, "127.0.0.1", pki.CaFile(), false},
        {"garbage", {"not a certificate"}, "127.0.0.1", pki.CaFile(), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ui::ChainTrustedByCaFile(row.chain, row.host, row.caFile), row.trusted);
    }
}

// The CA file is read through the walks, without blocking: a FIFO at its name trusts nothing, is never
// waited on, and the refusal names it.
TEST(TlsTrust, ACaFileThatIsAFifoIsRefusedAtOnce) {
    TestPki pki({"127.0.0.1"});
    TempDir dir;
    const std::string fifo = dir / "ca.pem";
    // Opening a FIFO for reading blocks until a writer opens it, unless the open asks not to
    // block.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The guard must exist before the check, because Waited is asked about that call.
    lumaris::testing::FifoGuard guard(fifo, std::chrono::milliseconds(200));
    std::string why;
    EXPECT_FALSE(ui::ChainTrustedByCaFile({pki.Server().certificatePem}, "127.0.0.1", fifo, &why));
    EXPECT_FALSE(guard.Waited()) << "the check waited on the FIFO";
    // The whole text is compared, so rewording the refusal breaks this test.
    EXPECT_EQ(why, "the trusted CA file cannot be read: " + fifo + ": not a regular file");
}
