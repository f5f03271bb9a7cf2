/*
 * Changes TZ for the whole process, calling tzset after each change so the C library takes it up;
 * a TZ that was unset becomes unset again.
 */
#include "testing/support/TimeZoneScope.h"

#include <cstdlib>
#include <ctime>

namespace lumaris::testing {

TimeZoneScope::TimeZoneScope(const char* zone) {
    if (const char* old = std::getenv("TZ")) previous_ = old;
    setenv("TZ", zone, 1);
    tzset();
}

TimeZoneScope::~TimeZoneScope() {
    if (previous_) {
        setenv("TZ", previous_->c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

}  // namespace lumaris::testing
