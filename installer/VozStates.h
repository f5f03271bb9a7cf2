#pragma once
// The workflow state ids that the VOZ library loader and the install thread move the workflow to.
// They equal the workflow's state table ids ((index << 8) | flags).
#include <cstdint>

namespace vozstate {
constexpr uint32_t kDownloadAndLoadVoz = 0x1502;
constexpr uint32_t kDownloadingVoz = 0x1606;
constexpr uint32_t kInstallOqw = 0x1702;
constexpr uint32_t kInstallingOqw = 0x1806;
constexpr uint32_t kPostOqwInstallAdmin = 0x1902;
constexpr uint32_t kFatalErrorState = 0x2500;
constexpr uint32_t kTerminatePxb = 0x2600;
}  // namespace vozstate
