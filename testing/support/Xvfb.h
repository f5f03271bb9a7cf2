#pragma once
// A private X server for window tests: Xvfb on a display it picks itself (-displayfd), reachable
// only through its local socket (-nolisten tcp) and with a cookie of its own (XAUTHORITY).
// Stopped by its pid on destruction.
#include <sys/types.h>

#include <string>

#include "testing/support/TempDir.h"

namespace lumaris::testing {

class Xvfb {
public:
    // Why window tests cannot run here; empty when they can. They skip with this text, except
    // under CI (CI=true), where they fail.
    static std::string Unavailable();
    static bool UnderCi();

    Xvfb();
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    bool Running() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }
    const std::string& Error() const { return error_; }
    // ":<n>"
    const std::string& Display() const { return display_; }
    // Sets DISPLAY and XAUTHORITY of this process to the server.
    void Export() const;
    void Stop();

private:
    TempDir dir_;
    pid_t pid_ = -1;
    std::string display_;
    std::string error_;
};

}  // namespace lumaris::testing
