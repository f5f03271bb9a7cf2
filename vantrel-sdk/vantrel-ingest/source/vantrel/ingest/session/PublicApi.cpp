// The session's public functions: ingest configuration, online, exit; and the boundary helpers.
#include <cstring>

#include "vantrel/core/utils/HostCall.h"
#include "vantrel/ingest/session/ApiBoundary.h"
#include "vantrel/ingest/session/SessionImpl.h"
#include "vantrel/vantrel.h"

namespace vantrel::api {

// The exception is meant to be caught by convert, which turns it into the function's return code;
// call this only inside a body that convert runs.
void reject(vantrel_error code, const std::string& line) {
    VANTREL_LOG(error, kModule, line);
    throw makeSystemError(code);
}

std::string orNull(const char* text) { return text ? std::string(text) : std::string("(nullptr)"); }

std::string shown(const char* text) {
    if (!text) return "(nullptr)";
    // Below trace only the size is given, so "abc" appears as "(3 bytes)" and the content stays
    // out of the log.
    if (vantrel::detail::admitting(LogLevel::trace)) return text;
    return "(" + std::to_string(std::strlen(text)) + " bytes)";
}

// A null key counts as length 0; "abc" gives "****(3)".
std::string masked(const char* key) { return "****(" + std::to_string(key ? std::strlen(key) : 0) + ")"; }

bool isPlainName(const char* name) {
    if (!name || !*name) return false;
    const size_t length = std::strlen(name);
    // 255 bytes pass and 256 do not. "." and ".." are refused next because they name directories;
    // "..." is an ordinary name and passes.
    if (length > 255) return false;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
    return std::strchr(name, '/') == nullptr;
}

void refuseInsideHostCall(const char* call) {
    if (utils::insideHostCall())
        reject(errc::precondition_failed, std::string(call) + ": refused inside a hook or callback of the SDK");
}

SessionImpl& session() {
    // The cast to a pointer yields null for an installed session of another type, which becomes an
    // error code here instead of std::bad_cast.
    auto* impl = dynamic_cast<SessionImpl*>(&Session::instance());
    if (!impl) throw makeSystemError(errc::unknown);
    return *impl;
}

// Null both when no session exists and when the installed one is not a SessionImpl.
SessionImpl* existingSession() { return dynamic_cast<SessionImpl*>(Session::existing()); }

}  // namespace vantrel::api

using namespace vantrel;

extern "C" {

vantrel_error vantrel_setIngestConfig(const char* configGuid, vantrel_environment environment, const char* project,
                                      const char* apiKey, vantrel_source_type sourceType,
                                      vantrel_source_category sourceCategory, vantrel_consent consent) {
    return api::convert([&] {
        // All arguments are checked before api::session() is called, so a refused call does not
        // create a session.
        if (!api::isPlainName(configGuid))
            api::reject(errc::invalid_argument, "setIngestConfig: configGuid=" + api::orNull(configGuid));
        if (!project || !*project) api::reject(errc::invalid_argument, "setIngestConfig: project=" + api::orNull(project));
        // Only a null or empty key reaches this message, so no real key is logged.
        if (!apiKey || !*apiKey) api::reject(errc::invalid_argument, "setIngestConfig: apiKey=" + api::orNull(apiKey));
        SessionImpl& session = api::session();
        // A project equal to the key is masked too, or a caller passing the key twice would have
        // it written to the log.
        VANTREL_API_TRACE(trace, "setIngestConfig: configGuid=" << configGuid << " project="
                                                                 << (std::string(project) == apiKey ? api::masked(project)
                                                                                                    : std::string(project))
                                                                 << " apiKey=" << api::masked(apiKey));
        service::config::ingest::Setup setup;
        setup.project = project;
        setup.apiKey = apiKey;
        setup.environment = static_cast<Environment>(environment);
        setup.sourceType = static_cast<SourceType>(sourceType);
        setup.sourceCategory = static_cast<SourceCategory>(sourceCategory);
        setup.consent = static_cast<Consent>(consent);
        session.setIngestConfig(configGuid, setup);
    });
}

vantrel_error vantrel_online(void) {
    return api::convert([&] {
        // Makes the session if there is none yet, unlike exit.
        SessionImpl& session = api::session();
        VANTREL_API_TRACE(trace, "online");
        session.setOnline();
    });
}

vantrel_error vantrel_exit(void) {
    return api::convert([&] {
        // Comes before anything else, so a call from a hook returns precondition_failed and leaves
        // the session running.
        api::refuseInsideHostCall("exit");
        VANTREL_API_TRACE(trace, "exit");
        // Without a session there is nothing to end, and the call succeeds without making one.
        if (SessionImpl* session = api::existingSession()) session->shutdown();
    });
}

}  // extern "C"
