#include "download/engine/SystemError.h"

#include <cstring>

namespace gde {

std::string systemErrorText(int err) {
    char buf[256];
    // GNU strerror_r: returns the text, which may or may not live in buf.
    const char* text = strerror_r(err, buf, sizeof buf);
    return text ? text : "";
}

}  // namespace gde
