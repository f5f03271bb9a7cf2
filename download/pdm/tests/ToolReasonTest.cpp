// Every failure of the download and image tools says why in one line on standard error: an HTTP status,
// a URL that is not https or no URL, an announced size that is not the file's, a run that outlasts its
// time, a server certificate no trusted CA signed, a source folder or mount point that is not there.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/diskimage/ImageFile.h"
#include "testing/fixtures/FixtureServer.h"
#include "testing/fixtures/HttpProfile.h"
#include "testing/fixtures/PackageFixture.h"
#include "testing/fixtures/TestPki.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/RunProcess.h"
#include "testing/support/TempDir.h"
#include "testing/support/ToolPaths.h"

namespace {

using lumaris::testing::Answer;
using lumaris::testing::FixtureServer;
using lumaris::testing::PackageAsset;
using lumaris::testing::PackageFixture;

// Filled in when the test runs, because the server origins and the folder are not known before.
// The rows receive it as an argument, so one table can describe both the command and the expected
// text.
struct Places {
    std::string dir;          // the test's own folder
    std::string origin;       // the trusted server
    std::string untrusted;    // a server whose certificate no trusted CA signed
    std::string manifestUrl;  // a package whose manifest and asset answer 404
    // A copy on disk of the same manifest. A run that reads it never asks the server for the
    // manifest and gets as far as the asset's 404.
    std::string manifestFile;
};

// One failing command and the reason it must give. The reason is searched for as a part of
// standard error, so it may stop before details that the row can't know.
struct Row {
    const char* what;
    std::function<std::vector<std::string>(const Places&)> argv;
    std::function<std::string(const Places&)> reason;  // what standard error must hold
};

// Puts the tool's path in front, as the first element of the command line.
std::vector<std::string> Pdm(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), LUMARIS_PDM_DOWNLOAD_TOOL);
    return arguments;
}

// Sets up servers, files and folders so that each row has one cause of failure, then runs every
// tool as a process of its own. A row needs both an exit code other than 0 and its reason on
// standard error.
TEST(ToolReason, EveryFailureSaysWhyOnStandardError) {
    lumaris::testing::ProfileScope profile(lumaris::testing::HttpProfileKeys());
    lumaris::testing::MakeDirs(profile.Root() + "/tmp");
    FixtureServer server;
    server.Route("/missing.bin", [](const lumaris::testing::LoggedRequest&) { return Answer::Status(404); });
    server.ServeFile("/five.bin", "12345");
    server.Route("/slow.bin", [](const lumaris::testing::LoggedRequest&) {
        Answer answer = Answer::Status(200, "12345");
        // Far longer than the 2 seconds the timeout row allows, so the tool's own limit ends that
        // run and not an answer from the server.
        answer.delay = std::chrono::seconds(60);  // ended by the server's stop
        return answer;
    });
    // This server's certificate comes from a separate CA. It serves the same five bytes as the
    // first server, which leaves the certificate as the only reason to fail.
    const lumaris::testing::TestPki foreign({}, "Foreign CA");
    FixtureServer untrusted(foreign.Server());
    untrusted.ServeFile("/five.bin", "12345");
    // The package is published first, so that its manifest text describes a real asset, and only
    // then are the manifest and the asset switched to 404. Kind 0 stops at the first of them and
    // kind 2, which has the manifest at hand, at the second.
    PackageFixture package;
    PackageAsset asset;
    asset.name = "package.zip";
    asset.content = std::string(4096, 'z');
    package.Publish(asset);
    package.SetStatus(PackageFixture::ManifestPath(), 404);
    package.SetStatus(package.AssetPath(), 404);

    Places at;
    at.dir = profile.Dir();
    at.origin = server.Origin();
    at.untrusted = untrusted.Origin();
    at.manifestUrl = package.ManifestUrl();
    at.manifestFile = profile.Dir() + "/manifest.xml";
    lumaris::testing::WriteFile(at.manifestFile, package.ManifestText());
    // Kind 2 does not create its folder. Without this one, start would fail before the asset is
    // requested and the row would see another reason.
    lumaris::testing::MakeDirs(at.dir + "/k2");
    // Lies where the attach row looks for it, so that row fails over the mount point and not over
    // a missing image.
    const std::string image = profile.Dir() + "/empty.dmg";
    ASSERT_TRUE(lumaris::platform::diskimage::WriteImageFile(image, "<plist/>"));

    // Builds the reason for a path on the first server, or for the package's manifest if the path
    // is empty. The inner function holds its own copy of the path because it is called long after
    // this one has returned.
    const auto status404 = [](const std::string& url) {
        return [url](const Places& p) {
            return "The server answered with HTTP status 404 for " + (url.empty() ? p.manifestUrl : p.origin + url);
        };
    };
    const Row rows[] = {
        {"pdm kind 1, a 404",
         [](const Places& p) {
             return Pdm({"--kind", "1", "--url", p.origin + "/missing.bin", "--location", p.dir + "/k1",
                         "--no-signature-check"});
         },
         status404("/missing.bin")},
        {"pdm kind 2, the asset's 404",
         [](const Places& p) {
             // The reason expected below ends before the address, since the asset's URL is not
             // among the places.
             return Pdm({"--kind", "2", "--manifest-file", p.manifestFile, "--location", p.dir + "/k2"});
         },
         [](const Places&) { return std::string("The server answered with HTTP status 404 for "); }},
        {"pdm kind 0, the manifest's 404", [](const Places& p) {
             return Pdm({"--kind", "0", "--url", p.manifestUrl, "--location", p.dir + "/k0", "--no-signature-check"});
         },
         status404("")},
        {"pdm kind 0, the manifest's 404, verbose",
         [](const Places& p) {
             // The same command as the row before, plus --verbose: the extra output must not push
             // out the reason.
             return Pdm({"--kind", "0", "--url", p.manifestUrl, "--location", p.dir + "/k0", "--no-signature-check",
                         "--verbose"});
         },
         status404("")},
        {"gde_download, a 404",
         [](const Places& p) {
             return std::vector<std::string>{LUMARIS_GDE_DOWNLOAD_TOOL, p.origin + "/missing.bin", p.dir + "/g"};
         },
         [](const Places& p) { return "gde_download: The server answered with HTTP status 404 for " + p.origin; }},
        {"pdm, a URL that is not https",
         [](const Places& p) {
             // The scheme alone is refused, so nothing has to listen at this address.
             return Pdm({"--kind", "1", "--url", "http://127.0.0.1:9/x.bin", "--location", p.dir + "/h"});
         },
         [](const Places&) {
             return std::string("pdm_download: Refusing to download 'http://127.0.0.1:9/x.bin': only https URLs");
         }},
        {"pdm, no URL",
         [](const Places& p) { return Pdm({"--kind", "1", "--url", "notaurl", "--location", p.dir + "/h"}); },
         [](const Places&) { return std::string("pdm_download: Refusing to download 'notaurl': only https URLs"); }},
        {"gde_download, no URL",
         [](const Places& p) { return std::vector<std::string>{LUMARIS_GDE_DOWNLOAD_TOOL, "notaurl", p.dir + "/g"}; },
         [](const Places&) {
             // The two tools word the same mistake differently. This one reports an invalid
             // parameter, while pdm_download refuses whatever is not an https URL.
             return std::string("gde_download: Input parameter structure contains invalid values as preference: "
                                "the URL notaurl is not a URL");
         }},
        {"pdm kind 1, an announced size that is not the file's",
         [](const Places& p) {
             // The file holds "12345", 5 bytes, and the command expects 6. Both numbers appear in
             // the reason, so changing the file's content means changing this row too.
             return Pdm({"--kind", "1", "--url", p.origin + "/five.bin", "--location", p.dir + "/s",
                         "--expected-size", "6", "--no-signature-check"});
         },
         [](const Places&) { return std::string("pdm_download: The server announces 5 bytes for a file of 6 bytes"); }},
        {"pdm kind 1, a run that outlasts --timeout",
         [](const Places& p) {
             // The 2 passed here comes back in the expected text, so the two have to be changed
             // together.
             return Pdm({"--kind", "1", "--url", p.origin + "/slow.bin", "--location", p.dir + "/t", "--timeout", "2",
                         "--no-signature-check"});
         },
         [](const Places&) {
             return std::string("pdm_download: the run did not end within the 2 seconds --timeout allows");
         }},
        {"pdm kind 1, a certificate no trusted CA signed",
         [](const Places& p) {
             // The expected text ends after the last colon, which leaves the exact certificate
             // problem open.
             return Pdm({"--kind", "1", "--url", p.untrusted + "/five.bin", "--location", p.dir + "/c",
                         "--no-signature-check"});
         },
         [](const Places&) { return std::string("pdm_download: An SSL error has occured.: SSL certificate problem: "); }},
        {"gde_download, a certificate no trusted CA signed",
         [](const Places& p) {
             return std::vector<std::string>{LUMARIS_GDE_DOWNLOAD_TOOL, p.untrusted + "/five.bin", p.dir + "/g"};
         },
         [](const Places&) { return std::string("gde_download: An SSL error has occured.: SSL certificate problem: "); }},
        {"hdiutil create, a source folder that is not there",
         [](const Places& p) {
             // Nothing in the test creates this folder. The create and attach rows both depend on
             // it being absent.
             return std::vector<std::string>{lumaris::testing::HdiutilTool(), "create", "-srcfolder", p.dir + "/gone",
                                             p.dir + "/out.dmg"};
         },
         [](const Places& p) { return "hdiutil: create failed - cannot make a volume: " + p.dir + "/gone: no such folder"; }},
        {"hdiutil attach, a mount point that is not there",
         [](const Places& p) {
             // The mount point is gone/mnt, but the reason names its missing parent, gone.
             return std::vector<std::string>{lumaris::testing::HdiutilTool(), "attach", p.dir + "/empty.dmg",
                                             "-mountpoint", p.dir + "/gone/mnt"};
         },
         [](const Places& p) { return "hdiutil: attach failed - mount point " + p.dir + "/gone: no such folder"; }},
    };
    // The checks in this loop are EXPECTs, so one failing row does not hide the others, and the
    // trace names the row concerned.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const auto run = lumaris::testing::RunProcess(row.argv(at));
        EXPECT_NE(run.exitCode, 0);
        // Worked out only now that all places are filled in. On a mismatch both output streams are
        // printed, which shows what the tool said instead.
        const std::string reason = row.reason(at);
        EXPECT_NE(run.err.find(reason), std::string::npos) << "wanted: " << reason << "\nout: " << run.out
                                                           << "\nerr: " << run.err;
    }
}

}  // namespace
