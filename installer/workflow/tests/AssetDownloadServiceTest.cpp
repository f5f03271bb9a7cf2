// The VOZ package download end to end: the workflow's VOZ state, the asset downloader and the
// package download manager against a local HTTPS package server, with the one retry and the proxy
// prompt.
#include <gtest/gtest.h>

#include <filesystem>

#include "installer/products/tests/MakerSigning.h"
#include "installer/config/tests/ModuleLogCapture.h"
#include "installer/workflow/tests/WorkflowHarness.h"
#include "testing/fixtures/HttpProfile.h"
#include "testing/fixtures/PackageFixture.h"
#include "testing/fixtures/TestPki.h"
#include "testing/support/JsonText.h"
#include "testing/support/TestCa.h"
#include "testing/zip/ZipWriter.h"

namespace {

namespace fs = std::filesystem;
using lumaris::testing::PackageAsset;
using lumaris::testing::PackageFixture;

// Fixture that starts the workflow at its VOZ state, with a signed package on a local server, so
// that download, unpacking, signature check and loading run as one chain.
class AssetDownloadService : public WorkflowTest {
protected:
    AssetDownloadService() : signing_(profile_.Dir()) {
        // One trust file for the package server's certificate and the maker's code signatures.
        profile_.Update(signing_.PackageServerKeys(profile_.Dir(), lumaris::testing::TestPki::Shared().CaFile()));
        ctx_->isAdmin = true;

        // The VOZ state takes the package's version and manifest address from the application
        // record. Setting it here takes the place of the application list state, which these tests
        // don't run.
        OqwApplication record;
        record.pxbVersion = "1.0";
        record.pxbManifestUrl = fixture_.ManifestUrl();
        wf().setApplicationRecord(record);
    }
    // Stops the workflow while signing_ and fixture_ still exist, since a download in progress
    // would be using the package server.
    ~AssetDownloadService() override { wf().stopAndJoin(); }

    // A ZIP package holding the signed VOZ library.
    void PublishVozPackage() {
        const std::string library = profile_.Dir() + "/build/OrvexVOZ.dylib";
        // Writes the library and its signature next to it; both are read back below to fill the
        // package.
        MakerSigning::PlaceVoz(library, &signing_.maker);
        const std::string zip = profile_.Dir() + "/build/voz.zip";
        // The signature must sit beside the library under the same name plus .sig. Mode 0100755
        // marks a regular file that is executable, as a library unpacked from the ZIP should be.
        ASSERT_TRUE(lumaris::testing::WriteZip(
            zip, {lumaris::testing::FileEntry("OrvexVOZ.dylib", lumaris::testing::ReadFile(library), 0100755),
                  lumaris::testing::FileEntry("OrvexVOZ.dylib.sig",
                                              lumaris::testing::ReadFile(library + ".sig"))}));
        PackageAsset asset;
        asset.name = "voz.zip";
        asset.content = lumaris::testing::ReadFile(zip);
        fixture_.Publish(asset);
    }

    // The VOZ work runs on its own thread, so the helper waits for it; without the wait the checks
    // would race with the download.
    void RunVozState() {
        wf().setState(DOWNLOAD_AND_LOAD_VOZ);
        wf().processCurrentState();
        wf().vozLoader().waitForVozThread();
    }

    // Returns the data of all error alerts sent to the view so far, oldest first. Messages that
    // came from the view are skipped.
    std::vector<std::string> Alerts() const {
        std::vector<std::string> out;
        for (const auto& m : view_->messages())
            if (!m.fromView && m.name == "showErrorAlert") out.push_back(m.data);
        return out;
    }

    MakerSigning signing_;
    PackageFixture fixture_;
};

TEST_F(AssetDownloadService, VozPackageIsDownloadedUnpackedCheckedAndLoaded) {
    PublishVozPackage();
    ModuleLogCapture log;

    RunVozState();

    // The part after << is evaluated just when the check fails, and then the list isn't empty, so
    // front() is valid.
    EXPECT_TRUE(Alerts().empty()) << Alerts().front();
    EXPECT_FALSE(fixture_.Server().RequestsFor(PackageFixture::ManifestPath()).empty());
    // The wording says "with error" even on success; error 0 is what tells that the download went
    // well.
    EXPECT_TRUE(log.Has(30, "PDM completed with error in downloading VOZ with error 0"));
    EXPECT_TRUE(log.Has(30, "VOZ validation successful"));
    EXPECT_TRUE(wf().vozLibrary().IsLoaded());
    EXPECT_EQ(wf().getState(), static_cast<uint32_t>(INSTALL_OQW));
    EXPECT_TRUE(fs::exists(ctx_->getTempLocation() + "/QWPXB/OrvexVOZ.dylib"));
}

TEST_F(AssetDownloadService, FirstAttemptFailsAndTheRetryLoadsTheLibrary) {
    PublishVozPackage();
    // The first attempt's manifest request fails; everything after is served.
    fixture_.Server().Enqueue(PackageFixture::ManifestPath(), lumaris::testing::Answer::Status(500));
    ModuleLogCapture log;

    RunVozState();

    EXPECT_TRUE(log.Has(50, "Failed to download asset with error 201"));
    EXPECT_TRUE(log.Has(30, "PDM completed with error in downloading VOZ with error 0"));
    // One manifest request failed and one succeeded, so the workflow retried exactly once.
    EXPECT_EQ(fixture_.Server().RequestsFor(PackageFixture::ManifestPath()).size(), 2u);
    EXPECT_TRUE(Alerts().empty()) << Alerts().front();
    EXPECT_TRUE(wf().vozLibrary().IsLoaded());
    EXPECT_EQ(wf().getState(), static_cast<uint32_t>(INSTALL_OQW));
}

TEST_F(AssetDownloadService, FailedPackageDownloadIsRetriedOnceWhenTransient) {
    PublishVozPackage();
    struct Row {
        int status;
        bool retried;
        const char* code;
    };
    // A server error is a transient download failure (201); a missing manifest is not (213).
    const Row rows[] = {{500, true, "201"}, {404, false, "213"}};
    for (const Row& row : rows) {
        fixture_.SetStatus(PackageFixture::ManifestPath(), row.status);
        // Clears the request log so that the counts below belong to this row alone.
        fixture_.Server().ClearLog();
        // A dialog left open by the previous row would keep the VOZ state from running.
        wf().setCurrentUIAction(UI_ACTION_NONE);
        // Alerts add up over the rows, so the check is for exactly one more than before: a retried
        // download must not alert twice.
        const size_t alertsBefore = Alerts().size();
        ModuleLogCapture log;

        RunVozState();

        int retries = 0;
        // rfind with position 0 tests for a prefix. The line is logged once per retry, so counting
        // it counts the retries.
        for (const auto& l : log.All())
            if (l.level == 50 && l.message.rfind("Failed to download asset with error ", 0) == 0) ++retries;
        EXPECT_EQ(retries, row.retried ? 1 : 0) << row.status;
        if (row.retried) {
            EXPECT_TRUE(log.Has(50, std::string("Failed to download asset with error ") + row.code));
            // A lower bound, because the download manager may repeat a request by itself within
            // one attempt.
            EXPECT_GE(fixture_.Server().RequestsFor(PackageFixture::ManifestPath()).size(), 2u);
        }
        const std::vector<std::string> alerts = Alerts();
        ASSERT_EQ(alerts.size(), alertsBefore + 1) << row.status;
        EXPECT_EQ(lumaris::testing::ParseJson(alerts.back())["errorCode"].asString(), row.code);
        EXPECT_FALSE(wf().vozLibrary().IsLoaded());
        // A failed download leaves the workflow in the downloading state and never reaches the
        // install.
        EXPECT_EQ(wf().getState(), static_cast<uint32_t>(DOWNLOADING_VOZ));
    }
}

TEST_F(AssetDownloadService, ProxyThatAlwaysWantsCredentialsIsNotRetriedAndPrompts) {
    PublishVozPackage();
    // This proxy asks for credentials whatever it is sent, so repeating the download can't help;
    // the user has to act.
    lumaris::testing::AlwaysAuthProxy proxy;
    Json::Value keys(Json::objectValue);
    lumaris::testing::SetProxy(keys, proxy.Url());
    profile_.Update(keys);
    ModuleLogCapture log;

    RunVozState();

    // The retry line must be missing: error -8 goes to the user at once.
    for (const auto& l : log.All())
        EXPECT_NE(l.message.rfind("Failed to download asset with error", 0), 0u) << l.message;
    EXPECT_TRUE(log.Has(50, "PDM paused with error in downloading VOZ with error -8") ||
                log.Has(50, "PDM stopped with fatal error in downloading VOZ with error -8"));
    // A recoverable failure prompts for credentials, else the error dialog shows 212.
    if (view_->count("showProxyAlert") == 1) {
        // With the prompt, 212 is kept as the workflow's error code and no error dialog opens; in
        // the other branch the dialog itself carries 212. The user sees one or the other.
        EXPECT_EQ(wf().getErrorCode(), 212);
        EXPECT_TRUE(Alerts().empty());
    } else {
        ASSERT_EQ(Alerts().size(), 1u);
        EXPECT_EQ(lumaris::testing::ParseJson(Alerts()[0])["errorCode"].asString(), "212");
    }
    // Nothing got past the proxy, so the package server saw no request at all.
    EXPECT_TRUE(fixture_.Server().Requests().empty());
    // One request and at most two credential passes, never a storm of sign-ins.
    EXPECT_LE(proxy.RequestLines().size(), 3u);
}

}  // namespace
