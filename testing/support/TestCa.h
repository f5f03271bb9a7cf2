#pragma once
// Certificate authorities made at test time (OpenSSL): a self-signed root that issues intermediate
// and leaf certificates, each written as PEM files into a folder of the test.
#include <memory>
#include <string>

namespace lumaris::testing {

struct TestCertificate {
    std::string commonName;
    std::string certificateFile;  // PEM
    std::string keyFile;          // PEM, unencrypted
};

enum class CertificateUse { CodeSigning, ServerAuth, NoExtendedUsage };

class TestCa {
public:
    // A root named commonName; its files are "<folder>/<fileStem>.pem" and "<fileStem>.key".
    TestCa(const std::string& folder, const std::string& commonName, const std::string& fileStem = "ca");
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    const TestCertificate& Root() const { return root_; }
    // Lower-case hex SHA-256 of the root certificate (DER).
    std::string RootSha256() const;

    // A leaf certificate signed by this authority (or by `issuer`, an intermediate made by
    // IssueIntermediate), valid from a day ago for daysValid days (negative: already expired).
    TestCertificate IssueLeaf(const std::string& commonName, CertificateUse use = CertificateUse::CodeSigning,
                              int daysValid = 365, const TestCertificate* issuer = nullptr);
    TestCertificate IssueIntermediate(const std::string& commonName);

private:
    struct State;
    std::unique_ptr<State> state_;
    TestCertificate root_;
    int serial_ = 1;
};

// Concatenates PEM files into one (a trust store of several anchors, or a chain file).
void ConcatenateFiles(const std::string& output, std::initializer_list<std::string> inputs);

}  // namespace lumaris::testing
