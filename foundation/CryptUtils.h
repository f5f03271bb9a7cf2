#pragma once
// Code-signature checks through the signature tool (platform/codesign describes the signatures and
// the trust store). Messages use the class tag "CryptUtils".
//
// Use: GetSignerName first (non-zero: no signer chain could be obtained), then CheckSignerName and
// CheckSignerAnchor (false: the code is not the maker's). Code that is then loaded or run must be
// checked where only root (or the installer's own user) can change it, see IsProtectedLocation.
#include <cstdint>
#include <string>
#include <vector>

namespace CryptUtils {

// Separator of the names in a CA name chain.
constexpr const char* kChainSeparator = "{|}";

// Verifies the signature of the file or bundle at path against "anchor trusted" and appends its
// authority names (leaf first, joined by "{|}") to chain and, when given, the anchor's SHA-256 to
// anchor. Nothing is appended when the path names nothing or the signature does not verify.
// signatureOf, when not empty, names the file whose signature is used: a file checked under another
// name than the one it will have. When nothing is appended, why (when given) says why: the tool's
// refusal, its failure, or its verdict on the file.
void VerifyCodeSignature(const std::string& path, std::string& chain, std::string* anchor = nullptr,
                         const std::string& signatureOf = "", std::string* why = nullptr);

// Empties chain (and anchor), verifies, and returns 0 when a chain was obtained, else 1 (why as for
// VerifyCodeSignature).
int32_t GetSignerName(const std::string& path, std::string& chain, std::string* anchor = nullptr,
                      const std::string& signatureOf = "", std::string* why = nullptr);

// True when the signer, the first authority of the chain, is the maker: the authority in lower
// case without "," and "." equals one of the maker's name forms. Other authorities are not looked at.
bool CheckSignerName(const std::string& chain);

// True when anchor (hex, any case) equals the pinned SHA-256 of the maker's anchor certificate:
// the profile's "codeSigningAnchorSha256", else the built-in value. Empty never matches.
bool CheckSignerAnchor(const std::string& anchor);
std::string PinnedAnchor();

// Runs the signature tool with the arguments and appends to out, separated by "{|}", the rest of
// every output line that begins with prefix. Nothing when the tool is missing or is a folder.
void RunCodesign(const std::vector<std::string>& arguments, const std::string& prefix, std::string& out);

// True when nobody but root or this process's effective user can replace or change the file at
// path (platform IsProtectedPlace): the file is a regular file (not a link) and, like every folder
// above it (as named and as links resolve), is owned by root or the effective user and writable by
// neither the group nor others; a sticky folder (as /tmp) only above an entry of root's or the
// effective user's that is not a link. why names the first offender.
bool IsProtectedLocation(const std::string& path, std::string& why);

// Code checked for loading: the file at a protected location is opened, its signature is
// verified and its signer and anchor are checked, and the path must still name the opened file
// afterwards. Load the very file through descriptor() (NativeLibrary::LoadOpenFile).
class CheckedCode {
public:
    enum Result {
        kVerified,
        kNotProtected,   // IsProtectedLocation refused it (why)
        kNoSignerChain,  // cannot be opened, or no trusted signature: GetSignerName failed (why)
        kNotMaker,       // signed, but not by the maker or not under the maker's anchor (chain)
        kChanged,        // the path named another file, or the file changed, after the check
    };

    // signatureOf as for VerifyCodeSignature.
    explicit CheckedCode(const std::string& path, const std::string& signatureOf = "");
    ~CheckedCode();
    CheckedCode(const CheckedCode&) = delete;
    CheckedCode& operator=(const CheckedCode&) = delete;

    Result result() const { return result_; }
    bool verified() const { return result_ == kVerified; }
    const std::string& chain() const { return chain_; }
    const std::string& why() const { return why_; }
    // The opened file while verified, else -1; closed by the destructor.
    int descriptor() const { return result_ == kVerified ? fd_ : -1; }

private:
    Result result_ = kNoSignerChain;
    int fd_ = -1;
    std::string chain_;
    std::string why_;
};

}  // namespace CryptUtils
