/*
 * Gathers an answer piece by piece and hands the caller a parsed Entity instead of raw text.
 * Status, headers and chunks build up in response_, and onCompletion then chooses the outcome by
 * status, body and parse result. An error status, a body with a gap and a parse failure all end in
 * onError, which records the code before it calls back.
 */
#pragma once
// A responder that reads a successful answer's body as JSON into an entity.
#include <functional>
#include <memory>
#include <sstream>

#include "vantrel/core/http/Http.h"
#include "vantrel/core/json/JsonParser.h"
#include "vantrel/core/types/ErrorCategories.h"
#include "vantrel/core/types/Log.h"

namespace vantrel::http {

// Parser is made over the entity's address: Parser(Entity*).
template <class Entity, class Parser>
class JsonResponder : public Responder {
public:
    using SuccessCallback = std::function<void(const Entity&, const Response&)>;
    using ErrorCallback = std::function<void(const std::error_code&, const Response&)>;

    JsonResponder(SuccessCallback success, ErrorCallback error)
        : success_(std::move(success)), error_(std::move(error)) {}

    void onStatusLine(Status status) override { response_.setStatus(status); }
    void onResponseHeaders(const Headers& headers) override { response_.addHeaders(headers); }
    void onResponseBody(uint64_t offset, const char* data, uint64_t size) override {
        // After a refusal the body is unchanged, so comparing with its size again tells a gap from
        // an overlap; only the gap is fatal.
        if (!response_.addBodyChunk(offset, data, size) && offset > response_.body.size()) bodyBroken_ = true;
    }
    bool acceptsBody() override { return true; }

    void onCompletion() override {
        const Status status = response_.status;
        // Tested before bodyBroken_, so a 503 whose body has a gap is reported as 503 and not as
        // http_errc::unknown.
        if (status >= 400 && status <= 599) {
            onError(std::error_code(status, httpCategory()));
        } else if (bodyBroken_) {
            onError(std::error_code(http_errc::unknown, vantrelHttpCategory()));
        } else if (status >= 200 && status <= 299) {
            // Lives only for this call, and the parser holds its address. The success callback
            // gets a reference to it and must copy what it wants to keep.
            Entity entity{};
            const std::error_code parsed = JsonParser::parseStream(response_.body, std::make_shared<Parser>(&entity));
            if (parsed) {
                onError(parsed);
                return;
            }
            if (!success_) throw std::bad_function_call();
            success_(entity, response_);
        } else {
            VANTREL_LOG(error, "http", "HTTP status " << [&] {
                std::ostringstream text;
                statusName(text, status);
                return text.str();
            }() << " was neither success nor failure. "
                << "We expect redirection to be handled transparently by the HTTP library");
        }
    }

    void onError(const std::error_code& code) override {
        // Set first, so the Response passed to error_ already carries the code.
        response_.setTransportError(code);
        if (!error_) throw std::bad_function_call();
        error_(code, response_);
    }

    const Response& response() const { return response_; }

private:
    SuccessCallback success_;
    ErrorCallback error_;
    Response response_{0};
    bool bodyBroken_ = false;
};

}  // namespace vantrel::http
