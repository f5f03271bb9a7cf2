/*
 * Checks which proxy a URL gets, how proxy, host and certificate settings are read, and how curl
 * error codes are sorted into failure kinds. Matching, URL parsing and error classification are
 * driven by tables of cases, one assertion body per table. The settings tests first put
 * environment variables and profile keys in place through scoped objects, then call the reader
 * while those objects are alive. The environment belongs to the whole process, so a scope must end
 * before another test relies on the same variable, and these tests cannot share a process with
 * threads that read it concurrently.
 */
#include "platform/http/NetworkSettings.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <ostream>

#include "platform/http/CurlErrors.h"
#include "testing/support/ProfileScope.h"

namespace lumaris::platform::http {
namespace {

// Sets or clears an environment variable for the scope.
class EnvScope {
public:
    // A null value removes the variable, while an empty string would leave it set but empty. The
    // old value is copied before the change, because the pointer from getenv may not survive a
    // later setenv or unsetenv.
    EnvScope(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value != nullptr) {
            // The last argument 1 makes setenv overwrite; with 0 a value already present would
            // stay and the test would see the caller's environment.
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    // Restores absence as well as a value, so a variable that did not exist before is removed
    // again rather than left empty.
    ~EnvScope() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

private:
    // Kept as a pointer and used again in the destructor, so the name must outlive the scope;
    // string literals do.
    const char* name_;
    // Empty means the variable was not set, which differs from holding an empty string.
    std::optional<std::string> old_;
};

struct NoProxyCase {
    const char* host;
    const char* list;
    bool matches;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type; otherwise a failing case is printed as raw bytes.
void PrintTo(const NoProxyCase& c, std::ostream* os) {
    *os << c.host << " in \"" << c.list << "\"";
}

class NoProxyTable : public ::testing::TestWithParam<NoProxyCase> {};

TEST_P(NoProxyTable, Matches) {
    EXPECT_EQ(HostMatchesNoProxy(GetParam().host, GetParam().list), GetParam().matches);
}

// An entry covers the host itself and its subdomains, but only at a dot: "badexample.test" ends in
// "example.test" yet is no match. Case, a leading dot, IPv6 brackets and a port on the entry make
// no difference, and blank entries between commas match nothing.
INSTANTIATE_TEST_SUITE_P(Lists, NoProxyTable,
                         ::testing::Values(NoProxyCase{"a.example.test", "", false},
                                           NoProxyCase{"a.example.test", "*", true},
                                           NoProxyCase{"a.example.test", "example.test", true},
                                           NoProxyCase{"a.example.test", ".example.test", true},
                                           NoProxyCase{"example.test", ".example.test", true},
                                           NoProxyCase{"badexample.test", "example.test", false},
                                           NoProxyCase{"A.Example.TEST", "example.test", true},
                                           NoProxyCase{"127.0.0.1", "localhost, 127.0.0.1", true},
                                           NoProxyCase{"127.0.0.10", "127.0.0.1", false},
                                           NoProxyCase{"host.test", "other.test,host.test:8080", true},
                                           NoProxyCase{"::1", "[::1]", true},
                                           NoProxyCase{"host.test", " , ,", false}));

// The scheme, host and port are compared only when valid is true; rejected rows carry fillers
// there.
struct UrlCase {
    const char* url;
    bool valid;
    const char* scheme;
    const char* host;
    int port;
};

void PrintTo(const UrlCase& c, std::ostream* os) {
    *os << c.url;
}

class UrlTable : public ::testing::TestWithParam<UrlCase> {};

TEST_P(UrlTable, Parses) {
    UrlParts parts;
    const UrlCase& c = GetParam();
    // Being an ASSERT, a wrong verdict leaves the test here, so parts is not compared after a
    // failed parse.
    ASSERT_EQ(ParseUrl(c.url, parts), c.valid);
    if (!c.valid) return;
    EXPECT_EQ(parts.scheme, c.scheme);
    EXPECT_EQ(parts.host, c.host);
    EXPECT_EQ(parts.port, c.port);
}

// Scheme and host come out in lower case, a missing port becomes 443 or 80, and user info and IPv6
// brackets are dropped. Rejected are other schemes, a missing scheme, an empty host, a port above
// 65535 (99999) and a port with trailing letters (8x).
INSTANTIATE_TEST_SUITE_P(
    Urls, UrlTable,
    ::testing::Values(UrlCase{"https://Host.Test/a/b", true, "https", "host.test", 443},
                      UrlCase{"http://host.test", true, "http", "host.test", 80},
                      UrlCase{"HTTP://host.test:8080/x?y", true, "http", "host.test", 8080},
                      UrlCase{"https://user:pw@host.test:8443/", true, "https", "host.test", 8443},
                      UrlCase{"https://[::1]:9000/x", true, "https", "::1", 9000},
                      UrlCase{"ftp://host.test/x", false, "", "", 0},
                      UrlCase{"host.test/x", false, "", "", 0}, UrlCase{"https:///x", false, "", "", 0},
                      UrlCase{"https://host.test:99999/", false, "", "", 0},
                      UrlCase{"https://host.test:8x/", false, "", "", 0}));

TEST(ProxyForUrl, ChoosesBySchemeAndNoProxy) {
    ProxySettings settings{"http://127.0.0.1:3001", "http://127.0.0.1:3002", "direct.test"};
    EXPECT_EQ(ProxyForUrl("http://a.test/x", settings), "http://127.0.0.1:3001");
    EXPECT_EQ(ProxyForUrl("https://a.test/x", settings), "http://127.0.0.1:3002");
    EXPECT_EQ(ProxyForUrl("https://www.direct.test/x", settings), "");
    // A URL that cannot be parsed gives the same empty result as a direct connection, so callers
    // cannot tell the two apart from this value.
    EXPECT_EQ(ProxyForUrl("not a url", settings), "");
    EXPECT_EQ(ProxyForUrl("https://a.test/x", ProxySettings{}), "");
}

// The profile key replaces the environment as a whole, not field by field: http_proxy is set, yet
// the HTTP proxy stays empty because the key names none.
TEST(CurrentProxySettings, ProfileKeyWinsOverEnvironment) {
    EnvScope http("http_proxy", "http://127.0.0.1:4001");
    Json::Value proxy(Json::objectValue);
    proxy["https"] = "http://127.0.0.1:4002";
    proxy["noProxy"] = "local.test";
    Json::Value keys(Json::objectValue);
    keys["proxy"] = proxy;
    lumaris::testing::ProfileScope scope(keys);
    EXPECT_EQ(CurrentProxySettings(), (ProxySettings{"", "http://127.0.0.1:4002", "local.test"}));
}

TEST(CurrentProxySettings, EmptyProfileKeyMeansDirect) {
    EnvScope http("http_proxy", "http://127.0.0.1:4001");
    EnvScope https("https_proxy", "http://127.0.0.1:4001");
    Json::Value keys(Json::objectValue);
    // An object without members still counts as present, which is what switches both environment
    // proxies off.
    keys["proxy"] = Json::Value(Json::objectValue);
    lumaris::testing::ProfileScope scope(keys);
    EXPECT_EQ(CurrentProxySettings(), ProxySettings{});
}

// The lower-case name wins when both are set (4001 over 4999); the upper-case one is used when the
// lower-case one is absent, as for HTTPS (4002) and the exclusion list.
TEST(CurrentProxySettings, EnvironmentWithoutProfileKey) {
    EnvScope http("http_proxy", "http://127.0.0.1:4001");
    EnvScope upperHttp("HTTP_PROXY", "http://127.0.0.1:4999");
    EnvScope https("https_proxy", nullptr);
    EnvScope upperHttps("HTTPS_PROXY", "http://127.0.0.1:4002");
    EnvScope all("all_proxy", nullptr);
    EnvScope upperAll("ALL_PROXY", nullptr);
    EnvScope noProxy("no_proxy", nullptr);
    EnvScope upperNoProxy("NO_PROXY", "a.test");
    lumaris::testing::ProfileScope scope;
    EXPECT_EQ(CurrentProxySettings(),
              (ProxySettings{"http://127.0.0.1:4001", "http://127.0.0.1:4002", "a.test"}));
}

// The general proxy fills only the gap: HTTP has no proxy of its own and gets 4003, while HTTPS
// keeps 4002.
TEST(CurrentProxySettings, AllProxyFillsMissingSchemes) {
    EnvScope http("http_proxy", nullptr);
    EnvScope https("https_proxy", "http://127.0.0.1:4002");
    EnvScope upperHttps("HTTPS_PROXY", nullptr);
    EnvScope all("all_proxy", "http://127.0.0.1:4003");
    lumaris::testing::ProfileScope scope;
    ProxySettings settings = CurrentProxySettings();
    EXPECT_EQ(settings.httpProxy, "http://127.0.0.1:4003");
    EXPECT_EQ(settings.httpsProxy, "http://127.0.0.1:4002");
}

TEST(ServiceHosts, ReadsTheMapAndTrustedFile) {
    Json::Value hosts(Json::objectValue);
    hosts["Downloads.Lumaris.TEST"] = "127.0.0.1:8443";
    hosts["bad.test"] = 42;
    Json::Value keys(Json::objectValue);
    keys["serviceHosts"] = hosts;
    keys["trustedCaFile"] = "/tmp/x/ca.pem";
    lumaris::testing::ProfileScope scope(keys);
    auto map = ServiceHosts();
    // The size is checked before the lookups below, since operator[] on a standard map inserts a
    // missing key and would change the count.
    ASSERT_EQ(map.size(), 4u)
        << "the entry that is not text is left out; test profiles add the two ingest hosts and the catch-all";
    EXPECT_EQ(map[kEveryOtherHost], "127.0.0.1:1");
    // The profile spells this host in mixed case; the lookup shows that keys are stored in lower
    // case.
    EXPECT_EQ(map["downloads.lumaris.test"], "127.0.0.1:8443");
    EXPECT_EQ(map.count("bad.test"), 0u);
    // The test creates no such file; just the configured path is compared.
    EXPECT_EQ(TrustedCaFile(), "/tmp/x/ca.pem");
}

// The code is a plain int, so that values outside curl's own enumeration can be tried as well.
struct KindCase {
    int code;
    int osErrno;
    FailureKind kind;
};

void PrintTo(const KindCase& c, std::ostream* os) {
    *os << "curl " << c.code << " errno " << c.osErrno;
}

class CurlKindTable : public ::testing::TestWithParam<KindCase> {};

TEST_P(CurlKindTable, Classifies) {
    EXPECT_EQ(ClassifyCurlError(GetParam().code, GetParam().osErrno), GetParam().kind)
        << FailureKindName(ClassifyCurlError(GetParam().code, GetParam().osErrno));
}

// The errno matters for a failed connect: the same curl code gives ConnectionRefused,
// CannotConnect or TimedOut depending on it. A number curl does not define, 9999, falls through to
// Other.
INSTANTIATE_TEST_SUITE_P(
    Codes, CurlKindTable,
    ::testing::Values(KindCase{CURLE_OK, 0, FailureKind::None},
                      KindCase{CURLE_URL_MALFORMAT, 0, FailureKind::BadUrl},
                      KindCase{CURLE_COULDNT_RESOLVE_HOST, 0, FailureKind::HostNotFound},
                      KindCase{CURLE_COULDNT_RESOLVE_PROXY, 0, FailureKind::ProxyNotFound},
                      KindCase{CURLE_COULDNT_CONNECT, ECONNREFUSED, FailureKind::ConnectionRefused},
                      KindCase{CURLE_COULDNT_CONNECT, ENETUNREACH, FailureKind::CannotConnect},
                      KindCase{CURLE_COULDNT_CONNECT, ETIMEDOUT, FailureKind::TimedOut},
                      KindCase{CURLE_OPERATION_TIMEDOUT, 0, FailureKind::TimedOut},
                      KindCase{CURLE_SSL_CONNECT_ERROR, 0, FailureKind::TlsHandshake},
                      KindCase{CURLE_PEER_FAILED_VERIFICATION, 0, FailureKind::TlsCertificate},
                      KindCase{CURLE_PARTIAL_FILE, 0, FailureKind::ConnectionDropped},
                      KindCase{CURLE_GOT_NOTHING, 0, FailureKind::ConnectionDropped},
                      KindCase{CURLE_RECV_ERROR, ECONNRESET, FailureKind::ConnectionDropped},
                      KindCase{CURLE_TOO_MANY_REDIRECTS, 0, FailureKind::TooManyRedirects},
                      KindCase{CURLE_WEIRD_SERVER_REPLY, 0, FailureKind::BadResponse},
                      KindCase{CURLE_PROXY, 0, FailureKind::ProxyRefused},
                      KindCase{CURLE_ABORTED_BY_CALLBACK, 0, FailureKind::Aborted},
                      KindCase{CURLE_OUT_OF_MEMORY, 0, FailureKind::Setup},
                      KindCase{9999, 0, FailureKind::Other}));

// Ranges include both ends. Comparing neighbours is enough, because ordered rows that do not touch
// their neighbour cannot overlap a later one; gaps are allowed.
TEST(CurlErrorTable, RowsAreOrderedAndDisjoint) {
    auto table = CurlErrorTable();
    // Without this, an empty table would pass, as the loop would check nothing.
    ASSERT_FALSE(table.empty());
    for (size_t i = 0; i < table.size(); ++i) {
        EXPECT_LE(table[i].first, table[i].last) << i;
        if (i > 0) {
            // Strictly less, so no code belongs to two rows: 5 to 7 followed by 7 to 9 fails,
            // followed by 8 to 9 passes.
            EXPECT_LT(table[i - 1].last, table[i].first) << i;
        }
    }
}

}  // namespace
}  // namespace lumaris::platform::http
