#pragma once
// Plain records of the HTTP layer: header lists, a request, a response, proxy settings.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lumaris::platform::http {

// Header fields in the order they were sent or received. Names compare without regard to case.
class HeaderList {
public:
    using Field = std::pair<std::string, std::string>;

    void Add(const std::string& name, const std::string& value) { fields_.emplace_back(name, value); }
    // Replaces the value of every field of that name (keeping the first one's place), or adds it.
    void Set(const std::string& name, const std::string& value);
    void Remove(const std::string& name);
    bool Has(const std::string& name) const;
    // The first field's value; empty when absent.
    std::string Get(const std::string& name) const;
    std::vector<std::string> GetAll(const std::string& name) const;
    const std::vector<Field>& Fields() const { return fields_; }
    bool Empty() const { return fields_.empty(); }
    void Clear() { fields_.clear(); }

private:
    std::vector<Field> fields_;
};

bool EqualsIgnoreCase(const std::string& a, const std::string& b);

// The body length that the Content-Length fields declare: nothing when there is none; false when a
// field is not a plain decimal number below 2^63, or the fields disagree (a protocol error, never an
// unknown length).
bool ReadContentLength(const HeaderList& headers, std::optional<uint64_t>& length);

// Authentication schemes, as a bit set.
enum AuthScheme : uint32_t {
    kAuthNone = 0,
    kAuthBasic = 1u << 0,
    kAuthDigest = 1u << 1,
    kAuthNtlm = 1u << 2,
    kAuthNegotiate = 1u << 3,
};
// The scheme named by the first word of a challenge ("NTLM", "Basic realm=..."); kAuthNone when unknown.
AuthScheme AuthSchemeFromChallenge(const std::string& challenge);
const char* AuthSchemeName(AuthScheme scheme);

// Where requests go through a proxy. Empty strings mean a direct connection.
struct ProxySettings {
    std::string httpProxy;   // for http:// URLs, e.g. "http://127.0.0.1:3128"
    std::string httpsProxy;  // for https:// URLs (tunnelled with CONNECT)
    std::string noProxy;     // comma-separated hosts and domains reached directly; "*" for all
    bool operator==(const ProxySettings&) const = default;
};

struct Credentials {
    std::string user;  // NTLM: "DOMAIN\user" or "user"
    std::string password;
};

struct Request {
    std::string url;  // http:// or https:// only
    std::string method = "GET";
    // Sent in order. Fields whose name or value holds CR, LF or NUL are dropped; an empty value is
    // sent as an empty header. The layer adds no User-Agent and no Accept-Encoding of its own.
    HeaderList headers;
    std::string body;  // for POST and PUT
    // A POST follows only a 307 or 308 (with its body); a 301, 302 or 303 to it is the final response.
    bool followRedirects = true;
    long maxRedirects = 10;
    // Follow only redirects that stay on the request's origin (scheme, host and port). A redirect
    // elsewhere is not followed: it ends the transfer as the final response, without its body.
    bool sameOriginRedirectsOnly = false;
    bool useSharedCookies = true;  // the process-wide cookie store (see SharedCookies.h)
    // Ask for compressed bodies and hand them on decoded. Off: the body is passed on exactly as sent.
    bool decodeContent = false;
    // Body bytes kept for the reader before receiving pauses (at least 1); receiving goes on once a
    // quarter of it is left.
    size_t bufferLimit = 1u << 20;
    // Bytes read from the connection at a time (libcurl's receive buffer); 0: libcurl's default.
    size_t receiveSize = 0;
    std::chrono::milliseconds connectTimeout{30000};
    std::chrono::milliseconds totalTimeout{0};  // 0: none
    // A transfer slower than lowSpeedLimit bytes a second for lowSpeedTime ends as timed out
    // (0: no minimum). The time counts in whole seconds, at least one.
    uint32_t lowSpeedLimit = 0;
    std::chrono::seconds lowSpeedTime{0};
    // Nothing: the settings in force (CurrentProxySettings()). Empty settings: direct.
    std::optional<ProxySettings> proxy;
    // Schemes with which a proxy challenge is answered, and the account; nothing is sent to the
    // proxy while the set is empty.
    uint32_t proxyAuth = kAuthNone;
    Credentials proxyCredentials;
    // The same for the origin server.
    uint32_t serverAuth = kAuthNone;
    Credentials serverCredentials;
};

struct Response {
    long status = 0;     // 0 until a status line arrived
    std::string reason;  // text after the status code
    HeaderList headers;  // of this response only (interim, redirect and CONNECT answers are not kept)
};

}  // namespace lumaris::platform::http
