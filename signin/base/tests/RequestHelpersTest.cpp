/*
 * Tests the small helpers used to build and read sign-in requests: device token parsing, digests,
 * URL queries and header lists. Most tests are tables of inputs and expected results. Output
 * parameters are filled with marker values beforehand, such as "d0" or "before", so a table can
 * tell an output that was cleared from one that was left untouched. The device token test also
 * follows the log, since some failures are silent and others write a line.
 */
#include <gtest/gtest.h>

#include "signin/base/CryptoUtils.h"
#include "signin/base/DeviceToken.h"
#include "signin/base/HttpHeaders.h"
#include "signin/base/UrlQuery.h"
#include "signin/platform/Encoding.h"
#include "signin/platform/tests/LogScope.h"

using namespace orvex::zol::internal;

namespace {

// Builds the three dot-separated pieces of a token with a fixed first and last one; the payload is
// the base64url text in between. With pad set the encoding may end in "=", which the parser has to
// accept as well.
std::string Token(const std::string& payload, bool pad = false) {
    return "h." + Base64UrlEncode(reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), pad) + ".s";
}

// The defaults are markers: an expected value of {} in the table means that the parser changed
// none of the four outputs.
struct Fields {
    std::string deviceId = "d0", userId = "u0", id = "i0", clientId = "c0";
    bool operator==(const Fields&) const = default;
};

bool Parse(const std::string& token, Fields& fields) {
    return ParseDeviceToken("UserPrincipal", token, fields.deviceId, fields.userId, fields.id, fields.clientId);
}

}  // namespace

TEST(ParseDeviceToken, FieldsOfThePayload) {
    signin_tests::LogScope scope;
    struct Case {
        std::string token;
        bool ok;
        Fields fields;
        const char* logged;  // nullptr: no line
    };
    const std::string full = R"({"id":"i9","user_id":42,"device_id":"dev-1","client_id":"RefApp"})";
    // A missing or null member clears its output, and numbers and booleans become text, so 42
    // gives "42". A wrong number of pieces fails without a log line. In the last case id is stored
    // before the object under user_id raises an exception, so a failed parse can leave "kept"
    // behind while the other three outputs keep their markers. Callers can't assume that false
    // means unchanged.
    const Case cases[] = {
        {Token(full), true, {"dev-1", "42", "i9", "RefApp"}, nullptr},
        {Token(full, true), true, {"dev-1", "42", "i9", "RefApp"}, nullptr},
        {Token(full) + ".", true, {"dev-1", "42", "i9", "RefApp"}, nullptr},  // empty last piece dropped
        {Token("{}"), true, {"", "", "", ""}, nullptr},
        {Token(R"({"id":true,"user_id":null,"device_id":1.5})"), true, {"1.5", "", "true", ""}, nullptr},
        {"a.b", false, {}, nullptr},
        {Token(full) + ".x", false, {}, nullptr},
        {"", false, {}, nullptr},
        {Token("not json"), false, {}, "Failed in parsing device token in ParseDeviceTokenInternal"},
        {Token("[1]"), false, {}, "Exception thrown in ParseDeviceTokenInternal"},
        {Token(R"({"id":"kept","user_id":{}})"), false, {"d0", "u0", "kept", "c0"},
         "Exception thrown in ParseDeviceTokenInternal"},
    };
    size_t lines = 0;
    for (const auto& c : cases) {
        Fields fields;
        EXPECT_EQ(Parse(c.token, fields), c.ok) << c.token;
        EXPECT_TRUE(fields == c.fields) << c.token << " " << fields.deviceId << "|" << fields.userId << "|"
                                        << fields.id << "|" << fields.clientId;
        if (c.logged) {
            auto found = signin_tests::LinesWith(scope.DefaultLog(), c.logged);
            EXPECT_FALSE(found.empty()) << c.token;
            ++lines;
        }
        // Counts every line in the log, not just matching ones, so a silent case that logs
        // something, or a failure that logs twice, is caught.
        EXPECT_EQ(signin_tests::LinesOf(scope.DefaultLog()).size(), lines) << c.token;
    }
    // The component name given to the parser appears in the log line, which tells callers apart.
    EXPECT_FALSE(signin_tests::LinesWith(scope.DefaultLog(), "Component=zol-lib_UserPrincipal").empty());
}

TEST(CryptoUtils, Digests) {
    std::string hex;
    ASSERT_TRUE(CryptoUtils::GetSha512HexDigest("abc", hex));
    // SHA-512 yields 64 bytes, and each takes two hex digits.
    EXPECT_EQ(hex.size(), 128u);
    EXPECT_EQ(hex.substr(0, 16), "ddaf35a193617aba");
    EXPECT_EQ(CryptoUtils::GetSha512HexDigest("abc"), hex);
    EXPECT_EQ(CryptoUtils::GetSha512HexDigest(""), "");
    std::string b64;
    ASSERT_TRUE(CryptoUtils::GetSha256Base64Url("abc", b64));
    EXPECT_EQ(b64, "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0");
    for (const char* text : {"a", "device-id", "\xff\xfe"}) {
        std::string out;
        ASSERT_TRUE(CryptoUtils::GetSha256Base64Url(text, out));
        // SHA-256 yields 32 bytes, which base64 turns into 44 characters ending in one "=";
        // without that padding 43 remain.
        EXPECT_EQ(out.size(), 43u);
        EXPECT_EQ(out.find('='), std::string::npos);
    }
    std::string untouched = "kept";
    // The overload that returns a string reports this same failure as an empty string, as checked
    // above.
    EXPECT_FALSE(CryptoUtils::GetSha512HexDigest("", untouched));  // the platform computes none for ""
    EXPECT_EQ(untouched, "kept");
}

TEST(UrlQuery, ParameterStartsAParameter) {
    struct Case {
        const char* url;
        const char* name;
        const char* value;
    };
    // A name has to match a whole parameter name, so "mycode" isn't taken for "code", and the
    // first of several equal names wins. The value runs to the next "&" or "#" and is returned
    // undecoded. An absent parameter and an empty one both give "", so the caller can't tell them
    // apart.
    const Case cases[] = {
        {"https://r/?code=k1&state=s", "code", "k1"},
        {"https://r/?state=s&code=k1", "code", "k1"},
        {"https://r/?mycode=1&code=2", "code", "2"},
        {"https://r/?mycode=1", "code", ""},
        {"https://r/?code=abc#frag", "code", "abc"},
        {"https://r/?a=1#code=2", "code", ""},
        {"https://r/#x?code=1", "code", "1"},  // the query starts at the first "?"
        {"https://r/?code=a%20b+c", "code", "a%20b+c"},
        {"https://r/?code=", "code", ""},
        {"https://r/?code", "code", ""},
        {"https://r/?", "code", ""},
        {"https://r/code=1", "code", ""},
        {"https://r/?x=1&&code=z&code=y", "code", "z"},
        {"https://r/?code=1=2&x", "code", "1=2"},
    };
    for (const auto& c : cases) EXPECT_EQ(GetUrlQueryParameter(c.url, c.name), c.value) << c.url;
}

// Status 0 means that a value was found and stored. Statuses 1 to 6 stand for the six known error
// names, and 7 covers everything else, including an empty code with an unknown error. The output
// changes for status 0 alone.
TEST(UrlQuery, AuthorizationUrls) {
    struct Case {
        const char* url;
        AuthorizationUrlStatus status;
        const char* value;  // out after the call (starts "before")
    };
    // Percent escapes are decoded a single time, so "a%252F" gives "a%2F" and not "a/". A plus
    // sign stays a plus, and malformed escapes such as "%zz" are kept as they are. The error name
    // is decoded before it is compared.
    const Case cases[] = {
        {"https://r/?code=k1&state=s", 0, "k1"},
        {"https://r/?error=access_denied", 1, "before"},
        {"https://r/?error=invalid_request", 2, "before"},
        {"https://r/?error=invalid_client", 3, "before"},
        {"https://r/?error=unauthorized_client", 4, "before"},
        {"https://r/?error=unsupported_grant_type", 5, "before"},
        {"https://r/?error=invalid_scope", 6, "before"},
        {"https://r/?code=&error=server_error", 7, "before"},
        {"https://r/", 7, "before"},
        {"https://r/?myerror=access_denied", 7, "before"},
        // Decoded once, so the exchange's own encoding gives back what the service sent.
        {"https://r/?code=a%2Fb%3D", 0, "a/b="},
        {"https://r/?code=a%252F", 0, "a%2F"},
        {"https://r/?code=a+b%20c", 0, "a+b c"},
        {"https://r/?code=bad%zz%4", 0, "bad%zz%4"},
        {"https://r/?error=access%5Fdenied", 1, "before"},
    };
    for (const auto& c : cases) {
        std::string code = "before";
        EXPECT_EQ(GetCodeFromAuthorizationUrl(c.url, code), c.status) << c.url;
        EXPECT_EQ(code, c.value) << c.url;
    }
    std::string token = "before";
    EXPECT_EQ(GetDeviceTokenFromAuthorizationUrl("https://r/?device_token=dt.x.y", token), 0);
    EXPECT_EQ(token, "dt.x.y");
    EXPECT_EQ(GetDeviceTokenFromAuthorizationUrl("https://r/?code=k1", token), 7);
    EXPECT_EQ(GetDeviceTokenFromAuthorizationUrl("https://r/?device_token=dt%2Ex%3D", token), 0);
    EXPECT_EQ(token, "dt.x=");
}

TEST(UrlQuery, ParseAndAppend) {
    std::unordered_map<std::string, std::string> query;
    ParseUrlQuery("https://r/?a=1&a=2&b=&c", query);
    // The first "a" wins, and parameters with an empty value or without "=" are left out.
    EXPECT_EQ(query, (std::unordered_map<std::string, std::string>{{"a", "1"}}));
    query = {{"x", "kept"}};
    ParseUrlQuery("https://r/?x=new&y=a%20b&z=1=2#f=g", query);
    // Existing entries take precedence over the URL, so x stays "kept". Parameter z, whose value
    // contains a second "=", is dropped, whereas GetUrlQueryParameter returns "1=2" for such a
    // value.
    EXPECT_EQ(query, (std::unordered_map<std::string, std::string>{{"x", "kept"}, {"y", "a%20b"}}));
    ParseUrlQuery("https://r/no-query", query);
    EXPECT_EQ(query.size(), 2u);

    // The joining character depends on the URL: "?" when it has no query, nothing after a bare
    // "?", and "&" after an existing parameter. An empty URL stays empty, while empty extra text
    // still adds the "?".
    const std::tuple<const char*, const char*, const char*> appends[] = {
        {"https://h/p", "x=2", "https://h/p?x=2"},
        {"https://h/p?", "x=2", "https://h/p?x=2"},
        {"https://h/p?a=1", "x=2", "https://h/p?a=1&x=2"},
        {"", "x=2", ""},
        {"https://h/p", "", "https://h/p?"},
    };
    for (const auto& [url, extra, expected] : appends) EXPECT_EQ(AppendQueryToUrl(url, extra), expected) << url;
}

// The list is an ordered sequence of pairs; adding a name again appends a second entry and doesn't
// replace the first.
TEST(HttpHeaders, KeepsOrderAndDuplicates) {
    HttpHeaders::List headers;
    HttpHeaders::AddHeader("X-Api-Key", "k", headers);
    HttpHeaders::AddHeader("Accept", "a", headers);
    HttpHeaders::AddHeader("X-Api-Key", "k2", headers);
    EXPECT_EQ(headers, (HttpHeaders::List{{"X-Api-Key", "k"}, {"Accept", "a"}, {"X-Api-Key", "k2"}}));
}
