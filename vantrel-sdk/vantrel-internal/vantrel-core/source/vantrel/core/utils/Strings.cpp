/*
 * Wraps std::stoi so that text without a leading number, or beyond int's range, gives a logged -1
 * instead of an exception.
 */
#include "vantrel/core/utils/Strings.h"

#include <stdexcept>

#include "vantrel/core/types/Log.h"

namespace vantrel::utils {

int32_t stoi(const std::string& text) {
    try {
        return std::stoi(text);
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
    VANTREL_LOG(error, "utils", "stoi failed: invalid str=" << text);
    return -1;
}

}  // namespace vantrel::utils
