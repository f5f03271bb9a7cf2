#pragma once
// Tests in a fresh network namespace: the test (as root) starts a child program inside one, and the
// child makes its veth pairs and routes with iproute2's ip command and reports its checks.
//
// A child exits 0 when every check passed, kChildCannotRun when namespaces or veth pairs cannot be
// made here, 1 otherwise (each failed check on standard error).
#include <string>
#include <vector>

namespace lumaris::testing {

inline constexpr int kChildCannotRun = 77;

struct NamespaceRun {
    std::string skipped;  // why the test cannot run here; empty when it ran
    std::string failure;  // what went wrong; empty when the child passed
};

// Runs the program in a new network namespace that ends with it, and waits (bounded) for its end.
NamespaceRun RunInNewNetworkNamespace(const std::string& program);

// The child's side.
class NamespaceChecks {
public:
    void Check(bool ok, const std::string& what);
    // ip with these arguments; true when it exited 0.
    static bool Ip(std::vector<std::string> args);
    int ExitCode() const { return failures_ == 0 ? 0 : 1; }

private:
    int failures_ = 0;
};

}  // namespace lumaris::testing
