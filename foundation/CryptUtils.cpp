#include "foundation/CryptUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <optional>

#include "foundation/FileUtils.h"
#include "foundation/FoundationLog.h"
#include "foundation/StringUtils.h"
#include "platform/codesign/CodeSignature.h"
#include "platform/folders/Profile.h"
#include "platform/homefiles/ProgramAtPath.h"
#include "platform/homefiles/ShownPath.h"
#include "platform/process/ProtectedPlace.h"
#include "platform/process/Spawn.h"

namespace CryptUtils {
namespace {

constexpr const char* kTag = "CryptUtils";

// The maker's company name as its signing certificates spell it, in lower case without "," and
// ".": the legal name, the legal name with its last word shortened to "inc", and the one-word name
// followed by "inc".
constexpr const char* kMakerNameForms[] = {"orvex systems incorporated", "orvex systems inc", "orvex inc"};

// SHA-256 of the maker's anchor certificate when the profile pins none. This build knows no
// production anchor, so nothing matches without the profile's value.
constexpr const char* kBuiltInAnchorSha256 = "";

std::string Normalized(const std::string& name) {
    std::string out;
    for (char c : OOBEUtils::ToLower(name)) {
        if (c != ',' && c != '.') out.push_back(c);
    }
    return out;
}

// The code-signing tool's lines. The tool (the profile may name another) is opened once by the walks
// as a program this process may start (OpenProgramAtPath) and that very file is run. Without lines,
// why (when given) says why the tool gave none.
std::vector<std::string> ToolLines(const std::vector<std::string>& arguments, std::string* why = nullptr) {
    const std::string tool = lumaris::platform::codesign::ToolPath();
    std::string refused;
    const int program = lumaris::platform::homefiles::OpenProgramAtPath(tool, std::nullopt, &refused);
    struct stat st {};
    const auto say = [why](const std::string& text) {
        if (why) *why = text;
    };
    if (program < 0) {
        // Nothing there: no chain, as without the tool. Anything else refused says why.
        if (errno != ENOENT) {
            OOBEUtils::Report(nullptr, 50, kTag, "Not starting the code-signing tool %s", refused.c_str());
            say("not starting the code-signing tool " + refused);
        } else {
            say("no code-signing tool at " + lumaris::platform::homefiles::ShownPath(tool));
        }
        return {};
    }
    if (::fstat(program, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(program);  // a folder named as the tool: no chain, as without the tool
        say("the code-signing tool " + lumaris::platform::homefiles::ShownPath(tool) + " is not a file");
        return {};
    }
    std::vector<std::string> argv{tool};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto run = lumaris::platform::RunTool(argv, 1u << 20, program);
    ::close(program);
    std::vector<std::string> lines;
    if (!run.why.empty()) {
        // The check fails, and says why.
        OOBEUtils::Report(nullptr, 50, kTag, "Certificate validation failed: %s", run.why.c_str());
        say("the code-signing tool failed: " + run.why);
        return lines;
    }
    if (run.output.empty()) {
        say("the code-signing tool said nothing");
        return lines;
    }
    OOBEUtils::Split(lines, run.output, "\n");
    return lines;
}

void Collect(const std::vector<std::string>& lines, const std::string& prefix, std::string& out) {
    for (const auto& line : lines) {
        if (line.compare(0, prefix.size(), prefix) != 0) continue;
        if (!out.empty()) out += kChainSeparator;
        out += line.substr(prefix.size());
    }
}

}  // namespace

void RunCodesign(const std::vector<std::string>& arguments, const std::string& prefix, std::string& out) {
    Collect(ToolLines(arguments), prefix, out);
}

void VerifyCodeSignature(const std::string& path, std::string& chain, std::string* anchor,
                         const std::string& signatureOf, std::string* why) {
    bool isFolder = false;
    if (path.empty() || !OOBEUtils::PathExists(path, isFolder)) {
        if (why) *why = "nothing is at " + lumaris::platform::homefiles::ShownPath(path);
        return;
    }
    // The signature of the file named signatureOf, which lies beside that name.
    std::vector<std::string> detached;
    if (!signatureOf.empty())
        detached = {"--detached", lumaris::platform::codesign::SignaturePath(signatureOf, false)};
    std::vector<std::string> arguments{"--verbose", "--verify", "-R=anchor trusted"};
    arguments.insert(arguments.end(), detached.begin(), detached.end());
    arguments.push_back(path);
    const std::vector<std::string> said = ToolLines(arguments, why);
    std::string verdict;
    Collect(said, path, verdict);
    if (verdict.empty()) {
        if (why && !said.empty()) *why = "the code-signing tool gave no verdict";
        return;
    }
    if (OOBEUtils::ToLower(verdict).find("explicit requirement satisfied") == std::string::npos) {
        OOBEUtils::Report(nullptr, 50, kTag, "Certificate validation failed. CodeSign verify output: %s",
                          OOBEUtils::ToLower(verdict).c_str());
        // The tool's last word on the file is why.
        if (why) {
            const size_t cut = verdict.rfind(kChainSeparator);
            std::string last = cut == std::string::npos ? verdict : verdict.substr(cut + std::strlen(kChainSeparator));
            if (last.compare(0, 2, ": ") == 0) last.erase(0, 2);
            *why = last;
        }
        return;
    }
    arguments = {"-dvv"};
    arguments.insert(arguments.end(), detached.begin(), detached.end());
    arguments.push_back(path);
    auto lines = ToolLines(arguments, why);
    Collect(lines, "Authority=", chain);
    if (anchor) Collect(lines, "AnchorSHA256=", *anchor);
    if (why && chain.empty() && !lines.empty()) *why = "the code-signing tool named no signer";
}

int32_t GetSignerName(const std::string& path, std::string& chain, std::string* anchor,
                      const std::string& signatureOf, std::string* why) {
    chain.clear();
    if (anchor) anchor->clear();
    VerifyCodeSignature(path, chain, anchor, signatureOf, why);
    return chain.empty() ? 1 : 0;
}

bool CheckSignerName(const std::string& chain) {
    const std::string signer = Normalized(chain.substr(0, chain.find(kChainSeparator)));
    for (const char* form : kMakerNameForms) {
        if (signer == form) return true;
    }
    return false;
}

std::string PinnedAnchor() {
    auto profile = lumaris::platform::Profile::Current();
    const Json::Value& value = profile->Raw()["codeSigningAnchorSha256"];
    return value.isString() ? OOBEUtils::ToLower(value.asString()) : std::string(kBuiltInAnchorSha256);
}

bool CheckSignerAnchor(const std::string& anchor) {
    const std::string pinned = PinnedAnchor();
    return !pinned.empty() && anchor.find(kChainSeparator) == std::string::npos &&
           OOBEUtils::ToLower(anchor) == pinned;
}

bool IsProtectedLocation(const std::string& path, std::string& why) {
    return lumaris::platform::IsProtectedPlace(path, why);
}

CheckedCode::CheckedCode(const std::string& path, const std::string& signatureOf) {
    if (!IsProtectedLocation(path, why_)) {
        result_ = kNotProtected;
        return;
    }
    fd_ = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat opened {};
    if (fd_ < 0 || ::fstat(fd_, &opened) != 0) {
        why_ = "cannot open " + path;
        result_ = kNoSignerChain;
        return;
    }
    std::string anchor;
    std::string why;
    if (GetSignerName(path, chain_, &anchor, signatureOf, &why) != 0) {
        why_ = why.empty() ? std::string("no trusted signature") : why;
        result_ = kNoSignerChain;
        return;
    }
    if (!CheckSignerName(chain_) || !CheckSignerAnchor(anchor)) {
        why_ = "not signed by the maker";
        result_ = kNotMaker;
        return;
    }
    struct stat now {};
    if (::lstat(path.c_str(), &now) != 0 || now.st_dev != opened.st_dev || now.st_ino != opened.st_ino ||
        now.st_size != opened.st_size || now.st_mtim.tv_sec != opened.st_mtim.tv_sec ||
        now.st_mtim.tv_nsec != opened.st_mtim.tv_nsec) {
        why_ = path + " changed while it was checked";
        result_ = kChanged;
        return;
    }
    result_ = kVerified;
}

CheckedCode::~CheckedCode() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace CryptUtils
