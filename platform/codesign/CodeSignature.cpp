/*
 * Signs files and bundles with detached CMS signatures and checks them again through OpenSSL. Both
 * Sign and Verify first reach the path once and hold its folder, then take the covered bytes
 * through that held folder: a file's own bytes, or for a bundle a sorted text manifest of its
 * tree. Sign stores the result beside the file or inside the bundle, and Verify reads it from
 * there or from a file named by the caller. Verify settles the signature over the bytes before it
 * looks at the signer's chain, so a result of Untrusted means that the bytes matched. Failures
 * travel as a status or false with a one-line reason, and errno is often part of that path, so it
 * is saved before other calls can change it.
 */
#include "platform/codesign/CodeSignature.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include "platform/crypto/PemFile.h"
#include "platform/folders/Profile.h"
#include "platform/homefiles/FileAtPath.h"
#include "platform/homefiles/HeldFolder.h"
#include "platform/homefiles/HomeFiles.h"
#include "platform/homefiles/ShownPath.h"
#include "platform/process/Spawn.h"

namespace lumaris::platform::codesign {
namespace {

namespace hf = lumaris::platform::homefiles;

constexpr const char* kBundleSignature = "Contents/_CodeSignature/CodeSignature.p7s";
constexpr const char* kBundleSignatureFolder = "Contents/_CodeSignature";
// 1,048,576 bytes. This also keeps the size within an int when Verify wraps the signature in a
// memory BIO.
constexpr size_t kMaxSignatureSize = 1u << 20;

struct BioFree {
    void operator()(BIO* b) const { BIO_free_all(b); }
};
struct CmsFree {
    void operator()(CMS_ContentInfo* c) const { CMS_ContentInfo_free(c); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct StoreFree {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
    void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
struct CertStackFree {
    // Frees the certificates along with the stack, so only a stack that owns its certificates may
    // go into a CertStackPtr. The one from CMS_get0_signers borrows them and is freed by hand in
    // Verify.
    void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, CmsFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, StoreCtxFree>;
using CertStackPtr = std::unique_ptr<STACK_OF(X509), CertStackFree>;

std::string OpenSslError(const std::string& what) {
    // Takes the oldest queued error, usually the root cause, and drops the rest so that a later
    // message does not report them. With an empty queue the text stands alone.
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return what;
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return what + ": " + buf;
}

std::string Hex(const unsigned char* bytes, size_t length) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        // High half first: the byte 0x3f becomes "3f".
        out.push_back(kDigits[bytes[i] >> 4]);
        out.push_back(kDigits[bytes[i] & 0x0f]);
    }
    return out;
}

std::string CommonName(X509* cert) {
    X509_NAME* name = X509_get_subject_name(cert);
    // Searching from -1 starts at the first entry, so the first common name wins when a subject
    // has several.
    int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (index >= 0) {
        ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
        unsigned char* utf8 = nullptr;
        int length = ASN1_STRING_to_UTF8(&utf8, data);
        if (length >= 0) {
            std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(length));
            OPENSSL_free(utf8);
            // A name must stay one line of the tool's output.
            std::replace_if(
                out.begin(), out.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
            return out;
        }
    }
    // Reached when there is no common name or it cannot be turned into UTF-8: the whole subject in
    // one line, cut to the buffer.
    char buf[512];
    X509_NAME_oneline(name, buf, sizeof buf);
    return buf;
}

std::string CertificateSha256(X509* cert) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(cert, EVP_sha256(), digest, &length) != 1) return {};
    return Hex(digest, length);
}

// A descriptor closed when it goes.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { Reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&& other) noexcept {
        // Without this test a self-move would close the descriptor and then keep its dead number.
        if (this != &other) {
            Reset();
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    int get() const { return fd_; }
    int Release() {
        // Gives up ownership: the caller must close the result, and the destructor then finds -1
        // and does nothing.
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void Reset() {
        if (fd_ >= 0) {
            // The functions below set errno and return while an Fd still goes out of scope.
            // Without the saved value a failing close could replace the error their callers decide
            // on.
            const int saved = errno;
            ::close(fd_);
            errno = saved;
        }
        fd_ = -1;
    }

private:
    int fd_;
};

std::string Shown(const std::string& path) {
    return hf::ShownPath(path);
}

// An open regular file read to exactly the size it had when opened: a file that grows or shrinks
// meanwhile is refused, so no read runs on without end.
struct BoundedFile {
    int fd = -1;
    // Bytes still expected, set from the size at opening and lowered by each read.
    uint64_t left = 0;
    bool changed = false;
    int error = 0;

    bool Failed() const { return changed || error != 0; }
    std::string Why() const {
        return changed ? std::string("it changed while it was read") : std::string(std::strerror(error));
    }
    // Up to length bytes: their count, 0 at the end, -1 on failure (changed or error set).
    ssize_t Read(char* out, size_t length) {
        // All expected bytes are read, so one more is tried to notice growth. For a file of 10
        // bytes, a read after the tenth byte gives 0 when the end is really there; an eleventh
        // byte sets changed and gives -1.
        if (left == 0) {
            char more = 0;
            const ssize_t n = ReadSome(&more, 1);
            if (n > 0) changed = true;
            return n == 0 ? 0 : -1;
        }
        const ssize_t n = ReadSome(out, static_cast<size_t>(std::min<uint64_t>(left, length)));
        // The end came while bytes were still expected: the file shrank.
        if (n == 0) changed = true;
        if (n <= 0) return -1;
        left -= static_cast<uint64_t>(n);
        return n;
    }

private:
    ssize_t ReadSome(char* out, size_t length) {
        ssize_t n = 0;
        do {
            n = ::read(fd, out, length);
        } while (n < 0 && errno == EINTR);
        if (n < 0) error = errno;
        return n;
    }
};

// A source BIO over a BoundedFile (not owned), for the signing and checking of a file's bytes.
const BIO_METHOD* BoundedFileMethod() {
    // Made on the first call and kept for the life of the process, since BIOs refer to their
    // method table as long as they exist.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "bounded file");
        if (m == nullptr) return m;
        BIO_meth_set_create(m, [](BIO* bio) {
            // OpenSSL refuses to read from a BIO that is not marked as initialised.
            BIO_set_init(bio, 1);
            return 1;
        });
        BIO_meth_set_read(m, [](BIO* bio, char* out, int length) -> int {
            // The file is attached after the BIO is made, with BIO_set_data; until then a read
            // reports the end. A failed read passes on as -1, and its reason stays in the
            // BoundedFile, where Content::Failed finds it.
            auto* file = static_cast<BoundedFile*>(BIO_get_data(bio));
            if (file == nullptr || length <= 0) return 0;
            return static_cast<int>(file->Read(out, static_cast<size_t>(length)));
        });
        // Only a flush is answered with success. A rewind is not supported, so one BIO serves for
        // one pass over the file.
        BIO_meth_set_ctrl(
            m, [](BIO*, int command, long, void*) -> long { return command == BIO_CTRL_FLUSH ? 1 : 0; });
        return m;
    }();
    return method;
}

// out is set only on success. On false, file.Failed() tells a read error from a failure of the
// digest itself.
bool Sha256Of(BoundedFile& file, std::string& out) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return false;
    char buf[65536];
    ssize_t n = 0;
    while ((n = file.Read(buf, sizeof buf)) > 0) {
        if (EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n)) != 1) return false;
    }
    if (n < 0) return false;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return false;
    out = Hex(digest, length);
    return true;
}

// The file name (a bare name) below the folder dirFd, opened for reading as every file named to
// root is taken (OpenFileAt: never through a link, without blocking, a regular file with one link
// of a trusted owner); acting as the process, from a folder of another user's only that user's
// file (StepRefusal). The caller acts as person. -1 with errno and why.
int OpenFileBelow(int dirFd, const std::string& name, const std::optional<hf::Owner>& person,
                  std::string& why) {
    hf::FileAccess access;
    access.rule.person = person;
    const int fd = hf::OpenFileAt(dirFd, name, access);
    if (fd < 0) {
        // Saved first, because working out the reason makes further calls that may change errno.
        const int error = errno;
        why = hf::FileRefusal(dirFd, name, access.rule, error);
        errno = error;
        return -1;
    }
    // With no person the work is done under the process's own identity, so the opened file is also
    // held against the folder it came from. The check uses the descriptor, so it concerns the file
    // actually opened and not what its name may mean by now.
    if (!person) {
        struct stat st {};
        const std::string refused =
            ::fstat(fd, &st) != 0 ? std::string("it cannot be examined") : hf::StepRefusal(dirFd, st);
        if (!refused.empty()) {
            ::close(fd);
            why = refused;
            // Not ENOENT: ReadSignature would otherwise take a refused signature for a missing
            // one.
            errno = EPERM;
            return -1;
        }
    }
    return fd;
}

// The folder name below dirFd, never through a link; acting as the process, only where StepRefusal
// lets the walk go. The caller acts as the folder's person. -1 with errno and why.
int OpenFolderBelow(int dirFd, const std::string& name, bool asProcess, std::string& why) {
    Fd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        // With O_DIRECTORY and O_NOFOLLOW, Linux reports a link as ENOTDIR, which ReadSignature
        // would treat as unsigned. Looking at the name itself turns that case into ELOOP, so a
        // link is reported as a refusal.
        int error = errno;
        struct stat st {};
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            error = ELOOP;
        why = error == ELOOP ? "a link, which is never followed" : std::strerror(error);
        errno = error;
        return -1;
    }
    if (asProcess) {
        struct stat st {};
        const std::string refused =
            ::fstat(fd.get(), &st) != 0 ? std::string("it cannot be examined") : hf::StepRefusal(dirFd, st);
        if (!refused.empty()) {
            why = refused;
            errno = EPERM;
            return -1;
        }
    }
    // The Fd gives the descriptor to the caller instead of closing it.
    return fd.Release();
}

// The signed path, reached once through the walks: a bundle held itself, or a file by its name in
// its folder held.
struct Reached {
    hf::HeldFolder folder;
    bool isFolder = false;
    std::string name;  // a file's name in folder
};

constexpr const char* kNoSuchPath = "No such file or directory";

std::string Refused(const std::string& path, const std::string& why) {
    return Shown(path) + " is refused: " + why;
}

// Valid when reached; NoSuchPath when nothing is there; Unreadable (detail says why) when the walk
// refused it.
Status Reach(const std::string& path, Reached& out, std::string& detail) {
    // Set in advance, so that each return of NoSuchPath below carries this text. Callers clear it
    // once the path is reached.
    detail = kNoSuchPath;
    if (path.empty()) return Status::NoSuchPath;
    std::string why;
    out.folder = hf::HeldFolder::Open(path, {}, &why);
    if (out.folder.ok()) {
        out.isFolder = true;
        return Status::Valid;
    }
    const int error = errno;
    if (error == ENOENT) return Status::NoSuchPath;
    if (why.empty()) why = std::strerror(error);
    // "/a/b.txt" splits into the folder "/a" and the name "b.txt". A bare "b.txt" is looked up in
    // "." and "/b" in "/".
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // "/a/b/" or "/a/.." leaves no file name to look for in a parent folder. If the failure was
    // ENOTDIR, as when "/a/b" is a file, there is no folder of that name, which counts as nothing
    // there.
    if (name.empty() || name == "." || name == "..") {
        if (error == ENOTDIR) return Status::NoSuchPath;
        detail = Refused(path, why);
        return Status::Unreadable;
    }
    // Not a folder, or refused as one: the folder it lies in, held, and what is at its name there.
    std::string parentWhy;
    hf::HeldFolder folder = hf::HeldFolder::Open(slash == std::string::npos ? std::string(".")
                                                 : slash == 0               ? std::string("/")
                                                                            : path.substr(0, slash),
                                                 {}, &parentWhy);
    if (!folder.ok()) {
        const int parentError = errno;
        if (parentError == ENOENT || parentError == ENOTDIR) return Status::NoSuchPath;
        detail = Refused(path, parentWhy.empty() ? std::strerror(parentError) : parentWhy);
        return Status::Unreadable;
    }
    struct stat st {};
    int found = 0;
    {
        // The lookup is made as the person the folder is worked in as. The block ends that
        // identity before anything else runs, and errno is taken inside it.
        hf::ActAs as(folder.person());
        found = as.ok() && ::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
    }
    if (found == ENOENT) return Status::NoSuchPath;
    if (found != 0) {
        detail = Refused(path, std::strerror(found));
        return Status::Unreadable;
    }
    // A folder the walk refused: its reason. A link it did not follow to a folder is never followed
    // to a file either.
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) {
        // An ENOTDIR on a link would read as "not a directory", so it gets its own wording;
        // otherwise the reason of the first walk stands.
        detail =
            Refused(path, S_ISLNK(st.st_mode) && error == ENOTDIR ? "a link, which is never followed" : why);
        return Status::Unreadable;
    }
    // Never opened: a FIFO would block, a device answer anything.
    if (!S_ISREG(st.st_mode)) {
        detail = Refused(path, "not a regular file");
        return Status::Unreadable;
    }
    // Handing the held folder over lets the file be opened, and its signature written, relative to
    // the very folder examined here.
    out.folder = std::move(folder);
    out.name = name;
    return Status::Valid;
}

// The bytes a signature covers: a file's, read from its descriptor, or a bundle's manifest.
struct Content {
    // The order matters: members are destroyed from last to first, so bio goes before the file or
    // manifest it reads from. The BIO holds an address inside this object, so a Content must stay
    // where it is once OpenContent has filled it.
    Fd fd;
    BoundedFile file;
    std::string manifest;
    BioPtr bio;

    // Whether the file failed to read as it was (error says why).
    bool Failed(const std::string& path, std::string& error) const {
        if (!file.Failed()) return false;
        error = "cannot read " + Shown(path) + ": " + file.Why();
        return true;
    }
};

// 4,294,967,296 bytes.
constexpr uint64_t kMaxFileBytes = uint64_t{1} << 32;  // a file signed, or one in a bundle
// Bounds the recursion of WalkFolder, which keeps one descriptor open for each level.
constexpr int kMaxDepth = 64;
constexpr size_t kMaxEntries = 100000;

std::string TooLarge() {
    return "larger than " + std::to_string(kMaxFileBytes) + " bytes";
}

bool ManifestAt(const hf::HeldFolder& bundle, const std::string& bundlePath, std::string& manifest,
                std::string& error);

bool OpenContent(const Reached& target, const std::string& path, Content& content, std::string& error) {
    if (target.isFolder) {
        if (!ManifestAt(target.folder, path, content.manifest, error)) return false;
        // The memory BIO reads the string in place, so the manifest must not be changed while the
        // BIO is in use.
        content.bio.reset(
            BIO_new_mem_buf(content.manifest.data(), static_cast<int>(content.manifest.size())));
        return content.bio != nullptr;
    }
    std::string why;
    struct stat st {};
    int openError = 0;
    {
        hf::ActAs as(target.folder.person());
        if (!as.ok()) {
            error = Refused(path, "cannot act as the owner of its folder");
            return false;
        }
        content.fd = Fd(OpenFileBelow(target.folder.fd(), target.name, target.folder.person(), why));
        // Taken before the block ends, since going back to the former identity may change errno.
        openError = errno;
    }
    if (content.fd.get() < 0) {
        // A file that has gone since Reach saw it gets the short text; the other failures carry
        // their reason.
        error = openError == ENOENT ? "cannot read " + Shown(path) : Refused(path, why);
        return false;
    }
    if (::fstat(content.fd.get(), &st) != 0 || static_cast<uint64_t>(st.st_size) > kMaxFileBytes) {
        error = "cannot read " + Shown(path) + (st.st_size > 0 ? ": " + TooLarge() : std::string());
        return false;
    }
    // The size at this moment fixes how many bytes are covered; BoundedFile reports a file that
    // turns out longer or shorter. The descriptor stays owned by content.fd.
    content.file.fd = content.fd.get();
    content.file.left = static_cast<uint64_t>(st.st_size);
    content.bio.reset(BIO_new(BoundedFileMethod()));
    if (!content.bio) {
        error = OpenSslError("cannot read " + Shown(path));
        return false;
    }
    BIO_set_data(content.bio.get(), &content.file);
    return true;
}

bool IsCodeSigningCertificate(X509* cert) {
    uint32_t flags = X509_get_extension_flags(cert);
    // An extended key usage is required and must include code signing: a certificate without the
    // extension is turned down. The plain key usage counts only when present, and must then allow
    // digital signatures.
    if (!(flags & EXFLAG_XKUSAGE) || !(X509_get_extended_key_usage(cert) & XKU_CODE_SIGN)) return false;
    if ((flags & EXFLAG_KUSAGE) && !(X509_get_key_usage(cert) & KU_DIGITAL_SIGNATURE)) return false;
    return true;
}

// The signer followed by the carried certificates in issuer order, as far as they link.
std::vector<std::string> CarriedChain(X509* signer, STACK_OF(X509) * carried) {
    std::vector<std::string> names{CommonName(signer)};
    X509* current = signer;
    // One step at most for each carried certificate, so certificates that name each other as
    // issuer cannot loop for ever. With three carried, the list holds at most four names.
    for (int step = 0; carried && step < sk_X509_num(carried); ++step) {
        if (X509_check_issued(current, current) == X509_V_OK) break;  // self-signed
        X509* issuer = nullptr;
        for (int i = 0; i < sk_X509_num(carried); ++i) {
            X509* candidate = sk_X509_value(carried, i);
            // X509_check_issued compares names and key identifiers but does not verify the
            // signature on the certificate. The names found here are therefore claims until Verify
            // has checked the chain.
            if (candidate != current && X509_check_issued(candidate, current) == X509_V_OK) {
                issuer = candidate;
                break;
            }
        }
        if (!issuer) break;
        names.push_back(CommonName(issuer));
        current = issuer;
    }
    return names;
}

std::string RandomHex() {
    unsigned char bytes[8];
    // Eight bytes give sixteen digits. A short or failed read gives an empty string, which
    // WriteSignature takes as an error.
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return {};
    return Hex(bytes, sizeof bytes);
}

// Writes the signature through the held folder: made under a fresh name (exclusively, never
// through a link, mode 0644 given through its descriptor), then renamed to its name there, replacing
// only a signature file of the user the folder is worked in as.
bool WriteSignature(const Reached& target, const std::string& path, const std::string& data,
                    std::string& error) {
    const hf::HeldFolder& folder = target.folder;
    const std::string shown = SignaturePath(path, target.isFolder);
    const std::string name = target.isFolder ? std::string(kBundleSignature) : target.name + ".sig";
    if (target.isFolder) {
        // Needed before the temporary file, which is made in this same folder.
        const int made = folder.OpenFolder(kBundleSignatureFolder, true, 0755, nullptr, false);
        if (made < 0) {
            error = "cannot make the folder of " + Shown(shown) + ": " + std::strerror(errno);
            return false;
        }
        ::close(made);
    }
    const std::string random = RandomHex();
    if (random.empty()) {
        error = "cannot name a temporary file for " + Shown(shown) + ": " + std::strerror(errno);
        return false;
    }
    // The temporary name lies in the same folder as the final one, so the rename stays within one
    // file system. In a bundle that folder is left out of the manifest, so a leftover temporary
    // file does not spoil the signature.
    const std::string tmp = name + ".tmp-" + random;
    const std::string shownTmp = shown + ".tmp-" + random;
    Fd fd(folder.OpenFile(tmp, O_WRONLY | O_CREAT | O_EXCL, 0644));
    if (fd.get() < 0) {
        error = "cannot write " + Shown(shownTmp) + ": " + std::strerror(errno);
        return false;
    }
    // Rename and RemoveFile work by name, so they are given the identity of the file made here as
    // well.
    const hf::FileIdentity identity = hf::IdentityOf(fd.get());
    size_t written = 0;
    while (written < data.size()) {
        const ssize_t n = ::write(fd.get(), data.data() + written, data.size() - written);
        // An interrupted write is tried again, and a short one goes on from where it stopped. With
        // 1000 bytes to write and 600 taken, the next call offers the last 400.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    // Synced before the rename, so that a crash does not leave the final name on a file whose
    // bytes had not reached the disk.
    if (written < data.size() || !identity.known || ::fsync(fd.get()) != 0) {
        error = "cannot write " + Shown(shownTmp) + ": " + std::strerror(errno);
        fd.Reset();
        folder.RemoveFile(tmp, &identity);
        return false;
    }
    fd.Reset();
    if (folder.Rename(tmp, name, true, &identity) != 0) {
        // Saved because building the message and removing the temporary file can change errno.
        const int why = errno;
        error = "cannot rename " + Shown(shownTmp) + " to " + Shown(shown) + ": " +
                (why == EPERM ? "what is there is not a file of " + homefiles::OwnerWord(folder.user())
                              : std::string(std::strerror(why)));
        folder.RemoveFile(tmp, &identity);
        return false;
    }
    return true;
}

// The signature of target: from signatureFile, reached by the walk from "/", or from where it
// belongs below the held folder. False with the result set (NotSigned, Invalid) otherwise.
bool ReadSignature(const Reached& target, const std::string& path, const std::string& signatureFile,
                   std::string& signature, Verification& result) {
    // Used for messages only; the opening below goes by descriptor when no signature file is
    // named.
    const std::string shown = signatureFile.empty() ? SignaturePath(path, target.isFolder) : signatureFile;
    std::string why;
    Fd fd;
    int openError = 0;
    if (!signatureFile.empty()) {
        std::string absolute = signatureFile;
        // The walk starts at "/", so a relative name is put below the working directory:
        // "sigs/a.sig" in "/work" becomes "/work/sigs/a.sig".
        if (absolute[0] != '/') {
            char cwd[PATH_MAX];
            absolute = ::getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) + "/" + signatureFile : "";
        }
        fd = Fd(hf::OpenFileAtPath(absolute, &why));
        openError = errno;
    } else {
        const hf::HeldFolder& folder = target.folder;
        // Stays in force to the end of this branch, so every folder on the way and the signature
        // itself are opened under the same identity.
        hf::ActAs as(folder.person());
        if (!as.ok()) {
            why = "cannot act as the owner of its folder";
        } else if (!target.isFolder) {
            fd = Fd(OpenFileBelow(folder.fd(), target.name + ".sig", folder.person(), why));
        } else {
            // Each folder on the way never through a link; a refusal names the folder.
            std::string at = "Contents";
            // One folder at a time, because O_NOFOLLOW guards only the last part of a name.
            // Opening "Contents/_CodeSignature" in one call would follow a link at "Contents".
            Fd contents(OpenFolderBelow(folder.fd(), at, !folder.person(), why));
            Fd signatures;
            if (contents.get() >= 0) {
                at = kBundleSignatureFolder;
                signatures = Fd(OpenFolderBelow(contents.get(), "_CodeSignature", !folder.person(), why));
            }
            if (signatures.get() >= 0)
                fd = Fd(OpenFileBelow(signatures.get(), "CodeSignature.p7s", folder.person(), why));
            else if (!why.empty())
                why = at + ": " + why;
        }
        openError = errno;
    }
    if (fd.get() < 0) {
        // Only a missing file or folder means unsigned, and that includes a missing file named by
        // the caller. A signature that is there but refused gives Invalid, so it is not mistaken
        // for an unsigned object.
        if (openError == ENOENT || openError == ENOTDIR) {
            result.status = Status::NotSigned;
            result.detail = "code object is not signed at all";
        } else {
            result.status = Status::Invalid;
            result.detail = "the signature cannot be read: " +
                            Refused(shown, why.empty() ? std::strerror(openError) : why);
        }
        return false;
    }
    if (!hf::ReadOpenFile(fd.get(), kMaxSignatureSize, signature)) {
        result.status = Status::Invalid;
        result.detail = "the signature cannot be read";
        return false;
    }
    return true;
}

// Shared by all levels of the recursion. entries counts over the whole tree and not per folder,
// lines gathers the result unsorted, and error holds the reason of the failure that ended the
// walk.
struct ManifestWalk {
    std::string bundlePath;
    bool asProcess = false;     // StepRefusal at every step
    bool refuseShared = false;  // worked in as a person (in a home too): no folder others may change
    size_t entries = 0;
    std::vector<std::pair<std::string, std::string>> lines;  // relative path, line
    std::string error;
};

bool ListNames(int dirFd, std::vector<std::string>& names, size_t room) {
    // Opens the folder again to get a separate read position. fdopendir takes over this descriptor
    // and closedir closes it, while dirFd stays with the caller.
    const int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return false;
    }
    bool ok = true;
    // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    while (struct dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        // room is what remains of the limit for the whole tree. If 99,990 entries are already
        // counted, ten names fit here and the eleventh ends the listing with E2BIG, which
        // WalkFolder turns into its own message.
        if (names.size() >= room) {
            ok = false;
            errno = E2BIG;
            break;
        }
        names.push_back(name);
    }
    if (errno != 0) ok = false;
    ::closedir(dir);
    return ok;
}

// Lists the folder dirFd (its relative path prefix) into walk, by descriptor, never through a link.
bool WalkFolder(int dirFd, const std::string& prefix, int depth, ManifestWalk& walk) {
    std::vector<std::string> names;
    // The names are read completely and the listing is closed before going deeper, so deep trees
    // do not pile up open listings.
    if (!ListNames(dirFd, names, kMaxEntries - walk.entries)) {
        walk.error = errno == E2BIG ? "cannot list " + Shown(walk.bundlePath) + ": more than " +
                                          std::to_string(kMaxEntries) + " entries"
                                    : "cannot list " + Shown(prefix.empty() ? walk.bundlePath : prefix);
        return false;
    }
    walk.entries += names.size();
    for (const std::string& name : names) {
        const std::string rel = prefix.empty() ? name : prefix + "/" + name;
        // The signature cannot cover itself: storing it would change the manifest it was made
        // over. The whole relative path is compared, so only the bundle's own signature folder is
        // left out, and that of a bundle nested inside is covered like other content.
        if (rel == kBundleSignatureFolder) continue;
        // The manifest has one line for each entry, and a line end in a name would look like the
        // end of its line.
        if (name.find('\n') != std::string::npos || name.find('\r') != std::string::npos) {
            walk.error = "a name holds a line end";
            return false;
        }
        struct stat st {};
        // Looks at the entry itself and not at what a link points to; the kind found here chooses
        // the branch below.
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            walk.error = "cannot read " + Shown(rel);
            return false;
        }
        if (walk.asProcess) {
            const std::string refused = hf::StepRefusal(dirFd, st);
            if (!refused.empty()) {
                walk.error = Refused(rel, refused);
                return false;
            }
        }
        // A link is covered by the text of its target and is not followed, so what it points to is
        // covered only if it lies in the bundle as an entry of its own.
        if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            const ssize_t n = ::readlinkat(dirFd, name.c_str(), target, sizeof target);
            // A result that fills the buffer may have been cut short, so it is refused as well.
            if (n < 0 || static_cast<size_t>(n) >= sizeof target ||
                std::memchr(target, '\n', static_cast<size_t>(n))) {
                walk.error = "cannot read the link " + Shown(rel);
                return false;
            }
            walk.lines.emplace_back(
                rel, "link " + rel + " -> " + std::string(target, static_cast<size_t>(n)) + "\n");
        } else if (S_ISDIR(st.st_mode)) {
            // The bundle itself is depth 0. Folders down to depth 64 are listed, and a folder
            // found inside one at that depth ends the walk.
            if (depth >= kMaxDepth) {
                walk.error = "cannot list " + Shown(rel) + ": more than " + std::to_string(kMaxDepth) +
                             " folders deep";
                return false;
            }
            Fd sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            struct stat now {};
            // The name may have been given to something else between the look and the opening.
            // Equal device and inode numbers show that the opened folder is the one examined
            // above.
            if (sub.get() < 0 || ::fstat(sub.get(), &now) != 0 || now.st_dev != st.st_dev ||
                now.st_ino != st.st_ino) {
                walk.error = "cannot list " + Shown(rel);
                return false;
            }
            // Someone else with write access could change the folder's contents between this walk
            // and a later use, so such a folder is refused.
            if (walk.refuseShared) {
                const std::string others = hf::OthersMayChange(sub.get(), now);
                if (!others.empty()) {
                    walk.error = Refused(rel, "a folder that " + others + " may change");
                    return false;
                }
            }
            // Folders get a line of their own, so adding or removing an empty one changes the
            // manifest too.
            walk.lines.emplace_back(rel, "dir " + rel + "\n");
            if (!WalkFolder(sub.get(), rel, depth + 1, walk)) return false;
        } else if (S_ISREG(st.st_mode)) {
            // O_NONBLOCK keeps the opening from hanging if a FIFO has taken the name since it was
            // examined; the checks on the descriptor then turn it down.
            Fd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
            struct stat now {};
            if (fd.get() < 0 || ::fstat(fd.get(), &now) != 0 || !S_ISREG(now.st_mode) ||
                now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
                walk.error = "cannot read " + Shown(rel);
                return false;
            }
            if (static_cast<uint64_t>(now.st_size) > kMaxFileBytes) {
                walk.error = "cannot read " + Shown(rel) + ": " + TooLarge();
                return false;
            }
            // Read to the size just taken from the descriptor, so the digest covers the file as it
            // was at opening or fails.
            BoundedFile file{fd.get(), static_cast<uint64_t>(now.st_size)};
            std::string digest;
            if (!Sha256Of(file, digest)) {
                walk.error =
                    "cannot read " + Shown(rel) + (file.Failed() ? ": " + file.Why() : std::string());
                return false;
            }
            // For example "file ", 64 hex digits, a space and "Contents/Info.plist".
            walk.lines.emplace_back(rel, "file " + digest + " " + rel + "\n");
        } else {
            // FIFOs, sockets and devices have no fixed bytes to take a digest of.
            walk.error = "cannot sign the special file " + Shown(rel);
            return false;
        }
    }
    return true;
}

// The manifest of the held bundle, walked by descriptor as the person it is worked in as.
bool ManifestAt(const hf::HeldFolder& bundle, const std::string& bundlePath, std::string& manifest,
                std::string& error) {
    ManifestWalk walk;
    walk.bundlePath = bundlePath;
    // Exactly one of the two checks is on: StepRefusal when the walk runs as the process, the
    // check for shared folders when it runs as a person.
    walk.asProcess = !bundle.person();
    walk.refuseShared = bundle.person().has_value();
    {
        hf::ActAs as(bundle.person());
        if (!as.ok()) {
            error = Refused(bundlePath, "cannot act as its owner");
            return false;
        }
        if (!WalkFolder(bundle.fd(), "", 0, walk)) {
            error = walk.error;
            return false;
        }
    }
    // Folder listings come in no fixed order, so without sorting the same tree could give
    // different bytes when signed and when checked. The order is by the bytes of the whole
    // relative path: "a", "a.b", "a/b", since "." comes before "/".
    std::sort(walk.lines.begin(), walk.lines.end());
    manifest.clear();
    for (const auto& line : walk.lines)
        manifest += line.second;
    return true;
}

}  // namespace

std::string SignaturePath(const std::string& path, bool isFolder) {
    // "/x/a.bin" gives "/x/a.bin.sig". The bundle "/x/A.app/" loses its last slash first and gives
    // "/x/A.app/Contents/_CodeSignature/CodeSignature.p7s".
    if (!isFolder) return path + ".sig";
    std::string base = path;
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    return base + "/" + kBundleSignature;
}

bool ManifestOf(const std::string& bundlePath, std::string& manifest, std::string& error) {
    std::string why;
    const hf::HeldFolder bundle = hf::HeldFolder::Open(bundlePath, {}, &why);
    if (!bundle.ok()) {
        error = "cannot list " + Shown(bundlePath) + ": " + (why.empty() ? std::strerror(errno) : why);
        return false;
    }
    // The same function supplies the bytes for signing and checking, so the text returned here is
    // what a bundle's signature covers.
    return ManifestAt(bundle, bundlePath, manifest, error);
}

Verification Verify(const std::string& path, const std::string& trustStoreFile,
                    const std::string& signatureFile) {
    Verification result;
    Reached target;
    result.status = Reach(path, target, result.detail);
    if (result.status != Status::Valid) return result;
    result.detail.clear();
    std::string signature;
    if (!ReadSignature(target, path, signatureFile, signature, result)) return result;
    // Errors left in the queue by earlier OpenSSL calls would otherwise turn up as the reason for
    // this one.
    ERR_clear_error();
    BioPtr signatureBio(BIO_new_mem_buf(signature.data(), static_cast<int>(signature.size())));
    CmsPtr cms(signatureBio ? d2i_CMS_bio(signatureBio.get(), nullptr) : nullptr);
    // Must be signed data without content of its own. The content is taken from the target, so a
    // signature that carries its own copy is turned down.
    if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed ||
        CMS_is_detached(cms.get()) != 1) {
        result.status = Status::Invalid;
        result.detail = OpenSslError("the signature is not a detached signature");
        return result;
    }
    STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms.get());
    // The result has room for one signer only, and the chain check below is made for that one.
    if (!infos || sk_CMS_SignerInfo_num(infos) != 1) {
        result.status = Status::Invalid;
        result.detail = "the signature must have exactly one signer";
        return result;
    }

    Content content;
    std::string error;
    if (!OpenContent(target, path, content, error)) {
        result.status = Status::Unreadable;
        result.detail = error;
        return result;
    }
    // The signature itself first; the signer's chain is checked below.
    const bool verified = CMS_verify(cms.get(), nullptr, nullptr, content.bio.get(), nullptr,
                                     CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) == 1;
    // Asked before verified, because a read error also makes CMS_verify fail. In the other order
    // an unreadable or changing file would be reported as a bad signature.
    if (content.Failed(path, error)) {
        ERR_clear_error();
        result.status = Status::Unreadable;
        result.detail = error;
        return result;
    }
    if (!verified) {
        result.status = Status::Invalid;
        result.detail = OpenSslError("invalid signature (code or signature have been modified)");
        return result;
    }
    // Filled in by the successful CMS_verify above. The stack is ours to free but its certificates
    // belong to cms, hence sk_X509_free, which leaves them alone.
    STACK_OF(X509)* signers = CMS_get0_signers(cms.get());
    X509* signer = signers && sk_X509_num(signers) == 1 ? sk_X509_value(signers, 0) : nullptr;
    CertStackPtr carried(CMS_get1_certs(cms.get()));
    if (!signer) {
        sk_X509_free(signers);
        result.status = Status::Invalid;
        result.detail = "the signer's certificate is missing";
        return result;
    }
    // A copy of its own, so that the signer's certificate no longer depends on that stack or on
    // cms.
    X509Ptr leaf(X509_dup(signer));
    sk_X509_free(signers);
    if (!leaf) {
        result.status = Status::Invalid;
        result.detail = "the signer's certificate is missing";
        return result;
    }
    // Provisional names from the certificates that came with the signature, so that an untrusted
    // result can still say who claims to have signed. A verified chain replaces them below.
    result.signer.authorities = CarriedChain(leaf.get(), carried.get());
    // Each return from here to the end of the checks keeps this status and only adds a detail, so
    // a new check placed between needs just a detail and a return.
    result.status = Status::Untrusted;

    StorePtr store(X509_STORE_new());
    if (trustStoreFile.empty()) {
        result.detail = "no trust store is configured";
        return result;
    }
    std::string anchors;
    std::string why;
    if (!ReadPemFile(trustStoreFile, anchors, why)) {
        result.detail = "the trust store cannot be read: " + why;
        return result;
    }
    if (!store || AddPemCertificates(store.get(), anchors) == 0) {
        result.detail = OpenSslError("the trust store cannot be read: " + Shown(trustStoreFile) + ": no certificate");
        return result;
    }
    StoreCtxPtr ctx(X509_STORE_CTX_new());
    // The carried certificates serve only as possible links of the chain. Trust comes from the
    // certificates in the store.
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), carried.get()) != 1) {
        result.detail = OpenSslError("the chain cannot be checked");
        return result;
    }
    // The purpose is left open here; IsCodeSigningCertificate tests the signer's usage once the
    // chain holds.
    X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_ANY);
    if (X509_verify_cert(ctx.get()) != 1) {
        result.detail = X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
        ERR_clear_error();
        return result;
    }
    if (!IsCodeSigningCertificate(leaf.get())) {
        result.detail = "the signer's certificate is not for code signing";
        return result;
    }
    // Borrowed from ctx, so it is not freed here and its certificates are used only while ctx
    // lives.
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
    if (!chain || sk_X509_num(chain) < 1) {
        result.detail = "the chain cannot be built";
        return result;
    }
    result.signer.authorities.clear();
    // The chain runs from the signer to its trust anchor. With three certificates, the names come
    // from 0, 1 and 2, and the anchor's digest from number 2.
    for (int i = 0; i < sk_X509_num(chain); ++i)
        result.signer.authorities.push_back(CommonName(sk_X509_value(chain, i)));
    result.signer.anchorSha256 = CertificateSha256(sk_X509_value(chain, sk_X509_num(chain) - 1));
    result.status = Status::Valid;
    result.detail.clear();
    return result;
}

bool Sign(const std::string& path, const std::string& certificateFile, const std::string& keyFile,
          const std::string& extraCertificatesFile, std::string& error) {
    Reached target;
    // Reach puts its reason straight into error, including the text it sets in advance, hence the
    // clearing after success.
    if (Reach(path, target, error) != Status::Valid) return false;
    error.clear();
    ERR_clear_error();
    // Each input is read through the walks and handed over as bytes.
    std::string certPem;
    std::string keyPem;
    std::string extraPem;
    std::string why;
    if (!ReadPemFile(certificateFile, certPem, why)) {
        error = "cannot read the certificate: " + why;
        return false;
    }
    if (!ReadPemFile(keyFile, keyPem, why)) {
        error = "cannot read the key: " + why;
        return false;
    }
    if (!extraCertificatesFile.empty() && !ReadPemFile(extraCertificatesFile, extraPem, why)) {
        error = "cannot read the certificates: " + why;
        return false;
    }
    CertStackPtr certs(PemCertificates(certPem));
    // The first certificate in the file is the signer's. It is copied because certs frees its own
    // certificates.
    X509Ptr cert(certs ? X509_dup(sk_X509_value(certs.get(), 0)) : nullptr);
    KeyPtr key(PemPrivateKey(keyPem));
    // Wiped as soon as the key is parsed and before the result is tested, so the failure return
    // below is covered too.
    OPENSSL_cleanse(keyPem.data(), keyPem.size());
    if (!cert || !key) {
        error = OpenSslError("cannot read the certificate or key");
        return false;
    }
    // No extra file gives an empty stack and not null, because null below means a file that held
    // no certificate.
    CertStackPtr extra(extraPem.empty() ? sk_X509_new_null() : PemCertificates(extraPem));
    if (!extra) {
        error = "cannot read the certificates: " + Shown(extraCertificatesFile) + ": no certificate";
        return false;
    }
    Content content;
    if (!OpenContent(target, path, content, error)) return false;
    // CMS_DETACHED leaves the content out of the result. CMS_BINARY stops line ends from being
    // rewritten before the digest is taken; Verify passes it too, and the two must agree. The
    // whole content is read during this call, so a read failure can be asked for right after it.
    CmsPtr cms(CMS_sign(cert.get(), key.get(), extra.get(), content.bio.get(), CMS_DETACHED | CMS_BINARY));
    if (content.Failed(path, error)) {
        ERR_clear_error();
        return false;
    }
    if (!cms) {
        error = OpenSslError("cannot sign");
        return false;
    }
    BioPtr out(BIO_new(BIO_s_mem()));
    if (!out || i2d_CMS_bio(out.get(), cms.get()) != 1) {
        error = OpenSslError("cannot encode the signature");
        return false;
    }
    char* data = nullptr;
    // data points into the memory of out, so the bytes are copied into a string while out still
    // exists.
    long length = BIO_get_mem_data(out.get(), &data);
    // Written through the folder held since Reach, so the signature lands beside the very object
    // that was read even if the path has since come to mean something else.
    return WriteSignature(target, path, std::string(data, static_cast<size_t>(length)), error);
}

// Digest of the first certificate in the file, in the same lower-case hex form as anchorSha256, so
// the two can be compared as text. Empty when the file cannot be read or holds no certificate.
std::string CertificateFileSha256(const std::string& pemFile) {
    std::string pem;
    std::string why;
    if (!ReadPemFile(pemFile, pem, why)) return {};
    CertStackPtr certs(PemCertificates(pem));
    return certs ? CertificateSha256(sk_X509_value(certs.get(), 0)) : std::string();
}

std::string TrustStoreFile() {
    auto profile = Profile::Current();
    const Json::Value& value = profile->Raw()["trustedCaFile"];
    // A missing setting or one that is not text gives an empty name, which Verify answers with
    // Untrusted and "no trust store is configured".
    return value.isString() ? value.asString() : std::string();
}

std::string ToolPath() {
    // The full qualification is needed: a plain ToolPath would find this function, which takes no
    // arguments, and hide the outer one.
    return lumaris::platform::ToolPath("codesign", "/usr/bin/codesign");
}

}  // namespace lumaris::platform::codesign
