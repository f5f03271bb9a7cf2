/*
 * Translates a status number through a fixed lookup table, with one shared fallback code.
 */
#include "signin/telemetry/ZolIngestStatusMap.h"

#include <unordered_map>

namespace orvex::zol::internal {

int32_t MapInternalStatusToIngestStatusCode(int32_t status) {
    // Built on the first call and never freed, so a call during process exit still finds it.
    static const auto* table = new std::unordered_map<int32_t, int32_t>{
        {0, 0},    {3, 220},  {7, 102},  {8, 106},  {9, 103},  {18, 317}, {19, 302}, {20, 303},
        {21, 304}, {22, 305}, {23, 306}, {24, 307}, {26, 308}, {27, 309}, {28, 311}, {29, 312},
        {30, 313}, {31, 314}, {32, 315}, {33, 316}, {34, 318}, {35, 319}, {36, 320}, {37, 321},
        {38, 323}, {39, 322}, {42, 327}, {43, 328},
    };
    auto found = table->find(status);
    // Status 3 gives 220, while 4 has no entry and gives 214.
    return found == table->end() ? 214 : found->second;
}

}  // namespace orvex::zol::internal
