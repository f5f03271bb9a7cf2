// Tables of the identity connector: status maps, OAuth errors, Retry-After values, throttle and cache
// keys, form values, token answers and the throttle window.
#include <gtest/gtest.h>
#include <json/reader.h>

#include <functional>
#include <memory>

#include "signin/http/TAVConnector.h"
#include "signin/platform/ZolTelemetryRecorder.h"

namespace {

using namespace orvex::zol::internal;

// Pins the connector's conversion tables and text helpers value by value, then its token parser
// and its request throttle, all without a server. Most tests walk a table of inputs and expected
// results, including the odd ones: unknown codes, wrong case, empty or malformed text. The numbers
// are a contract between layers: a request status or an OAuth error becomes an internal status,
// which in turn becomes a public code. The throttle test replaces the process-wide clock and
// clears the shared caches before and after, so the order of its steps matters.
TEST(IdentityMaps, RequestStatusToInternalStatus) {
    // Left is the request status, right the internal one. Statuses without a meaning of their own,
    // such as 1 and 12, end in 44, as does the unlisted 99.
    const std::pair<int32_t, uint32_t> table[] = {{0, 0},  {3, 7},   {5, 5},   {6, 8},   {7, 4},  {8, 9},
                                                  {9, 11}, {14, 40}, {12, 44}, {13, 44}, {15, 44}, {16, 44},
                                                  {17, 44}, {99, 44}, {1, 44}};
    for (auto [request, expected] : table)
        EXPECT_EQ(MapRequestStatusToInternalStatus(static_cast<HttpRequestStatus>(request)), expected) << request;
}

TEST(IdentityMaps, InternalStatusToPublicStatus) {
    // The position is the internal status, so the order must not be tidied: position 38 holds 323
    // and position 39 holds 322.
    const uint32_t publicCodes[] = {0,   5,   238, 301, 105, 501, 101, 102, 106, 103, 108, 104, 501, 501, 239,
                                    240, 241, 242, 317, 302, 303, 304, 305, 306, 307, 503, 308, 309, 311, 312,
                                    313, 314, 315, 316, 318, 319, 320, 321, 323, 322, 324, 326, 327, 328};
    // Covers 0 to 43, one for each table entry. A new internal status needs a new entry, a higher
    // bound here and a new first value in the loop below.
    for (uint32_t value = 0; value < 44; ++value)
        EXPECT_EQ(static_cast<uint32_t>(MapInternalStatusToZolStatusCode(value)), publicCodes[value]) << value;
    for (uint32_t value : {44u, 45u, 1000u, 0xffffffffu})
        EXPECT_EQ(MapInternalStatusToZolStatusCode(value), orvex::zol::ZolGenericFailure) << value;
}

// The text must match to the letter: "invalid_grant" gives 20, but with a trailing blank it gives
// 39. As 39 is also the proper result for "invalid_credentials" and "login_deny", it does not tell
// whether a text was known.
TEST(IdentityMaps, OAuthErrorsMatchExactly) {
    const std::pair<const char*, uint32_t> table[] = {
        {"invalid_credentials", 39}, {"login_deny", 39}, {"invalid_client", 19}, {"invalid_scope", 23},
        {"unauthorized_client", 21}, {"unsupported_grant_type", 24}, {"invalid_grant", 20}, {"access_denied", 3},
        {"access_denied_non_t1", 37}, {"access_denied_t1", 38}, {"unsupported_response_type", 22},
        {"ride_OrvexID_acct_password_update", 34}, {"ride_OrvexID_acct_dob_age", 36},
        {"ride_OrvexID_subs_no_sub", 33}, {"ride_OrvexID_acct_migrate", 35}, {"ride_OrvexID_subs_actreq", 32},
        {"ride_OrvexID_acct_actreq", 30}, {"ride_OrvexID_acct_disabled", 31}, {"ride_OrvexID_acct_evs", 29},
        {"ride_OrvexID_acct_terms", 28}, {"ride_OrvexID_acct_ppe", 42}, {"ride_OrvexID_acct_eoaChoose", 43},
        {"bad_request", 26}, {"invalid_request", 25},
        // Case, blanks and unknown texts.
        {"", 39}, {"Invalid_client", 39}, {"INVALID_GRANT", 39}, {"invalid_grant ", 39}, {"whatever", 39}};
    for (auto [text, expected] : table) EXPECT_EQ(TAVConnector::MapTavErrorToInternalStatus(text), expected) << text;
}

// More lenient than the token parser: a number is turned into text, so 7 gives "7". A missing
// member, an object as its value, or a body that is no JSON object gives an empty text and no
// failure.
TEST(IdentityMaps, ErrorMemberOfABody) {
    const std::pair<const char*, const char*> table[] = {
        {R"({"error":"invalid_grant"})", "invalid_grant"}, {R"({"error":7})", "7"}, {R"({"x":1})", ""},
        {"", ""}, {"not json", ""}, {"[1,2]", ""}, {R"({"error":{"a":1}})", ""}, {R"("text")", ""}};
    for (auto [body, expected] : table) EXPECT_EQ(TAVConnector::GetErrorFromResponse(body), expected) << body;
}

// Leading blanks are skipped and the digits before other text are taken, so "  40 s" gives 40. The
// largest 64-bit value, 18446744073709551615, still fits and one more is refused. The date form
// that HTTP also allows is not read.
TEST(IdentityMaps, RetryAfterHeaderValues) {
    const std::string json40 = "{\n\t\"Retry-After\" : 40\n}";
    struct Case {
        KeyValueList headers;
        bool found;
        std::string json;
    };
    const Case cases[] = {
        {{{"Retry-After", "40"}}, true, json40},
        {{{"retry-after", "40"}}, true, json40},
        {{{"RETRY-AFTER", "40"}}, true, json40},
        {{{"Retry-After", "  40 s"}}, true, json40},
        {{{"Retry-After", "120"}}, true, "{\n\t\"Retry-After\" : 120\n}"},
        {{{"Retry-After", "0"}}, true, "{\n\t\"Retry-After\" : 0\n}"},
        {{{"Retry-After", "18446744073709551615"}}, true, "{\n\t\"Retry-After\" : 18446744073709551615\n}"},
        {{{"Retry-After", "18446744073709551616"}}, false, ""},
        {{{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}, false, ""},
        {{{"Retry-After", "-5"}}, false, ""},
        {{{"Retry-After", ""}}, false, ""},
        {{{"X-Other", "40"}}, false, ""},
    };
    for (const auto& c : cases) {
        // A value that cannot be used must leave the output as it was, which this marker shows.
        std::string json = "untouched";
        EXPECT_EQ(TAVConnector::ExtractRetryAfterValueFromTavResponseHeader(c.headers, json), c.found)
            << c.headers[0].second;
        EXPECT_EQ(json, c.found ? c.json : "untouched");
    }
    EXPECT_EQ(TAVConnector::RetryAfterToJson(40), json40);
}

// The name is compared without regard to case. A missing header and an empty name both give an
// empty text, so a caller cannot tell absent from empty.
TEST(IdentityMaps, HeaderValueUnderAnyCase) {
    KeyValueList headers{{"x-debug-id", "d1"}, {"Other", "o"}};
    EXPECT_EQ(TAVConnector::GetResponseHeaderValue(headers, "X-DEBUG-ID"), "d1");
    EXPECT_EQ(TAVConnector::GetResponseHeaderValue(headers, "missing"), "");
    EXPECT_EQ(TAVConnector::GetResponseHeaderValue(headers, ""), "");
}

TEST(IdentityMaps, ThrottleAndCacheKeysAreHashes) {
    // Recomputed here because std::hash promises equal results only within one run of a program,
    // so a fixed number could not be written down.
    auto hash = [](const std::string& text) { return std::to_string(std::hash<std::string>{}(text)); };
    // The bars keep the parts apart: "a" and "b" hash as "|a|b|", whereas a single part "ab" would
    // hash as "|ab|".
    EXPECT_EQ(TAVConnector::BuildRequestThrottleKey({"a", "b"}), hash("|a|b|"));
    EXPECT_EQ(TAVConnector::BuildRequestThrottleKey({}), hash("|"));
    EXPECT_EQ(TAVConnector::BuildTokenCacheKey("c", "s", "t"), hash("cst"));
}

// Only what could end or alter a field is encoded: &, =, +, % and control characters, with
// lower-case hex digits. Blanks, commas, slashes and question marks stay as given, which is why
// "dev 1" travels unchanged in a grant's form.
TEST(IdentityMaps, FormValuesCannotAddFields) {
    const std::pair<std::string, std::string> table[] = {
        {"e1.p1.s1", "e1.p1.s1"}, {"a&b=c", "a%26b%3dc"}, {"x+y%z", "x%2by%25z"},
        {std::string("l\r\n\t\x7f", 5), "l%0d%0a%09%7f"}, {"fr_FR ok,/?", "fr_FR ok,/?"}};
    for (const auto& [value, expected] : table) EXPECT_EQ(EscapeFormValueAsGiven(value), expected);
}

// A quote inside the address must not end the JSON string and let further members in, so it gets a
// backslash. Slashes stay as they are.
TEST(IdentityMaps, JsonTextEscapes) {
    EXPECT_EQ(JsonEscapeText(R"(https://j/"},"x":{")"), R"(https://j/\"},\"x\":{\")");
    EXPECT_EQ(JsonEscapeText("a\\b\n"), "a\\\\b\\n");
}

class TokenAnswers : public ::testing::Test {
protected:
    // The parser is a member of the connector and needs an object with settings; this one is used
    // only for parsing, so its address is never called.
    TAVConnector connector_{std::make_unique<TAVConnectorSettings>("c", "secret", "s", "http://127.0.0.1:1")};
};

// "5" in quotes is valid text for a token, null counts as empty, and the unknown member "extra" is
// ignored. With no authId in the answer, the record takes userId in its place.
TEST_F(TokenAnswers, MembersAndDefaults) {
    TAVTokenRecord record;
    ASSERT_EQ(connector_.ParseTAVFetchAccessTokenResponse(
                  R"({"access_token":"a","device_token":"5","expires_in":3600,"jump":null,"error":"true",)"
                  R"("userId":"u1","email":"e","pba":"p","dt_format":"f2","extra":[1]})",
                  record),
              0u);
    EXPECT_EQ(record.access_token, "a");
    EXPECT_EQ(record.device_token, "5");
    EXPECT_EQ(record.expires_in, 3600u);
    EXPECT_EQ(record.jump, "");
    EXPECT_EQ(record.error, "true");
    EXPECT_EQ(record.authId, "u1");
    EXPECT_EQ(record.email, "e");
    EXPECT_EQ(record.pba, "p");
    EXPECT_EQ(record.dt_format, "f2");
    // When both ids are present authId wins, although userId comes first in the text. A missing
    // expires_in reads as 0.
    TAVTokenRecord withAuth;
    ASSERT_EQ(connector_.ParseTAVFetchAccessTokenResponse(R"({"userId":"u1","authId":"a9"})", withAuth), 0u);
    EXPECT_EQ(withAuth.authId, "a9");
    EXPECT_EQ(withAuth.expires_in, 0u);
}

// A lifetime must be a whole number of at least 0, so "60" in quotes, -1 and 1.5 are all refused.
// A refused body leaves the record untouched, and an empty body gives 1 instead of 12.
TEST_F(TokenAnswers, WrongShapesGive12AndLeaveTheRecord) {
    const char* bodies[] = {"not json", "[1]", "\"text\"", "42", R"({"access_token":{"x":1}})",
                            R"({"error":[1]})", R"({"expires_in":"60"})", R"({"expires_in":-1})",
                            R"({"expires_in":{}})", R"({"expires_in":1.5})", R"({"expires_in":true})",
                            // Text members hold text: a number or a truth value is no token.
                            R"({"access_token":5})", R"({"device_token":5})", R"({"error":true})",
                            R"({"userId":1.5})"};
    for (const char* body : bodies) {
        TAVTokenRecord record;
        record.access_token = "kept";
        EXPECT_EQ(connector_.ParseTAVFetchAccessTokenResponse(body, record), 12u) << body;
        EXPECT_EQ(record.access_token, "kept") << body;
    }
    TAVTokenRecord record;
    EXPECT_EQ(connector_.ParseTAVFetchAccessTokenResponse("", record), 1u);
}

TEST_F(TokenAnswers, ConnectorWithoutSettingsAnswers1) {
    TAVConnector bare(nullptr);
    std::string response = "kept", token = "kept", workflow = "kept";
    // Starts as true so that the false expected below proves the refused call wrote it; the text
    // outputs, in contrast, must stay "kept".
    bool newToken = true;
    EXPECT_EQ(bare.FetchAccessTokenFromDeviceToken("dt", "dev", response, newToken, false), 1u);
    EXPECT_FALSE(newToken);
    EXPECT_EQ(bare.GetCachedAccessToken("dt", token), 1u);
    EXPECT_EQ(bare.FetchAccessToken("dt", "dev", token, workflow, newToken), 1u);
    EXPECT_EQ(bare.BuildJumpUrlWorkflow("https://j", "", workflow), 1u);
    EXPECT_EQ(response, "kept");
    EXPECT_EQ(token, "kept");
    EXPECT_EQ(workflow, "kept");
    EXPECT_EQ(bare.GetSettings(), nullptr);
}

// The throttle window through an injected steady clock: ten requests of a key go, the eleventh is
// refused with the seconds left, and the window's end lets requests through again.
TEST(IdentityThrottle, WindowOfTheBuiltInAccessTokenRecord) {
    TAVConnector::ClearAllCaches();
    // The clock counts nanoseconds. The hook holds a shared reference of its own, so the value
    // stays alive for as long as the hook is installed, even if the test ends early.
    auto now = std::make_shared<int64_t>(1'000'000'000'000);
    testhooks::SetThrottleClock([now] { return *now; });
    const std::string key = TAVConnector::BuildRequestThrottleKey({"c", "s"});
    const ThrottleRequestConfig config = TAVConnector::GetThrottleConfigForType(1);
    // The loop below is written for ten requests, so a changed threshold stops the test here
    // instead of failing in a confusing way later.
    ASSERT_EQ(config.thresholdCount, 10u);
    uint64_t retryAfter = 99;
    // The ten requests fall at seconds 0 to 9, which puts the refused eleventh at second 10.
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(TAVConnector::ThrottleRequest(key, 1, retryAfter), 0u) << i;
        *now += 1'000'000'000;  // one second
    }
    EXPECT_EQ(TAVConnector::ThrottleRequest(key, 1, retryAfter), 41u);
    EXPECT_GT(retryAfter, 0u);
    EXPECT_LE(retryAfter, uint64_t{config.windowDuration} + config.blockDuration);
    // Another key is not refused.
    uint64_t other = 0;
    // The keys differ only in their last part, "|c|s|" against "|c|t|", and still have separate
    // counts.
    EXPECT_EQ(TAVConnector::ThrottleRequest(TAVConnector::BuildRequestThrottleKey({"c", "t"}), 1, other), 0u);
    // Once the refusal has run out, the key goes again.
    *now += static_cast<int64_t>(retryAfter + 1) * 1'000'000'000;
    EXPECT_EQ(TAVConnector::ThrottleRequest(key, 1, retryAfter), 0u);
    // Clearing starts every key afresh.
    TAVConnector::ClearAllCaches();
    // The clock hook is process-wide; it is removed so that later tests do not run on this stopped
    // time.
    testhooks::SetThrottleClock({});
}

}  // namespace
