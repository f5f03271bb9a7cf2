// vantrel_ingest post, black box: the installer's transport against the fake ingest service.
#include <gtest/gtest.h>

#include "testing/fixtures/HttpProfile.h"
#include "testing/fixtures/TestPki.h"
#include "testing/fixtures/ingest/FakeIngestServer.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/RunProcess.h"
#include "vantrel/core/json/Json.h"
#include "vantrel/service/ServiceRequests.h"

namespace {

using lumaris::testing::FakeIngestServer;

TEST(VantrelIngestDriver, PostsStoredEventsInBatchesThroughTheInstallersTransport) {
    lumaris::testing::TestPki pki({vantrel::service::ingest::kStageHost});
    FakeIngestServer::Options options;
    options.certificatePem = pki.Server().certificatePem;
    options.privateKeyPem = pki.Server().privateKeyPem;
    FakeIngestServer server(options);
    server.Enqueue(lumaris::testing::IngestAnswer::Status(200).With("x-request-id", "driver-1"));
    Json::Value keys = lumaris::testing::HttpProfileKeys(pki);
    keys["serviceHosts"][vantrel::service::ingest::kStageHost] = "127.0.0.1:" + std::to_string(server.Port());
    lumaris::testing::ProfileScope profile(keys);

    const auto result = lumaris::testing::RunProcess(
        {VANTREL_INGEST_TOOL, "post", "--events", "60", "--batch-interval", "300", "--wait", "120"},
        {{"VANTREL_CONFIG_RESERVED_LOG_LEVEL", "info"}});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find("events=60 left=0 event.sent.success=60 http.request.success=2"), std::string::npos)
        << result.out;
    EXPECT_NE(result.err.find("x-request-id=driver-1 status=200 Ok"), std::string::npos);
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        vantrel::json::Document document;
        ASSERT_TRUE(vantrel::json::parseObject(document, requests[i].body));
        EXPECT_EQ(document["events"].Size(), i == 0 ? 50u : 10u);
        EXPECT_EQ(requests[i].Header("content-encoding"), "gzip");
        EXPECT_EQ(requests[i].Header("x-api-key"), "unknown-api-key");
    }
    // Event texts stay out of an info log.
    EXPECT_EQ(result.err.find("event.value"), std::string::npos);
}

}  // namespace
