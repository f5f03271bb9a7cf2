// One post to the fake ingest service: headers and their order, the body's style, the bearer token,
// results by answer, missing endpoint or configuration, and the error response.
#include <json/writer.h>

#include <fstream>

#include "signin/base/ZolLibFactory.h"
#include "signin/http/HttpRequest.h"
#include "signin/storage/UserPrincipalManager.h"
#include "signin/telemetry/ZolIngestStatusMap.h"
#include "signin/telemetry/tests/IngestTestSupport.h"
#include "testing/fixtures/IdentityServiceFixture.h"
#include "testing/fixtures/SquidProxy.h"

namespace orvex::zol::internal::ingest_tests {
namespace {

// The names that LibraryHeaders compares exactly, case included. A header outside this list is
// dropped from its result, so the sizes 4 and 5 checked further down count just these.
const char* const kLibraryHeaders[] = {"Content-Type", "Connection", "User-Agent", "X-Api-Key", "Authorization"};

// The library's own headers as they arrived, in arrival order.
std::vector<std::pair<std::string, std::string>> LibraryHeaders(const IngestRequest& request) {
    std::vector<std::pair<std::string, std::string>> found;
    // The outer loop walks the request, not the list of names, so the result keeps arrival order.
    // A header sent twice appears twice and fails a comparison with the expected list.
    for (const auto& [name, value] : request.headers)
        for (const char* wanted : kLibraryHeaders)
            if (name == wanted) found.emplace_back(name, value);
    return found;
}

// A file that cannot be opened gives an empty string, not an error.
std::string FileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class IngestPost : public IngestTest {
protected:
    // Builds the body and posts it in one call, so a test gets the manager's result code directly
    // and can compare it with the answer it queued.
    int32_t Post(std::list<std::shared_ptr<ZolIngestEvent>> events) {
        return ZolIngestManager::GetInstance()->PostZolIngestEventToVantrel(ZolIngestManager::GetEventRequestBody(events),
                                                                          30);
    }
};

TEST_F(IngestPost, HeadersInTheirOrderAndABodyInTheWritersDefaultStyle) {
    ASSERT_EQ(Post({Event("a"), Event("b")}), 0);
    auto requests = AwaitRequests(1);
    ASSERT_EQ(requests.size(), 1u);
    const IngestRequest& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/ingest");
    // No principal is stored here, so Authorization is absent. Comparing whole vectors fixes
    // names, values, order and count at once.
    const std::vector<std::pair<std::string, std::string>> expected{
        {"Content-Type", "application/json"},
        {"Connection", "close"},
        {"User-Agent", ZolLibFactory::GetInstance()->GetLibConfig()->GetUserAgent()},
        {"X-Api-Key", "tormu-zek-dalifon"}};
    EXPECT_EQ(LibraryHeaders(request), expected);

    // Tab indentation, " : ", members in byte order, no line feed at the end.
    const std::string& body = request.body;
    // With a start position of 0, rfind can match only at the very beginning, so this is a prefix
    // test.
    EXPECT_EQ(body.rfind("{\n\t\"events\" : \n\t[\n\t\t{\n\t\t\t\"data\" : ", 0), 0u) << body;
    EXPECT_NE(body.back(), '\n');
    const Json::Value root = ParseJson(body);
    // JsonCpp returns member names sorted, so this shows which members exist but not the order in
    // which they were written. The rewrite at the end of the test covers that order.
    EXPECT_EQ(root.getMemberNames(), std::vector<std::string>{"events"});
    ASSERT_EQ(root["events"].size(), 2u);
    for (const Json::Value& event : root["events"])
        EXPECT_EQ(event.getMemberNames(),
                  (std::vector<std::string>{"data", "environment", "ingesttype", "project", "time"}));
    EXPECT_EQ(Tags(request), (std::vector<std::string>{"a", "b"}));
    // Parsing the body and writing it again with default settings must give the same bytes. This
    // fixes whitespace and member order for the whole body, beyond the prefix checked above.
    EXPECT_EQ(body, Json::writeString(Json::StreamWriterBuilder(), root));
}

// Each case queues one answer and posts one event. The 200 and 204 answers give 0. The 400, 403
// and 409 answers give 4, even when the body is not JSON. The rest give 3, including 401, 404, 429
// and a connection closed without an answer.
TEST_F(IngestPost, ResultsByAnswer) {
    struct Case {
        IngestAnswer answer;
        int32_t result;
    };
    const Case cases[] = {
        {IngestAnswer::Status(200), 0},
        {IngestAnswer::Status(204), 0},
        {IngestAnswer::Status(409, R"({"error-response":{"message":"Quota"}})"), 4},
        {IngestAnswer::Status(403, R"({"error-response":{"message":"Forbidden"}})"), 4},
        {IngestAnswer::Status(400, "not json"), 4},
        {IngestAnswer::Status(401), 3},
        {IngestAnswer::Status(404), 3},
        {IngestAnswer::Status(429).With("Retry-After", "40"), 3},
        {IngestAnswer::Status(500), 3},
        {IngestAnswer::Status(502), 3},
        {IngestAnswer::Close(), 3},
        // Not a success: a redirect elsewhere is not followed, and no other 3xx takes the events.
        {IngestAnswer::Status(307).With("Location", "http://127.0.0.2:9/ingest"), 3},
        {IngestAnswer::Status(308).With("Location", "https://127.0.0.2:9/ingest"), 3},
        {IngestAnswer::Status(302).With("Location", "http://127.0.0.2:9/ingest"), 3},
        {IngestAnswer::Status(304), 3},
        {IngestAnswer::Status(300), 3},
        {IngestAnswer::Status(600), 3},
        {IngestAnswer::Status(999), 3},
    };
    // The server keeps its requests across the loop, so the total must rise by exactly one per
    // case: 1 after the 200, 2 after the 204. A retry or a followed redirect back to this server
    // would push it higher.
    size_t count = 0;
    for (const Case& c : cases) {
        server_.Enqueue(c.answer);
        EXPECT_EQ(Post({Event("x")}), c.result) << c.answer.status << (c.answer.closeUnanswered ? " close" : "");
        EXPECT_EQ(server_.Requests().size(), ++count) << "one attempt, no retries";
    }
    // These log checks run after the whole loop, so an exact count also shows that no other case
    // wrote the same line. The message from the 409 body, "Quota", becomes the ErrorID.
    auto quota = LogLinesWith("PostZolIngestEventToVantrel : Submit ingest event Failed. Response Error code: 409");
    ASSERT_EQ(quota.size(), 1u);
    EXPECT_NE(quota[0].find("ErrorID=Quota "), std::string::npos) << quota[0];
    EXPECT_NE(quota[0].find(" ZolIngestManager"), std::string::npos) << quota[0];
    EXPECT_EQ(LogLinesWith("ErrorID=Forbidden Description=\"PostZolIngestEventToVantrel : Submit ingest event Failed. "
                           "Response Error code: 403\"").size(),
              1u);
    EXPECT_EQ(LogLinesWith("PostZolIngestEventToVantrel : Error - Submit ingest event Failed with Error code: 15").size(),
              2u);  // 500 and 502
    EXPECT_EQ(
        LogLinesWith("PostZolIngestEventToVantrel : Error - Submit ingest event not accepted, HTTP status 307").size(),
        1u);
}

TEST_F(IngestPost, AnEmptyIngestUrlMakesNoRequest) {
    Configure("");
    EXPECT_EQ(Post({Event("x")}), 2);
    EXPECT_EQ(LogLinesWith("PostZolIngestEventToVantrel : Error - Http handle not define:").size(), 1u);
    // The same manager must recover once the URL is back. The request list covers both posts, so a
    // single request tagged "y" shows that "x" never left.
    Configure(IngestUrl());
    ASSERT_EQ(Post({Event("y")}), 0);
    auto requests = AwaitRequests(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(Tags(requests[0]), std::vector<std::string>{"y"});
}

TEST_F(IngestPost, WithoutConfigurationNothingIsSent) {
    // Removes the configuration that SetUp installed. The post returns 6 and logs the same number,
    // and the token lookup reports the missing configuration in a line of its own.
    ZolLibFactory::GetInstance()->SetLibConfig(nullptr);
    EXPECT_EQ(Post({Event("x")}), 6);
    auto lines = LogLinesWith("PostZolIngestEventToVantrel : Failed to submit Ingest Request");
    ASSERT_EQ(lines.size(), 1u);
    // The trailing space keeps longer codes that start with 6 from matching.
    EXPECT_NE(lines[0].find("ErrorID=6 "), std::string::npos) << lines[0];
    EXPECT_EQ(LogLinesWith("GetAccessToken : Error - ZOLConfigSettings is NOT set. Sending Ingest Anonymously.").size(),
              1u);
    Configure(IngestUrl());
    ASSERT_EQ(Post({Event("y")}), 0);
    EXPECT_EQ(Tags(AwaitRequests(1)[0]), std::vector<std::string>{"y"});
}

TEST_F(IngestPost, BearerOnlyWhileTheConnectorHoldsATokenForTheStoredDeviceToken) {
    lumaris::testing::IdentityServiceFixture identity;
    // Points the token host at the identity fixture. The default host that SetUp configures would
    // not reach it.
    Configure(IngestUrl(), identity.Origin());
    const std::string deviceToken = "h.eyJ1c2VyX2lkIjoiVTEifQ.s";
    // The saved device token must be the same string that is passed to the fetch below, because
    // the post finds its bearer through the stored one.
    ASSERT_EQ(UserPrincipalManager::Create()->SavePrincipal(deviceToken, "ID-1", false, "{}"), 0);
    identity.Script("POST", lumaris::testing::kTavTokenPath,
                    {{200, {}, R"({"access_token":"tok-SECRET-77","expires_in":60000})"}});
    // The test and the hook share this clock value, so moving it here moves the cache's time. The
    // hook holds its own reference, so an ASSERT that returns early cannot leave it with a
    // dangling pointer.
    auto now = std::make_shared<uint64_t>(1'700'000'000'000);
    testhooks::SetCacheClock([now] { return *now; });
    std::string response;
    bool newToken = false;
    ASSERT_EQ(ZolLibFactory::GetInstance()->CreateTAVConnector("", "", "")->FetchAccessTokenFromDeviceToken(
                  deviceToken, "dev", response, newToken, false),
              0u);

    // The token is fetched at 1,700,000,000,000 with an expires_in of 60000. The first post runs
    // at that same time and carries it. The clock then reads 1,700,000,060,000, and the second
    // post goes out without a bearer but still returns 0.
    ASSERT_EQ(Post({Event("with")}), 0);
    *now += 60000;  // expired
    ASSERT_EQ(Post({Event("without")}), 0);
    testhooks::SetCacheClock({});

    auto requests = AwaitRequests(2);
    ASSERT_EQ(requests.size(), 2u);
    auto first = LibraryHeaders(requests[0]);
    ASSERT_EQ(first.size(), 5u);
    EXPECT_EQ(first[4], std::make_pair(std::string("Authorization"), std::string("Bearer tok-SECRET-77")));
    EXPECT_EQ(LibraryHeaders(requests[1]).size(), 4u);
    EXPECT_EQ(requests[1].Header("Authorization"), "");
    // One line for two posts: only the post after expiry failed to find a token.
    auto tokenLines = LogLinesWith("GetAccessToken : Failed to fetch access token");
    ASSERT_EQ(tokenLines.size(), 1u);
    EXPECT_NE(tokenLines[0].find("ErrorID=214 "), std::string::npos) << tokenLines[0];

    // Neither the token nor the API key reaches a log.
    for (const std::string& file : {log_.DefaultLog()}) {
        const std::string text = FileText(file);
        // The two searches below would also pass on an empty text, so the log must first be shown
        // to have content.
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(text.find("tok-SECRET-77"), std::string::npos);
        EXPECT_EQ(text.find("tormu-zek-dalifon"), std::string::npos);
    }
}

// A missing principal does not fail the post. It is logged with 322, unlike the expired token
// above, which is logged with 214.
TEST_F(IngestPost, NoStoredPrincipalGoesOutAnonymously) {
    ASSERT_EQ(Post({Event("x")}), 0);
    EXPECT_EQ(AwaitRequests(1)[0].Header("Authorization"), "");
    auto lines = LogLinesWith("GetAccessToken : Failed to fetch access token");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("ErrorID=322 "), std::string::npos) << lines[0];
}

TEST_F(IngestPost, BodyLeavesOutEventsThatCannotBeWritten) {
    // Two of the four entries must drop out: the null pointer, and the event whose last argument
    // makes GetEventInfoJson throw. The events around them must survive in their order.
    std::list<std::shared_ptr<ZolIngestEvent>> events{Event("a"), nullptr,
                                                      std::make_shared<TaggedEvent>(400, "t", false, true), Event("b")};
    const Json::Value root = ParseJson(ZolIngestManager::GetEventRequestBody(events));
    ASSERT_EQ(root["events"].size(), 2u);
    EXPECT_EQ(root["events"][0]["data"]["test.tag"].asString(), "a");
    EXPECT_EQ(root["events"][1]["data"]["test.tag"].asString(), "b");
    EXPECT_EQ(LogLinesWith("GetEventRequestBody : Error - Event is null").size(), 1u);

    // An empty list gives an empty string, not a document with an empty "events" array.
    EXPECT_EQ(ZolIngestManager::GetEventRequestBody({}), "");
    // The fixture's device id source returns nothing, so the user id is the only identity an event
    // has. Without it the single event is left out, and the result is the same empty string as for
    // an empty list.
    ZolIngestContext::GetInstance()->SetAuthIdFromUserProfileJson("{}");  // no identity: not written
    EXPECT_EQ(ZolIngestManager::GetEventRequestBody({Event("a")}), "");
}

TEST_F(IngestPost, StoredProxyCredentialsAnswerABasicSquid) {
    if (std::string why = lumaris::testing::SquidProxy::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    lumaris::testing::SquidProxy squid({lumaris::testing::SquidProxy::Auth::Basic, "carol", "pw-SECRET-5"});
    ASSERT_TRUE(squid.Running()) << squid.Error();
    Json::Value keys = lumaris::testing::HttpProfileKeys();
    lumaris::testing::SetProxy(keys, squid.Url());
    // From here on posts go through the proxy. It refuses the first one for lack of credentials,
    // so the fake server sees no request and the result is 3.
    log_.Profile().Update(keys);
    EXPECT_EQ(Post({Event("refused")}), 3);  // 407 without credentials
    EXPECT_TRUE(server_.Requests().empty());
    auto storage = ZolLibFactory::GetInstance()->CreateStorageManager(1);
    ASSERT_TRUE(storage);
    ASSERT_EQ(storage->SaveProxyCredentials("carol", "pw-SECRET-5", true), 0);
    StorageManager::ClearProxyCache();  // read back from the stores
    ASSERT_EQ(Post({Event("through")}), 0);
    // The server's list covers both posts, so one request tagged "through" confirms that the
    // refused event was not sent later.
    auto requests = AwaitRequests(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(Tags(requests[0]), std::vector<std::string>{"through"});
    EXPECT_EQ(FileText(log_.DefaultLog()).find("pw-SECRET-5"), std::string::npos);
}

// Numbers and booleans are turned into text, so 42 gives "42". An array, a missing message, a
// value that is not an object at either level, or text that is not JSON gives an empty string.
TEST(IngestErrorResponse, MessageOrNothing) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"not json", ""},
        {R"({"error-response":{"message":"Quota"}})", "Quota"},
        {R"({"error-response":{"message":42}})", "42"},
        {R"({"error-response":{"message":true}})", "true"},
        {R"({"error-response":{"message":["a"]}})", ""},
        {R"({"error-response":{}})", ""},
        {R"({"error-response":"flat"})", ""},
        {R"([1,2])", ""},
        {R"({"other":1})", ""},
    };
    for (const auto& [body, message] : cases) EXPECT_EQ(ZolIngestManager::ParseIngestErrorResponse(body), message) << body;
    // The limit is 256 bytes, so 1000 letters are cut to the first 256.
    const std::string longMessage(1000, 'm');
    EXPECT_EQ(ZolIngestManager::ParseIngestErrorResponse(R"({"error-response":{"message":")" + longMessage + "\"}}"),
              std::string(256, 'm'));
    // A cut never splits a UTF-8 sequence.
    const std::string accented = std::string(255, 'a') + "\xc3\xa9";
    EXPECT_EQ(ZolIngestManager::ParseIngestErrorResponse(R"({"error-response":{"message":")" + accented + "\"}}"),
              std::string(255, 'a'));
}

// Six of the inputs map to 214, among them -1 and 1000, so values outside the normal range still
// get a code.
TEST(IngestStatusMap, Table) {
    const std::pair<int32_t, int32_t> cases[] = {{0, 0},     {3, 220},  {7, 102},  {8, 106},  {9, 103},  {18, 317},
                                                 {19, 302},  {24, 307}, {26, 308}, {28, 311}, {33, 316}, {34, 318},
                                                 {38, 323},  {39, 322}, {42, 327}, {43, 328}, {44, 214}, {1, 214},
                                                 {25, 214},  {40, 214}, {-1, 214}, {1000, 214}};
    for (auto [status, code] : cases) EXPECT_EQ(MapInternalStatusToIngestStatusCode(status), code) << status;
}

}  // namespace
}  // namespace orvex::zol::internal::ingest_tests
