// Stand-in for the code-signing tool over detached CMS signatures (platform/codesign), checked
// against the profile's trust store ("trustedCaFile"):
//   codesign --verbose --verify [-R=<requirement>] [--detached <signature>] <path>
//   codesign -d[v...] [--detached <signature>] <path>
//   codesign --sign <certificate.pem> --key <key.pem> [--certs <more.pem>] <path>
// Verdicts are printed on standard error, each line beginning with the path and a colon; the only
// requirement understood is "anchor trusted" (the chain ends at a certificate of the trust store).
// The display lists "Authority=" lines (common names, leaf first) and, for a trusted chain,
// "AnchorSHA256=" with the SHA-256 of the anchor certificate. --detached reads the signature from the
// given file instead of the one beside the path (a file checked under another name).
// Exit status: 0 good, 1 failed, 2 usage, 3 the requirement is not satisfied.
#include <iostream>
#include <string>
#include <vector>

#include "platform/codesign/CodeSignature.h"
#include "platform/ownfiles/ProgramStart.h"

namespace cs = lumaris::platform::codesign;

namespace {

int Usage(const std::string& why) {
    std::cerr << "codesign: " << why << "\n"
              << "Usage: codesign --verbose --verify [-R=anchor trusted] [--detached <signature>] <path>\n"
              << "       codesign -dvv [--detached <signature>] <path>\n"
              << "       codesign --sign <certificate.pem> --key <key.pem> [--certs <more.pem>] <path>\n";
    return 2;
}

// Failures that the verification and the display report alike; -1 when there is none.
int ReportFailure(const std::string& path, const cs::Verification& v) {
    switch (v.status) {
        case cs::Status::NoSuchPath:
            std::cerr << path << ": No such file or directory\n";
            return 1;
        case cs::Status::NotSigned:
            std::cerr << path << ": code object is not signed at all\n";
            return 1;
        case cs::Status::Invalid:
            std::cerr << path << ": invalid signature (code or signature have been modified): " << v.detail
                      << "\n";
            return 1;
        case cs::Status::Unreadable:
            std::cerr << path << ": " << v.detail << "\n";
            return 1;
        default:
            return -1;
    }
}

int Verify(const std::string& path, const std::string& signature, bool withRequirement) {
    cs::Verification v = cs::Verify(path, cs::TrustStoreFile(), signature);
    if (int rc = ReportFailure(path, v); rc >= 0) return rc;
    std::cerr << path << ": valid on disk\n";
    if (v.status != cs::Status::Valid) {
        if (withRequirement) {
            std::cerr << path << ": explicit requirement failed: " << v.detail << "\n";
            return 3;
        }
        std::cerr << path << ": signer not trusted: " << v.detail << "\n";
        return 1;
    }
    std::cerr << path << ": satisfies its Designated Requirement\n";
    if (withRequirement) std::cerr << path << ": explicit requirement satisfied\n";
    return 0;
}

int Display(const std::string& path, const std::string& signature) {
    cs::Verification v = cs::Verify(path, cs::TrustStoreFile(), signature);
    if (int rc = ReportFailure(path, v); rc >= 0) return rc;
    std::cerr << "Executable=" << path << "\n";
    if (!v.signer.authorities.empty()) std::cerr << "Identifier=" << v.signer.authorities.front() << "\n";
    std::cerr << "Format=detached CMS signature\n";
    for (const auto& name : v.signer.authorities)
        std::cerr << "Authority=" << name << "\n";
    if (!v.signer.anchorSha256.empty()) std::cerr << "AnchorSHA256=" << v.signer.anchorSha256 << "\n";
    return 0;
}

}  // namespace

static int Main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    bool verify = false;
    bool display = false;
    bool withRequirement = false;
    std::string sign, key, certs, detached, path;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--verify" || a == "-v" || a == "--verbose") {
            verify = verify || a == "--verify" || a == "-v";
        } else if (a.rfind("-R=", 0) == 0 || a == "-R") {
            std::string requirement = a == "-R" ? (i + 1 < args.size() ? args[++i] : "") : a.substr(3);
            if (requirement != "anchor trusted") return Usage("unsupported requirement: " + requirement);
            withRequirement = true;
        } else if (a.size() >= 2 && a[0] == '-' && a[1] == 'd' &&
                   a.find_first_not_of('v', 2) == std::string::npos) {
            display = true;
        } else if (a == "--detached" && i + 1 < args.size()) {
            detached = args[++i];
        } else if ((a == "--sign" || a == "--key" || a == "--certs") && i + 1 < args.size()) {
            (a == "--sign" ? sign : a == "--key" ? key : certs) = args[++i];
        } else if (!a.empty() && a[0] == '-') {
            return Usage("unknown option " + a);
        } else if (path.empty()) {
            path = a;
        } else {
            return Usage("more than one path");
        }
    }
    if (path.empty()) return Usage("no path given");
    try {
        if (!sign.empty()) {
            if (key.empty()) return Usage("--sign needs --key");
            if (!detached.empty()) return Usage("--detached is for checking only");
            std::string error;
            if (!cs::Sign(path, sign, key, certs, error)) {
                std::cerr << path << ": " << error << "\n";
                return 1;
            }
            std::cerr << path << ": signed\n";
            return 0;
        }
        if (display) return Display(path, detached);
        if (verify) return Verify(path, detached, withRequirement);
    } catch (const std::exception& e) {
        std::cerr << "codesign: " << e.what() << "\n";
        return 1;
    }
    return Usage("nothing to do");
}

int main(int argc, char** argv) {
    return lumaris::platform::ownfiles::RunProgram({"codesign", 1}, argc, argv, Main);
}
