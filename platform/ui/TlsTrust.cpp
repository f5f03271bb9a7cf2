/*
 * Verifies a server chain with OpenSSL against a store filled from one CA file. The first
 * certificate is the one judged, and the others serve as untrusted links towards an anchor in that
 * store. Anything missing or unparsable on the way counts as not trusted. The reason text is
 * written just for a CA file that gives no certificates, so other failures leave it as it was.
 */
#include "platform/ui/TlsTrust.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>

#include "platform/crypto/PemFile.h"
#include "platform/homefiles/ShownPath.h"

namespace lumaris::platform::ui {
namespace {

// Reads the first certificate in the text, or gives null; the caller frees it.
X509* ParsePem(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) return nullptr;
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return cert;
}

}  // namespace

bool ChainTrustedByCaFile(const std::vector<std::string>& chainPem, const std::string& host,
                          const std::string& caFile, std::string* why) {
    if (chainPem.empty() || host.empty() || caFile.empty()) return false;
    // A new store is empty, so the system's own CAs play no part.
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
    std::string anchors;
    std::string refused;
    if (!store || !ReadPemFile(caFile, anchors, refused) || AddPemCertificates(store.get(), anchors) == 0) {
        if (why != nullptr) *why = "the trusted CA file cannot be read: " + (refused.empty() ? homefiles::ShownPath(caFile) + ": no certificate" : refused);
        return false;
    }
    std::unique_ptr<X509, decltype(&X509_free)> leaf(ParsePem(chainPem[0]), &X509_free);
    if (!leaf) return false;
    // A successful push hands the certificate to the stack, whose deleter frees it. After a failed
    // push it is freed by hand.
    std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)>
        untrusted(sk_X509_new_null(), [](STACK_OF(X509)* s) { sk_X509_pop_free(s, X509_free); });
    for (size_t i = 1; i < chainPem.size(); ++i) {
        X509* cert = ParsePem(chainPem[i]);
        if (cert == nullptr || !sk_X509_push(untrusted.get(), cert)) {
            X509_free(cert);
            return false;
        }
    }
    // Declared last and so destroyed first, while the store and certificates it points to still
    // exist.
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(X509_STORE_CTX_new(),
                                                                            &X509_STORE_CTX_free);
    if (!context || X509_STORE_CTX_init(context.get(), store.get(), leaf.get(), untrusted.get()) != 1)
        return false;
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context.get());
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    // An address is matched against IP entries, a name against DNS entries.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
        // Reached when host does not parse as an IP address.
        if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) return false;
    }
    // Compared with 1 because an error can give a negative result, which would otherwise read as
    // true.
    return X509_verify_cert(context.get()) == 1;
}

}  // namespace lumaris::platform::ui
