#pragma once
// The sign-in redirect origin: "https://" and a host of our own that serves no pages. Sign-in pages
// end by sending the view there with the result in the query; the views never load it.
#include <string>

namespace signin_redirect {

// Parts of an absolute URL. Scheme and host are lower case; port is the given one or the
// scheme's default (80, 443; 0 for others); path is "/" when empty; query excludes the fragment.
struct UrlParts {
    std::string scheme;
    std::string host;
    int port = 0;
    std::string path;
    std::string query;
    bool hasQuery = false;
};
bool ParseUrl(const std::string& url, UrlParts& parts);

// The value of key in a query ("a=1&key=v&b=2"): the text after the first "key=" that starts a
// parameter, up to the next "&", or with wholeRest the rest of the query. False when absent.
bool QueryValue(const std::string& query, const std::string& key, bool wholeRest, std::string& value);

}  // namespace signin_redirect

class SigninRedirectOrigin {
public:
    // Used when the configuration names none; ".example" never resolves.
    static constexpr const char* kDefaultHost = "signin-return.lumaris.orvex.example";

    explicit SigninRedirectOrigin(const std::string& host = kDefaultHost);
    const std::string& host() const { return host_; }
    // "https://" + host.
    std::string origin() const;
    // True when url is https on the origin's host and port 443 exactly; its parts are filled.
    bool matches(const std::string& url, signin_redirect::UrlParts& parts) const;
    bool matches(const std::string& url) const;

private:
    std::string host_;
};
