#pragma once
// HTTP records of the SDK: request, response, the header map whose names ignore letter case, the
// responder that receives an answer piece by piece, the "http_error" category and retry rules.
#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <system_error>

namespace vantrel::http {

void toLowerInPlace(std::string& text);

struct ci_map_traits {
    // Both names lower-cased, then compared byte-wise.
    static bool comp(const std::string& a, const std::string& b);
    bool operator()(const std::string& a, const std::string& b) const { return comp(a, b); }
};

using Headers = std::map<std::string, std::string, ci_map_traits>;
using Method = int32_t;
using Status = int32_t;

namespace method {
constexpr Method GET = 0;
constexpr Method POST = 1;
}  // namespace method

struct Request {
    std::string url;
    Method method = method::GET;
    Headers headers;
    std::string body;
};

class Response {
public:
    explicit Response(Status status = 0) : status(status) {}

    // A status of 400 to 599 also becomes the error, in "http_error".
    void setStatus(Status s);
    void setTransportError(const std::error_code& code) { error = code; }
    // A name already present keeps its value.
    void addHeaders(const Headers& more);
    // Appends at the end of the body; a chunk that overlaps or leaves a gap is refused and
    // logged, and false is answered.
    bool addBodyChunk(uint64_t offset, const char* bytes, uint64_t size);
    std::string getHeader(const std::string& name) const;

    Status status = 0;
    Headers headers;
    std::string body;
    std::error_code error{0, std::system_category()};
    // The host's text of a transfer that failed without an answer.
    std::string failure;
};

class Responder {
public:
    virtual ~Responder() = default;
    virtual void onStatusLine(Status status) = 0;
    virtual void onResponseHeaders(const Headers& headers) = 0;
    virtual void onResponseBody(uint64_t offset, const char* data, uint64_t size) = 0;
    virtual bool acceptsBody() = 0;
    virtual void onCompletion() = 0;
    virtual void onError(const std::error_code& code) = 0;
    // The host's text of a failed transfer, just before onError.
    virtual void onFailureText(const std::string&) {}
};

class BasicResponder : public Responder {
public:
    using CompletionCallback = std::function<void(const Response&)>;
    using ErrorCallback = std::function<void(const std::error_code&)>;

    BasicResponder(CompletionCallback completion, ErrorCallback error)
        : completion_(std::move(completion)), error_(std::move(error)) {}

    void onStatusLine(Status status) override { response_.setStatus(status); }
    void onResponseHeaders(const Headers& headers) override { response_.addHeaders(headers); }
    // A chunk the body cannot take ends the request as an error, never as complete.
    void onResponseBody(uint64_t offset, const char* data, uint64_t size) override;
    bool acceptsBody() override { return true; }
    void onCompletion() override;
    void onError(const std::error_code& code) override;
    void onFailureText(const std::string& text) override { response_.failure = text; }

    const Response& response() const { return response_; }

private:
    CompletionCallback completion_;
    ErrorCallback error_;
    Response response_{0};
    bool bodyBroken_ = false;
};

class HttpErrorCategoryImpl : public std::error_category {
public:
    const char* name() const noexcept override;
    std::string message(int value) const override;
};

const std::error_category& httpCategory();

// "<status> <name>", the name "unknown" for statuses without one.
void statusName(std::ostream& out, Status status);
// "GET", "POST", nothing for other values.
void methodName(std::ostream& out, Method method);

// Seconds from the "retry-after" header; 0 without it, -1 when it is not a number.
int32_t retryAfter(const Response& response);

bool isClientOrServerError(const std::error_code& code);
bool isServerError(const std::error_code& code);
bool isForbidden(const std::error_code& code);
// A 4xx that refuses what was sent. Not one of them: 407 (a proxy on the way wants credentials),
// 408 (the request took too long) and 429 (too many requests), which say nothing of the content.
bool isRefusalOfContent(const std::error_code& code);

// Retries 407, 408, 429, 500, 502, 503 and 504 from the start, and what addRetriableError adds.
class RetryHandler {
public:
    // Given the delay in ms and the attempt number; true when the retry has been arranged.
    using RetryCallback = std::function<bool(uint64_t, uint32_t)>;

    RetryHandler(uint32_t count, uint64_t defaultDelay, RetryCallback callback);
    void addRetriableError(const std::error_code& code) { retriable_.insert(code); }
    bool shouldRetry(const Response& response);
    uint32_t attempts() const { return attempts_; }

private:
    struct CodeLess {
        bool operator()(const std::error_code& a, const std::error_code& b) const;
    };
    uint32_t attempts_ = 0;
    uint32_t count_;
    uint64_t defaultDelay_;
    std::set<std::error_code, CodeLess> retriable_;
    RetryCallback callback_;
};

}  // namespace vantrel::http
