/*
 * Checks the requests built for ingest, profile and tracking flag calls, and the parsers that read
 * the profile and flag replies. Requests are compared as plain values (method, URL, headers, body)
 * and nothing is sent. The parser tests stream literal JSON into a parser that holds a pointer to
 * a caller-owned result, which is then inspected.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "vantrel/service/ServiceRequests.h"

namespace {

using namespace vantrel::service;

TEST(IngestRequest, HostByEnvironmentAndOneSlashBeforeThePath) {
    EXPECT_EQ(ingest::hostFor(vantrel::Environment::stage), std::string("https://") + ingest::kStageHost);
    EXPECT_EQ(ingest::hostFor(vantrel::Environment::prod), std::string("https://") + ingest::kProductionHost);
    // A value that is neither stage nor prod resolves to the production host, so stage has to be
    // chosen explicitly.
    EXPECT_EQ(ingest::hostFor(static_cast<vantrel::Environment>(7)), std::string("https://") + ingest::kProductionHost);
    EXPECT_EQ(ingest::url("https://h"), "https://h/ingest");
    // A trailing slash on the base, a leading slash on the path, or both must still give a single
    // slash.
    EXPECT_EQ(ingest::url("https://h/"), "https://h/ingest");
    EXPECT_EQ(joinUrl("https://h/", "/tav/profile"), "https://h/tav/profile");
}

TEST(IngestRequest, CompressedRequestCarriesExactlyThreeHeaders) {
    vantrel::service::config::ingest::Config credentials;
    credentials.apiKey = "key-1";
    // The batch step sets the content headers, with gzip encoding added when its last argument is
    // true; the outer step adds the API key.
    const auto request =
        ingest::makeRequest(ingest::makeBatchRequest(ingest::url(ingest::hostFor(vantrel::Environment::stage)), "gz", true),
                            credentials);
    EXPECT_EQ(request.method, vantrel::http::method::POST);
    EXPECT_EQ(request.url, std::string("https://") + ingest::kStageHost + "/ingest");
    EXPECT_EQ(request.body, "gz");
    // Comparing the whole header collection makes an unexpected extra header fail too.
    const vantrel::http::Headers expected = {
        {"content-type", "application/json"}, {"content-encoding", "gzip"}, {"x-api-key", "key-1"}};
    EXPECT_EQ(request.headers, expected);
    const auto plain = ingest::makeBatchRequest("u", "{}", false);
    EXPECT_EQ(plain.headers, (vantrel::http::Headers{{"content-type", "application/json"}}));
}

TEST(IdentityRequests, ProfileAndFlagRequests) {
    const auto profile = tav::makeProfileRequest("https://id.example", "tok");
    EXPECT_EQ(profile.method, vantrel::http::method::GET);
    EXPECT_EQ(profile.url, "https://id.example/tav/profile");
    EXPECT_EQ(profile.headers, (vantrel::http::Headers{{"Authorization", "Bearer tok"}}));
    EXPECT_TRUE(profile.body.empty());
    const auto flag = vorn::makeTrackingFlagRequest("https://p.example/", "tok");
    EXPECT_EQ(flag.url, "https://p.example/fetch_user_tracking_flag");
    // This endpoint takes the bare token in its own header, without the "Bearer " prefix used for
    // the profile.
    EXPECT_EQ(flag.headers, (vantrel::http::Headers{{"Access-Token", "tok"}}));
}

TEST(IdentityRequests, ProfileParserFillsKnownMembersOfTheRightType) {
    tav::Profile profile;
    // Members of the wrong type are skipped: email stays empty, and the language list loses 1 and
    // ["x"]. In serviceAccounts just the two objects count, the empty one included. The
    // account_type nested under "other" must not overwrite "type2".
    const auto error = vantrel::JsonParser::parseStream(
        R"({"account_type":"type2","userId":"u@orvex.com","email":3,"name":"N",
            "preferred_languages":["de", 1, ["x"], "fr"],
            "serviceAccounts":[{"serviceCode":"sc"}, "string", {}, [1]],
            "other":{"account_type":"nested"}})",
        std::make_shared<tav::ProfileParser>(&profile));
    EXPECT_EQ(error.value(), 0);
    EXPECT_EQ(profile.accountType, "type2");
    EXPECT_EQ(profile.userId, "u@orvex.com");
    EXPECT_EQ(profile.email, "");
    EXPECT_EQ(profile.name, "N");
    EXPECT_EQ(profile.preferredLanguages, (std::vector<std::string>{"de", "fr"}));
    ASSERT_EQ(profile.serviceAccounts.size(), 2u);
    EXPECT_EQ(profile.serviceAccounts[0].serviceCode, "sc");
    EXPECT_EQ(profile.serviceAccounts[0].ident, "");
    EXPECT_EQ(profile.serviceAccounts[1].serviceCode, "");

    tav::Profile numeric;
    // A numeric userId is not converted to the text "5".
    vantrel::JsonParser::parseStream(R"({"userId":5})", std::make_shared<tav::ProfileParser>(&numeric));
    EXPECT_EQ(numeric.userId, "");
}

TEST(IdentityRequests, TrackingFlagOptOutIsExactlyOptOutInAnyCase) {
    struct Row {
        const char* body;
        bool optOut;
    };
    // Letter case is ignored in the value but not in the key. A trailing space, an underscore or a
    // missing member all mean no opt-out.
    const Row rows[] = {{R"({"tracking_flag":"OPT-OUT"})", true},  {R"({"tracking_flag":"Opt-out"})", true},
                        {R"({"tracking_flag":"opt-OUT"})", true},  {R"({"tracking_flag":"Opt-out "})", false},
                        {R"({"tracking_flag":"Opt-in"})", false},  {R"({"tracking_flag":"Opt_out"})", false},
                        {R"({"Tracking_flag":"Opt-out"})", false}, {R"({})", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.body);
        // A new flag for each row keeps an opt-out from carrying over into a row whose body sets
        // nothing.
        vorn::TrackingFlag flag;
        vantrel::JsonParser::parseStream(row.body, std::make_shared<vorn::TrackingFlagParser>(&flag));
        EXPECT_EQ(flag.isOptOut(), row.optOut);
    }
}

}  // namespace
