/*
 * Switches the process's time zone while an object lives, then restores the old TZ, calling tzset
 * after each change.
 */
#pragma once
// Sets TZ for the scope.
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace signin_tests {

class ZoneScope {
public:
    explicit ZoneScope(const char* zone) {
        // The text is copied because a later setenv may invalidate getenv's pointer.
        if (const char* v = std::getenv("TZ")) previous_ = v;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ZoneScope() {
        if (previous_) {
            ::setenv("TZ", previous_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    ZoneScope(const ZoneScope&) = delete;
    ZoneScope& operator=(const ZoneScope&) = delete;

private:
    // Empty when TZ was not set at all.
    std::optional<std::string> previous_;
};

}  // namespace signin_tests
