// The engine driver's post over the real session and instance, black box through the installer's
// transport: the status codes the instance reports, consent, offline runs, meta events, and the
// reactions to 501 and 403 answers.
#include <gtest/gtest.h>

#include "testing/fixtures/HttpProfile.h"
#include "testing/fixtures/TestPki.h"
#include "testing/fixtures/ingest/FakeIngestServer.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/RunProcess.h"
#include "vantrel/service/ServiceRequests.h"

namespace {

using lumaris::testing::FakeIngestServer;
using lumaris::testing::IngestAnswer;

// Each test runs the engine driver once or more against a fake service in this process, then
// compares the driver's exit code and output with the requests the service received. The
// constructor starts the server before it writes the profile, because the profile needs the port.
// Run returns only when the driver has ended, so a test that wants an error answer must queue it
// beforehand. The tests that queue nothing rely on the server accepting the posts.
class DriverSession : public ::testing::Test {
public:
    DriverSession() {
        FakeIngestServer::Options options;
        options.certificatePem = pki_.Server().certificatePem;
        options.privateKeyPem = pki_.Server().privateKeyPem;
        server_ = std::make_unique<FakeIngestServer>(options);
        Json::Value keys = lumaris::testing::HttpProfileKeys(pki_);
        keys["serviceHosts"][vantrel::service::ingest::kStageHost] = "127.0.0.1:" + std::to_string(server_->Port());
        profile_ = std::make_unique<lumaris::testing::ProfileScope>(keys);
    }
    // The info level is needed because the tests look for the SDK's log lines in the error output.
    lumaris::testing::ProcessResult Run(std::vector<std::string> args) {
        args.insert(args.begin(), ENGINE_DRIVER);
        return lumaris::testing::RunProcess(args, {{"VANTREL_CONFIG_RESERVED_LOG_LEVEL", "info"}});
    }
    static bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

    lumaris::testing::TestPki pki_{{vantrel::service::ingest::kStageHost}};
    std::unique_ptr<FakeIngestServer> server_;
    // Declared last, so it is destroyed first and the profile is gone before the server it names
    // stops.
    std::unique_ptr<lumaris::testing::ProfileScope> profile_;
};

// Each case gets its own configuration guid, such as consent-true, so no case works on a queue
// used by another. Unset and given consent report the same status; only a refusal differs.
TEST_F(DriverSession, EachConsentReportsItsStatus) {
    const struct {
        const char* consent;
        const char* status;
    } cases[] = {{"default", "status 27"}, {"true", "status 27"}, {"false", "status 26"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.consent);
        const auto result = Run({"post", "--events", "5", "--consent", c.consent, "--batch-interval", "300", "--wait", "60",
                                 "--config-guid", std::string("consent-") + c.consent});
        EXPECT_EQ(result.exitCode, 0) << result.out << result.err.substr(0, 3000);
        EXPECT_TRUE(Has(result.out, c.status)) << result.out;
        // One string ties the three numbers together: five events made, none still stored, five
        // reported as sent.
        EXPECT_TRUE(Has(result.out, "events=5 left=0 event.sent.success=5")) << result.out;
        EXPECT_TRUE(Has(result.err, "initialize session: sdk-version=1.41.0+20240103 session-guid="));
        EXPECT_TRUE(Has(result.err, "Initializing IngestInstanceImpl"));
    }
}

TEST_F(DriverSession, OfflineStoresAndSendsNothing) {
    const auto result = Run({"post", "--events", "4", "--offline"});
    EXPECT_EQ(result.exitCode, 0) << result.err.substr(0, 3000);
    // The stored count matters as much as the silent server: without it, events that were simply
    // dropped would pass too.
    EXPECT_TRUE(Has(result.out, "events=4 stored=4")) << result.out;
    EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(DriverSession, MetaEventsGoOutOnTheMetaLineOnceOnline) {
    const auto result = Run({"post", "--events", "1", "--meta", "--batch-interval", "300", "--wait", "60"});
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err.substr(0, 3000);
    bool init = false;
    // The init event may be in any of the requests, so all bodies are searched. They are matched
    // as raw text, which depends on there being no space after the colons.
    for (const auto& request : server_->Requests())
        init = init || (Has(request.body, R"("event.workflow":"Lifecycle")") && Has(request.body, R"("event.subtype":"init")"));
    EXPECT_TRUE(init);
}

// The pause is 300000 ms, five minutes, and the run gives up well before it is over. The three
// events went out once in a single request, are still stored at the end, and make the driver exit
// with 1.
TEST_F(DriverSession, ANotImplementedAnswerPausesPosting) {
    server_->Enqueue(IngestAnswer::Status(501));
    const auto result = Run({"post", "--events", "3", "--batch-interval", "300", "--wait", "10"});
    EXPECT_EQ(result.exitCode, 1) << result.out;
    EXPECT_TRUE(Has(result.err, "Server error 501: every queue saves only for 300000 ms")) << result.err.substr(0, 3000);
    EXPECT_TRUE(Has(result.out, "left=3")) << result.out;
    EXPECT_EQ(server_->Requests().size(), 1u) << "nothing more while paused";
}

// The outcome looks like that of a 501, one request and three events kept, but the cause differs:
// the workers stop because of the key, and no pause length is logged. The log line is what tells
// the two apart.
TEST_F(DriverSession, AForbiddenAnswerStopsTheWorkers) {
    server_->Enqueue(IngestAnswer::Status(403));
    const auto result = Run({"post", "--events", "3", "--batch-interval", "300", "--wait", "10"});
    EXPECT_EQ(result.exitCode, 1) << result.out;
    EXPECT_TRUE(Has(result.err, "Invalid API key will stop the workers")) << result.err.substr(0, 3000);
    EXPECT_TRUE(Has(result.out, "left=3")) << result.out;
    EXPECT_EQ(server_->Requests().size(), 1u) << "nothing more until the next state task";
}

}  // namespace
