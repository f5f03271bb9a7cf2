#pragma once
// The process-wide session cache of the sign-in library: the signed-in user's principal text (device
// token), kept only in memory, and the statuses that count as a local sign-out.
#include <memory>
#include <string>
#include <system_error>

#include "signin/base/ZolStatusCode.h"

namespace orvex::zol::internal {

class InMemoryStorage {
public:
    // Made on first use; lives until the process ends. Never null.
    static InMemoryStorage* GetInstance();

    // An empty text is stored like any other (that is how the principal is forgotten).
    void SetPrincipal(const std::string& principal);
    std::string GetPrincipal() const;  // a copy
    void Flush();                      // empties the principal
    bool Clear();                      // empties the principal at library teardown; true

    // The status reported to the application for a local sign-out: 404.
    ZolStatusCode GetOverrideStatusForLocalSignout() const;
    // True for the library category's 0 and 402 to 408 only.
    static bool IsLocalSignoutStatusCode(const std::error_code& code);

private:
    InMemoryStorage() = default;
    std::string principal_;
};

}  // namespace orvex::zol::internal
