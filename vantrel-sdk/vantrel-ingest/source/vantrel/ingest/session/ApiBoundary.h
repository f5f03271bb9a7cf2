#pragma once
// The boundary of the public functions: argument checks that log and raise their code, the
// "Begin "/"End " API trace, the exception conversion, and the session they reach.
//
// Texts and attribute values are traced whole only when the logger admits trace (else their
// length); the API key is always masked.
#include <string>
#include <utility>

#include "vantrel/core/types/ErrorCategories.h"
#include "vantrel/core/types/Log.h"
#include "vantrel/core/types/LogStream.h"
#include "vantrel/core/utils/Exceptions.h"

namespace vantrel {
class SessionImpl;
}

namespace vantrel::api {

inline constexpr const char* kModule = "api";

// Logs the line at error in "api" and throws the code as a "vantrel_error".
[[noreturn]] void reject(vantrel_error code, const std::string& line);

// Runs the body; an exception becomes its code.
template <class F>
vantrel_error convert(F&& body) noexcept {
    try {
        std::forward<F>(body)();
        return errc::none;
    } catch (...) {
        return utils::exceptionToVantrelError();
    }
}

// The value, or "(nullptr)".
std::string orNull(const char* text);
// The whole text at trace, else "(<n> bytes)".
std::string shown(const char* text);
// "****" followed by the key's length.
std::string masked(const char* key);
// One plain file name: not empty, ".", "..", no '/', at most 255 bytes.
bool isPlainName(const char* name);

// Rejects the call (precondition_failed) when the calling thread is inside a hook or callback of
// the SDK: for the calls that wait for SDK work the hook's thread may be part of.
void refuseInsideHostCall(const char* call);

// The session the public functions reach (made on first use); throws when it is not a SessionImpl.
SessionImpl& session();
// The session when one has been made; never makes one.
SessionImpl* existingSession();

}  // namespace vantrel::api

// Opens the scoped API trace: "Begin <text>" now, "End <text>" when the scope is left.
#define VANTREL_API_TRACE(NAME, EXPR)                                                                     \
    ::vantrel::LogStream NAME(std::move(::vantrel::LogStream(::vantrel::api::kModule, ::vantrel::LogLevel::info, \
                                                             "operator()", VANTREL_FILE, __LINE__)                \
                                        << EXPR << ::vantrel::LogStream::safeLogBegin))
