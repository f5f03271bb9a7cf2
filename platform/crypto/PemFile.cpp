/*
 * Turns PEM files into OpenSSL objects in two separate steps: ReadPemFile fetches the bytes, and
 * the other functions parse text already in memory. AddPemCertificates builds on PemCertificates
 * and frees the stack it gets from it.
 */
#include "platform/crypto/PemFile.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>

#include "platform/homefiles/FileAtPath.h"
#include "platform/homefiles/ShownPath.h"

namespace lumaris::platform {
namespace {

BIO* MemoryOf(const std::string& pem) {
    // BIO_new_mem_buf takes an int length and does not copy the bytes, so `pem` must outlive the
    // BIO.
    if (pem.size() > static_cast<size_t>(INT_MAX)) return nullptr;
    return BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
}

}  // namespace

bool ReadPemFile(const std::string& path, std::string& pem, std::string& why) {
    if (homefiles::ReadNamedFile(path, kMaxPemFileBytes, true, pem, why)) return true;
    // A reason that names no path (a walk's reason at the file, a read's) gets the path.
    if (why.empty() || why[0] != '/') why = homefiles::ShownPath(path) + ": " + why;
    return false;
}

STACK_OF(X509) * PemCertificates(const std::string& pem) {
    BIO* bio = MemoryOf(pem);
    if (bio == nullptr) return nullptr;
    STACK_OF(X509)* certs = sk_X509_new_null();
    // The loop ends at the first certificate that cannot be parsed as well as at the end of the
    // text; those read before it are kept.
    while (certs != nullptr) {
        X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        if (cert == nullptr) break;
        // A successful push hands the certificate to the stack; one that was not taken is freed
        // here.
        if (!sk_X509_push(certs, cert)) X509_free(cert);
    }
    BIO_free(bio);
    ERR_clear_error();  // the end of the text
    if (certs != nullptr && sk_X509_num(certs) == 0) {
        sk_X509_free(certs);
        return nullptr;
    }
    return certs;
}

int AddPemCertificates(X509_STORE* store, const std::string& pem) {
    STACK_OF(X509)* certs = PemCertificates(pem);
    if (certs == nullptr) return 0;
    int added = 0;
    for (int i = 0; i < sk_X509_num(certs); ++i)
        if (X509_STORE_add_cert(store, sk_X509_value(certs, i)) == 1) ++added;  // the store takes its own reference
    sk_X509_pop_free(certs, X509_free);
    ERR_clear_error();
    return added;
}

EVP_PKEY* PemPrivateKey(const std::string& pem) {
    BIO* bio = MemoryOf(pem);
    if (bio == nullptr) return nullptr;
    // Unlike the certificate functions, this leaves OpenSSL's error queue as the read left it.
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return key;
}

}  // namespace lumaris::platform
