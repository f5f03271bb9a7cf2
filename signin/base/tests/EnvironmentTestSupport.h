/*
 * The constructor remembers the earlier value and the destructor restores it, so scopes on one
 * variable must end in reverse order.
 */
#pragma once
// Sets or clears a process environment variable for the scope's lifetime.
#include <cstdlib>
#include <optional>
#include <string>

namespace signin_base_tests {

class EnvVarScope {
public:
    EnvVarScope(const char* name, const std::optional<std::string>& value) : name_(name) {
        // Copied before the change, because setenv or unsetenv may invalidate the pointer from
        // getenv.
        if (const char* previous = std::getenv(name)) previous_ = previous;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~EnvVarScope() {
        if (previous_)
            ::setenv(name_.c_str(), previous_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    EnvVarScope(const EnvVarScope&) = delete;
    EnvVarScope& operator=(const EnvVarScope&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

}  // namespace signin_base_tests
