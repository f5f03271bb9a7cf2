#pragma once
// The installer's HTTP client: one request at a time, described by an HTTPRequestInfo, sent on the
// calling thread (or on a worker thread by the asynchronous entry) over platform/http.
//
// Guarantees:
// - TLS is always verified (chain and host name against the system store plus the profile's
//   trusted file), never below TLS 1.2, whatever the letter case of the scheme.
// - Requests go through the machine's proxy settings (SystemProxy.h). A 407 is answered with the
//   credentials given to SetProxyCredentials, at most twice; a proxy that keeps refusing gives 191.
//   NTLM takes the account domain from "DOMAIN\user"; Basic and Digest send the bare user name.
// - Redirects are not followed: a 3xx yields 0 with its own body.
// - The result is 0 only for a response that reached its end; a request that could not be sent
//   or that ended without a response gives 5, never 0.
// - Logs never hold an Authorization, Proxy-Authorization or cookie value, a secret query value,
//   a JSON web token or a password (HTTPLogRedaction.h). Bodies are never logged.
//
// For callers: the body of a 4xx or 5xx response is delivered with its status as the result, and a
// 3xx body comes with 0. Only a 2xx body is data: check LastResponseIsData() before parsing it.
#include <json/value.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "foundation/HTTPRequestInfo.h"
#include "foundation/HTTPStreamError.h"
#include "foundation/SystemProxy.h"
#include "foundation/Threads.h"
#include "foundation/UrlArguments.h"  // OOBEUtils::AppendQueryParameters, for building a path's query

namespace oobe {
class AbstractLogger;
}

namespace lumaris::platform::http {
class Session;
}

class HTTPConnector {
public:
    // Called on the worker thread; headers and body are valid only during the call.
    using AsyncCallback = void (*)(int32_t result, const HTTPHeaderMap& headers, const std::string& body,
                                   void* context);

    HTTPConnector();
    // Waits for a running asynchronous request (its callback included) unless called from it.
    ~HTTPConnector();
    HTTPConnector(const HTTPConnector&) = delete;
    HTTPConnector& operator=(const HTTPConnector&) = delete;

    // Messages go to this logger (not owned; null: the foundation's log hook).
    void SetLogger(oobe::AbstractLogger* logger);
    // False, keeping the earlier credentials, for an empty user name. The password may be empty.
    bool SetProxyCredentials(const std::string& userName, const std::string& password);

    // Sends the request and waits for the result. Response headers are added to responseHeaders
    // (an existing entry is overwritten); a received body replaces responseBody, inflated when its
    // Content-Encoding says gzip and the request's Accept-Encoding asked for gzip (acceptCompressed,
    // or the caller's own header); a body that was not asked for compressed is delivered as sent.
    // The inflated size counts against the answer limit. On a time-out both keep what they held.
    HTTPConnectorResponse SendHTTPRequest(const HTTPRequestInfo& request, HTTPHeaderMap& responseHeaders,
                                          std::string& responseBody);
    // 0 when the request was accepted and runs on a worker thread; 4 while another asynchronous
    // request of this connector runs or for an empty url or method; 5 when no thread could start.
    // Until its callback has returned, the connector is the worker's: call nothing else on it but
    // this entry. The callback may destroy the connector.
    int32_t SendHTTPRequestAsync(const HTTPRequestInfo& request, void* context, AsyncCallback callback);

    // Splits a URL into host (url), path (without its leading "/") and port: the URL's explicit
    // port, else 443 for "https", else 80. Always true.
    static bool ParseURL(const std::string& url, HTTPRequestInfo& out);
    // productName + "/6.0.0.571/Mac" + "-<major>.<minor>" when the system version is known.
    static std::string BuildUserAgent(const std::string& productName);
    // True when enableKey holds a non-zero number; then hostText receives hostKey's string (when
    // given, a string, and shorter than 1024 bytes) and port receives portKey's number (when given
    // and a number). False leaves both untouched.
    static bool GetProxySetting(const Json::Value& dictionary, const char* enableKey, const char* hostKey,
                                const char* portKey, std::string& hostText, int32_t& port);

    // Outcome of the latest attempt that got that far; never cleared.
    int32_t GetLastHTTPStatus() const { return lastHTTPStatus_; }
    HTTPStreamError GetLastStreamError() const { return lastStreamError_; }
    bool StreamErrorSeen() const { return streamErrorSeen_; }
    std::string GetCancelId() const { return cancelId_; }
    // True when the latest SendHTTPRequest ended with a 2xx response: only then is its body data.
    bool LastResponseIsData() const { return lastResponseIsData_; }
    // True when the latest SendHTTPRequest failed because its answer (inflated, when it was) was larger
    // than the request's limit.
    bool LastAnswerTooLarge() const { return lastAnswerTooLarge_; }

private:
    // Credentials applied to the request for one party (the proxy or the origin server).
    struct AuthState {
        uint32_t scheme = lumaris::platform::http::kAuthNone;
        lumaris::platform::http::Credentials credentials;
    };
    // What the attempts of one SendHTTPRequest share: the connection cache, the credentials applied
    // so far and what the last response asked for.
    struct Exchange {
        Exchange();
        ~Exchange();
        std::unique_ptr<lumaris::platform::http::Session> session;
        AuthState proxy;
        AuthState server;
        uint32_t proxyChallenge = lumaris::platform::http::kAuthNone;
        uint32_t serverChallenge = lumaris::platform::http::kAuthNone;
        int32_t status = 0;  // of the last attempt's response, 0 when it had none
    };

    HTTPConnectorResponse RunAttempt(const HTTPRequestInfo& request, Exchange& exchange,
                                     HTTPHeaderMap& responseHeaders, std::string& responseBody);
    HTTPConnectorResponse ApplyProxyRetries(const HTTPRequestInfo& request, Exchange& exchange,
                                            HTTPHeaderMap& responseHeaders, std::string& responseBody);
    bool ApplyAuthenticationCredentials(AuthState& auth, uint32_t offeredSchemes, const std::string& userName,
                                        const std::string& password);
    std::optional<OOBEUtils::SystemProxy> DetectProxy();
    void NewCancelId();
    void LogRequest(const HTTPRequestInfo& request, const std::string& fullUrl);
    void LogResponse(const std::string& fullUrl, const HTTPHeaderMap& responseHeaders);
    void Log(int32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    static void* AsyncWorker(void* self);
    void ReleaseWorker();

    std::string proxyUserName_;
    std::string proxyPassword_;
    oobe::AbstractLogger* logger_ = nullptr;
    HTTPRequestInfo pendingRequest_;
    void* asyncContext_ = nullptr;
    AsyncCallback asyncCallback_ = nullptr;
    pthread_t asyncThread_{};
    OOBEThreadHandle asyncHandle_{};
    // Shared with the worker, which clears it after the callback even if the callback destroyed
    // the connector.
    std::shared_ptr<std::atomic<bool>> asyncBusy_ = std::make_shared<std::atomic<bool>>(false);
    std::string cancelId_;
    std::string serverUserName_;
    std::string serverPassword_;
    bool streamErrorSeen_ = false;
    int32_t lastHTTPStatus_ = 0;
    bool lastAnswerTooLarge_ = false;
    HTTPStreamError lastStreamError_;
    bool lastResponseIsData_ = false;
};
