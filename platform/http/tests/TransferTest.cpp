/*
 * Runs the HTTP client against local fixture servers and checks both ends of each exchange: what
 * the caller gets back and, where it matters, what the server logged. Most tests queue an answer,
 * call Fetch and compare; those about buffering, waiting and waking drive a Session and a Transfer
 * by hand, from Start through waits and reads. The active test profile decides which CA is trusted
 * and which host names lead to a local port, so a test that changes either updates the profile
 * before it fetches. An empty server log is the usual proof that a refusal came before any request
 * was sent.
 */
#include "platform/http/Transfer.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "platform/http/Fetch.h"
#include "platform/http/NetworkSettings.h"
#include "platform/http/SharedCookies.h"
#include "testing/fixtures/FixtureServer.h"
#include "testing/fixtures/HttpProfile.h"
#include "testing/fixtures/TestPki.h"
#include "testing/support/ProfileScope.h"

namespace lumaris::platform::http {
namespace {

using lumaris::testing::Answer;
using lumaris::testing::FixtureServer;
using lumaris::testing::TestPki;
using namespace std::chrono_literals;

// Gives the same text for the same size, so a test can call it again to compare. Letters advance
// by 7 within a block of 251 bytes, and each new block shifts them by one more: byte 0 is 'a',
// byte 1 is 'h', byte 251 is (1757 + 1) % 26 = 16, 'q'. A long text repeats only every 13 blocks,
// 3263 bytes, so a piece lost, doubled or moved by a distance that is no multiple of that changes
// the comparison.
std::string Pattern(size_t size) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return text;
}

// Sets the URL alone and leaves the rest to Request's defaults. The tests lean on them: such a
// request goes out as a GET, and several redirect tests expect it to be followed without setting
// followRedirects.
Request Get(const std::string& url) {
    Request request;
    request.url = url;
    return request;
}

// googletest builds a new fixture for each test, so each starts with its own profile, server,
// answers and log. Members are built in order of declaration and destroyed in reverse, so profile_
// is in force before server_ exists and outlives it.
class TransferTest : public ::testing::Test {
protected:
    lumaris::testing::ProfileScope profile_{lumaris::testing::HttpProfileKeys()};
    FixtureServer server_;
};

TEST_F(TransferTest, HttpsGetWithTheTestCa) {
    // Answers are queued by path alone; the query of the request below is logged apart from it.
    server_.Enqueue("/file", Answer::Status(200, "hello").With("ETag", "\"v1\""));
    Request request = Get(server_.Url("/file?x=1"));
    request.headers.Add("User-Agent", "Lumaris");
    // The line break in this value would start a header line of its own on the wire. The whole
    // field is dropped rather than cut or cleaned, so the server must see neither X-Bad nor
    // Injected.
    request.headers.Add("X-Bad", "a\r\nInjected: yes");
    FetchResult result = Fetch(request);
    ASSERT_TRUE(result.status.Ok()) << result.status.text;
    EXPECT_EQ(result.response.status, 200);
    EXPECT_EQ(result.body, "hello");
    // Asked for in lower case although the server sent "ETag": names in a HeaderList match
    // whatever their case.
    EXPECT_EQ(result.response.headers.Get("etag"), "\"v1\"");
    auto log = server_.Requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(log[0].tls);
    EXPECT_EQ(log[0].version, "HTTP/1.1");
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].path, "/file");
    EXPECT_EQ(log[0].query, "x=1");
    EXPECT_EQ(log[0].Header("User-Agent"), "Lumaris");
    EXPECT_FALSE(log[0].HasHeader("X-Bad"));
    EXPECT_FALSE(log[0].HasHeader("Injected"));
    // Compression is not offered unless the request asks for it, so a body normally arrives as the
    // server stores it.
    EXPECT_FALSE(log[0].HasHeader("Accept-Encoding"));
}

// The stranger's certificate comes from a CA that the fixture's profile does not name. The
// handshake fails before the request is sent, so the queued "secret" is not given out and the
// stranger's log stays empty.
TEST_F(TransferTest, UnknownCaIsRefused) {
    TestPki other({}, "Unknown CA");
    FixtureServer stranger(FixtureServer::Scheme::Https, &other);
    stranger.Enqueue("/x", Answer::Status(200, "secret"));
    FetchResult result = Fetch(Get(stranger.Url("/x")));
    EXPECT_EQ(result.status.kind, FailureKind::TlsCertificate) << result.status.text;
    EXPECT_EQ(result.status.curlCode, CURLE_PEER_FAILED_VERIFICATION);
    EXPECT_TRUE(result.body.empty());
    EXPECT_EQ(stranger.RequestCount(), 0u);
}

TEST_F(TransferTest, WithoutTheTrustedFileTheTestCaIsUnknown) {
    Json::Value keys(Json::objectValue);
    keys["proxy"] = Json::Value(Json::objectValue);
    // Takes the place of the fixture's profile for the rest of the test. Its keys hold no
    // trustedCaFile, so the server that other tests reach without trouble now fails the
    // certificate check.
    lumaris::testing::ProfileScope plain(keys);
    FetchResult result = Fetch(Get(server_.Url("/x")));
    EXPECT_EQ(result.status.kind, FailureKind::TlsCertificate) << result.status.text;
    EXPECT_EQ(server_.RequestCount(), 0u);
}

// The trusted file is reached as every file named by a path (through no link but root's or this
// process's own in a folder no one else may change) and refused with the reason, also when an http
// request is redirected to https.
TEST_F(TransferTest, UnreadableTrustedFileFailsClosed) {
    const Json::Value keys = lumaris::testing::HttpProfileKeys();
    const std::string ca = keys["trustedCaFile"].asString();
    const std::string shared = profile_.Dir() + "/shared";
    ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
    // mkdir's mode is cut by the umask and may lose the write bits for others, so chmod sets the
    // mode exactly. The expected reason quotes it as 1777.
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const std::string link = shared + "/ca-link.pem";
    // The link leads to the very CA file that works elsewhere, so a refusal can only come from the
    // way to it and not from what the file holds.
    ASSERT_EQ(::symlink(ca.c_str(), link.c_str()), 0);
    FixtureServer plain(FixtureServer::Scheme::Http);
    // A route answers as often as it is asked, and /up is asked once for each row.
    plain.Route("/up", [&](const lumaris::testing::LoggedRequest&) {
        return Answer::Status(302).With("Location", server_.Url("/x"));
    });
    const struct {
        const char* what;
        std::string file;
        const char* why;
    } rows[] = {
        {"missing", "/nonexistent/ca.pem", "/nonexistent/ca.pem: "},
        {"a link to the trusted file in a folder every user may write", link,
         "that every user may write (mode 1777)"},
    };
    for (const auto& row : rows) {
        // The https server is reached directly first and then by a redirect from plain http. Both
        // ways must end with the same code and text, and without a request in its log: in the
        // second case the trusted file matters only once the redirect is followed.
        for (const bool redirected : {false, true}) {
            SCOPED_TRACE(std::string(row.what) + (redirected ? ", redirected from http" : ""));
            Json::Value changed = keys;
            changed["trustedCaFile"] = row.file;
            profile_.Update(changed);
            Request request = Get(redirected ? plain.Url("/up") : server_.Url("/x"));
            request.followRedirects = true;
            FetchResult result = Fetch(request);
            EXPECT_EQ(result.status.curlCode, CURLE_SSL_CACERT_BADFILE) << result.status.text;
            EXPECT_EQ(result.status.kind, FailureKind::TlsCertificate) << result.status.text;
            // The text names the file as the profile gives it, then the reason. For the link this
            // is the link's own path and not the path of the CA file behind it.
            EXPECT_NE(result.status.text.find("cannot read the trusted certificate file " + row.file + ": "),
                      std::string::npos)
                << result.status.text;
            EXPECT_NE(result.status.text.find(row.why), std::string::npos) << result.status.text;
            EXPECT_EQ(server_.RequestCount(), 0u);
        }
    }
}

// The trusted file named through a link of the run's own in its own folder (as a system's CA file is
// named through root's links in root's folders) is read where the link leads.
TEST_F(TransferTest, TheTrustedFileIsReadThroughTheRunsOwnLinkInItsOwnFolder) {
    Json::Value keys = lumaris::testing::HttpProfileKeys();
    const std::string link = profile_.Dir() + "/ca-link.pem";
    // The target is the same as that of the link refused in the test above. Only the folder
    // differs: this link lies in the profile's own folder, not in a subfolder opened to every
    // user.
    ASSERT_EQ(::symlink(keys["trustedCaFile"].asString().c_str(), link.c_str()), 0);
    keys["trustedCaFile"] = link;
    profile_.Update(keys);
    server_.Enqueue("/x", Answer::Status(200, "through the link"));
    FetchResult result = Fetch(Get(server_.Url("/x")));
    ASSERT_TRUE(result.status.Ok()) << result.status.text;
    EXPECT_EQ(result.body, "through the link");
}

// Plain http needs no certificates: the trusted file is not read (a download asks for it on every
// request); a redirect from there to https still fails closed.
TEST_F(TransferTest, PlainHttpDoesNotReadTheTrustedFile) {
    FixtureServer plain(FixtureServer::Scheme::Http);
    plain.Enqueue("/p", Answer::Status(200, "plain"));
    Answer redirect = Answer::Status(302);
    redirect.With("Location", server_.Url("/x"));
    plain.Enqueue("/r", redirect);
    Json::Value keys = lumaris::testing::HttpProfileKeys();
    // If the file were read for every request, the plain fetch below would fail on it. The keys
    // stay in force for the redirect too, where the step to https does need the file.
    keys["trustedCaFile"] = "/nonexistent/ca.pem";
    profile_.Update(keys);
    FetchResult result = Fetch(Get(plain.Url("/p")));
    ASSERT_TRUE(result.status.Ok()) << result.status.text;
    EXPECT_EQ(result.body, "plain");
    Request follow = Get(plain.Url("/r"));
    follow.followRedirects = true;
    FetchResult redirected = Fetch(follow);
    EXPECT_FALSE(redirected.status.Ok());
    EXPECT_EQ(server_.RequestCount(), 0u);
}

// The name leads to a local port through the profile, yet the request must look as if it went to
// the real host: the certificate is checked against the name in the URL, and the Host header
// carries that name with no trace of the local port.
TEST_F(TransferTest, ServiceHostKeepsHostHeaderAndTlsName) {
    // This CA is made for the test, so the profile keys must be built from the same pki; the
    // fixture's own keys would not trust it.
    TestPki pki({"downloads.lumaris.test"});
    FixtureServer named(FixtureServer::Scheme::Https, &pki);
    named.Enqueue("/a", Answer::Status(200, "named"));
    Json::Value keys = lumaris::testing::HttpProfileKeys(pki);
    lumaris::testing::AddServiceHost(keys, "downloads.lumaris.test", named);
    profile_.Update(keys);
    FetchResult result = Fetch(Get("https://downloads.lumaris.test/a"));
    ASSERT_TRUE(result.status.Ok()) << result.status.text;
    EXPECT_EQ(result.body, "named");
    ASSERT_EQ(named.RequestCount(), 1u);
    EXPECT_EQ(named.Requests()[0].Header("Host"), "downloads.lumaris.test");
}

TEST_F(TransferTest, TheCatchAllTakesEveryUnnamedHostButTheLoopbackNames) {
    TestPki pki({"unnamed.lumaris.test"});
    FixtureServer caught(FixtureServer::Scheme::Https, &pki);
    FixtureServer direct(FixtureServer::Scheme::Https, &pki);
    // The lambda keeps a reference to direct, which must therefore exist before a request arrives;
    // both servers are declared ahead of the handlers.
    caught.SetDefaultHandler([&](const lumaris::testing::LoggedRequest& request) {
        if (request.path == "/hop") return Answer::Status(302, "").With("Location", direct.Url("/b"));
        return Answer::Status(200, "caught");
    });
    direct.SetDefaultHandler([](const lumaris::testing::LoggedRequest&) { return Answer::Status(200, "direct"); });
    Json::Value keys = lumaris::testing::HttpProfileKeys(pki);
    keys["serviceHosts"][kEveryOtherHost] = "127.0.0.1:" + std::to_string(caught.Port());
    profile_.Update(keys);
    const std::string port = std::to_string(direct.Port());
    struct Case {
        std::string url;
        std::string body;
    };
    // The loopback names must be known in each spelling: as an address, with a trailing dot and in
    // mixed case. Their URLs carry the port of direct, so a name wrongly caught would answer
    // "caught" instead of "direct".
    const Case cases[] = {
        {"https://unnamed.lumaris.test/a", "caught"},
        {"https://127.0.0.1:" + port + "/a", "direct"},
        {"https://localhost:" + port + "/a", "direct"},
        {"https://localhost.:" + port + "/a", "direct"},
        {"https://LocalHost:" + port + "/a", "direct"},
        {"https://unnamed.lumaris.test/hop", "direct"},  // a redirect to a loopback name is not caught
    };
    for (const Case& c : cases) {
        Request request = Get(c.url);
        request.followRedirects = true;
        FetchResult result = Fetch(request);
        ASSERT_TRUE(result.status.Ok()) << c.url << ": " << result.status.text;
        EXPECT_EQ(result.body, c.body) << c.url;
    }
    ASSERT_FALSE(caught.Requests().empty());
    // The cases run in order, so the first entry in this log belongs to the first URL.
    EXPECT_EQ(caught.Requests()[0].Header("Host"), "unnamed.lumaris.test");

    // A test profile sends every unnamed host to a closed local port: refused, never looked up.
    lumaris::testing::ProfileScope plain{lumaris::testing::HttpProfileKeys(pki)};
    FetchResult result = Fetch(Get("https://unnamed.lumaris.test/a"));
    EXPECT_EQ(result.status.kind, FailureKind::ConnectionRefused) << result.status.text;
}

// The server's CA is trusted here, unlike in UnknownCaIsRefused. Only the name is wrong: the
// profile leads elsewhere.lumaris.test to a server whose certificate was not made for it, and the
// check must fail before a request is sent.
TEST_F(TransferTest, CertificateForAnotherNameIsRefused) {
    Json::Value keys = lumaris::testing::HttpProfileKeys();
    lumaris::testing::AddServiceHost(keys, "elsewhere.lumaris.test", server_);
    profile_.Update(keys);
    FetchResult result = Fetch(Get("https://elsewhere.lumaris.test/a"));
    EXPECT_EQ(result.status.kind, FailureKind::TlsCertificate) << result.status.text;
    EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(TransferTest, TruncatedBodyIsADroppedConnection) {
    Answer answer = Answer::Status(200, Pattern(10000));
    // The header still announces all 10000 bytes, but the connection ends after 4000. The
    // shortfall must be reported as a failure, while the 4000 bytes that did arrive stay in the
    // result.
    answer.sendBytes = 4000;
    server_.Enqueue("/t", answer);
    FetchResult result = Fetch(Get(server_.Url("/t")));
    EXPECT_EQ(result.status.kind, FailureKind::ConnectionDropped) << result.status.text;
    EXPECT_EQ(result.body, Pattern(10000).substr(0, 4000));
    EXPECT_EQ(result.response.headers.Get("Content-Length"), "10000");
}

TEST_F(TransferTest, ResetMidBodyIsADroppedConnection) {
    Answer answer = Answer::Status(200, Pattern(10000));
    answer.sendBytes = 100;
    answer.ending = Answer::Ending::Reset;
    server_.Enqueue("/r", answer);
    FetchResult result = Fetch(Get(server_.Url("/r")));
    EXPECT_EQ(result.status.kind, FailureKind::ConnectionDropped) << result.status.text;
    // A reset may throw away bytes that arrived but were not yet read, so only the upper bound is
    // certain, unlike in the truncated case above.
    EXPECT_LE(result.body.size(), 100u);
}

TEST_F(TransferTest, DroppedBeforeAnswerIsADroppedConnection) {
    server_.Enqueue("/d", Answer::Dropped());
    FetchResult result = Fetch(Get(server_.Url("/d")));
    EXPECT_EQ(result.status.kind, FailureKind::ConnectionDropped) << result.status.text;
    // No status line arrived, so the response keeps status 0, which no real answer can have.
    EXPECT_EQ(result.response.status, 0);
}

// Reads 5 MiB in pieces of 1000 bytes, at least 5243 reads, so the sender can run ahead of the
// reader and fill the buffer. Order, length and the byte count must hold through each pause.
TEST_F(TransferTest, LargeBodyReadInSmallPiecesArrivesWhole) {
    const std::string content = Pattern(5u << 20);
    server_.Enqueue("/big", Answer::Status(200, content));
    Session session;
    Transfer transfer(session, Get(server_.Url("/big")));
    ASSERT_TRUE(transfer.Start());
    std::string got;
    char piece[1000];
    // A transfer that hangs leaves the loop at the deadline and then fails the check on Ended,
    // instead of blocking the whole run.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        // Let the buffer fill up so that the transfer pauses and resumes.
        transfer.WaitForData(1s);
        size_t n = transfer.Read(piece, sizeof piece);
        got.append(piece, n);
        // The default limit is 1 MiB, but a piece handed over by libcurl is taken whole, so the
        // buffer may pass the limit by up to one such piece, CURL_MAX_WRITE_SIZE bytes.
        EXPECT_LE(transfer.Buffered(), (1u << 20) + CURL_MAX_WRITE_SIZE);
        // Ended alone is not enough: the last bytes can still lie in the buffer after the
        // connection is done, and leaving then would lose them.
        if (transfer.Ended() && transfer.Buffered() == 0) break;
    }
    ASSERT_TRUE(transfer.Ended());
    EXPECT_TRUE(transfer.Status().Ok()) << transfer.Status().text;
    EXPECT_EQ(got.size(), content.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print both texts of 5 MiB; the size
    // check before it tells a short body from a wrong one.
    EXPECT_TRUE(got == content);
    EXPECT_EQ(transfer.BodyBytesReceived(), content.size());
}

TEST_F(TransferTest, SmallerBufferLimitIsKept) {
    const std::string content = Pattern(3u << 20);
    server_.Enqueue("/big", Answer::Status(200, content));
    Session session;
    Request request = Get(server_.Url("/big"));
    request.bufferLimit = 64u << 10;
    // Sets how much can arrive in one piece and so how far the buffer may pass its limit. The
    // bound checked in the loop is 65536 + 32768 = 98304 bytes, far below the body's 3 MiB.
    request.receiveSize = 32u << 10;
    Transfer transfer(session, request);
    ASSERT_TRUE(transfer.Start());
    std::string got;
    char piece[5000];
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        transfer.WaitForData(1s);
        size_t n = transfer.Read(piece, sizeof piece);
        got.append(piece, n);
        EXPECT_LE(transfer.Buffered(), (64u << 10) + (32u << 10));
        if (transfer.Ended() && transfer.Buffered() == 0) break;
    }
    ASSERT_TRUE(transfer.Ended());
    EXPECT_TRUE(transfer.Status().Ok()) << transfer.Status().text;
    EXPECT_TRUE(got == content);
}

// A reader that waits with its own buffer gets the bytes in order, most of them without a copy
// through the transfer's buffer, the rest from that buffer behind them.
TEST_F(TransferTest, BytesWaitedForGoStraightIntoTheReadersBuffer) {
    const std::string content = Pattern(5u << 20);
    server_.Enqueue("/big", Answer::Status(200, content));
    Session session;
    Request request = Get(server_.Url("/big"));
    request.bufferLimit = 64u << 10;
    Transfer transfer(session, request);
    ASSERT_TRUE(transfer.Start());
    ASSERT_EQ(transfer.WaitForHeaders(10s), Transfer::Wait::Ready);
    std::string got;
    uint64_t direct = 0;
    std::vector<char> piece(100000);
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        size_t delivered = 0;
        // Bytes already buffered are older than any still to come. Waiting with the reader's own
        // buffer is therefore done only when the transfer's buffer is empty; otherwise newer bytes
        // would land ahead of older ones.
        if (transfer.Buffered() == 0 && !transfer.Ended()) {
            transfer.WaitForDataInto(piece.data(), piece.size(), delivered, 1s);
            EXPECT_LE(delivered, piece.size());
            direct += delivered;
        }
        // Whatever went to the transfer's buffer during the wait follows the bytes delivered
        // directly, so it is read in behind them. With 30000 delivered, Read may fill the 70000
        // bytes from offset 30000; with a full piece it is asked for 0.
        size_t n = transfer.Read(piece.data() + delivered, piece.size() - delivered);
        got.append(piece.data(), delivered + n);
        if (transfer.Ended() && transfer.Buffered() == 0) break;
    }
    ASSERT_TRUE(transfer.Ended());
    EXPECT_TRUE(transfer.Status().Ok()) << transfer.Status().text;
    EXPECT_EQ(got.size(), content.size());
    EXPECT_TRUE(got == content);
    EXPECT_GT(direct, 0u);
    // The count covers both ways in: bytes put straight into the piece and bytes that passed
    // through the buffer.
    EXPECT_EQ(transfer.BodyBytesReceived(), content.size());
}

TEST_F(TransferTest, HeadersAreFinalBeforeTheBodyEnds) {
    Answer answer = Answer::Status(206, Pattern(1000)).With("Content-Range", "bytes 0-999/5000");
    answer.sendBytes = 10;
    // The server sends 10 of the 1000 bytes and then keeps the connection open, so the body cannot
    // be complete when the checks run. Headers that became final only with the end of the body
    // would fail here.
    answer.ending = Answer::Ending::Hold;
    answer.holdFor = 10s;
    server_.Enqueue("/h", answer);
    Session session;
    Transfer transfer(session, Get(server_.Url("/h")));
    ASSERT_TRUE(transfer.Start());
    EXPECT_EQ(transfer.WaitForHeaders(10s), Transfer::Wait::Ready);
    EXPECT_TRUE(transfer.HeadersFinal());
    EXPECT_FALSE(transfer.Ended());
    EXPECT_EQ(transfer.GetResponse().status, 206);
    EXPECT_EQ(transfer.GetResponse().headers.Get("Content-Range"), "bytes 0-999/5000");
}

// The times are set apart so that only the wake can explain a short wait: it comes after 200 ms,
// while the wait itself lasts up to 15 s and the server holds the connection for 20 s. The limit
// of 5 s leaves room for a slow machine.
TEST_F(TransferTest, WakeFromAnotherThreadEndsAWaitPromptly) {
    Answer answer = Answer::Status(200, Pattern(1000));
    answer.sendBytes = 10;
    answer.ending = Answer::Ending::Hold;
    answer.holdFor = 20s;
    server_.Enqueue("/slow", answer);
    Session session;
    Transfer transfer(session, Get(server_.Url("/slow")));
    ASSERT_TRUE(transfer.Start());
    ASSERT_EQ(transfer.WaitForHeaders(10s), Transfer::Wait::Ready);
    char buffer[100];
    // Takes out body bytes that are already there, so that buffered data does not end the wait
    // below in place of the wake.
    transfer.Read(buffer, sizeof buffer);
    std::thread waker([&] {
        std::this_thread::sleep_for(200ms);
        session.Wake();
    });
    auto start = std::chrono::steady_clock::now();
    Transfer::Wait wait = transfer.WaitForData(15s);
    auto took = std::chrono::steady_clock::now() - start;
    // Joined before the checks and before session goes out of scope: the thread uses session by
    // reference, and destroying a thread that is still joinable ends the program.
    waker.join();
    EXPECT_EQ(wait, Transfer::Wait::Woken);
    EXPECT_LT(took, 5s);
}

TEST_F(TransferTest, HeadReadsHeadersOnly) {
    lumaris::testing::FileOptions options;
    options.etag = "\"abc\"";
    server_.ServeFile("/f", Pattern(12345), options);
    Request request = Get(server_.Url("/f"));
    request.method = "HEAD";
    FetchResult result = Fetch(request);
    ASSERT_TRUE(result.status.Ok()) << result.status.text;
    EXPECT_EQ(result.response.status, 200);
    // The announced 12345 bytes never follow a HEAD. Their absence must not count as a dropped
    // connection, as it would for a GET.
    EXPECT_EQ(result.response.headers.Get("Content-Length"), "12345");
    EXPECT_EQ(result.response.headers.Get("ETag"), "\"abc\"");
    EXPECT_TRUE(result.body.empty());
    EXPECT_EQ(server_.Requests().at(0).method, "HEAD");
}

TEST_F(TransferTest, CookiesAreKeptAcrossRequests) {
    // The cookies are shared beyond a single Fetch, so those left by an earlier test could show up
    // in the first request here. They are cleared again at the end for the tests that follow.
    ClearSharedCookies();
    server_.Enqueue("/login", Answer::Status(200, "ok").With("Set-Cookie", "session=abc123; Path=/"));
    server_.Enqueue("/next", Answer::Status(200, "ok"));
    ASSERT_TRUE(Fetch(Get(server_.Url("/login"))).status.Ok());
    ASSERT_TRUE(Fetch(Get(server_.Url("/next"))).status.Ok());
    auto log = server_.Requests();
    ASSERT_EQ(log.size(), 2u);
    // The log gives an empty string for a header that was not sent.
    EXPECT_EQ(log[0].Header("Cookie"), "");
    EXPECT_EQ(log[1].Header("Cookie"), "session=abc123");
    bool stored = false;
    for (const std::string& line : SharedCookieLines())
        stored = stored || line.find("abc123") != std::string::npos;
    EXPECT_TRUE(stored);
    ClearSharedCookies();
    EXPECT_TRUE(SharedCookieLines().empty());
}

TEST_F(TransferTest, RedirectsAreFollowedWithinTheLimit) {
    server_.Enqueue("/old", Answer::Status(302).With("Location", server_.Url("/new")));
    server_.Enqueue("/new", Answer::Status(200, "moved"));
    FetchResult result = Fetch(Get(server_.Url("/old")));
    ASSERT_TRUE(result.status.Ok()) << result.status.text;
    EXPECT_EQ(result.response.status, 200);
    EXPECT_EQ(result.body, "moved");

    // The route answers each time and points to itself, so nothing but maxRedirects ends the
    // chain.
    server_.Route("/loop", [&](const lumaris::testing::LoggedRequest&) {
        return Answer::Status(302).With("Location", server_.Url("/loop"));
    });
    Request looping = Get(server_.Url("/loop"));
    looping.maxRedirects = 3;
    EXPECT_EQ(Fetch(looping).status.kind, FailureKind::TooManyRedirects);
}

// A redirect may go from http up to https, but not from https down to http or to a local file. The
// refusal is a failure with no body, and the plain server must not even be contacted.
TEST_F(TransferTest, RedirectToAnotherSchemeIsRefused) {
    FixtureServer plain(FixtureServer::Scheme::Http);
    plain.Route("/file", [](const lumaris::testing::LoggedRequest&) { return Answer::Status(200, "plain"); });
    for (const std::string& location : {std::string("file:///etc/passwd"), plain.Url("/file")}) {
        server_.Enqueue("/elsewhere", Answer::Status(302).With("Location", location));
        FetchResult result = Fetch(Get(server_.Url("/elsewhere")));
        EXPECT_EQ(result.status.curlCode, CURLE_UNSUPPORTED_PROTOCOL) << location;
        EXPECT_TRUE(result.body.empty()) << location;
    }
    EXPECT_EQ(plain.RequestCount(), 0u);
    // From http, https is fine.
    plain.Enqueue("/up", Answer::Status(302).With("Location", server_.Url("/secure")));
    server_.Enqueue("/secure", Answer::Status(200, "secure"));
    FetchResult upgraded = Fetch(Get(plain.Url("/up")));
    ASSERT_TRUE(upgraded.status.Ok()) << upgraded.status.text;
    EXPECT_EQ(upgraded.body, "secure");
}

TEST_F(TransferTest, RedirectsThatLeaveTheOriginAreNotFollowedWhenAsked) {
    FixtureServer other;  // another port: another origin
    other.SetDefaultHandler([](const lumaris::testing::LoggedRequest&) { return Answer::Status(200, "taken"); });
    server_.SetDefaultHandler([](const lumaris::testing::LoggedRequest&) { return Answer::Status(200, "home"); });
    // In each row followed is false exactly when the target is elsewhere and sameOriginOnly is
    // set. The rows with one of the two unset show that neither is enough to stop a redirect.
    struct Case {
        int code;
        bool elsewhere;
        bool sameOriginOnly;
        bool followed;
        const char* method;
    };
    const Case cases[] = {
        {307, true, true, false, "POST"}, {302, true, true, false, "GET"},  {301, true, true, false, "GET"},
        {308, true, true, false, "POST"}, {307, false, true, true, "POST"}, {302, false, true, true, "GET"},
        {307, true, false, true, "POST"}, {302, true, false, true, "GET"},
    };
    for (const Case& c : cases) {
        const std::string where = std::to_string(c.code) + " " + c.method + (c.elsewhere ? " elsewhere" : " home") +
                                  (c.sameOriginOnly ? " same-origin only" : "");
        // Both servers live through all the rows, so the logs are emptied to make the counts
        // belong to one row.
        server_.ClearLog();
        other.ClearLog();
        // The home target is a relative path, resolved against the server that sent it; the other
        // one is a full URL on another port.
        const std::string target = c.elsewhere ? other.Url("/next") : "/next";
        server_.Enqueue("/start", Answer::Status(c.code, "moved").With("Location", target));
        Request request = Get(server_.Url("/start"));
        request.method = c.method;
        if (request.method == "POST") request.body = "secret=1";
        request.headers.Add("Authorization", "Bearer t1");
        request.sameOriginRedirectsOnly = c.sameOriginOnly;
        FetchResult result = Fetch(request);
        ASSERT_TRUE(result.status.Ok()) << where << ": " << result.status.text;
        if (c.followed) {
            EXPECT_EQ(result.response.status, 200) << where;
            EXPECT_EQ(result.body, c.elsewhere ? "taken" : "home") << where;
        } else {
            // A redirect that is not followed is no failure: the status is Ok and the 3xx answer
            // itself is the response, with its Location for the caller to judge. The body "moved"
            // that came with it is left out.
            EXPECT_EQ(result.response.status, c.code) << where;
            EXPECT_EQ(result.response.headers.Get("Location"), target) << where;
            EXPECT_TRUE(result.body.empty()) << where;
            EXPECT_EQ(other.RequestCount(), 0u) << where;
        }
    }
}

TEST_F(TransferTest, AFollowedRedirectCarriesACorrectLength) {
    struct Case {
        int code;
        const char* method;
        const char* expectMethod;
        const char* expectBody;
    };
    // 307 and 308 repeat method and body. The PUT row shows that a 302 does so too for methods
    // other than POST.
    const Case cases[] = {
        {307, "POST", "POST", "a=1&b=2"},
        {308, "POST", "POST", "a=1&b=2"},
        {302, "PUT", "PUT", "a=1&b=2"},
    };
    for (const Case& c : cases) {
        const std::string where = std::to_string(c.code) + " " + c.method;
        server_.ClearLog();
        server_.Enqueue("/form", Answer::Status(c.code).With("Location", "/after"));
        server_.Enqueue("/after", Answer::Status(200, "done"));
        Request request = Get(server_.Url("/form"));
        request.method = c.method;
        request.body = "a=1&b=2";
        // A caller's own length is never sent as it stands: it would outlive a dropped body.
        request.headers.Add("Content-Length", "7");
        request.headers.Add("Content-Type", "application/x-www-form-urlencoded");
        FetchResult result = Fetch(request);
        ASSERT_TRUE(result.status.Ok()) << where << ": " << result.status.text;
        EXPECT_EQ(result.body, "done") << where;
        auto log = server_.Requests();
        ASSERT_EQ(log.size(), 2u) << where;
        EXPECT_EQ(log[0].Header("Content-Length"), "7") << where;
        EXPECT_EQ(log[1].method, c.expectMethod) << where;
        EXPECT_EQ(log[1].body, c.expectBody) << where;
        const std::string length = log[1].Header("Content-Length");
        // The length must match the body that was sent again, 7 bytes for "a=1&b=2". A missing
        // length is accepted only where the expected body is empty.
        EXPECT_TRUE(length == std::to_string(std::string(c.expectBody).size()) || (length.empty() && !*c.expectBody))
            << where << ": " << length;
    }
}

// A POST's answer is the answer to that POST: a redirect that would repeat it as a GET without
// its body is the final response, one that keeps method and body is followed.
TEST_F(TransferTest, APostIsNeverFollowedAsAGetWithoutItsBody) {
    struct Case {
        int code;
        bool followed;
    };
    // A redirect with 301, 302 or 303 would commonly turn a POST into a GET, so the chain stops
    // there; 307 and 308 demand the same method and body.
    const Case cases[] = {{301, false}, {302, false}, {303, false}, {307, true}, {308, true}};
    for (const Case& c : cases) {
        const std::string where = std::to_string(c.code);
        server_.ClearLog();
        server_.Enqueue("/batch", Answer::Status(c.code, "moved").With("Location", "/taken"));
        // Each answer for /taken is the same, so one left over from a redirect that was not
        // followed cannot disturb a later row.
        server_.Enqueue("/taken", Answer::Status(200, "taken"));
        Request request = Get(server_.Url("/batch"));
        request.method = "POST";
        request.body = "events=3";
        FetchResult result = Fetch(request);
        ASSERT_TRUE(result.status.Ok()) << where << ": " << result.status.text;
        const auto log = server_.Requests();
        if (c.followed) {
            EXPECT_EQ(result.response.status, 200) << where;
            EXPECT_EQ(result.body, "taken") << where;
            ASSERT_EQ(log.size(), 2u) << where;
            EXPECT_EQ(log[1].method, "POST") << where;
            EXPECT_EQ(log[1].body, "events=3") << where;
        } else {
            EXPECT_EQ(result.response.status, c.code) << where;
            EXPECT_EQ(result.response.headers.Get("Location"), "/taken") << where;
            EXPECT_TRUE(result.body.empty()) << where;
            EXPECT_EQ(log.size(), 1u) << where;
            EXPECT_EQ(server_.RequestsFor("/taken").size(), 0u) << where;
        }
    }
    // A GET is followed as before.
    server_.Enqueue("/page", Answer::Status(303).With("Location", "/taken"));
    server_.Enqueue("/taken", Answer::Status(200, "taken"));
    EXPECT_EQ(Fetch(Get(server_.Url("/page"))).body, "taken");
}

TEST_F(TransferTest, MalformedContentLengthEndsTheTransferBeforeItsBody) {
    FixtureServer plain(FixtureServer::Scheme::Http);
    // One session serves all the fetches, so a connection kept open after a bad answer could be
    // used again. The fetch of /next after each one shows that the 100 body bytes are not taken
    // for the start of its answer.
    Session session;
    // 9223372036854775808 is 2^63, one more than a signed 64-bit length can hold. "12, 12" is a
    // list within one field and is refused, although ReadContentLength accepts two separate fields
    // that agree.
    for (const char* field : {"12abc", "-5", "9223372036854775808", "", "12, 12"}) {
        Answer odd = Answer::Status(200, Pattern(100));
        odd.lengthField = field;
        plain.Enqueue("/odd", odd);
        plain.Enqueue("/next", Answer::Status(200, "next"));
        FetchResult result = Fetch(session, Get(plain.Url("/odd")));
        EXPECT_EQ(result.status.curlCode, CURLE_WEIRD_SERVER_REPLY) << "\"" << field << "\"";
        EXPECT_TRUE(result.body.empty()) << "\"" << field << "\"";
        // What is left of that answer is never read as the next one.
        FetchResult next = Fetch(session, Get(plain.Url("/next")));
        ASSERT_TRUE(next.status.Ok()) << next.status.text;
        EXPECT_EQ(next.body, "next");
    }
}

// ReadContentLength returns whether the fields are valid and hands back the length through its
// second argument. No field at all is valid and means an unknown length; repeated fields must
// agree. The limit is INT64_MAX, so 2^63 is refused even though it would fit the unsigned result.
TEST(ContentLength, ValidFieldsOnly) {
    struct Case {
        std::vector<std::string> fields;
        bool valid;
        std::optional<uint64_t> length;
    };
    const Case cases[] = {
        {{}, true, std::nullopt},
        {{"0"}, true, 0},
        {{"9223372036854775807"}, true, INT64_MAX},
        {{"12", "12"}, true, 12},
        {{"12", "13"}, false, std::nullopt},
        {{"9223372036854775808"}, false, std::nullopt},
        {{"99999999999999999999"}, false, std::nullopt},
        {{"12abc"}, false, std::nullopt},
        {{"-5"}, false, std::nullopt},
        {{"+5"}, false, std::nullopt},
        {{""}, false, std::nullopt},
    };
    for (const Case& c : cases) {
        HeaderList headers;
        for (const std::string& field : c.fields)
            headers.Add("content-length", field);
        // Starts with a value that no row expects, so a valid call that forgets to write it is
        // noticed. With no fields it must be cleared to nullopt. For invalid fields the content
        // afterwards is left open.
        std::optional<uint64_t> length = 7;
        EXPECT_EQ(ReadContentLength(headers, length), c.valid) << ::testing::PrintToString(c.fields);
        if (c.valid) EXPECT_EQ(length, c.length) << ::testing::PrintToString(c.fields);
    }
}

TEST_F(TransferTest, BodiesArePassedOnAsSentUnlessDecodingIsAsked) {
    // The lengths 10 and 15 are passed because the data contains zero bytes; built without them,
    // each string would stop at its first zero.
    std::string compressed = std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10) +
                             std::string("\xcb\x48\xcd\xc9\xc9\x07\x00\x86\xa6\x10\x36\x05\x00\x00\x00", 15);
    server_.Route("/z", [&](const lumaris::testing::LoggedRequest&) {
        return Answer::Status(200, compressed).With("Content-Encoding", "gzip");
    });
    Request raw = Get(server_.Url("/z"));
    // Setting the header by hand asks the server for gzip but does not turn on decoding: the
    // caller gets the compressed bytes just as they were sent.
    raw.headers.Add("Accept-Encoding", "gzip");
    FetchResult asSent = Fetch(raw);
    ASSERT_TRUE(asSent.status.Ok()) << asSent.status.text;
    EXPECT_EQ(asSent.body, compressed);

    Request decoded = Get(server_.Url("/z"));
    // The transfer now sends Accept-Encoding by itself and unpacks the answer, as the last logged
    // request and the body "hello" show.
    decoded.decodeContent = true;
    FetchResult plain = Fetch(decoded);
    ASSERT_TRUE(plain.status.Ok()) << plain.status.text;
    EXPECT_EQ(plain.body, "hello");
    EXPECT_NE(server_.Requests().back().Header("Accept-Encoding"), "");
}

TEST_F(TransferTest, PostSendsTheBody) {
    server_.Enqueue("/post", Answer::Status(201, "created"));
    Request request = Get(server_.Url("/post"));
    request.method = "POST";
    request.body = "{\"a\":1}";
    request.headers.Add("Content-Type", "application/json");
    FetchResult result = Fetch(request);
    ASSERT_TRUE(result.status.Ok()) << result.status.text;
    // Ok speaks of the transfer, not of the HTTP code, so the caller has to look at the code
    // separately.
    EXPECT_EQ(result.response.status, 201);
    auto log = server_.Requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "POST");
    EXPECT_EQ(log[0].body, "{\"a\":1}");
}

TEST_F(TransferTest, RefusedConnection) {
    uint16_t port = 0;
    {
        // Binding a server and letting it go at the end of the block yields a port where nothing
        // listens any more, so the connection is refused at once rather than timing out.
        FixtureServer gone(FixtureServer::Scheme::Http);
        port = gone.Port();
    }
    FetchResult result = Fetch(Get("http://127.0.0.1:" + std::to_string(port) + "/x"));
    EXPECT_EQ(result.status.kind, FailureKind::ConnectionRefused) << result.status.text;
    EXPECT_EQ(result.status.curlCode, CURLE_COULDNT_CONNECT);
}

}  // namespace
}  // namespace lumaris::platform::http
