#pragma once
// Sets TZ (a POSIX zone text such as "ABC+5:30") for the lifetime of the scope and restores the
// previous value afterwards.
#include <optional>
#include <string>

namespace lumaris::testing {

class TimeZoneScope {
public:
    explicit TimeZoneScope(const char* zone);
    ~TimeZoneScope();
    TimeZoneScope(const TimeZoneScope&) = delete;
    TimeZoneScope& operator=(const TimeZoneScope&) = delete;

private:
    std::optional<std::string> previous_;
};

}  // namespace lumaris::testing
