// What the seam answers when a double does not script an operation: token, principal and proxy
// operations fail with 503; the log-file operations are the library's own.
#include "signin/controller/ZolLibApi.h"

#include "signin/api/ZolLibApi.h"
#include "signin/base/ZolStatusCode.h"

namespace orvex::zolcontroller {
namespace {

// Supplies bodies for the operations the interface does not leave pure, so a derived class
// overrides only what it needs. The failing ones pair the status from Unavailable with an empty or
// null result, which is why callers such as ProcessTavResult test the result before reading it.
// The log-file ones pass their arguments on to the library class and keep no state between calls.
std::error_code Unavailable() { return zol::make_error_code(zol::ZolStatusCode(503)); }

}  // namespace

zol::internal::TavCachedAccessTokenResult ZolLibApi::TavCachedAccessToken() { return {Unavailable(), {}}; }

// Traced through ProcessTavResult, 503 with a null result gives an empty workflow, so the data
// callback runs and no profile refresh follows.
zol::APIStatusResult<zol::GetTavAccessTokenApiResult> ZolLibApi::TavAccessToken(bool) { return {Unavailable(), nullptr}; }

zol::APIStatusResult<zol::GetTavContinueTokenApiResult> ZolLibApi::TavContinueToken(const std::string&,
                                                                                   const std::string&,
                                                                                   const std::string&,
                                                                                   const std::string&,
                                                                                   const std::string&) {
    return {Unavailable(), nullptr};
}

zol::APIStatusResult<zol::GetPrincipalApiResult> ZolLibApi::GetPrincipal() { return {Unavailable(), nullptr}; }

zol::APIStatusResult<zol::ProcessAuthResultApiResult> ZolLibApi::ProcessAuthorizationResult(
    const zol::WorkflowResult&) {
    return {Unavailable(), nullptr};
}

std::error_code ZolLibApi::SetProxyCredentials(const std::string&, const std::string&, bool) { return Unavailable(); }

zol::APIStatusResult<zol::GetProxyCredentialsApiResult> ZolLibApi::GetProxyCredentials() {
    return {Unavailable(), nullptr};
}

// Returns the number itself instead of an error code, and leaves both strings as the caller passed
// them.
int32_t ZolLibApi::GetTavSusiInternalExternalBrowserUrls(std::string&, std::string&) { return 503; }

// The caller owns the folders and passes them to the listing and marking calls.
std::unique_ptr<zol::LogFolders> ZolLibApi::OpenLogFolders() { return std::make_unique<zol::LogFolders>(); }

std::vector<std::string> ZolLibApi::ListCurrentVersionLogFiles(const zol::LogFolders& folders) {
    // The zol:: qualifier selects the library's class; the bare name would mean this abstract one,
    // which cannot be instantiated.
    return zol::ZolLibApi().ListCurrentVersionLogFiles(folders);
}

std::vector<std::string> ZolLibApi::ListAllVersionLogFiles(const zol::LogFolders& folders) {
    return zol::ZolLibApi().ListAllVersionLogFiles(folders);
}

// Here the qualifier also prevents endless recursion, since the bare class name would call this
// same method again.
bool ZolLibApi::IsLogFilePosted(const std::string& path) { return zol::ZolLibApi::IsLogFilePosted(path); }

bool ZolLibApi::MarkLogFilePosted(const zol::LogFolders& folders, const std::string& path) {
    return zol::ZolLibApi::MarkLogFilePosted(folders, path);
}

int32_t ZolLibApi::SendLogFile(const std::string& body, const std::string& token,
                               zol::internal::HttpRestResponseData& response) {
    return zol::ZolLibApi().SendLogFile(body, token, response);
}

// Static, so it can be handed to a sort as a plain function without an object.
bool ZolLibApi::CompareLogFileNames(const std::string& a, const std::string& b) {
    return zol::ZolLibApi::CompareLogFileNames(a, b);
}

}  // namespace orvex::zolcontroller
