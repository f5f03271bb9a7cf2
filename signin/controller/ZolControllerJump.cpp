// Jump URLs, the external-browser sign-in workflow, and reading the identity service's token and
// continue-token answers.
#include <json/value.h>
#include <json/writer.h>

#include <memory>
#include <unordered_map>

#include "platform/json/ReadJson.h"
#include "signin/base/UrlQuery.h"
#include "signin/base/WorkflowEntity.h"
#include "signin/controller/ControllerGlobals.h"
#include "signin/controller/ZolController.h"
#include "signin/platform/LibraryLog.h"
#include "signin/platform/OSUtils.h"
#include "signin/platform/UrlEncode.h"

namespace orvex::zolcontroller {

using zol::internal::Logger;
using zol::internal::WithLibraryLogger;
using namespace detail;

namespace {

// The text member of a JSON object; "" when absent. False with the reader's reason when the text
// is not JSON or is over the reader's size or depth limits.
bool ReadMember(const std::string& response, const char* member, std::string& value, std::string& errors) {
    // A member that is an object or array makes asString throw, which the callers catch; a number
    // is returned as its text.
    Json::Value doc;
    if (!lumaris::platform::ReadJson(response, doc, &errors)) return false;
    value = doc.isObject() && doc.isMember(member) ? doc[member].asString() : std::string();
    return true;
}

}  // namespace

std::string ZolController::RedactQueryValues(const std::string& text) {
    static const std::string kValueEnd = "&#\"' \t\r\n,}";
    std::string out;
    out.reserve(text.size());
    bool inQuery = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        out.push_back(c);
        if (c == '?') {
            inQuery = true;
        } else if (c == '"' || c == ' ' || c == '#' || c == '\n') {
            inQuery = false;
        } else if (c == '=' && inQuery) {
            size_t end = i + 1;
            while (end < text.size() && kValueEnd.find(text[end]) == std::string::npos) ++end;
            if (end > i + 1) out += "***";
            // Steps back to the value's last character so that the loop handles the terminator
            // itself; a "#" or a quote there must still end the query.
            i = end - 1;
        }
    }
    return out;
}

void ZolController::UpdateWorkflowWithJumpUrl(zol::internal::WorkflowEntity& entity) {
    std::string encoded;
    zol::internal::UrlEncode(entity.GetEntryUrl(), encoded);
    // Points to the entity's own block, so it has to be used before SetInitialAuth(nullptr) at the
    // end. An entity without the block takes the same fallback path as a failed jump URL.
    const auto* auth = entity.GetInitialAuth();
    const std::string jump = auth ? BuildJumpUrl(auth->GetClientId(), encoded, auth->GetScope(), "token") : std::string();
    if (!jump.empty()) {
        entity.SetEntryUrl(jump);
    } else {
        WithLibraryLogger(kControllerComponent, [](Logger& log) {
            log.LogError("", "%s: Error creating jump url for the entry URL", "UpdateWorkflowWithJumpUrl");
        });
        // With no unauthenticated URL either, the entry URL stays as it was.
        if (!entity.GetUnauthenticatedEntryUrl().empty()) {
            WithLibraryLogger(kControllerComponent,
                              [](Logger& log) { log.LogInfo("%s: Using unauth entry url", "UpdateWorkflowWithJumpUrl"); });
            entity.SetEntryUrl(entity.GetUnauthenticatedEntryUrl());
        }
    }
    entity.SetInitialAuth(nullptr);
}

// Tries at most two tokens. The fresh one is requested when no cached token is usable and also
// when the cached one gave no jump URL, for example because the service refused it.
std::string ZolController::BuildJumpUrl(const std::string& clientId, const std::string& encodedUrl,
                                        const std::string& scope, const std::string& responseType) {
    auto jumpFor = [&](const std::string& accessToken) {
        auto answer = api_->TavContinueToken(accessToken, clientId, encodedUrl, scope, responseType);
        if (answer.GetStatus().value() != 0 || !answer.GetResult() || answer.GetResult()->GetContinueToken().empty())
            return std::string();
        // GetContinueToken() holds the service's JSON answer, not a bare token; the URL is its
        // "jump" member.
        return ParseJumpUrl(answer.GetResult()->GetContinueToken());
    };
    std::string result;
    auto cached = api_->TavCachedAccessToken();
    if (cached.status.value() == 0 && !cached.accessToken.empty()) result = jumpFor(cached.accessToken);
    if (result.empty()) {
        auto fresh = api_->TavAccessToken(true);
        if (fresh.GetStatus().value() == 0 && fresh.GetResult() && !fresh.GetResult()->GetAccessToken().empty()) {
            // Unlike the cached token, which is used as it stands, the fresh answer is JSON text
            // from which the token must be read first.
            const std::string token = ExtractAccessToken(fresh.GetResult()->GetAccessToken());
            if (!token.empty()) result = jumpFor(token);
        }
    }
    return result;
}

// Turns the embedded-browser sign-in descriptor into one for the external browser. Returns 0 with
// converted filled, or 236 for an unsuitable descriptor, 256 when the URLs cannot be fetched and
// 503 when serializing fails; converted is untouched on failure.
int32_t ZolController::GetExternalBrowserSusiWorkflow(std::string descriptor, std::string& converted,
                                                      std::string& instanceId) {
    bool parsed = false;
    auto entity = zol::internal::WorkflowEntity::FromJson(descriptor, parsed);
    // Set before the id and type are checked, so the caller gets the instance id even when a
    // readable descriptor of another kind is answered with 236.
    instanceId = parsed && entity ? entity->GetInstanceId() : std::string();
    if (!parsed || !entity || entity->GetId() != "susi_auth_workflow" ||
        entity->GetType() != "EMBEDDED_BROWSER_AUTH_WORKFLOW") {
        WithLibraryLogger(kControllerComponent, [](Logger& log) {
            log.LogError("", "%s: Not able to parse workflow error", "GetExternalBrowserSusiWorkflow");
        });
        return 236;
    }
    std::string internalUrl, externalUrl;
    if (api_->GetTavSusiInternalExternalBrowserUrls(internalUrl, externalUrl) != 0) {
        WithLibraryLogger(kControllerComponent, [](Logger& log) {
            log.LogError("", "%s: Failed to fetch External & Internal URL.", "GetExternalBrowserSusiWorkflow");
        });
        return 256;
    }
    std::string params;
    // Reads the business parameters from the original entry URL, so this must come before
    // SetEntryUrl replaces it. They are added to the external URL only; without them that URL is
    // used as fetched.
    if (FetchBusinessAuthPram(entity->GetEntryUrl(), params) == 0 && !params.empty())
        externalUrl = zol::internal::AppendQueryToUrl(externalUrl, params);
    // Saves the old entry URL first; after the next line the entity would no longer hold it.
    entity->SetOriginalEntryUrl(entity->GetEntryUrl());
    entity->SetEntryUrl(internalUrl);
    entity->SetId("susi_auth_external_browser_workflow");
    entity->SetExternalBrowserAuthWFUrl(externalUrl);
    Json::Value value;
    if (!entity->ToJsonValue(value)) {
        WithLibraryLogger(kControllerComponent, [](Logger& log) {
            log.LogError("", "%s: Failed Serializing Internal Url Workflow", "GetExternalBrowserSusiWorkflow");
        });
        return 503;
    }
    converted = Json::writeString(Json::StreamWriterBuilder(), value);
    return 0;
}

// Reports nothing: unreadable JSON, a missing member and a member of the wrong type all give "",
// which BuildJumpUrl takes as having no fresh token.
std::string ZolController::ExtractAccessToken(const std::string& response) {
    if (response.empty()) return {};
    try {
        std::string value, errors;
        return ReadMember(response, "access_token", value, errors) ? value : std::string();
    } catch (const std::exception&) {
        return {};
    }
}

// Logs when the text cannot be read or the member cannot be turned into text. A readable answer
// without "jump" gives "" with no log line, and BuildJumpUrl treats each of these cases as a
// failed attempt.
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
