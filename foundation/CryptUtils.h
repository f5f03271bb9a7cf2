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
void VerifyCodeSignature(const std::string& path, std::string& chain, std::string* anchor = nullptr);

// Empties chain (and anchor), verifies, and returns 0 when a chain was obtained, else 1.
int32_t GetSignerName(const std::string& path, std::string& chain, std::string* anchor = nullptr);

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
// path: the file is a regular file (not a link) and, like every folder above it (links resolved),
// is owned by root or the effective user and not writable by others; a folder may be group-writable
// only for group 0, and world-writable only with the sticky bit. why names the first offender.
bool IsProtectedLocation(const std::string& path, std::string& why);

}  // namespace CryptUtils
