// HTTPConnector against fixture servers on 127.0.0.1: one case per result, headers, bodies, gzip,
// logging and the asynchronous entry.
#include "foundation/HTTPConnector.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Logger.h"
#include "testing/support/LoopbackPort.h"
#include "foundation/tests/RawServer.h"
#include "platform/http/NetworkSettings.h"
#include "testing/fixtures/FixtureServer.h"
#include "testing/fixtures/HttpProfile.h"
#include "testing/fixtures/TestPki.h"
#include "testing/support/GzipBomb.h"
#include "testing/support/LogCapture.h"
#include "testing/support/ProfileScope.h"

namespace {

using foundation_test::RawServer;
using lumaris::testing::Answer;
using lumaris::testing::FixtureServer;
using lumaris::testing::LoggedRequest;
using lumaris::testing::TestPki;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string Gzip(const std::string& text) {
    z_stream stream{};
    deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&stream, text.size()) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

uint16_t UnusedPort() {
    return lumaris::testing::UnusedLoopbackPort();
}

// A host name no resolver can send a query for (a label longer than 63 bytes): resolution fails on
// this machine without any traffic.
const std::string kUnresolvableHost = std::string(70, 'a') + ".test";

HTTPRequestInfo Get(const std::string& url, int32_t timeout = 10) {
    HTTPRequestInfo request;
    request.url = url;
    request.method = "GET";
    request.timeoutSeconds = timeout;
    return request;
}

class HTTPConnectorTest : public ::testing::Test {
protected:
    HTTPConnectorResponse Send(const HTTPRequestInfo& request) {
        headers_.clear();
        body_.clear();
        return connector_.SendHTTPRequest(request, headers_, body_);
    }
    bool Logged(const std::string& text) const { return log_.Has(text); }
    // Some captured line holds the text.
    bool AnyLineHolds(const std::string& text) const {
        for (const auto& line : log_.Lines()) {
            if (line.message.find(text) != std::string::npos) return true;
        }
        return false;
    }
    std::string LineStartingWith(const std::string& prefix) const {
        for (const auto& line : log_.Lines()) {
            if (line.message.compare(0, prefix.size(), prefix) == 0) return line.message;
        }
        return {};
    }

    lumaris::testing::ProfileScope profile_{lumaris::testing::HttpProfileKeys()};
    lumaris::testing::LogCapture log_;
    FixtureServer server_;
    HTTPConnector connector_;
    HTTPHeaderMap headers_;
    std::string body_;
};

TEST_F(HTTPConnectorTest, SuccessDeliversHeadersAndBodyWithDefaultHeaders) {
    server_.Enqueue("/data", Answer::Status(200, "<list/>").With("X-Served-By", "fixture"));
    EXPECT_EQ(Send(Get(server_.Url("/data"))), kHTTPSuccess);
    EXPECT_EQ(body_, "<list/>");
    EXPECT_EQ(headers_["X-Served-By"], "fixture");
    EXPECT_EQ(connector_.GetLastHTTPStatus(), 200);
    EXPECT_TRUE(connector_.LastResponseIsData());
    EXPECT_EQ(connector_.GetCancelId().size(), 36u);
    ASSERT_EQ(server_.RequestCount(), 1u);
    LoggedRequest seen = server_.Requests()[0];
    EXPECT_TRUE(seen.tls);
    EXPECT_EQ(seen.version, "HTTP/1.1");
    EXPECT_EQ(seen.Header("User-Agent"), "Lumaris");
    EXPECT_EQ(seen.Header("Content-Type"), "text/xml; charset=utf-8");
    EXPECT_EQ(seen.Header("Connection"), "close");
    EXPECT_FALSE(seen.HasHeader("Accept-Encoding"));
    EXPECT_TRUE(Logged("HTTP status code received: 200."));
    EXPECT_TRUE(Logged("HTTP stream status received: 5."));
}

TEST_F(HTTPConnectorTest, CallerHeadersReplaceDefaultsAndEmptyOnesAreNotSent) {
    server_.Enqueue("/h", Answer::Status(200, "ok"));
    HTTPRequestInfo request = Get(server_.Url("/h"));
    request.acceptCompressed = true;
    request.headers["user-agent"] = "Caller/1.0";  // another letter case: set after the default
    request.headers["Content-Type"] = "application/json";
    request.headers["X-Empty"] = "";
    request.headers["X-Custom"] = "v";
    EXPECT_EQ(Send(request), kHTTPSuccess);
    LoggedRequest seen = server_.Requests().at(0);
    int agents = 0;
    for (const auto& [name, value] : seen.headers) {
        if (name == "User-Agent" || name == "user-agent") ++agents;
    }
    EXPECT_EQ(agents, 1);
    EXPECT_EQ(seen.Header("User-Agent"), "Caller/1.0");
    EXPECT_EQ(seen.Header("Content-Type"), "application/json");
    EXPECT_EQ(seen.Header("Accept-Encoding"), "compress, gzip");
    EXPECT_EQ(seen.Header("X-Custom"), "v");
    EXPECT_FALSE(seen.HasHeader("X-Empty"));
}

TEST_F(HTTPConnectorTest, BodiesGoOnlyWithPutAndPost) {
    server_.Route("/b", [](const LoggedRequest&) { return Answer::Status(200, "ok"); });
    HTTPRequestInfo put = Get(server_.Url("/b"));
    put.method = "PUT";
    put.body = std::string(42, 'x');
    EXPECT_EQ(Send(put), kHTTPSuccess);
    HTTPRequestInfo get = Get(server_.Url("/b"));
    get.body = "ignored";
    EXPECT_EQ(Send(get), kHTTPSuccess);
    HTTPRequestInfo post = Get(server_.Url("/b"));
    post.method = "POST";
    post.body = "<event/>";
    EXPECT_EQ(Send(post), kHTTPSuccess);

    auto seen = server_.Requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].method, "PUT");
    EXPECT_EQ(seen[0].body, std::string(42, 'x'));
    EXPECT_EQ(seen[0].Header("Content-Length"), "42");  // sent as "   42"
    EXPECT_EQ(seen[1].method, "GET");
    EXPECT_TRUE(seen[1].body.empty());
    EXPECT_FALSE(seen[1].HasHeader("Content-Length"));
    EXPECT_EQ(seen[2].body, "<event/>");
}

TEST_F(HTTPConnectorTest, PortAndQueryAreComposedIntoTheUrl) {
    server_.Enqueue("/list", Answer::Status(200, "ok"));
    HTTPRequestInfo request = Get("https://127.0.0.1");
    request.port = server_.Port();
    request.path = OOBEUtils::AppendQueryParameters(
        "/list", {{"name", "Lumaris"}, {"osVersion", "13.4.0"}, {"platform", "osx10"}});
    EXPECT_EQ(Send(request), kHTTPSuccess);
    ASSERT_EQ(server_.RequestCount(), 1u);
    EXPECT_EQ(server_.Requests()[0].path, "/list");
    EXPECT_EQ(server_.Requests()[0].query, "name=Lumaris&osVersion=13.4.0&platform=osx10");
}

TEST_F(HTTPConnectorTest, ErrorStatusesAreTheResultWithTheirBodies) {
    for (int status : {400, 401, 404, 500, 503, 599}) {
        server_.Enqueue("/e", Answer::Status(status, "error page " + std::to_string(status)));
        EXPECT_EQ(Send(Get(server_.Url("/e"))), status);
        EXPECT_EQ(body_, "error page " + std::to_string(status));
        EXPECT_EQ(connector_.GetLastHTTPStatus(), status);
        EXPECT_FALSE(connector_.LastResponseIsData());
        EXPECT_TRUE(Logged("received response code " + std::to_string(status)));
    }
}

TEST_F(HTTPConnectorTest, RedirectIsNotFollowedAndItsBodyIsNotData) {
    server_.Enqueue("/moved", Answer::Status(302, "moved").With("Location", server_.Url("/target")));
    EXPECT_EQ(Send(Get(server_.Url("/moved"))), kHTTPSuccess);
    EXPECT_EQ(body_, "moved");
    EXPECT_EQ(connector_.GetLastHTTPStatus(), 302);
    EXPECT_FALSE(connector_.LastResponseIsData());
    EXPECT_EQ(server_.RequestsFor("/target").size(), 0u);
}

TEST_F(HTTPConnectorTest, TimeOutLeavesTheOutputsAsTheyWere) {
    Answer slow = Answer::Status(200, "late");
    slow.delay = 3000ms;
    server_.Enqueue("/slow", slow);
    headers_ = {{"Kept", "1"}};
    body_ = "as passed";
    auto start = Clock::now();
    EXPECT_EQ(connector_.SendHTTPRequest(Get(server_.Url("/slow"), 1), headers_, body_), kHTTPTimeout);
    auto elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, 900ms);
    EXPECT_LT(elapsed, 2900ms);
    EXPECT_EQ(body_, "as passed");
    EXPECT_EQ(headers_.size(), 1u);
    EXPECT_TRUE(Logged("HTTP stream status received: 2."));
}

TEST_F(HTTPConnectorTest, EmptyUrlOrMethodIsRefusedWithoutAnAttempt) {
    HTTPRequestInfo noUrl = Get("");
    EXPECT_EQ(Send(noUrl), kHTTPInvalidArguments);
    HTTPRequestInfo noMethod = Get(server_.Url("/x"));
    noMethod.method.clear();
    EXPECT_EQ(Send(noMethod), kHTTPInvalidArguments);
    auto lines = log_.Lines();
    ASSERT_EQ(lines.size(), 2u);  // nothing else is logged
    EXPECT_EQ(lines[0].message, "Invalid arguments to SendHTTPRequest");
    EXPECT_EQ(lines[0].level, 50);
    EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(HTTPConnectorTest, RequestThatCannotBeSetUpFails) {
    EXPECT_EQ(Send(Get("ftp://127.0.0.1/file")), kHTTPFailure);
    // An unreadable trust file: the request is never sent, and that is no success.
    Json::Value keys = lumaris::testing::HttpProfileKeys();
    keys["trustedCaFile"] = profile_.Dir() + "/missing.pem";
    profile_.Update(keys);
    EXPECT_EQ(Send(Get(server_.Url("/never"))), kHTTPFailure);
    EXPECT_EQ(server_.RequestCount(), 0u);
    EXPECT_TRUE(Logged("HTTP stream status received: 0."));
    EXPECT_FALSE(connector_.StreamErrorSeen());
}

TEST_F(HTTPConnectorTest, RefusedAndDroppedConnectionsAreSocketErrors) {
    EXPECT_EQ(Send(Get("https://127.0.0.1:" + std::to_string(UnusedPort()) + "/x")), kHTTPStreamErrorPOSIX);
    EXPECT_TRUE(connector_.StreamErrorSeen());
    EXPECT_EQ(connector_.GetLastStreamError(), (HTTPStreamError{kStreamErrorDomainPOSIX, ECONNREFUSED}));
    EXPECT_TRUE(Logged("Stream error: 1, " + std::to_string(ECONNREFUSED)));

    server_.Enqueue("/drop", Answer::Dropped());
    EXPECT_EQ(Send(Get(server_.Url("/drop"))), kHTTPStreamErrorPOSIX);
    EXPECT_EQ(connector_.GetLastStreamError().domain, kStreamErrorDomainPOSIX);
}

TEST_F(HTTPConnectorTest, UnknownHostIsANameLookupError) {
    // Without the test profile's catch-all the name is looked up; a label over 63 bytes is refused
    // by the resolver before any query is sent.
    Json::Value hosts;
    hosts["serviceHosts"][lumaris::platform::http::kEveryOtherHost] = Json::nullValue;
    profile_.Update(hosts);
    EXPECT_EQ(Send(Get("https://" + kUnresolvableHost + "/x")), kHTTPStreamErrorNetDB);
    EXPECT_EQ(connector_.GetLastStreamError().domain, kStreamErrorDomainNetDB);
    // The same for a proxy whose name cannot be found.
    Json::Value keys = lumaris::testing::HttpProfileKeys();
    lumaris::testing::SetProxy(keys, "http://" + kUnresolvableHost + ":3128");
    profile_.Update(keys);
    EXPECT_EQ(Send(Get(server_.Url("/x"))), kHTTPStreamErrorNetDB);
    EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(HTTPConnectorTest, BrokenStatusLineIsAnHttpError) {
    RawServer raw({"HTTP/1.1 abc broken\r\n\r\n"});
    EXPECT_EQ(Send(Get("http://127.0.0.1:" + std::to_string(raw.Port()) + "/x")), kHTTPStreamErrorHTTP);
    EXPECT_EQ(connector_.GetLastStreamError().domain, kStreamErrorDomainHTTP);
    EXPECT_EQ(raw.Answered(), 1);
}

TEST_F(HTTPConnectorTest, CertificateFromAnUnknownAuthorityHasNoRoot) {
    TestPki other({}, "Other CA");
    FixtureServer untrusted(FixtureServer::Scheme::Https, &other);
    untrusted.Enqueue("/x", Answer::Status(200, "must not arrive"));
    EXPECT_EQ(Send(Get(untrusted.Url("/x"))), kHTTPSSLNoRootCertificate);
    EXPECT_EQ(connector_.GetLastStreamError(), (HTTPStreamError{kStreamErrorDomainSSL, kSSLNoRootCert}));
    // Checked whatever the letter case of the scheme.
    std::string upper = "HTTPS" + untrusted.Url("/x").substr(5);
    EXPECT_EQ(Send(Get(upper)), kHTTPSSLNoRootCertificate);
    EXPECT_EQ(untrusted.RequestCount(), 0u);
    EXPECT_NE(body_, "must not arrive");
}

TEST_F(HTTPConnectorTest, SelfSignedCertificateHasAnUntrustedRoot) {
    FixtureServer selfSigned(TestPki::SelfSigned({"127.0.0.1", "localhost"}));
    EXPECT_EQ(Send(Get(selfSigned.Url("/x"))), kHTTPSSLUntrustedRoot);
    EXPECT_EQ(selfSigned.RequestCount(), 0u);
}

TEST_F(HTTPConnectorTest, ExpiredCertificateIsRefused) {
    FixtureServer expired(TestPki::Shared().IssueExpired({"127.0.0.1", "localhost"}));
    EXPECT_EQ(Send(Get(expired.Url("/x"))), kHTTPSSLCertificateExpired);
    EXPECT_EQ(expired.RequestCount(), 0u);
}

TEST_F(HTTPConnectorTest, CertificateForAnotherHostIsRefused) {
    FixtureServer wrongName(TestPki::Shared().Issue({"other.test"}));
    EXPECT_EQ(Send(Get(wrongName.Url("/x"))), kHTTPStreamErrorOther);
    EXPECT_EQ(connector_.GetLastStreamError().domain, kStreamErrorDomainSSL);
    EXPECT_EQ(wrongName.RequestCount(), 0u);
}

TEST_F(HTTPConnectorTest, ProtocolsOlderThanTls12AreRefused) {
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    RawServer old({reply, &TestPki::Shared().Server(), TLS1_1_VERSION});
    EXPECT_EQ(Send(Get("https://127.0.0.1:" + std::to_string(old.Port()) + "/x")), kHTTPStreamErrorOther);
    EXPECT_EQ(connector_.GetLastStreamError().domain, kStreamErrorDomainSSL);
    EXPECT_EQ(old.Answered(), 0);
    // The same server allowed TLS 1.2 is reached.
    RawServer current({reply, &TestPki::Shared().Server(), TLS1_2_VERSION});
    EXPECT_EQ(Send(Get("https://127.0.0.1:" + std::to_string(current.Port()) + "/x")), kHTTPSuccess);
    EXPECT_EQ(body_, "ok");
}

TEST_F(HTTPConnectorTest, GzipBodiesAreInflated) {
    const std::string text = "<applications><application name=\"Lumaris\"/></applications>";
    server_.Enqueue("/z", Answer::Status(200, Gzip(text)).With("Content-Encoding", "gzip"));
    server_.Enqueue("/z", Answer::Status(200, Gzip(text)).With("content-encoding", "x-gzip"));
    server_.Enqueue("/z", Answer::Status(200, "raw deflate").With("Content-Encoding", "deflate"));
    server_.Enqueue("/z", Answer::Status(200, "not gzip at all").With("Content-Encoding", "gzip"));
    server_.Enqueue("/z", Answer::Status(404, Gzip("gone")).With("Content-Encoding", "gzip"));
    HTTPRequestInfo request = Get(server_.Url("/z"));
    request.acceptCompressed = true;
    EXPECT_EQ(Send(request), kHTTPSuccess);
    EXPECT_EQ(body_, text);
    EXPECT_EQ(Send(request), kHTTPSuccess);
    EXPECT_EQ(body_, text);
    EXPECT_EQ(Send(request), kHTTPSuccess);
    EXPECT_EQ(body_, "raw deflate");
    EXPECT_FALSE(Logged("Some error occured in unzip"));
    EXPECT_EQ(Send(request), kHTTPSuccess);
    EXPECT_EQ(body_, "not gzip at all");
    auto unzip = log_.WithText("Some error occured in unzip");
    ASSERT_EQ(unzip.size(), 1u);
    EXPECT_EQ(unzip[0].level, 40);
    EXPECT_EQ(Send(request), 404);
    EXPECT_EQ(body_, "gone");
}

TEST_F(HTTPConnectorTest, OnlyACompressedBodyThatWasAskedForIsInflated) {
    const std::string text = "<applications/>";
    struct Case {
        const char* name;
        bool acceptCompressed;
        const char* acceptEncoding;  // the caller's own header; null: none
        bool inflated;
    };
    const Case cases[] = {
        {"not asked", false, nullptr, false},
        {"asked with the default header", true, nullptr, true},
        {"asked by the caller's header", false, "gzip", true},
        {"the caller's header asks for something else", true, "identity", false},
    };
    for (const Case& c : cases) {
        server_.Enqueue("/z", Answer::Status(200, Gzip(text)).With("Content-Encoding", "gzip"));
        HTTPRequestInfo request = Get(server_.Url("/z"));
        request.acceptCompressed = c.acceptCompressed;
        if (c.acceptEncoding) request.headers["Accept-Encoding"] = c.acceptEncoding;
        EXPECT_EQ(Send(request), kHTTPSuccess) << c.name;
        EXPECT_EQ(body_, c.inflated ? text : Gzip(text)) << c.name;
        EXPECT_EQ(headers_["Content-Encoding"], "gzip") << c.name;
    }
    EXPECT_FALSE(Logged("Some error occured in unzip"));
}

TEST_F(HTTPConnectorTest, TheLimitCountsInflatedBytes) {
    const size_t cap = 1u << 20;
    // 64 MiB and more of zeros in a body far below the limit.
    const std::string bomb = lumaris::testing::GzipOfZeros((64ull << 20) + 1);
    ASSERT_LT(bomb.size(), cap / 4);
    struct Case {
        const char* name;
        int status;
        std::string body;
        HTTPConnectorResponse result;
    };
    const Case cases[] = {
        {"inflates to exactly the limit", 200, Gzip(std::string(cap, 'z')), kHTTPSuccess},
        {"inflates one byte past it", 200, Gzip(std::string(cap + 1, 'z')), kHTTPFailure},
        {"a bomb", 200, bomb, kHTTPFailure},
        {"a bomb in an error answer", 500, bomb, kHTTPFailure},
    };
    for (const Case& c : cases) {
        server_.Enqueue("/bomb", Answer::Status(c.status, c.body).With("Content-Encoding", "gzip").With("X-Seen", "1"));
        HTTPRequestInfo request = Get(server_.Url("/bomb"));
        request.acceptCompressed = true;
        request.maxResponseBytes = cap;
        headers_ = {{"kept", "1"}};
        body_ = "kept";
        EXPECT_EQ(connector_.SendHTTPRequest(request, headers_, body_), c.result) << c.name;
        EXPECT_EQ(connector_.LastAnswerTooLarge(), c.result != kHTTPSuccess) << c.name;
        if (c.result == kHTTPSuccess) {
            EXPECT_EQ(body_.size(), cap) << c.name;
        } else {
            // Refused as a plain answer past the limit is: nothing of it is handed out.
            EXPECT_EQ(body_, "kept") << c.name;
            EXPECT_EQ(headers_.count("X-Seen"), 0u) << c.name;
        }
    }
}

TEST_F(HTTPConnectorTest, EmptyBodyKeepsTheCallersText) {
    server_.Enqueue("/empty", Answer::Status(204));
    HTTPHeaderMap headers;
    std::string body = "before";
    EXPECT_EQ(connector_.SendHTTPRequest(Get(server_.Url("/empty")), headers, body), kHTTPSuccess);
    EXPECT_EQ(body, "before");
    EXPECT_TRUE(Logged("Response message is empty"));
}

TEST_F(HTTPConnectorTest, AnswersPastTheCapFail) {
    const size_t cap = 1u << 20;
    struct Case {
        const char* name;
        size_t size;
        bool chunked;
        uint64_t declared;  // 0: the body's size
        HTTPConnectorResponse result;
    };
    const Case cases[] = {
        {"exactly the cap", cap, false, 0, kHTTPSuccess},
        {"one byte more", cap + 1, false, 0, kHTTPFailure},
        {"one byte more without a length", cap + 1, true, 0, kHTTPFailure},
        {"a declared GiB, little sent", 10, false, 1ull << 30, kHTTPFailure},
    };
    for (const Case& c : cases) {
        Answer big = Answer::Status(200, std::string(c.size, 'b')).With("X-Seen", "1");
        big.chunked = c.chunked;
        if (c.declared) big.contentLength = c.declared;
        server_.Enqueue("/big", big);
        HTTPRequestInfo request = Get(server_.Url("/big"));
        request.maxResponseBytes = cap;
        headers_ = {{"kept", "1"}};
        body_ = "kept";
        EXPECT_EQ(connector_.SendHTTPRequest(request, headers_, body_), c.result) << c.name;
        EXPECT_EQ(connector_.LastAnswerTooLarge(), c.result != kHTTPSuccess) << c.name;
        if (c.result == kHTTPSuccess) {
            EXPECT_EQ(body_.size(), c.size) << c.name;
        } else {
            // Nothing of a refused answer is handed out.
            EXPECT_EQ(body_, "kept") << c.name;
            EXPECT_EQ(headers_.count("X-Seen"), 0u) << c.name;
        }
    }
}

TEST_F(HTTPConnectorTest, LogsHoldNoSecrets) {
    server_.Enqueue("/secret", Answer::Status(200, "body-is-not-logged")
                                   .With("Set-Cookie", "sid=COOKIE-SECRET; Path=/")
                                   .With("X-Request-Id", "r1"));
    HTTPRequestInfo request = Get(server_.Url("/secret?access_token=QUERY-SECRET&name=Lumaris"));
    request.headers["Authorization"] = "Bearer AUTH-SECRET";
    request.headers["Proxy-Authorization"] = "Basic PROXY-SECRET";
    request.headers["Cookie"] = "sid=COOKIE-SECRET2";
    request.headers["X-Api-Key"] = "KEY-SECRET";
    request.headers["Accept"] = "text/xml";
    EXPECT_EQ(Send(request), kHTTPSuccess);
    EXPECT_EQ(server_.Requests().at(0).Header("Authorization"), "Bearer AUTH-SECRET");  // sent, not logged
    for (const auto& line : log_.Lines()) {
        EXPECT_EQ(line.className, "HTTPConnector");
        EXPECT_EQ(line.module, "OOBEUtils");
        for (const char* secret : {"SECRET", "body-is-not-logged"})
            EXPECT_EQ(line.message.find(secret), std::string::npos) << line.message;
    }
    const std::string url = server_.Url("/secret?access_token=****&name=Lumaris");
    EXPECT_TRUE(Logged("URL: " + url));
    EXPECT_EQ(
        LineStartingWith("Sending HTTP request message:"),
        "Sending HTTP request message: Method: GET || URL: " + url +
            " || Timeout: 10 || Compression: false || Request headers: Accept : text/xml\nCookie : ****\n"
            "Proxy-Authorization : ****\nX-Api-Key : ****\n");
    std::string response = LineStartingWith("Received HTTP response:");
    EXPECT_EQ(
        response.find("Received HTTP response:\nURL = " + url + "\nResponse code = 200\nResponse headers:\n"),
        0u);
    EXPECT_NE(response.find("Set-Cookie : ****\n"), std::string::npos);
    EXPECT_NE(response.find("X-Request-Id : r1\n"), std::string::npos);
}

// A logger that records what reaches it.
class RecordingLogger : public oobe::Logger {
public:
    RecordingLogger() : oobe::Logger("HTTPConnectorTest") {}
    void VLog(int32_t level, const char*, const char* tag, const char* format, va_list args) override {
        char text[8192];
        vsnprintf(text, sizeof text, format, args);
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(std::to_string(level) + " " + tag + " " + text);
    }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

TEST_F(HTTPConnectorTest, OwnLoggerTakesTheMessages) {
    RecordingLogger logger;
    connector_.SetLogger(&logger);
    server_.Enqueue("/l", Answer::Status(404, "no"));
    EXPECT_EQ(Send(Get(server_.Url("/l"))), 404);
    EXPECT_TRUE(log_.Lines().empty());
    auto lines = logger.Lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "50 HTTPConnector received response code 404"),
              lines.end());
    connector_.SetLogger(nullptr);
}

TEST_F(HTTPConnectorTest, ProxyKindsAreLogged) {
    server_.Route("/p", [](const LoggedRequest&) { return Answer::Status(200, "direct"); });
    EXPECT_EQ(Send(Get(server_.Url("/p"))), kHTTPSuccess);
    EXPECT_TRUE(Logged("No default proxy present on machine"));

    // Proxies for both schemes, with this server exempt: the request still goes direct.
    Json::Value keys = lumaris::testing::HttpProfileKeys();
    keys["proxy"]["http"] = "http://127.0.0.1:3128";
    keys["proxy"]["https"] = "http://user:PROXY-PASSWORD@proxy.test:8080";
    keys["proxy"]["noProxy"] = "127.0.0.1";
    profile_.Update(keys);
    log_.Clear();
    EXPECT_EQ(Send(Get(server_.Url("/p"))), kHTTPSuccess);
    EXPECT_EQ(body_, "direct");
    EXPECT_TRUE(Logged("Proxy Detected - Direct (http)"));
    EXPECT_TRUE(Logged("Proxy URL: 127.0.0.1:3128"));
    EXPECT_TRUE(Logged("Proxy Detected - Direct (https)"));
    EXPECT_TRUE(Logged("Proxy URL: proxy.test:8080"));
    EXPECT_FALSE(Logged("No default proxy present on machine"));
    EXPECT_FALSE(AnyLineHolds("PROXY-PASSWORD"));
    EXPECT_FALSE(AnyLineHolds("WPAD"));
    EXPECT_FALSE(AnyLineHolds("PAC"));

    // Settings that cannot be read: said at level 20, and the request goes direct.
    keys["proxy"] = "not an object";
    profile_.Update(keys);
    log_.Clear();
    EXPECT_EQ(Send(Get(server_.Url("/p"))), kHTTPSuccess);
    auto unable = log_.WithText("Unable to get Proxy Dictionary");
    ASSERT_EQ(unable.size(), 1u);
    EXPECT_EQ(unable[0].level, 20);
}

TEST_F(HTTPConnectorTest, ProxyFromTheEnvironmentWithoutAProfileKey) {
    Json::Value keys(Json::objectValue);
    keys["trustedCaFile"] = TestPki::Shared().CaFile();
    lumaris::testing::ProfileScope withoutProxyKey(keys);
    std::optional<std::string> saved[2];
    const char* names[2] = {"https_proxy", "no_proxy"};
    for (int i = 0; i < 2; ++i) {
        if (const char* value = std::getenv(names[i])) saved[i] = value;
    }
    setenv("https_proxy", "http://127.0.0.1:9", 1);
    setenv("no_proxy", "127.0.0.1", 1);
    server_.Enqueue("/env", Answer::Status(200, "ok"));
    HTTPConnectorResponse result = Send(Get(server_.Url("/env")));
    for (int i = 0; i < 2; ++i) {
        if (saved[i]) {
            setenv(names[i], saved[i]->c_str(), 1);
        } else {
            unsetenv(names[i]);
        }
    }
    EXPECT_EQ(result, kHTTPSuccess);
    EXPECT_TRUE(Logged("Proxy Detected - Direct (https)"));
    EXPECT_TRUE(Logged("Proxy URL: 127.0.0.1:9"));
}

// The credential retries, with a server that answers like a proxy.
TEST_F(HTTPConnectorTest, ProxyThatKeepsRefusingEndsIn191) {
    Answer refuse = Answer::Status(407, "denied").With("Proxy-Authenticate", "Basic realm=\"proxy\"");
    server_.Route("/a", [&](const LoggedRequest&) { return refuse; });
    connector_.SetProxyCredentials("carol", "pw");
    EXPECT_EQ(Send(Get(server_.Url("/a"))), kHTTPProxyAuthFailed);
    EXPECT_EQ(server_.RequestsFor("/a").size(), 3u);
    EXPECT_EQ(connector_.GetLastHTTPStatus(), 407);
    EXPECT_TRUE(Logged("HTTP Request Status code received: 407. The proxy requires authentication."));

    HTTPConnector anonymous;
    server_.ClearLog();
    HTTPHeaderMap headers;
    std::string body;
    EXPECT_EQ(anonymous.SendHTTPRequest(Get(server_.Url("/a")), headers, body), kHTTPProxyAuthFailed);
    EXPECT_EQ(server_.RequestsFor("/a").size(), 2u);
}

TEST_F(HTTPConnectorTest, OriginAskingForCredentialsGetsOneMoreAttempt) {
    server_.Enqueue("/o",
                    {Answer::Status(407).With("Proxy-Authenticate", "Basic realm=\"proxy\""),
                     Answer::Status(401, "who").With("WWW-Authenticate", "Basic realm=\"origin\""),
                     Answer::Status(401, "still who").With("WWW-Authenticate", "Basic realm=\"origin\"")});
    connector_.SetProxyCredentials("carol", "pw");
    EXPECT_EQ(Send(Get(server_.Url("/o"))), 401);
    EXPECT_EQ(body_, "still who");
    EXPECT_EQ(server_.RequestsFor("/o").size(), 3u);

    // A 407 from that last attempt stays 190 in the first pass.
    server_.Enqueue("/p", {Answer::Status(407).With("Proxy-Authenticate", "Basic realm=\"proxy\""),
                           Answer::Status(401).With("WWW-Authenticate", "Basic realm=\"origin\""),
                           Answer::Status(407).With("Proxy-Authenticate", "Basic realm=\"proxy\"")});
    EXPECT_EQ(Send(Get(server_.Url("/p"))), kHTTPProxyAuthRequired);
    EXPECT_EQ(server_.RequestsFor("/p").size(), 3u);
}

TEST_F(HTTPConnectorTest, ChallengeThatCannotBeAnsweredFails) {
    server_.Enqueue("/n", Answer::Status(407, "no challenge"));
    connector_.SetProxyCredentials("carol", "pw");
    EXPECT_EQ(Send(Get(server_.Url("/n"))), kHTTPFailure);
    EXPECT_EQ(server_.RequestsFor("/n").size(), 1u);
    EXPECT_TRUE(
        Logged("Failed to create authentication object from response in applyAuthenticationCredentials"));
}

struct AsyncOutcome {
    std::mutex mutex;
    std::condition_variable done;
    int calls = 0;
    int32_t result = -1;
    std::string body;
    HTTPHeaderMap headers;

    static void Callback(int32_t result, const HTTPHeaderMap& headers, const std::string& body,
                         void* context) {
        auto* self = static_cast<AsyncOutcome*>(context);
        std::lock_guard<std::mutex> lock(self->mutex);
        ++self->calls;
        self->result = result;
        self->body = body;
        self->headers = headers;
        self->done.notify_all();
    }
    bool Wait(int calls) {
        std::unique_lock<std::mutex> lock(mutex);
        return done.wait_for(lock, 20s, [&] { return this->calls >= calls; });
    }
};

TEST_F(HTTPConnectorTest, AsyncRunsOneRequestAtATime) {
    Answer slow = Answer::Status(200, "first").With("X-Which", "first");
    slow.delay = 500ms;
    server_.Enqueue("/first", slow);
    server_.Enqueue("/second", Answer::Status(200, "second"));
    AsyncOutcome outcome;
    EXPECT_EQ(connector_.SendHTTPRequestAsync(Get(server_.Url("/first")), &outcome, &AsyncOutcome::Callback),
              0);
    EXPECT_EQ(connector_.SendHTTPRequestAsync(Get(server_.Url("/second")), &outcome, &AsyncOutcome::Callback),
              4);
    EXPECT_TRUE(Logged("SendHTTPRequestAsync: Another async request already in progress "));
    ASSERT_TRUE(outcome.Wait(1));
    {
        std::lock_guard<std::mutex> lock(outcome.mutex);
        EXPECT_EQ(outcome.result, 0);
        EXPECT_EQ(outcome.body, "first");
        EXPECT_EQ(outcome.headers["X-Which"], "first");
    }
    EXPECT_EQ(server_.RequestsFor("/second").size(), 0u);

    // Once the callback has returned, the next request is accepted.
    auto deadline = Clock::now() + 10s;
    int32_t accepted = 4;
    while (Clock::now() < deadline) {
        accepted =
            connector_.SendHTTPRequestAsync(Get(server_.Url("/second")), &outcome, &AsyncOutcome::Callback);
        if (accepted != 4) break;
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(accepted, 0);
    ASSERT_TRUE(outcome.Wait(2));
    std::lock_guard<std::mutex> lock(outcome.mutex);
    EXPECT_EQ(outcome.body, "second");
}

TEST_F(HTTPConnectorTest, AsyncRefusesAnIncompleteRequest) {
    AsyncOutcome outcome;
    EXPECT_EQ(connector_.SendHTTPRequestAsync(Get(""), &outcome, &AsyncOutcome::Callback), 4);
    EXPECT_TRUE(Logged("SendHTTPRequestAsync: Invalid arguments"));
    EXPECT_EQ(outcome.calls, 0);
}

TEST_F(HTTPConnectorTest, AsyncErrorResultReachesTheCallback) {
    server_.Enqueue("/missing", Answer::Status(404, "not here"));
    AsyncOutcome outcome;
    EXPECT_EQ(
        connector_.SendHTTPRequestAsync(Get(server_.Url("/missing")), &outcome, &AsyncOutcome::Callback), 0);
    ASSERT_TRUE(outcome.Wait(1));
    std::lock_guard<std::mutex> lock(outcome.mutex);
    EXPECT_EQ(outcome.result, 404);
    EXPECT_EQ(outcome.body, "not here");
}

TEST_F(HTTPConnectorTest, DestroyingTheConnectorWaitsForItsCallback) {
    Answer slow = Answer::Status(200, "late");
    slow.delay = 300ms;
    server_.Enqueue("/slow", slow);
    AsyncOutcome outcome;
    {
        HTTPConnector connector;
        EXPECT_EQ(
            connector.SendHTTPRequestAsync(Get(server_.Url("/slow")), &outcome, &AsyncOutcome::Callback), 0);
    }
    std::lock_guard<std::mutex> lock(outcome.mutex);
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.body, "late");
}

struct SelfDestroying {
    HTTPConnector* connector = nullptr;
    std::mutex mutex;
    std::condition_variable done;
    bool destroyed = false;
    int32_t result = -1;

    static void Callback(int32_t result, const HTTPHeaderMap&, const std::string&, void* context) {
        auto* self = static_cast<SelfDestroying*>(context);
        delete self->connector;  // from its own worker thread
        std::lock_guard<std::mutex> lock(self->mutex);
        self->result = result;
        self->destroyed = true;
        self->done.notify_all();
    }
};

TEST_F(HTTPConnectorTest, CallbackMayDestroyTheConnector) {
    server_.Enqueue("/bye", Answer::Status(200, "bye"));
    SelfDestroying state;
    state.connector = new HTTPConnector;
    EXPECT_EQ(
        state.connector->SendHTTPRequestAsync(Get(server_.Url("/bye")), &state, &SelfDestroying::Callback),
        0);
    std::unique_lock<std::mutex> lock(state.mutex);
    ASSERT_TRUE(state.done.wait_for(lock, 20s, [&] { return state.destroyed; }));
    EXPECT_EQ(state.result, 0);
    lock.unlock();
    std::this_thread::sleep_for(100ms);  // the worker finishes without touching the connector
}

}  // namespace
