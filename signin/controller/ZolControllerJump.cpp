// Jump URLs: reading the identity service's token and continue-token answers.
#include <json/reader.h>
#include <json/value.h>

#include <memory>

#include "signin/api/LibraryLog.h"
#include "signin/controller/ControllerGlobals.h"
#include "signin/controller/ZolController.h"

namespace orvex::zolcontroller {

using zol::internal::Logger;
using zol::internal::WithLibraryLogger;
using namespace detail;

namespace {

// The text member of a JSON object; "" when absent. False with the reader's errors when the text
// is not JSON.
bool ReadMember(const std::string& response, const char* member, std::string& value, std::string& errors) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value doc;
    if (!reader->parse(response.data(), response.data() + response.size(), &doc, &errors)) return false;
    value = doc.isObject() && doc.isMember(member) ? doc[member].asString() : std::string();
    return true;
}

}  // namespace

std::string ZolController::ExtractAccessToken(const std::string& response) {
    if (response.empty()) return {};
    try {
        std::string value, errors;
        return ReadMember(response, "access_token", value, errors) ? value : std::string();
    } catch (const std::exception&) {
        return {};
    }
}

std::string ZolController::ParseJumpUrl(const std::string& response) {
    if (response.empty()) return {};
    try {
        std::string value, errors;
        if (!ReadMember(response, "jump", value, errors)) {
            WithLibraryLogger(kControllerComponent, [&](Logger& log) {
                log.LogError("", "%s: Parsing jump url was unsuccessful : %s", "ParseJumpUrl", errors.c_str());
            });
            return {};
        }
        return value;
    } catch (const std::exception& e) {
        const std::string what = e.what();
        WithLibraryLogger(kControllerComponent, [&](Logger& log) {
            log.LogError("", "%s: Exception occured in parsing jump url : %s", "ParseJumpUrl", what.c_str());
        });
        return {};
    }
}

}  // namespace orvex::zolcontroller
