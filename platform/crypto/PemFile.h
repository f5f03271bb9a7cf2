#pragma once
// Certificates and keys that a profile, a manifest or a command line names (a trusted CA file, a
// signing certificate, its key): read through the walks (homefiles::ReadNamedFile through trusted
// links: in the console user's home as her, a regular file only, opened without blocking, at most
// kMaxPemFileBytes) and handed to OpenSSL as bytes, never by name.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <string>

namespace lumaris::platform {

// The most a certificate or key file may hold.
constexpr size_t kMaxPemFileBytes = 16u << 20;

// The bytes of the file named path; false with why set ("<path>: <reason>") when it is refused or
// cannot be read.
bool ReadPemFile(const std::string& path, std::string& pem, std::string& why);

// The certificates of a PEM text, in order (the caller frees the stack with
// sk_X509_pop_free(..., X509_free)); nullptr when it holds none.
STACK_OF(X509) * PemCertificates(const std::string& pem);

// Adds every certificate of a PEM text to the store: how many were added (a duplicate counts).
int AddPemCertificates(X509_STORE* store, const std::string& pem);

// The private key of a PEM text (the caller frees it); nullptr when it holds none.
EVP_PKEY* PemPrivateKey(const std::string& pem);

}  // namespace lumaris::platform
