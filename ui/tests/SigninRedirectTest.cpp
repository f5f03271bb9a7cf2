/*
 * Checks, without any network, how a redirect URL is split, how it is matched against one origin,
 * and how a value is picked from its query. Most cases are tables of near misses, since a wrong
 * match would take a foreign page for the sign-in return.
 */
#include "ui/SigninRedirect.h"

#include <gtest/gtest.h>

using signin_redirect::ParseUrl;
using signin_redirect::QueryValue;
using signin_redirect::UrlParts;

TEST(SigninRedirect, UrlsAreTakenApartExactly) {
    struct Row {
        const char* url;
        bool ok;
        const char *scheme, *host;
        int port;
        const char *path, *query;
    };
    const Row rows[] = {
        {"https://Host.Example/a/b?x=1#frag", true, "https", "host.example", 443, "/a/b", "x=1"},
        {"HTTP://h:8080", true, "http", "h", 8080, "/", ""},
        {"https://user@h.example:443?q", true, "https", "h.example", 443, "/", "q"},
        {"https://h.example@evil.example/", true, "https", "evil.example", 443, "/", ""},
        {"https://[::1]:9/p", true, "https", "[::1]", 9, "/p", ""},
        {"https://h/#a?b", true, "https", "h", 443, "/", ""},
        {"https://h:99999/", false, "", "", 0, "", ""},
        {"https://h:12a/", false, "", "", 0, "", ""},
        {"https:///path", false, "", "", 0, "", ""},
        {"not a url", false, "", "", 0, "", ""},
        {"", false, "", "", 0, "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url);
        UrlParts parts;
        ASSERT_EQ(ParseUrl(row.url, parts), row.ok);
        // After a refusal the parts are not checked, so callers should not rely on them.
        if (!row.ok) continue;
        EXPECT_EQ(parts.scheme, row.scheme);
        EXPECT_EQ(parts.host, row.host);
        EXPECT_EQ(parts.port, row.port);
        EXPECT_EQ(parts.path, row.path);
        EXPECT_EQ(parts.query, row.query);
    }
}

TEST(SigninRedirect, OnlyTheOriginItselfMatches) {
    const SigninRedirectOrigin origin;
    EXPECT_EQ(origin.origin(), std::string("https://") + SigninRedirectOrigin::kDefaultHost);
    const std::string host = origin.host();
    // Scheme, host and port decide; path and query are free. An explicit :443 equals no port.
    for (const std::string& url :
         {"https://" + host + "/?device_token=a", "https://" + host, "HTTPS://" + host + ":443/x",
          "https://" + host + "/type3?redirect_uri=x"}) {
        EXPECT_TRUE(origin.matches(url)) << url;
    }
    // Each of these contains our host text but differs in scheme, port or real host, so a search
    // for the text would wrongly accept them.
    for (const std::string& url :
         {"https://" + host + ".other.example/?device_token=a", "http://" + host + "/?device_token=a",
          "https://" + host + ":8443/", "https://other.example/" + host,
          "https://" + host + "@other.example/", "https://x" + host + "/", "wss://" + host + "/"}) {
        EXPECT_FALSE(origin.matches(url)) << url;
    }
}

TEST(SigninRedirect, TheHostIsASetting) {
    EXPECT_EQ(SigninRedirectOrigin("Return.Example.Test").host(), "return.example.test");
    EXPECT_TRUE(SigninRedirectOrigin("return.example.test").matches("https://return.example.test/?code=1"));
    // Anything but a plain host name keeps our own.
    for (const char* bad : {"", "evil.example/path", "a@b", "h:8443", "[::1]", "h?x", "h#x"})
        EXPECT_EQ(SigninRedirectOrigin(bad).host(), SigninRedirectOrigin::kDefaultHost) << bad;
}

TEST(SigninRedirect, QueryValuesFollowTheirRules) {
    std::string value;
    EXPECT_TRUE(QueryValue("device_token=abc&x=1", "device_token", false, value));
    EXPECT_EQ(value, "abc");
    // With true the value runs to the end of the query, ampersands included; with false it stops
    // at the next one.
    EXPECT_TRUE(QueryValue("a=1&error=access_denied&x=1", "error", true, value));
    EXPECT_EQ(value, "access_denied&x=1");
    // A key with an empty value is still found, so the result, not the text, tells it from a
    // missing key.
    EXPECT_TRUE(QueryValue("x=1&code=", "code", false, value));
    EXPECT_EQ(value, "");
    // A key is a whole parameter name.
    EXPECT_FALSE(QueryValue("mycode=1&xcode=2", "code", false, value));
    // The name ends at the first equals sign: here it is "a", and "code=1" is its value.
    EXPECT_FALSE(QueryValue("a=code=1", "code", false, value));
    EXPECT_FALSE(QueryValue("", "code", false, value));
    // With a repeated key the first value wins.
    EXPECT_TRUE(QueryValue("code=1&code=2", "code", false, value));
    EXPECT_EQ(value, "1");
}
