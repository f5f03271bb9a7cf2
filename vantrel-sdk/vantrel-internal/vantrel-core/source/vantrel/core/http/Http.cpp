/*
 * Collects a response piece by piece, turns failing statuses into error codes, names and
 * classifies them, and decides on retries. A responder feeds status, headers and chunks into its
 * Response, and completion then ends in one of two callbacks. Codes made from a status belong to
 * httpCategory(); the classifiers and the retry set compare the category as well as the number, so
 * an equal number from elsewhere does not match.
 */
#include "vantrel/core/http/Http.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <sstream>

#include "vantrel/core/types/ErrorCategories.h"
#include "vantrel/core/types/Log.h"
#include "vantrel/core/utils/Strings.h"

namespace vantrel::http {

namespace {

struct StatusEntry {
    Status status;
    const char* name;
};

// Scanned from the top by findStatusName, so the order is free as long as a status appears once;
// of two entries the first would win.
constexpr StatusEntry kStatusNames[] = {
    {0, "None"},
    {100, "Continue"},
    {101, "SwitchingProtocls"},
    {200, "Ok"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "NonAuthoritativeInformation"},
    {204, "NoContent"},
    {205, "ResetContent"},
    {206, "PartialContent"},
    {207, "MultiStatus"},
    {300, "MultipleChoices"},
    {301, "MovedPermanently"},
    {302, "Found"},
    {303, "SeeOther"},
    {304, "NotModified"},
    {305, "UseProxy"},
    {306, "SwitchProxy"},
    {307, "TemporaryRedirect"},
    {308, "PermanentRedirect"},
    {400, "BadRequest"},
    {401, "Unauthorized"},
    {402, "PaymentRequired"},
    {403, "Forbidden"},
    {404, "NotFound"},
    {405, "MethodNotAllowed"},
    {406, "NotAcceptable"},
    {407, "ProxyAuthenticationRequired"},
    {408, "RequestTimeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "LengthRequired"},
    {412, "PreconditionFailed"},
    {413, "PayloadTooLarge"},
    {414, "RequestURITooLong"},
    {415, "UnsupportedMediaType"},
    {416, "RequestRangeNotSatisfiable"},
    {417, "ExpectationFailed"},
    {418, "ImATeapot"},
    {428, "PreconditionRequired"},
    {429, "TooManyRequests"},
    {431, "RequestHeaderFieldsTooLarge"},
    {500, "InternalServerError"},
    {501, "NotImplemented"},
    {502, "BadGateway"},
    {503, "ServiceUnavailable"},
    {504, "GatewayTimeout"},
    {505, "HTTPVersionNotSupported"},
    {507, "InsufficientStorage"},
    {511, "NetworkAuthenticationRequired"},
    {522, "CloudFlareConnectionTimedOut"},
};

// Null for a status without an entry, such as 299, so callers must bring their own text.
const char* findStatusName(Status status) {
    for (const auto& entry : kStatusNames)
        if (entry.status == status) return entry.name;
    return nullptr;
}

bool inHttpCategory(const std::error_code& code) { return code.category() == httpCategory(); }

}  // namespace

void toLowerInPlace(std::string& text) {
    // tolower is only defined for EOF and values that fit an unsigned char, so a negative char has
    // to be cast first.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// Names that differ only in case are each not less than the other, which is what makes the map
// treat them as one key. It works on copies, so the stored spelling is untouched.
bool ci_map_traits::comp(const std::string& a, const std::string& b) {
    std::string left = a, right = b;
    toLowerInPlace(left);
    toLowerInPlace(right);
    return left < right;
}

void Response::setStatus(Status s) {
    status = s;
    // Other statuses leave error as it is: 503 followed by 200 still carries the 503.
    if (s >= 400 && s <= 599) error = std::error_code(s, httpCategory());
}

void Response::addHeaders(const Headers& more) {
    for (const auto& [name, value] : more) headers.emplace(name, value);
}

bool Response::addBodyChunk(uint64_t offset, const char* bytes, uint64_t size) {
    const uint64_t length = body.size();
    // Only a chunk that starts exactly at the current end is taken. With 8 bytes held, offset 8
    // fits, 10 leaves a gap and 2 overlaps.
    if (offset == length) {
        body.append(bytes, size);
        return true;
    }
    // The bytes need not end in a zero, so the search is bounded by size; the logged text stops at
    // the first zero byte, if there is one.
    const std::string text(bytes, strnlen(bytes, size));
    if (offset > length) {
        VANTREL_LOG(error, "http", "Missing chunk of the response body. Asked to insert '"
                                       << text << "' at offset " << offset << ", but our body only has length "
                                       << length);
    } else {
        VANTREL_LOG(error, "http", "Overlapping chunk of the response body refused at offset "
                                       << offset << " of size " << size << "; body length " << length);
    }
    return false;
}

std::string Response::getHeader(const std::string& name) const {
    auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
}

void BasicResponder::onResponseBody(uint64_t offset, const char* data, uint64_t size) {
    // Only a gap breaks the body. An overlapping chunk is dropped without setting the flag: after
    // "ab", "zz" at offset 1 is refused, yet "cd" at offset 2 still fits.
    if (!response_.addBodyChunk(offset, data, size) && offset > response_.body.size()) bodyBroken_ = true;
}

void BasicResponder::onCompletion() {
    // Tested first so that a body with a gap never reaches completion_. A failing status alone
    // does not come this way: a 404 goes to completion_ with response_.error set.
    if (bodyBroken_) {
        onError(std::error_code(http_errc::unknown, vantrelHttpCategory()));
        return;
    }
    if (!completion_) throw std::bad_function_call();
    completion_(response_);
}

void BasicResponder::onError(const std::error_code& code) {
    // Stored before the callback runs, so response() already shows the code by then; it replaces
    // an error that came from the status.
    response_.setTransportError(code);
    if (!error_) throw std::bad_function_call();
    error_(code);
}

const char* HttpErrorCategoryImpl::name() const noexcept { return "http_error"; }

std::string HttpErrorCategoryImpl::message(int value) const {
    if (value == 0) return "None";
    // The table also names statuses outside this range, but those are not errors and fall through
    // to the "Unrecognized" text.
    if (value >= 400 && value <= 599)
        if (const char* name = findStatusName(value)) return name;
    return "Unrecognized HTTP status code " + std::to_string(value);
}

const std::error_category& httpCategory() {
    // Created on first use and never deleted, so codes that refer to it stay valid even during
    // static destruction. There must be one object only, since categories are compared by address.
    static const auto* category = new HttpErrorCategoryImpl();
    return *category;
}

void statusName(std::ostream& out, Status status) {
    const char* name = findStatusName(status);
    out << status << ' ' << (name ? name : "unknown");
}

void methodName(std::ostream& out, Method method) {
    if (method == method::GET)
        out << "GET";
    else if (method == method::POST)
        out << "POST";
}

int32_t retryAfter(const Response& response) {
    auto found = response.headers.find("retry-after");
    if (found == response.headers.end()) return 0;
    return utils::stoi(found->second);
}

bool isClientOrServerError(const std::error_code& code) {
    return inHttpCategory(code) && code.value() >= 400 && code.value() <= 599;
}

bool isServerError(const std::error_code& code) { return inHttpCategory(code) && code.value() >= 500; }

bool isForbidden(const std::error_code& code) { return inHttpCategory(code) && code.value() == 403; }

bool isRefusalOfContent(const std::error_code& code) {
    if (!inHttpCategory(code) || code.value() < 400 || code.value() > 499) return false;
    return code.value() != 407 && code.value() != 408 && code.value() != 429;
}

bool RetryHandler::CodeLess::operator()(const std::error_code& a, const std::error_code& b) const {
    // Category first, then value, so the same number in two categories makes two separate keys in
    // the set.
    if (a.category() != b.category()) return a.category() < b.category();
    return a.value() < b.value();
}

RetryHandler::RetryHandler(uint32_t count, uint64_t defaultDelay, RetryCallback callback)
    : count_(count), defaultDelay_(defaultDelay), callback_(std::move(callback)) {
    // A proxy that wants credentials (407) is the network's answer, retried like a failed transfer.
    for (int status : {407, 408, 429, 500, 502, 503, 504}) retriable_.insert(std::error_code(status, httpCategory()));
}

bool RetryHandler::shouldRetry(const Response& response) {
    // A value of zero means no error in whatever category, so a plain 200 ends here without a
    // callback or a log line.
    if (response.error.value() == 0) return false;
    const int32_t seconds = retryAfter(response);
    // 64 bits: a large Retry-After must not wrap.
    const uint64_t delay = seconds >= 1 ? static_cast<uint64_t>(seconds) * 1000u : defaultDelay_;
    if (!retriable_.contains(response.error)) return false;
    // The callback is told how many retries were granted before, 0 the first time. The number
    // grows only when it agrees.
    if (callback_ && callback_(delay, attempts_)) {
        ++attempts_;
        return true;
    }
    VANTREL_LOG(info, "http", "Cancelled during wait before retry, erroring out");
    return false;
}

}  // namespace vantrel::http
