// The connector's small pure parts: the stream error map, URL parsing, the user agent, proxy
// dictionary reading, credentials and what may be logged.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <openssl/x509_vfy.h>

#include <cerrno>
#include <string>

#include "foundation/HTTPConnector.h"
#include "foundation/HTTPLogRedaction.h"
#include "foundation/SystemProxy.h"
#include "testing/support/LogCapture.h"
#include "testing/support/ProfileScope.h"

namespace {

// One row of the transfer error table: the first three fields are what a failed transfer leaves
// behind, the last two are the stream error and the connector code it must become.
struct StreamCase {
    int curlCode;
    // Zero stands for no system error at hand; the rows then expect a substitute where the POSIX
    // domain needs a code.
    int osErrno;
    // An OpenSSL verification code. The table varies it only together with
    // CURLE_PEER_FAILED_VERIFICATION.
    long verifyResult;
    HTTPStreamError error;
    HTTPConnectorResponse result;
};

class StreamErrorMap : public ::testing::TestWithParam<StreamCase> {};

TEST_P(StreamErrorMap, GivesDomainCodeAndResult) {
    const StreamCase& c = GetParam();
    // The two mappings are run as a chain: the result is taken from the error just computed, not
    // from the expected one. For example, a refused connection becomes POSIX with ECONNREFUSED,
    // and that pair becomes 65.
    HTTPStreamError error = StreamErrorFromTransfer(c.curlCode, c.osErrno, c.verifyResult);
    EXPECT_EQ(error.domain, c.error.domain);
    EXPECT_EQ(error.code, c.error.code);
    EXPECT_EQ(ResultForStreamError(error), c.result);
}

// A known errno is passed on (a receive error with EPIPE stays EPIPE), while an absent one is
// filled in: an empty reply or partial file counts as ECONNRESET, a timeout as ETIMEDOUT. Failed
// verification splits by OpenSSL code: self-signed gives 97, a missing issuer 98, expiry 99. A
// host name mismatch or a zero code keeps the curl code and gives 70, and so does the unknown curl
// code 9999, but in the custom domain.
INSTANTIATE_TEST_SUITE_P(
    Table, StreamErrorMap,
    ::testing::Values(
        StreamCase{CURLE_COULDNT_RESOLVE_HOST, 0, 0, {kStreamErrorDomainNetDB, EAI_NONAME}, 66},
        StreamCase{CURLE_COULDNT_RESOLVE_PROXY, 0, 0, {kStreamErrorDomainNetDB, EAI_NONAME}, 66},
        StreamCase{CURLE_COULDNT_CONNECT, ECONNREFUSED, 0, {kStreamErrorDomainPOSIX, ECONNREFUSED}, 65},
        StreamCase{CURLE_COULDNT_CONNECT, ENETUNREACH, 0, {kStreamErrorDomainPOSIX, ENETUNREACH}, 65},
        StreamCase{CURLE_GOT_NOTHING, 0, 0, {kStreamErrorDomainPOSIX, ECONNRESET}, 65},
        StreamCase{CURLE_RECV_ERROR, EPIPE, 0, {kStreamErrorDomainPOSIX, EPIPE}, 65},
        StreamCase{CURLE_PARTIAL_FILE, 0, 0, {kStreamErrorDomainPOSIX, ECONNRESET}, 65},
        StreamCase{CURLE_OPERATION_TIMEDOUT, 0, 0, {kStreamErrorDomainPOSIX, ETIMEDOUT}, 65},
        StreamCase{CURLE_PEER_FAILED_VERIFICATION,
                   0,
                   X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT,
                   {kStreamErrorDomainSSL, kSSLUnknownRootCert},
                   97},
        StreamCase{CURLE_PEER_FAILED_VERIFICATION,
                   0,
                   X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN,
                   {kStreamErrorDomainSSL, kSSLUnknownRootCert},
                   97},
        StreamCase{CURLE_PEER_FAILED_VERIFICATION,
                   0,
                   X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY,
                   {kStreamErrorDomainSSL, kSSLNoRootCert},
                   98},
        StreamCase{CURLE_PEER_FAILED_VERIFICATION,
                   0,
                   X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT,
                   {kStreamErrorDomainSSL, kSSLNoRootCert},
                   98},
        StreamCase{CURLE_PEER_FAILED_VERIFICATION,
                   0,
                   X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE,
                   {kStreamErrorDomainSSL, kSSLNoRootCert},
                   98},
        StreamCase{CURLE_PEER_FAILED_VERIFICATION,
                   0,
                   X509_V_ERR_CERT_HAS_EXPIRED,
                   {kStreamErrorDomainSSL, kSSLCertExpired},
                   99},
        StreamCase{CURLE_PEER_FAILED_VERIFICATION,
                   0,
                   X509_V_ERR_HOSTNAME_MISMATCH,
                   {kStreamErrorDomainSSL, CURLE_PEER_FAILED_VERIFICATION},
                   70},
        StreamCase{CURLE_PEER_FAILED_VERIFICATION,
                   0,
                   0,
                   {kStreamErrorDomainSSL, CURLE_PEER_FAILED_VERIFICATION},
                   70},
        StreamCase{CURLE_SSL_CONNECT_ERROR, 0, 0, {kStreamErrorDomainSSL, CURLE_SSL_CONNECT_ERROR}, 70},
        StreamCase{CURLE_SSL_CACERT_BADFILE, 0, 0, {kStreamErrorDomainSSL, CURLE_SSL_CACERT_BADFILE}, 70},
        StreamCase{CURLE_WEIRD_SERVER_REPLY, 0, 0, {kStreamErrorDomainHTTP, CURLE_WEIRD_SERVER_REPLY}, 68},
        StreamCase{
            CURLE_UNSUPPORTED_PROTOCOL, 0, 0, {kStreamErrorDomainHTTP, CURLE_UNSUPPORTED_PROTOCOL}, 68},
        StreamCase{CURLE_PROXY, 0, 0, {kStreamErrorDomainHTTP, CURLE_PROXY}, 68},
        StreamCase{CURLE_TOO_MANY_REDIRECTS, 0, 0, {kStreamErrorDomainHTTP, CURLE_TOO_MANY_REDIRECTS}, 68},
        StreamCase{
            CURLE_BAD_CONTENT_ENCODING, 0, 0, {kStreamErrorDomainHTTP, CURLE_BAD_CONTENT_ENCODING}, 68},
        StreamCase{CURLE_LOGIN_DENIED, 0, 0, {kStreamErrorDomainCustom, CURLE_LOGIN_DENIED}, 70},
        StreamCase{CURLE_OUT_OF_MEMORY, 0, 0, {kStreamErrorDomainCustom, CURLE_OUT_OF_MEMORY}, 70},
        StreamCase{9999, 0, 0, {kStreamErrorDomainCustom, 9999}, 70}));

// Tests the second mapping by itself, so that domains which no row of the transfer table yields,
// such as Mach or NetServices, are covered too.
struct DomainCase {
    HTTPStreamError error;
    HTTPConnectorResponse result;
};

class DomainResults : public ::testing::TestWithParam<DomainCase> {};

TEST_P(DomainResults, MapToTheConnectorCodes) {
    EXPECT_EQ(ResultForStreamError(GetParam().error), GetParam().result);
}

// SSL is the one domain listed with several codes: three certificate errors have results of their
// own, 97 to 99, and another code gives 70. The last row uses a bare domain number, 5, and ends in
// 70 just like the custom domain.
INSTANTIATE_TEST_SUITE_P(Table, DomainResults,
                         ::testing::Values(DomainCase{{kStreamErrorDomainPOSIX, 61}, 65},
                                           DomainCase{{kStreamErrorDomainOSStatus, -1}, 65},
                                           DomainCase{{kStreamErrorDomainMach, 3}, 65},
                                           DomainCase{{kStreamErrorDomainNetDB, 8}, 66},
                                           DomainCase{{kStreamErrorDomainNetServices, -72000}, 67},
                                           DomainCase{{kStreamErrorDomainHTTP, -1}, 68},
                                           DomainCase{{kStreamErrorDomainSystemConfiguration, 1}, 69},
                                           DomainCase{{kStreamErrorDomainSSL, kSSLUnknownRootCert}, 97},
                                           DomainCase{{kStreamErrorDomainSSL, kSSLNoRootCert}, 98},
                                           DomainCase{{kStreamErrorDomainSSL, kSSLCertExpired}, 99},
                                           DomainCase{{kStreamErrorDomainSSL, -9806}, 70},
                                           DomainCase{{kStreamErrorDomainCustom, 1}, 70},
                                           DomainCase{{5, 1}, 70}));

// Expected parts of one URL. The path has no leading slash, and port is the number that results
// after defaults are applied.
struct ParseCase {
    std::string url;
    std::string host;
    std::string path;
    int32_t port;
};

class ParseURLCases : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseURLCases, SplitsHostPathAndPort) {
    HTTPRequestInfo out;
    out.method = "GET";
    EXPECT_TRUE(HTTPConnector::ParseURL(GetParam().url, out));
    // ParseURL stores the bare host in the url field, so after the call that field no longer holds
    // a full URL. Code that needs the original text has to keep its own copy.
    EXPECT_EQ(out.url, GetParam().host);
    EXPECT_EQ(out.path, GetParam().path);
    EXPECT_EQ(out.port, GetParam().port);
    EXPECT_EQ(out.method, "GET");  // other fields are left alone
}

// Without a port the scheme decides: 443 for https, 80 for http or no scheme. Upper-case HTTPS is
// still cut off the host but gets 80, as only the exact lower-case form selects 443. An empty
// port, as in host:/p, falls back to the default, whereas a port that is not a number gives 0.
// Brackets stay part of an IPv6 host, and the colons inside them do not start a port.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseURLCases,
    ::testing::Values(ParseCase{"https://host:8443/a/b", "host", "a/b", 8443},  // an explicit port wins
                      ParseCase{"https://host/a/b", "host", "a/b", 443},
                      ParseCase{"http://host", "host", "", 80},
                      ParseCase{"http://host:8080/x?q=1", "host", "x?q=1", 8080},
                      ParseCase{"host:81/x", "host", "x", 81}, ParseCase{"host", "host", "", 80},
                      ParseCase{"HTTPS://host/x", "host", "x", 80},  // the scheme is compared exactly
                      ParseCase{"https://[::1]/p", "[::1]", "p", 443},
                      ParseCase{"https://[::1]:8443/p", "[::1]", "p", 8443},
                      ParseCase{"https://host:/p", "host", "p", 443},
                      ParseCase{"http://host:abc/", "host", "", 0}));

TEST(HTTPConnectorUserAgent, NamesProductVersionPlatformAndSystem) {
    Json::Value keys(Json::objectValue);
    // The agent string keeps two parts of the system version: 12.3.0 becomes 12.3, and 14.10.2
    // becomes 14.10, so a two-digit minor number must survive whole.
    keys["osVersion"] = "12.3.0";
    lumaris::testing::ProfileScope profile(keys);
    EXPECT_EQ(HTTPConnector::BuildUserAgent("LumarisInstaller"), "LumarisInstaller/6.0.0.571/Mac-12.3");
    keys["osVersion"] = "14.10.2";
    // Changes the version within the same scope, so the second string is right only if the agent
    // is built from the current profile and not from a value remembered at the first call.
    profile.Update(keys);
    EXPECT_EQ(HTTPConnector::BuildUserAgent("Lumaris"), "Lumaris/6.0.0.571/Mac-14.10");
}

TEST(HTTPConnectorCredentials, EmptyUserNameIsRefusedAndKeepsTheEarlierOnes) {
    // Created ahead of the connector so that it is already listening when the refusal is logged.
    lumaris::testing::LogCapture log;
    HTTPConnector connector;
    EXPECT_TRUE(connector.SetProxyCredentials("CORP\\alice", ""));  // an empty password is accepted
    EXPECT_FALSE(connector.SetProxyCredentials("", "other"));
    auto lines = log.WithText("Empty userName while setting proxy credentials for HTTP request");
    // Exactly one line: the refused call logs it, the accepted call with the empty password does
    // not. The assertion also ends the test before lines[0] is read from an empty list.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 10);
    EXPECT_EQ(lines[0].className, "HTTPConnector");
    EXPECT_EQ(lines[0].module, "OOBEUtils");
}

// One proxy dictionary and what must be read from it. The key for the enable flag is E in each
// case, so only the host and port keys are fields; both may be null.
struct SettingCase {
    const char* name;
    Json::Value dictionary;
    const char* hostKey;
    const char* portKey;
    bool enabled;
    std::string host;  // expected; "untouched" when not written
    int32_t port;      // expected; -1 when not written
};

// Lets a table row mix numbers, booleans and strings, each turned into a Json::Value by its
// implicit constructors. Starting from objectValue makes an empty list an object and not null. A
// repeated key would keep its last value.
Json::Value Dict(std::initializer_list<std::pair<const char*, Json::Value>> members) {
    Json::Value d(Json::objectValue);
    for (const auto& [key, value] : members)
        d[key] = value;
    return d;
}

class ProxySettingCases : public ::testing::TestWithParam<SettingCase> {};

TEST_P(ProxySettingCases, ReadsEnableHostAndPort) {
    const SettingCase& c = GetParam();
    // Neither marker can come out of the dictionaries in the table, so finding it afterwards
    // proves that the call left the output alone.
    std::string host = "untouched";
    int32_t port = -1;
    // The return value speaks for the enable flag alone. In the row with wrong types it is true
    // although neither host nor port was written, so a caller must give both a starting value and
    // check them afterwards.
    EXPECT_EQ(HTTPConnector::GetProxySetting(c.dictionary, "E", c.hostKey, c.portKey, host, port), c.enabled)
        << c.name;
    EXPECT_EQ(host, c.host) << c.name;
    EXPECT_EQ(port, c.port) << c.name;
}

// The flag has to be a number that is nonzero once its fraction is dropped: 2.7 counts as 2 and
// enables, 0.5 counts as 0 and does not, and neither the text 1 nor the boolean true is accepted.
// A real port is cut the same way, 8080.9 to 8080. A host of 1023 characters is the longest taken;
// one of 1024 is left out entirely instead of being shortened. Null keys skip the host and port
// but still report the flag.
INSTANTIATE_TEST_SUITE_P(
    Table, ProxySettingCases,
    ::testing::Values(
        SettingCase{"enabled", Dict({{"E", 1}, {"H", "proxy.test"}, {"P", 3128}}), "H", "P", true,
                    "proxy.test", 3128},
        SettingCase{"absent", Dict({{"H", "proxy.test"}, {"P", 3128}}), "H", "P", false, "untouched", -1},
        SettingCase{"zero", Dict({{"E", 0}, {"H", "proxy.test"}, {"P", 3128}}), "H", "P", false, "untouched",
                    -1},
        SettingCase{"text", Dict({{"E", "1"}, {"H", "proxy.test"}}), "H", "P", false, "untouched", -1},
        SettingCase{"boolean", Dict({{"E", true}, {"H", "proxy.test"}}), "H", "P", false, "untouched", -1},
        SettingCase{"fraction", Dict({{"E", 0.5}, {"H", "proxy.test"}}), "H", "P", false, "untouched", -1},
        SettingCase{"real", Dict({{"E", 2.7}, {"H", "proxy.test"}, {"P", 8080.9}}), "H", "P", true,
                    "proxy.test", 8080},
        SettingCase{"no keys", Dict({{"E", 1}, {"H", "proxy.test"}, {"P", 3128}}), nullptr, nullptr, true,
                    "untouched", -1},
        SettingCase{"wrong types", Dict({{"E", 1}, {"H", 5}, {"P", "3128"}}), "H", "P", true, "untouched",
                    -1},
        SettingCase{"longest host", Dict({{"E", 1}, {"H", std::string(1023, 'h')}}), "H", "P", true,
                    std::string(1023, 'h'), -1},
        SettingCase{"host too long", Dict({{"E", 1}, {"H", std::string(1024, 'h')}}), "H", "P", true,
                    "untouched", -1},
        SettingCase{"not a dictionary", Json::Value("E"), "H", "P", false, "untouched", -1}));

TEST(SystemProxyDictionary, DescribesDirectProxiesAndNothingElse) {
    // The three settings are the HTTP proxy, the HTTPS proxy and the list of hosts that bypass
    // them.
    lumaris::platform::http::ProxySettings settings{"http://user:pw@proxy.test:3128", "https://secure.test",
                                                    "localhost, .corp.test"};
    Json::Value d = OOBEUtils::ProxyDictionaryFromSettings(settings);
    EXPECT_EQ(d[OOBEUtils::kProxyHTTPEnable].asInt(), 1);
    // User name and password are dropped from the host entry, so the dictionary does not carry the
    // proxy login.
    EXPECT_EQ(d[OOBEUtils::kProxyHTTPProxy].asString(), "proxy.test");
    EXPECT_EQ(d[OOBEUtils::kProxyHTTPPort].asInt(), 3128);
    EXPECT_EQ(d[OOBEUtils::kProxyHTTPSEnable].asInt(), 1);
    EXPECT_EQ(d[OOBEUtils::kProxyHTTPSProxy].asString(), "secure.test");
    // The HTTPS setting names no port, so it comes from the scheme of the proxy URL: https gives
    // 443.
    EXPECT_EQ(d[OOBEUtils::kProxyHTTPSPort].asInt(), 443);
    EXPECT_EQ(d[OOBEUtils::kProxyAutoDiscoveryEnable].asInt(), 0);
    EXPECT_EQ(d[OOBEUtils::kProxyAutoConfigEnable].asInt(), 0);
    // The list is split at the comma and the blank after it is trimmed, hence the second entry
    // begins with the dot. The size is asserted first because index 1 is read next.
    ASSERT_EQ(d[OOBEUtils::kProxyExceptionsList].size(), 2u);
    EXPECT_EQ(d[OOBEUtils::kProxyExceptionsList][1].asString(), ".corp.test");

    Json::Value plain = OOBEUtils::ProxyDictionaryFromSettings({"127.0.0.1", "", ""});
    EXPECT_EQ(plain[OOBEUtils::kProxyHTTPProxy].asString(), "127.0.0.1");
    // A proxy given without scheme or port gets 1080, the port curl also assumes for a proxy that
    // names none.
    EXPECT_EQ(plain[OOBEUtils::kProxyHTTPPort].asInt(), 1080);
    EXPECT_EQ(plain[OOBEUtils::kProxyHTTPSEnable].asInt(), 0);
    // Asked with isMember because indexing a non-const Json::Value would itself add the key with a
    // null value. A scheme that has no proxy gets its enable flag as 0 and no host entry.
    EXPECT_FALSE(plain.isMember(OOBEUtils::kProxyHTTPSProxy));
}

// A URL and the form of it that may reach the log; the two are equal when nothing in it is secret.
struct UrlCase {
    std::string url;
    std::string logged;
};

class UrlRedaction : public ::testing::TestWithParam<UrlCase> {};

TEST_P(UrlRedaction, MasksSecretsOnly) {
    EXPECT_EQ(OOBEUtils::RedactUrlForLog(GetParam().url), GetParam().logged);
}

// Parameter names are compared whole and without regard to case: key is masked, keyword is not,
// and Password is caught. Hyphen and underscore spellings both occur. The name stays as written
// and only its value becomes four asterisks, so a log still shows which parameters were sent. A
// value shaped like a signed token is masked even under the harmless name t. The same rules reach
// parameters in the fragment, and in user:pw@h the password alone is hidden.
INSTANTIATE_TEST_SUITE_P(
    Table, UrlRedaction,
    ::testing::Values(
        UrlCase{"https://h/p?name=Lumaris&name=QWPXB&osVersion=13.4.0&platform=osx10",
                "https://h/p?name=Lumaris&name=QWPXB&osVersion=13.4.0&platform=osx10"},
        UrlCase{"https://h/p?access_token=abc&x=1", "https://h/p?access_token=****&x=1"},
        UrlCase{"https://h/p?x=1&api_key=k1&Password=pw&client-secret=s",
                "https://h/p?x=1&api_key=****&Password=****&client-secret=****"},
        UrlCase{"https://h/p?code=c&sig=s&key=k&keyword=w",
                "https://h/p?code=****&sig=****&key=****&keyword=w"},
        // A delegated sign-in's id is enough to poll for its code; other request ids are not secret.
        UrlCase{"https://h/vlun/delegation/browser/v1/requests?delegated_request_id=R7&client_id=web",
                "https://h/vlun/delegation/browser/v1/requests?delegated_request_id=****&client_id=web"},
        UrlCase{"https://h/p?Delegated-Request-Id=R7&request_id=r1",
                "https://h/p?Delegated-Request-Id=****&request_id=r1"},
        UrlCase{"https://h/p?t=eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln", "https://h/p?t=****"},
        UrlCase{"https://user:pw@h:8443/p", "https://user:****@h:8443/p"},
        UrlCase{"https://user@h/p", "https://user@h/p"},
        UrlCase{"https://h/cb#access_token=abc&state=1", "https://h/cb#access_token=****&state=1"},
        UrlCase{"https://h/p?id_token=a#frag", "https://h/p?id_token=****#frag"},
        UrlCase{"https://h/p", "https://h/p"}, UrlCase{"", ""}));

// The header's name is an input too, since for most secret headers the name alone decides that the
// value is hidden.
struct HeaderCase {
    std::string name;
    std::string value;
    std::string logged;
};

class HeaderRedaction : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderRedaction, MasksSecretValues) {
    EXPECT_EQ(OOBEUtils::RedactHeaderValueForLog(GetParam().name, GetParam().value), GetParam().logged);
}

// Names match in any case, and the whole value goes, including the scheme word Basic or Bearer and
// cookie attributes such as Path. X-Other has a name that says nothing, so there the token in the
// value must trigger the mask. WWW-Authenticate stays readable because it holds the server's
// challenge and not a credential, which helps when a login fails. X-Request-Id is kept while
// X-Session-Id is masked, so an ending in Id does not decide by itself.
INSTANTIATE_TEST_SUITE_P(
    Table, HeaderRedaction,
    ::testing::Values(HeaderCase{"Authorization", "Bearer abc", "****"},
                      HeaderCase{"proxy-authorization", "Basic Y2Fyb2w6czNjcmV0", "****"},
                      HeaderCase{"Cookie", "sid=1", "****"},
                      HeaderCase{"Set-Cookie", "sid=1; Path=/", "****"}, HeaderCase{"X-Api-Key", "k", "****"},
                      HeaderCase{"x-access-token", "t", "****"}, HeaderCase{"X-Session-Id", "s", "****"},
                      HeaderCase{"X-Other", "Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln", "****"},
                      HeaderCase{"WWW-Authenticate", "Basic realm=\"x\"", "Basic realm=\"x\""},
                      HeaderCase{"Content-Type", "text/xml", "text/xml"},
                      HeaderCase{"X-Request-Id", "r1", "r1"}));

}  // namespace
