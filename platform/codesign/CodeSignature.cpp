#include "platform/codesign/CodeSignature.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "platform/folders/Profile.h"
#include "platform/process/Spawn.h"

namespace lumaris::platform::codesign {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBundleSignature = "Contents/_CodeSignature/CodeSignature.p7s";
constexpr const char* kBundleSignatureFolder = "Contents/_CodeSignature";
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
        out.push_back(kDigits[bytes[i] >> 4]);
        out.push_back(kDigits[bytes[i] & 0x0f]);
    }
    return out;
}

std::string CommonName(X509* cert) {
    X509_NAME* name = X509_get_subject_name(cert);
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

bool FileSha256(const std::string& path, std::string& out) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) return false;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return false;
    char buf[65536];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, file.get())) > 0) {
        if (EVP_DigestUpdate(ctx.get(), buf, n) != 1) return false;
    }
    if (std::ferror(file.get())) return false;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return false;
    out = Hex(digest, length);
    return true;
}

bool ReadWhole(const std::string& path, std::string& out, size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string data;
    char buf[65536];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        data.append(buf, static_cast<size_t>(in.gcount()));
        if (data.size() > limit) return false;
    }
    if (in.bad()) return false;
    out = std::move(data);
    return true;
}

// The bytes a signature covers: the file itself, or the bundle's manifest.
BioPtr ContentBio(const std::string& path, bool isFolder, std::string& manifest, std::string& error) {
    if (!isFolder) {
        BioPtr bio(BIO_new_file(path.c_str(), "rb"));
        if (!bio) error = "cannot read " + path;
        return bio;
    }
    if (!ManifestOf(path, manifest, error)) return nullptr;
    return BioPtr(BIO_new_mem_buf(manifest.data(), static_cast<int>(manifest.size())));
}

bool IsCodeSigningCertificate(X509* cert) {
    uint32_t flags = X509_get_extension_flags(cert);
    if (!(flags & EXFLAG_XKUSAGE) || !(X509_get_extended_key_usage(cert) & XKU_CODE_SIGN)) return false;
    if ((flags & EXFLAG_KUSAGE) && !(X509_get_key_usage(cert) & KU_DIGITAL_SIGNATURE)) return false;
    return true;
}

// The signer followed by the carried certificates in issuer order, as far as they link.
std::vector<std::string> CarriedChain(X509* signer, STACK_OF(X509) * carried) {
    std::vector<std::string> names{CommonName(signer)};
    X509* current = signer;
    for (int step = 0; carried && step < sk_X509_num(carried); ++step) {
        if (X509_check_issued(current, current) == X509_V_OK) break;  // self-signed
        X509* issuer = nullptr;
        for (int i = 0; i < sk_X509_num(carried); ++i) {
            X509* candidate = sk_X509_value(carried, i);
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

bool WriteAtomically(const std::string& path, const std::string& data, std::string& error) {
    std::string tmp = path + ".tmp-" + std::to_string(::getpid());
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        out.flush();
        if (!out) {
            error = "cannot write " + tmp;
            std::remove(tmp.c_str());
            return false;
        }
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        error = "cannot rename " + tmp;
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace

std::string SignaturePath(const std::string& path, bool isFolder) {
    if (!isFolder) return path + ".sig";
    std::string base = path;
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    return base + "/" + kBundleSignature;
}

bool ManifestOf(const std::string& bundlePath, std::string& manifest, std::string& error) {
    std::error_code ec;
    const fs::path root(bundlePath);
    std::vector<std::pair<std::string, std::string>> entries;  // relative path, line
    fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
    if (ec) {
        error = "cannot list " + bundlePath;
        return false;
    }
    for (; it != end; it.increment(ec)) {
        if (ec) {
            error = "cannot list " + bundlePath;
            return false;
        }
        const fs::path& entry = it->path();
        const std::string rel = entry.lexically_relative(root).generic_string();
        if (rel == kBundleSignatureFolder) {
            it.disable_recursion_pending();
            continue;
        }
        if (rel.find('\n') != std::string::npos || rel.find('\r') != std::string::npos) {
            error = "a name holds a line end";
            return false;
        }
        fs::file_status status = it->symlink_status(ec);
        if (ec) {
            error = "cannot read " + rel;
            return false;
        }
        if (fs::is_symlink(status)) {
            std::string target = fs::read_symlink(entry, ec).string();
            if (ec || target.find('\n') != std::string::npos) {
                error = "cannot read the link " + rel;
                return false;
            }
            entries.emplace_back(rel, "link " + rel + " -> " + target + "\n");
        } else if (fs::is_directory(status)) {
            entries.emplace_back(rel, "dir " + rel + "\n");
        } else if (fs::is_regular_file(status)) {
            std::string digest;
            if (!FileSha256(entry.string(), digest)) {
                error = "cannot read " + rel;
                return false;
            }
            entries.emplace_back(rel, "file " + digest + " " + rel + "\n");
        } else {
            error = "cannot sign the special file " + rel;
            return false;
        }
    }
    std::sort(entries.begin(), entries.end());
    manifest.clear();
    for (const auto& entry : entries)
        manifest += entry.second;
    return true;
}

Verification Verify(const std::string& path, const std::string& trustStoreFile,
                    const std::string& signatureFile) {
    Verification result;
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) {
        result.status = Status::NoSuchPath;
        result.detail = "No such file or directory";
        return result;
    }
    const bool isFolder = S_ISDIR(st.st_mode);
    std::string signature;
    const std::string signaturePath = signatureFile.empty() ? SignaturePath(path, isFolder) : signatureFile;
    if (::access(signaturePath.c_str(), F_OK) != 0) {
        result.status = Status::NotSigned;
        result.detail = "code object is not signed at all";
        return result;
    }
    if (!ReadWhole(signaturePath, signature, kMaxSignatureSize)) {
        result.status = Status::Invalid;
        result.detail = "the signature cannot be read";
        return result;
    }
    ERR_clear_error();
    BioPtr signatureBio(BIO_new_mem_buf(signature.data(), static_cast<int>(signature.size())));
    CmsPtr cms(signatureBio ? d2i_CMS_bio(signatureBio.get(), nullptr) : nullptr);
    if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed ||
        CMS_is_detached(cms.get()) != 1) {
        result.status = Status::Invalid;
        result.detail = OpenSslError("the signature is not a detached signature");
        return result;
    }
    STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms.get());
    if (!infos || sk_CMS_SignerInfo_num(infos) != 1) {
        result.status = Status::Invalid;
        result.detail = "the signature must have exactly one signer";
        return result;
    }

    std::string manifest;
    std::string error;
    BioPtr content = ContentBio(path, isFolder, manifest, error);
    if (!content) {
        result.status = Status::Unreadable;
        result.detail = error;
        return result;
    }
    // The signature itself first; the signer's chain is checked below.
    if (CMS_verify(cms.get(), nullptr, nullptr, content.get(), nullptr,
                   CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
        result.status = Status::Invalid;
        result.detail = OpenSslError("invalid signature (code or signature have been modified)");
        return result;
    }
    STACK_OF(X509)* signers = CMS_get0_signers(cms.get());
    X509* signer = signers && sk_X509_num(signers) == 1 ? sk_X509_value(signers, 0) : nullptr;
    CertStackPtr carried(CMS_get1_certs(cms.get()));
    if (!signer) {
        sk_X509_free(signers);
        result.status = Status::Invalid;
        result.detail = "the signer's certificate is missing";
        return result;
    }
    X509Ptr leaf(X509_dup(signer));
    sk_X509_free(signers);
    if (!leaf) {
        result.status = Status::Invalid;
        result.detail = "the signer's certificate is missing";
        return result;
    }
    result.signer.authorities = CarriedChain(leaf.get(), carried.get());
    result.status = Status::Untrusted;

    StorePtr store(X509_STORE_new());
    if (trustStoreFile.empty()) {
        result.detail = "no trust store is configured";
        return result;
    }
    if (!store || X509_STORE_load_file(store.get(), trustStoreFile.c_str()) != 1) {
        result.detail = OpenSslError("the trust store cannot be read");
        return result;
    }
    StoreCtxPtr ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), carried.get()) != 1) {
        result.detail = OpenSslError("the chain cannot be checked");
        return result;
    }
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
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
    if (!chain || sk_X509_num(chain) < 1) {
        result.detail = "the chain cannot be built";
        return result;
    }
    result.signer.authorities.clear();
    for (int i = 0; i < sk_X509_num(chain); ++i)
        result.signer.authorities.push_back(CommonName(sk_X509_value(chain, i)));
    result.signer.anchorSha256 = CertificateSha256(sk_X509_value(chain, sk_X509_num(chain) - 1));
    result.status = Status::Valid;
    result.detail.clear();
    return result;
}

bool Sign(const std::string& path, const std::string& certificateFile, const std::string& keyFile,
          const std::string& extraCertificatesFile, std::string& error) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        error = "No such file or directory";
        return false;
    }
    const bool isFolder = S_ISDIR(st.st_mode);
    ERR_clear_error();
    BioPtr certBio(BIO_new_file(certificateFile.c_str(), "r"));
    X509Ptr cert(certBio ? PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr) : nullptr);
    BioPtr keyBio(BIO_new_file(keyFile.c_str(), "r"));
    KeyPtr key(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!cert || !key) {
        error = OpenSslError("cannot read the certificate or key");
        return false;
    }
    CertStackPtr extra(sk_X509_new_null());
    if (!extraCertificatesFile.empty()) {
        BioPtr extraBio(BIO_new_file(extraCertificatesFile.c_str(), "r"));
        if (!extraBio) {
            error = "cannot read " + extraCertificatesFile;
            return false;
        }
        while (X509* more = PEM_read_bio_X509(extraBio.get(), nullptr, nullptr, nullptr))
            sk_X509_push(extra.get(), more);
        ERR_clear_error();
    }
    std::string manifest;
    BioPtr content = ContentBio(path, isFolder, manifest, error);
    if (!content) return false;
    CmsPtr cms(CMS_sign(cert.get(), key.get(), extra.get(), content.get(), CMS_DETACHED | CMS_BINARY));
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
    long length = BIO_get_mem_data(out.get(), &data);
    const std::string signaturePath = SignaturePath(path, isFolder);
    if (isFolder) {
        std::error_code ec;
        fs::create_directories(fs::path(signaturePath).parent_path(), ec);
    }
    return WriteAtomically(signaturePath, std::string(data, static_cast<size_t>(length)), error);
}

std::string CertificateFileSha256(const std::string& pemFile) {
    BioPtr bio(BIO_new_file(pemFile.c_str(), "r"));
    X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    ERR_clear_error();
    return cert ? CertificateSha256(cert.get()) : std::string();
}

std::string TrustStoreFile() {
    auto profile = Profile::Current();
    const Json::Value& value = profile->Raw()["trustedCaFile"];
    return value.isString() ? value.asString() : std::string();
}

std::string ToolPath() {
    return lumaris::platform::ToolPath("codesign", "/usr/bin/codesign");
}

}  // namespace lumaris::platform::codesign
