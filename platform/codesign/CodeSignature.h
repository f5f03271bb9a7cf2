#pragma once
// Code signatures: detached CMS (PKCS#7 SignedData, DER) signatures checked against a configured
// trust store, in place of the system's code signing.
//
// Where a signature lives:
//   - for a file "<path>": "<path>.sig" beside it, a signature over the file's bytes;
//   - for a bundle (a folder "<path>"): "<path>/Contents/_CodeSignature/CodeSignature.p7s", a
//     signature over the bundle's manifest (ManifestOf).
// A signature is valid when it has exactly one signer, matches the content, and the signer's
// certificate carries the code-signing extended key usage and chains to a certificate of the
// trust store. The trust store is a PEM file (the profile's "trustedCaFile") that may hold several
// anchors; the system's certificate store is never used.
//
// How the signed path is reached (it is named by the caller, and root checks downloaded and
// installed code with it): once, through the walks (platform/homefiles), a bundle held itself and a
// file by its name in its folder held (HeldFolder::Open), acting as the person in a home or in a
// folder of another user's. Below it nothing is followed through a link: the bundle is walked by
// descriptor (a link is recorded by its text); a signed file and a signature are taken only as a
// regular file with one link of a trusted owner, opened without blocking. Every read is bounded (a
// file read to the size it had when opened, at most 4 GiB; a bundle at most 64 folders deep and
// 100000 entries; a signature at most 1 MiB). A signature is written through the held folder: made
// under a fresh name, then renamed to its own, replacing only a file of the user the folder is
// worked in as; the signature folder of a bundle is made there, never through a link.
#include <string>
#include <vector>

namespace lumaris::platform::codesign {

enum class Status {
    Valid,
    NoSuchPath,  // nothing at the path
    NotSigned,   // no signature where it belongs
    Invalid,     // the signature cannot be read, or does not match the content
    Untrusted,   // the signature matches, but its signer is not trusted (chain, key usage, validity)
    Unreadable,  // the content cannot be read, a bundle holds an entry that cannot be signed, or the
                 // walk refused the path (detail: "<path> is refused: <why>")
};

struct Signer {
    // Subject common names, leaf first; up to the anchor when the chain is trusted, else the
    // certificates the signature carries in chain order as far as they link.
    std::vector<std::string> authorities;
    // Lower-case hex SHA-256 of the anchor certificate (DER); empty unless trusted.
    std::string anchorSha256;
};

struct Verification {
    Status status = Status::NotSigned;
    Signer signer;       // for Valid and Untrusted
    std::string detail;  // the reason, for anything but Valid
};

std::string SignaturePath(const std::string& path, bool isFolder);

// The manifest of a bundle: one line per entry below it, sorted by relative path, the signature
// folder "Contents/_CodeSignature" left out: "dir <path>", "file <sha256> <path>" or
// "link <path> -> <target>". Fails for other kinds of entries, for names holding a line end and past
// the bounds above; error says why in one line.
bool ManifestOf(const std::string& bundlePath, std::string& manifest, std::string& error);

// signatureFile, when not empty, is read in place of the signature where it belongs: a file checked
// under another name than the one it was signed for; it is reached by the walk from "/" (OpenFileAtPath).
Verification Verify(const std::string& path, const std::string& trustStoreFile,
                    const std::string& signatureFile = "");

// Signs a file or bundle with the certificate and key (PEM files), adding the certificates of
// extraCertificatesFile (may be empty) to the signature. Replaces an existing signature of the user
// the folder is worked in as; error says why in one line when it cannot.
bool Sign(const std::string& path, const std::string& certificateFile, const std::string& keyFile,
          const std::string& extraCertificatesFile, std::string& error);

// Lower-case hex SHA-256 of the first certificate of a PEM file; empty when unreadable.
std::string CertificateFileSha256(const std::string& pemFile);

// The trust store of the platform profile ("trustedCaFile"); empty when none is configured.
std::string TrustStoreFile();

// The signature tool: the profile's tools entry "codesign", else "/usr/bin/codesign".
std::string ToolPath();

}  // namespace lumaris::platform::codesign
