#pragma once
// The maker's code-signing authority and a foreign one, made at test time in a profile's folder:
// both roots are trusted, the maker's root is the pinned anchor, and the profile's codesign tool is
// the stand-in of tools/.
#include <gtest/gtest.h>
#include <json/value.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/codesign/CodeSignature.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/TestCa.h"
#include "testing/support/ToolPaths.h"

class MakerSigning {
public:
    static constexpr const char* kMakerName = "Orvex Systems Incorporated";

    explicit MakerSigning(const std::string& folder)
        : makerCa_(folder, "Orvex Test Root", "maker-ca"), foreignCa_(folder, "Foreign Root", "foreign-ca") {
        maker = makerCa_.IssueLeaf(kMakerName);
        foreign = foreignCa_.IssueLeaf("Foreign Corp");
        trustStore_ = folder + "/trust.pem";
        lumaris::testing::ConcatenateFiles(
            trustStore_, {makerCa_.Root().certificateFile, foreignCa_.Root().certificateFile});
    }

    // The profile keys; tools holds the other tools of the profile.
    Json::Value ProfileKeys(Json::Value tools = Json::Value(Json::objectValue)) const {
        tools["codesign"] = lumaris::testing::CodesignTool();
        Json::Value keys(Json::objectValue);
        keys["tools"] = tools;
        keys["trustedCaFile"] = trustStore_;
        keys["codeSigningAnchorSha256"] = makerCa_.RootSha256();
        return keys;
    }

    // ProfileKeys for a run that also downloads from the fixture servers: one trust file with the
    // signing roots and the servers' CA (made in folder), and no proxy.
    Json::Value PackageServerKeys(const std::string& folder, const std::string& serverCaFile) const {
        const std::string trust = folder + "/trust-all.pem";
        lumaris::testing::ConcatenateFiles(trust, {trustStore_, serverCaFile});
        Json::Value keys = ProfileKeys();
        keys["trustedCaFile"] = trust;
        keys["proxy"] = Json::Value(Json::objectValue);
        return keys;
    }

    const std::string& TrustStore() const { return trustStore_; }

    // The VOZ test double copied to path, signed by cert (unsigned when null).
    static void PlaceVoz(const std::string& path, const lumaris::testing::TestCertificate* cert) {
        namespace fs = std::filesystem;
        fs::create_directories(fs::path(path).parent_path());
        fs::remove(path);
        fs::remove(path + ".sig");
        fs::copy_file(lumaris::testing::VozDoubleLibrary(), path);
        if (cert) Sign(path, *cert);
    }

    static void Sign(const std::string& path, const lumaris::testing::TestCertificate& cert) {
        std::string error;
        ASSERT_TRUE(lumaris::platform::codesign::Sign(path, cert.certificateFile, cert.keyFile, "", error))
            << error;
    }

    lumaris::testing::TestCertificate maker;
    lumaris::testing::TestCertificate foreign;

private:
    lumaris::testing::TestCa makerCa_;
    lumaris::testing::TestCa foreignCa_;
    std::string trustStore_;
};
