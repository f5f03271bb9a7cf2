// Feeds arbitrary text as a URL to the readers of authorization and redirect URLs: the sign-in
// library's query readers and the installer's redirect-origin check. Nothing may crash; a URL the
// origin accepts is https on its host and port 443, and a value found is part of the URL (the
// token and the code: its percent-decoding).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unordered_map>

#include "signin/base/UrlQuery.h"
#include "ui/SigninRedirect.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace orvex::zol::internal;
    const std::string url(reinterpret_cast<const char*>(data), size);

    for (const char* name : {"code", "device_token", "error", "state", ""}) {
        const std::string value = GetUrlQueryParameter(url, name);
        if (!value.empty() && url.find(value) == std::string::npos) std::abort();
    }
    // The token and the code are percent-decoded on purpose: each is the decoding of its parameter.
    std::string token = "unset";
    if (GetDeviceTokenFromAuthorizationUrl(url, token) == 0 &&
        token != PercentDecode(GetUrlQueryParameter(url, "device_token")))
        std::abort();
    std::string code = "unset";
    const AuthorizationUrlStatus status = GetCodeFromAuthorizationUrl(url, code);
    if (status < 0 || status > 7) std::abort();
    if (status == 0 && code != PercentDecode(GetUrlQueryParameter(url, "code"))) std::abort();
    std::unordered_map<std::string, std::string> query;
    ParseUrlQuery(url, query);
    const std::string appended = AppendQueryToUrl(url, "a=1");
    if (!url.empty() && appended.compare(0, url.size(), url) != 0) std::abort();

    signin_redirect::UrlParts parts;
    if (signin_redirect::ParseUrl(url, parts)) {
        std::string value;
        for (bool wholeRest : {false, true}) {
            if (signin_redirect::QueryValue(parts.query, "redirect_uri", wholeRest, value) &&
                parts.query.find(value) == std::string::npos)
                std::abort();
        }
    }
    static const SigninRedirectOrigin origin;
    if (origin.matches(url, parts) && (parts.scheme != "https" || parts.host != origin.host() || parts.port != 443))
        std::abort();
    return 0;
}
