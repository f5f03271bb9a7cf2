#pragma once
// The installer's workflow id that telemetry attaches to events, read once per process.
#include <cstdint>
#include <string>

#include "signin/platform/OSUtils.h"

namespace orvex::zol::internal {

class ZolPxbWorkflowIdHolder {
public:
    // Made on first use; lives until the process ends.
    static ZolPxbWorkflowIdHolder* GetInstance();

    // Reads the id the first time (the first 38 characters of "Orvex/OOBE/temp_pxb_wid" in the user's
    // Application Support folder) and copies it to out. Returns 0 when it was read, 1 when the file is
    // missing, unreadable or shorter than 38 characters.
    int32_t GetPxbWorkflowId(std::string& workflowId);

private:
    ZolPxbWorkflowIdHolder() = default;
    friend void ResetPxbWorkflowIdHolderForTests();

    PxbWorkflowIdRecord record_{std::string(), 255};  // 255: not read yet
};

namespace testhooks {
// Forgets the id and that it was read.
void ResetPxbWorkflowIdHolder();
}  // namespace testhooks

}  // namespace orvex::zol::internal
