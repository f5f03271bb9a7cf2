/*
 * Makes P-256 keys and X.509 certificates signed with SHA-256, and writes each pair as two PEM
 * files. The TestCa constructor creates the self-signed root and keeps it in memory, so signing
 * with the root never reads its files again; an intermediate given as issuer is loaded from its
 * files on each call. All certificates of one TestCa draw their serial from a single counter,
 * which also goes into the names of the issued files. Failures that are checked for end in
 * std::runtime_error.
 */
#include "testing/support/TestCa.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/codesign/CodeSignature.h"

namespace lumaris::testing {
namespace {

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

KeyPtr NewKey() {
    KeyPtr key(EVP_EC_gen("P-256"));
    if (!key) throw std::runtime_error("cannot make a key");
    return key;
}

// Builds one extension from OpenSSL's configuration text, such as "critical,CA:TRUE", and appends
// it to cert. A value OpenSSL cannot turn into an extension throws.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // "hash" works on the subject's public key and "keyid:always" on the issuer certificate, so
    // both have to be in the context before the text is parsed.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw std::runtime_error("cannot make an extension");
    X509_add_ext(cert, ext, -1);
    // X509_add_ext stored a copy, so this one is still ours to free.
    X509_EXTENSION_free(ext);
}

struct Made {
    X509Ptr cert;
    KeyPtr key;
};

// A certificate for commonName, signed by issuer (itself when null).
Made MakeCertificate(const std::string& commonName, X509* issuer, EVP_PKEY* issuerKey, bool isCa,
                     CertificateUse use, int daysValid, int serial) {
    Made made{X509Ptr(X509_new()), NewKey()};
    X509* cert = made.cert.get();
    // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    if (daysValid >= 0) {
        X509_gmtime_adj(X509_getm_notBefore(cert), -86400L);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * daysValid);
    } else {
        // The window is one day long and wholly in the past: daysValid -1 runs from two days ago
        // to one day ago. With the start fixed at a day ago, as above, -2 would end before it
        // began.
        X509_gmtime_adj(X509_getm_notBefore(cert), 86400L * (daysValid - 1));
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * daysValid);
    }
    // Has to come before the extensions, because the subject key identifier is a hash of this key.
    X509_set_pubkey(cert, made.key.get());
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    X509* signer = issuer ? issuer : cert;
    X509_set_issuer_name(cert, X509_get_subject_name(signer));
    AddExtension(cert, signer, NID_subject_key_identifier, "hash");
    // Copies the signer's subject key identifier. For a root the signer is cert itself, so the
    // identifier must already have been added by the line above.
    AddExtension(cert, signer, NID_authority_key_identifier, "keyid:always");
    if (isCa) {
        AddExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
        AddExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        AddExtension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
        AddExtension(cert, signer, NID_key_usage, "critical,digitalSignature");
        if (use == CertificateUse::CodeSigning) AddExtension(cert, signer, NID_ext_key_usage, "codeSigning");
        if (use == CertificateUse::ServerAuth) AddExtension(cert, signer, NID_ext_key_usage, "serverAuth");
    }
    // Signing comes last because the signature covers all fields and extensions set before it.
    // Without an issuer key the certificate's own key signs, which makes it self-signed.
    if (X509_sign(cert, issuerKey ? issuerKey : made.key.get(), EVP_sha256()) == 0) {
        throw std::runtime_error("cannot sign a certificate");
    }
    return made;
}

void WritePem(const Made& made, const TestCertificate& files) {
    BIO* cert = BIO_new_file(files.certificateFile.c_str(), "w");
    BIO* key = BIO_new_file(files.keyFile.c_str(), "w");
    // The result is gathered first and thrown on only after both files are closed, so a failure
    // leaks neither BIO.
    bool ok = cert && key && PEM_write_bio_X509(cert, made.cert.get()) == 1 &&
              PEM_write_bio_PrivateKey(key, made.key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    BIO_free(cert);
    BIO_free(key);
    if (!ok) throw std::runtime_error("cannot write " + files.certificateFile);
}

Made ReadPem(const TestCertificate& files) {
    BIO* cert = BIO_new_file(files.certificateFile.c_str(), "r");
    BIO* key = BIO_new_file(files.keyFile.c_str(), "r");
    // A file that cannot be opened or parsed leaves a null pointer here, which is turned into an
    // exception once the BIOs are freed.
    Made made{X509Ptr(cert ? PEM_read_bio_X509(cert, nullptr, nullptr, nullptr) : nullptr),
              KeyPtr(key ? PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr) : nullptr)};
    BIO_free(cert);
    BIO_free(key);
    if (!made.cert || !made.key) throw std::runtime_error("cannot read " + files.certificateFile);
    return made;
}

// Makes a name fit for a file: "alice.example" becomes "alice_example". Different names may give
// the same stem; the number added by the callers keeps their files apart.
std::string Stem(const std::string& commonName) {
    std::string out;
    for (char c : commonName)
        out.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
    return out;
}

}  // namespace

// Holds the OpenSSL objects here so that the header does not need OpenSSL's types.
struct TestCa::State {
    std::string folder;
    std::string fileStem;
    Made root;
};

TestCa::TestCa(const std::string& folder, const std::string& commonName, const std::string& fileStem)
    : state_(std::make_unique<State>()) {
    state_->folder = folder;
    state_->fileStem = fileStem;
    state_->root =
        MakeCertificate(commonName, nullptr, nullptr, true, CertificateUse::NoExtendedUsage, 3650, serial_++);
    root_ = {commonName, folder + "/" + fileStem + ".pem", folder + "/" + fileStem + ".key"};
    WritePem(state_->root, root_);
}

// Defined where State is complete, as unique_ptr needs that to delete it.
TestCa::~TestCa() = default;

std::string TestCa::RootSha256() const {
    return lumaris::platform::codesign::CertificateFileSha256(root_.certificateFile);
}

TestCertificate TestCa::IssueLeaf(const std::string& commonName, CertificateUse use, int daysValid,
                                  const TestCertificate* issuer) {
    // Owns a loaded issuer until the leaf is signed; issuerCert and issuerKey only point into it.
    Made signer;
    X509* issuerCert = state_->root.cert.get();
    EVP_PKEY* issuerKey = state_->root.key.get();
    if (issuer) {
        signer = ReadPem(*issuer);
        issuerCert = signer.cert.get();
        issuerKey = signer.key.get();
    }
    Made leaf = MakeCertificate(commonName, issuerCert, issuerKey, false, use, daysValid, serial_++);
    // The counter has already moved on: the first certificate issued after the root has serial 2
    // and a name such as "ca-alice_example-3.pem".
    const std::string stem =
        state_->folder + "/" + state_->fileStem + "-" + Stem(commonName) + "-" + std::to_string(serial_);
    TestCertificate files{commonName, stem + ".pem", stem + ".key"};
    WritePem(leaf, files);
    return files;
}

// Signed by the root and marked as a CA, so the returned files can be passed to IssueLeaf as
// issuer.
TestCertificate TestCa::IssueIntermediate(const std::string& commonName) {
    Made made = MakeCertificate(commonName, state_->root.cert.get(), state_->root.key.get(), true,
                                CertificateUse::NoExtendedUsage, 3650, serial_++);
    const std::string stem =
        state_->folder + "/" + state_->fileStem + "-" + Stem(commonName) + "-" + std::to_string(serial_);
    TestCertificate files{commonName, stem + ".pem", stem + ".key"};
    WritePem(made, files);
    return files;
}

void ConcatenateFiles(const std::string& output, std::initializer_list<std::string> inputs) {
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    for (const auto& input : inputs) {
        std::ifstream in(input, std::ios::binary);
        // Inserting a buffer that yields no characters sets failbit on out, so a missing or empty
        // input also ends in the exception below.
        out << in.rdbuf();
    }
    if (!out) throw std::runtime_error("cannot write " + output);
}

}  // namespace lumaris::testing
