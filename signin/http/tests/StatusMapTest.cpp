/*
 * Drives the HTTP status mapping, the platform error mapping and the small request helpers with
 * fixed inputs and no network. The two larger tests walk tables of inputs and expected results,
 * and print the failing input, so one bad row does not hide the rows after it. The mappings build
 * on each other: a curl failure becomes a platform domain and code, and such a code becomes a
 * request status. The last two tests pin header lookup, the connector factories and the defaults
 * of a new request.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include "signin/http/HttpRequest.h"
#include "signin/http/UrlLoadingErrors.h"

namespace {

using namespace orvex::zol::internal;
namespace http = lumaris::platform::http;

// Both ends belong to the range, so a single code is written with first equal to last.
struct CodeCase {
    int first;
    int last;
    HttpRequestStatus status;
};

TEST(MapHttpCodeToRequestStatus, Table) {
    // The ranges follow each other without a gap from 100 to 999. 65535 is the code a connector
    // holds before it has an answer. It maps to success here, while the status of such a connector
    // is HTTP_REQUEST_UNKNOWN, so the two must be read together.
    const CodeCase cases[] = {
        {100, 399, HTTP_REQUEST_SUCCESS},       {400, 400, HTTP_REQUEST_CLIENT_ERROR},
        {401, 401, HTTP_REQUEST_UNAUTHORIZED},  {402, 403, HTTP_REQUEST_CLIENT_ERROR},
        {404, 404, HTTP_REQUEST_NOT_FOUND},     {405, 406, HTTP_REQUEST_CLIENT_ERROR},
        {407, 407, HTTP_REQUEST_PROXY_ERROR},   {408, 408, HTTP_REQUEST_TIMED_OUT},
        {409, 409, HTTP_REQUEST_CLIENT_ERROR},  {410, 411, HTTP_REQUEST_NETWORK_ERROR},
        {412, 412, HTTP_REQUEST_CLIENT_ERROR},  {413, 414, HTTP_REQUEST_NETWORK_ERROR},
        {415, 416, HTTP_REQUEST_CLIENT_ERROR},  {417, 417, HTTP_REQUEST_NETWORK_ERROR},
        // Every other client and server error is a failure, never success.
        {418, 428, HTTP_REQUEST_CLIENT_ERROR},  {429, 429, HTTP_REQUEST_TOO_MANY_REQUESTS},
        {430, 499, HTTP_REQUEST_CLIENT_ERROR},  {500, 505, HTTP_REQUEST_SERVER_ERROR},
        {506, 599, HTTP_REQUEST_SERVER_ERROR},  {600, 999, HTTP_REQUEST_SUCCESS},
        {65535, 65535, HTTP_REQUEST_SUCCESS},
    };
    // The counter is an int although the function takes 16 bits. In the last row it must reach
    // 65536 to end the loop; a uint16_t would wrap to 0 after 65535 and run on without end.
    for (const CodeCase& c : cases)
        for (int code = c.first; code <= c.last; ++code)
            EXPECT_EQ(HttpRequest::MapHttpCodeToRequestStatus(static_cast<uint16_t>(code)), c.status) << code;
}

TEST(UrlLoadingErrors, StatusOfCodes) {
    // Timeout and cancellation have their own statuses, -1002 to -1009 are network errors, and the
    // remaining codes fall to unknown. So the certificate code -1202, which the next table expects
    // from a failed verification, gives no network error.
    const std::pair<int64_t, HttpRequestStatus> url[] = {
        {-1009, HTTP_REQUEST_NETWORK_ERROR}, {-1008, HTTP_REQUEST_NETWORK_ERROR}, {-1007, HTTP_REQUEST_NETWORK_ERROR},
        {-1006, HTTP_REQUEST_NETWORK_ERROR}, {-1005, HTTP_REQUEST_NETWORK_ERROR}, {-1004, HTTP_REQUEST_NETWORK_ERROR},
        {-1003, HTTP_REQUEST_NETWORK_ERROR}, {-1002, HTTP_REQUEST_NETWORK_ERROR}, {-1001, HTTP_REQUEST_TIMED_OUT},
        {-1000, HTTP_REQUEST_UNKNOWN},       {-999, HTTP_REQUEST_CANCELLED},      {-1202, HTTP_REQUEST_UNKNOWN},
        {-1017, HTTP_REQUEST_UNKNOWN},       {-1, HTTP_REQUEST_UNKNOWN},
    };
    for (auto [code, status] : url)
        EXPECT_EQ(StatusOfUrlLoadingError(code), status) << code;
    // 306 to 311 are the proxy codes. 305 and 312 below pin both ends of that range, and 310, the
    // code for both proxy failures in the next test, lies inside it.
    for (int64_t code = 306; code <= 311; ++code)
        EXPECT_EQ(StatusOfCFNetworkError(code), HTTP_REQUEST_PROXY_ERROR) << code;
    EXPECT_EQ(StatusOfCFNetworkError(305), HTTP_REQUEST_NETWORK_ERROR);
    EXPECT_EQ(StatusOfCFNetworkError(312), HTTP_REQUEST_NETWORK_ERROR);
}

struct KindCase {
    http::FailureKind kind;
    int curlCode;
    // Matters for the TlsCertificate rows, where kind and curl code are equal and this value picks
    // the result, from -1201 to -1204. The other rows leave it 0.
    long verifyResult;
    const char* url;
    ErrorDomain domain;
    int64_t code;
};

TEST(UrlLoadingErrors, FailureKindsToPlatformCodes) {
    using K = http::FailureKind;
    using D = ErrorDomain;
    // The kind alone does not settle the code. BadUrl with CURLE_URL_MALFORMAT gives -1000 for
    // "http//nothing" but -1002 for the ftp address, and TlsHandshake gives -1200 or -1206
    // depending on the curl code.
    const KindCase cases[] = {
        {K::ConnectionRefused, CURLE_COULDNT_CONNECT, 0, "http://h/", D::UrlLoading, -1004},
        {K::CannotConnect, CURLE_COULDNT_CONNECT, 0, "http://h/", D::UrlLoading, -1004},
        {K::HostNotFound, CURLE_COULDNT_RESOLVE_HOST, 0, "http://h/", D::UrlLoading, -1003},
        {K::TimedOut, CURLE_OPERATION_TIMEDOUT, 0, "http://h/", D::UrlLoading, -1001},
        {K::ConnectionDropped, CURLE_GOT_NOTHING, 0, "http://h/", D::UrlLoading, -1005},
        {K::TooManyRedirects, CURLE_TOO_MANY_REDIRECTS, 0, "http://h/", D::UrlLoading, -1007},
        {K::BadUrl, CURLE_URL_MALFORMAT, 0, "http//nothing", D::UrlLoading, -1000},
        {K::BadUrl, CURLE_URL_MALFORMAT, 0, "ftp://h/file", D::UrlLoading, -1002},
        {K::BadUrl, CURLE_UNSUPPORTED_PROTOCOL, 0, "http://h/", D::UrlLoading, -1002},
        {K::TlsHandshake, CURLE_SSL_CONNECT_ERROR, 0, "https://h/", D::UrlLoading, -1200},
        {K::TlsCertificate, CURLE_PEER_FAILED_VERIFICATION, X509_V_ERR_CERT_HAS_EXPIRED, "https://h/", D::UrlLoading, -1201},
        {K::TlsCertificate, CURLE_PEER_FAILED_VERIFICATION, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, "https://h/",
         D::UrlLoading, -1202},
        {K::TlsCertificate, CURLE_PEER_FAILED_VERIFICATION, X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, "https://h/",
         D::UrlLoading, -1203},
        {K::TlsCertificate, CURLE_PEER_FAILED_VERIFICATION, X509_V_ERR_CERT_NOT_YET_VALID, "https://h/", D::UrlLoading,
         -1204},
        {K::TlsHandshake, CURLE_SSL_CLIENTCERT, 0, "https://h/", D::UrlLoading, -1206},
        {K::Aborted, CURLE_ABORTED_BY_CALLBACK, 0, "http://h/", D::UrlLoading, -999},
        {K::BadResponse, CURLE_WEIRD_SERVER_REPLY, 0, "http://h/", D::UrlLoading, -1017},
        {K::Other, CURLE_AUTH_ERROR, 0, "http://h/", D::UrlLoading, -1},
        {K::ProxyRefused, CURLE_PROXY, 0, "https://h/", D::CFNetwork, 310},
        {K::ProxyNotFound, CURLE_COULDNT_RESOLVE_PROXY, 0, "https://h/", D::CFNetwork, 310},
        {K::Setup, CURLE_FAILED_INIT, 0, "http://h/", D::None, 0},
    };
    for (const KindCase& c : cases) {
        // A new status for each row keeps values of the row before from leaking in.
        http::TransferStatus status;
        status.kind = c.kind;
        status.curlCode = c.curlCode;
        status.tlsVerifyResult = c.verifyResult;
        PlatformFailure failure = ToPlatformFailure(status, c.url);
        EXPECT_EQ(failure.domain, c.domain) << http::FailureKindName(c.kind) << " " << c.url;
        EXPECT_EQ(failure.code, c.code) << http::FailureKindName(c.kind) << " " << c.url;
    }
    // Every kind but None has its rule.
    EXPECT_EQ(FailureKindTable().size(), 15u);
}

TEST(HttpRequestHelpers, HeaderLookupIgnoresCaseAndKeepsValues) {
    // Two entries match when case is ignored. The first one wins, and its leading space stays, so
    // trimming is left to the caller.
    KeyValueList headers{{"Retry-After", " 40"}, {"retry-after", "50"}};
    std::string value = "untouched";
    EXPECT_TRUE(FindHeaderValue(headers, "retry-after", value));
    EXPECT_EQ(value, " 40");
    value = "untouched";
    // "Retry" is just the start of a stored name. A miss returns false and leaves the output as it
    // was.
    EXPECT_FALSE(FindHeaderValue(headers, "Retry", value));
    EXPECT_EQ(value, "untouched");
}

TEST(HttpRequestHelpers, FactoriesMethodNamesAndCredentials) {
    // An empty address yields a null connector, so callers must test the pointer before use.
    EXPECT_EQ(HttpRestConnectorForPost("", {}, {}, "b"), nullptr);
    EXPECT_EQ(HttpRestConnectorForGet("", {}, {}, "", true), nullptr);
    EXPECT_EQ(HttpRestConnectorForDelete("", {}, {}), nullptr);
    auto post = HttpRestConnectorForPost("https://h/p", {{"a", "1"}}, {{"q", "2"}}, "body");
    ASSERT_NE(post, nullptr);
    EXPECT_EQ(post->GetMethod(), 0u);
    EXPECT_EQ(post->GetComponentName(), "HttpRestConnectorForPost");
    EXPECT_EQ(post->GetBody(), "body");
    EXPECT_EQ(post->GetTimeout(), 60);
    EXPECT_EQ(post->GetResponse().status, HTTP_REQUEST_UNKNOWN);
    EXPECT_EQ(post->GetResponse().httpCode, 65535);
    // Without a user name the password is dropped too, so no half-filled pair is kept.
    post->SetProxyCredentials("", "secret");
    EXPECT_TRUE(post->GetRequestData().proxyUserName.empty());
    EXPECT_TRUE(post->GetRequestData().proxyPassword.empty());
    post->SetProxyCredentials("bob", "pw");
    EXPECT_EQ(post->GetRequestData().proxyUserName, "bob");

    auto get = HttpRestConnectorForGet("https://h/g", {}, {}, "", true);
    EXPECT_EQ(get->GetRequestData().GetMethodName(), "GET");
    EXPECT_TRUE(get->GetKeepBodyCopy());
    EXPECT_EQ(get->GetComponentName(), "HttpRestConnectorForGet");
    auto del = HttpRestConnectorForDelete("https://h/d", {}, {});
    EXPECT_EQ(del->GetRequestData().GetMethodName(), "DELETE");
    EXPECT_EQ(del->GetComponentName(), "HttpRestConnectorForDelete");
    // New request data has no valid method until one is set. 0 is POST, as the connector above
    // shows, and 4 has no name.
    HttpRestRequestData data;
    EXPECT_EQ(data.GetMethodName(), "UNKNOWN");
    data.method = 2;
    EXPECT_EQ(data.GetMethodName(), "PUT");
    data.method = 4;
    EXPECT_EQ(data.GetMethodName(), "UNKNOWN");
    EXPECT_EQ(del->SetTimeout(5).timeout, 5);
}

}  // namespace
