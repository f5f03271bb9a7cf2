// The installer's telemetry end to end: the real Install executable, run silently as root in a
// temporary system root, sends its events through the telemetry SDK and its own HTTPS transport to
// the fake ingest service, which plays the SDK's production and stage ingest hosts.
#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "analytics/IngestSettings.h"
#include "installer/products/tests/MakerSigning.h"
#include "testing/fixtures/TestPki.h"
#include "testing/fixtures/ingest/FakeIngestServer.h"
#include "testing/support/JsonText.h"
#include "testing/support/LockHolder.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/RunProcess.h"
#include "testing/support/ToolPaths.h"
#include "vantrel/ingest/main/Inspect.h"
#include "vantrel/service/ServiceRequests.h"

namespace fs = std::filesystem;
using lumaris::testing::FakeIngestServer;
using lumaris::testing::IngestAnswer;
using lumaris::testing::IngestRequest;
using lumaris::testing::ProcessResult;
using lumaris::testing::ProfileScope;
using lumaris::testing::ReadFile;
using lumaris::testing::WriteFile;

namespace {

constexpr const char* kBundleName = "Lumaris Installer.app";
// Each test that installs compares standard output with this whole text, so one extra line printed
// by a silent run fails it.
constexpr const char* kSuccess = "Starting installer...\nInstallation successful.\n";

Json::Value Parse(const std::string& text) { return lumaris::testing::ParseJson(text); }

// The events of every request.
std::vector<Json::Value> Events(const std::vector<IngestRequest>& requests) {
    // Flattens the batches in the order of the requests. The bodies are parsed as plain JSON,
    // although the SDK's posts arrive compressed: the fake server hands them over already
    // gunzipped.
    std::vector<Json::Value> events;
    for (const auto& request : requests) {
        const Json::Value body = Parse(request.body);
        for (const auto& event : body["events"]) events.push_back(event);
    }
    return events;
}

bool HasInstallerEvent(const std::vector<Json::Value>& events, const std::string& contextGuid) {
    // The events are const, so looking up a missing member yields a null value instead of adding
    // one. Its string is empty, and an event without the attribute simply does not match.
    for (const auto& event : events)
        if (event["data"]["event.context_guid"].asString() == contextGuid) return true;
    return false;
}

bool HasLifecycle(const std::vector<Json::Value>& events, const std::string& value) {
    for (const auto& event : events) {
        const Json::Value& data = event["data"];
        // Both attributes must belong to the same event; a subtype of that value in another
        // workflow does not count.
        if (data["event.workflow"].asString() == "Lifecycle" && data["event.subtype"].asString() == value)
            return true;
    }
    return false;
}

// The steps of a test build on each other: StartServer comes first because Profile records the
// server's port, then Layout makes the signed bundle whose executable Run starts. The stores and
// the log lie in the temporary profile, so a second Run in the same test finds what the first one
// left.
class TelemetryRun : public ::testing::Test {
protected:
    TelemetryRun() : signing_(profile_.Dir()) {}

    void SetUp() override {
        // A skip in SetUp keeps the test body from running, but the members are still built and
        // the destructor still runs.
        if (::geteuid() != 0) GTEST_SKIP() << "a silent install runs as root only";
    }

    ~TelemetryRun() override {
        // The destructor body runs before the members are destroyed, so profile_ can still name
        // its root here.
        for (uint32_t id : {36875944u, 2097308744u, 1724655217u})
            lumaris::testing::RemoveSemaphoreSet(profile_.Root() + "/tmp", id);
    }

    // A fake ingest service for both ingest hosts, with its certificate from the test's own CA.
    std::unique_ptr<FakeIngestServer> StartServer() {
        FakeIngestServer::Options options;
        // One certificate serves both ingest hosts, since pki_ is built with both names.
        options.certificatePem = pki_.Server().certificatePem;
        options.privateKeyPem = pki_.Server().privateKeyPem;
        return std::make_unique<FakeIngestServer>(options);
    }

    // The profile: the signing roots and the service CA trusted, the ingest hosts sent to server.
    void Profile(const FakeIngestServer& server) {
        // The signing keys form the base object, and the tool, the volume and the hosts are added
        // to it before the single Update.
        Json::Value keys = signing_.PackageServerKeys(profile_.Dir(), pki_.CaFile());
        keys["tools"]["hdiutil"] = lumaris::testing::HdiutilTool();
        Json::Value volume(Json::objectValue);
        volume["mountPoint"] = "/";
        volume["name"] = "Macintosh HD";
        volume["caseSensitive"] = false;
        volume["removable"] = false;
        keys["volumes"].append(volume);
        // Both hosts lead to the same port, so a test sees the events whichever of the two the
        // installer picks. Calling Profile again with another server moves both names to that
        // one's port.
        for (const char* host : {vantrel::service::ingest::kStageHost, vantrel::service::ingest::kProductionHost})
            keys["serviceHosts"][host] = "127.0.0.1:" + std::to_string(server.Port());
        profile_.Update(keys);
    }

    // The installer bundle with the local package layout beside it, signed by the maker.
    std::string Layout() {
        const std::string folder = profile_.Dir() + "/esd";
        fs::create_directories(folder);
        // Links inside the bundle are copied as links, so the copy keeps the structure of the
        // built bundle.
        fs::copy(LUMARIS_INSTALL_BUNDLE, folder + "/" + kBundleName,
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        // The version here and in the Info.plist below is the same 5.2.0; change them together.
        WriteFile(folder + "/packages/ApplicationInfo.xml",
                  "<application><name>Lumaris</name><version>5.2.0</version><platform>osx10</platform>"
                  "</application>");
        WriteFile(folder + "/packages/Lumaris.app/Contents/Info.plist",
                  "<plist><dict><key>CFBundleShortVersionString</key><string>5.2.0</string></dict></plist>");
        WriteFile(folder + "/packages/Lumaris.app/Contents/MacOS/Lumaris", "sample desktop application");
        // Signing follows the writing of the application's files, because a signature covers the
        // contents as they are at that moment.
        MakerSigning::Sign(folder + "/packages/Lumaris.app", signing_.maker);
        MakerSigning::PlaceVoz(folder + "/resources/OrvexVOZ.dylib", &signing_.maker);
        // Run passes the path of this file in LUMARIS_VOZ_SCRIPT, so the name must be the same in
        // both places.
        WriteFile(profile_.Dir() + "/voz-script.json", "{}");
        return folder + "/" + kBundleName + "/Contents/MacOS/Install";
    }

    ProcessResult Run(const std::string& exe, std::vector<std::string> args = {"--mode=silent"}) {
        // The executable is argv[0]. The arguments are taken by value, so moving them out leaves
        // the caller's strings alone.
        std::vector<std::string> argv{exe};
        for (auto& a : args) argv.push_back(std::move(a));
        // Leak detection is off, but the other sanitizer reports still go to standard error, where
        // ExpectClean looks for them.
        return lumaris::testing::RunProcess(
            argv, {{"ASAN_OPTIONS", "detect_leaks=0"}, {"LUMARIS_VOZ_SCRIPT", profile_.Dir() + "/voz-script.json"}});
    }

    // The SDK's folders lie in the home of the user the installer runs as (root), under the root.
    std::string StorageRoot() const {
        return profile_.Root() + "/root/Library/Application Support/com.orvex.vantrel";
    }
    // Events kept in the stores of one kind ("anon", "meta", ...) or, with an empty kind, all of them.
    uint64_t Stored(const std::string& kind = "") const {
        uint64_t events = 0;
        // A store that cannot be read shows up as a failed expectation, not as a quiet count of
        // zero.
        for (const auto& queue : vantrel::inspect::storedEvents(StorageRoot())) {
            EXPECT_EQ(queue.error, "") << queue.folder;
            // The leading slash makes the whole folder name match: for "anon" the suffix is
            // "/anon_events", which fits "x/anon_events" but not "x/nonanon_events". The length
            // test comes first so that the start position of the comparison cannot wrap below
            // zero.
            const std::string suffix = "/" + kind + "_events";
            if (kind.empty() || (queue.folder.size() > suffix.size() &&
                                 queue.folder.compare(queue.folder.size() - suffix.size(), suffix.size(), suffix) == 0))
                events += queue.events;
        }
        return events;
    }
    // The log is read from the profile's home, whereas StorageRoot lies in root's home under the
    // system root.
    std::string Log() const { return ReadFile(profile_.Home() + "/Library/Logs/Lumaris/OQW/YVM.log"); }

    // The exit code alone is not enough: by default the undefined behaviour sanitizer prints its
    // "runtime error:" line and lets the program go on.
    static void ExpectClean(const ProcessResult& r) {
        EXPECT_EQ(r.err.find("AddressSanitizer"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("runtime error:"), std::string::npos) << r.err;
    }

    // Declared before signing_, which takes its folder from profile_ in the constructor; members
    // are built in order of declaration.
    ProfileScope profile_;
    MakerSigning signing_;
    lumaris::testing::TestPki pki_{{vantrel::service::ingest::kStageHost, vantrel::service::ingest::kProductionHost}};
};

TEST_F(TelemetryRun, TheInstallersEventsReachTheIngestService) {
    auto server = StartServer();
    Profile(*server);
    const std::string exe = Layout();
    const ProcessResult r = Run(exe);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err << Log();
    EXPECT_EQ(r.out, kSuccess);
    ExpectClean(r);
    // Stopped before the requests are read, so that the list no longer changes during the checks.
    server->Stop();

    const auto requests = server->Requests();
    ASSERT_FALSE(requests.empty()) << Log();
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.path, "/ingest");
        EXPECT_EQ(request.Header("x-api-key"), IngestSettings().ingestKey);
        EXPECT_EQ(request.Header("content-type"), "application/json");
        EXPECT_EQ(request.Header("content-encoding"), "gzip");
        EXPECT_TRUE(request.gzip) << "a body that gunzips";
        // Searching backwards from position 0 can match at the very start alone, which makes this
        // a prefix test.
        EXPECT_EQ(request.body.rfind("{\"events\":[", 0), 0u) << request.body;
    }
    const auto events = Events(requests);
    // This run's installer events, with the common attributes of a silent run.
    for (const char* contextGuid : {"pxb-launch", "pxb-workflow-start"})
        EXPECT_TRUE(HasInstallerEvent(events, contextGuid)) << contextGuid;
    size_t installerEvents = 0;
    for (const auto& event : events) {
        const Json::Value& data = event["data"];
        // Skips events of other workflows, such as the SDK's own Lifecycle events, which need not
        // carry the installer's attributes.
        if (data["event.workflow"].asString() != "Bootstrap") continue;
        ++installerEvents;
        EXPECT_EQ(data["ui.view_type"].asString(), "cli");
        EXPECT_EQ(data["source.name"].asString(), "QW Installer");
    }
    // At least three Bootstrap events are required; two would fail.
    EXPECT_GT(installerEvents, 2u);
    EXPECT_TRUE(HasLifecycle(events, "init")) << "the SDK's Lifecycle init meta event";
    // Other kinds are left out of this check, because the Lifecycle exit event is stored after the
    // flush and may still be waiting.
    EXPECT_EQ(Stored("anon"), 0u) << "everything of the anon line was delivered";
}

TEST_F(TelemetryRun, AHangingServiceNeitherFailsTheInstallNorLosesStoredEvents) {
    auto hanging = StartServer();
    // Many hanging answers are queued, so that a repeated post or a second connection meets a hang
    // too.
    for (int i = 0; i < 50; ++i) hanging->Enqueue(IngestAnswer::Hang());
    Profile(*hanging);
    const std::string exe = Layout();
    const ProcessResult r = Run(exe);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err << Log();
    EXPECT_EQ(r.out, kSuccess);
    ExpectClean(r);
    hanging->Stop();
    const auto firstRun = Events(hanging->Requests());
    // Counted over all kinds and before the next run, which empties the stores it delivers from.
    const uint64_t kept = Stored();
    EXPECT_GT(Stored("anon"), 0u) << "the installer's events stay stored";

    // The next run delivers what the first one had stored, including whatever was posted unanswered.
    auto answering = StartServer();
    // Only the hosts' target changes; the storage folder under the same root stays, with the
    // events of the first run.
    Profile(*answering);
    // This run extracts data instead of installing, which shows that delivery of stored events
    // does not depend on another install.
    const ProcessResult next = Run(exe, {"--extractEmbeddedData", "--outputPath=" + profile_.Dir() + "/details.json"});
    EXPECT_EQ(next.exitCode, 0) << next.out << next.err;
    ExpectClean(next);
    answering->Stop();
    const auto secondRun = Events(answering->Requests());
    std::set<std::string> delivered;
    // Events are matched by the text of their data member, leaving the envelope out. In a set the
    // count is 0 or 1, so data that arrives twice still counts as 1.
    for (const auto& event : secondRun) delivered.insert(lumaris::testing::CompactJson(event["data"]));
    for (const auto& event : firstRun)
        EXPECT_EQ(delivered.count(lumaris::testing::CompactJson(event["data"])), 1u)
            << "posted unanswered in the first run, delivered in the next: " << event["data"];
    // Not an equality, because the second run may add events of its own: with 7 kept and 3 new
    // ones, 10 arrive.
    EXPECT_GE(secondRun.size(), kept) << "every event the first run kept was delivered";
    EXPECT_TRUE(HasInstallerEvent(secondRun, "pxb-workflow-start")) << "the first run's events";
    EXPECT_TRUE(HasLifecycle(secondRun, "exit")) << "the first run's Lifecycle exit event, stored after its flush";
    EXPECT_EQ(Stored("anon"), 0u);
}

TEST_F(TelemetryRun, AStorageFolderThatIsAFileIsReportedByTheDirectFailurePost) {
    auto server = StartServer();
    Profile(*server);
    const std::string exe = Layout();
    fs::create_directories(fs::path(StorageRoot()).parent_path());
    // A plain file in the folder's place stops even root, whom permission bits would not hold
    // back.
    WriteFile(StorageRoot(), "not a folder");
    const ProcessResult r = Run(exe);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err << Log();
    EXPECT_EQ(r.out, kSuccess);
    ExpectClean(r);
    server->Stop();

    const auto requests = server->Requests();
    // An assertion that ends the test, since the next line takes the first element.
    ASSERT_EQ(requests.size(), 1u) << "only the direct post; the SDK has no instance";
    const IngestRequest& post = requests[0];
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.path, "/ingest");
    // Unlike the SDK's posts in the first test, the direct post goes out uncompressed and without
    // an encoding header.
    EXPECT_FALSE(post.gzip);
    EXPECT_EQ(post.Header("content-encoding"), "");
    EXPECT_EQ(post.Header("Content-Type"), "application/json");
    EXPECT_EQ(post.Header("x-api-key"), IngestSettings().ingestKey);
    ASSERT_GE(post.body.size(), 2u);
    EXPECT_EQ(post.body.substr(post.body.size() - 4), "}]}\n") << "compact, one trailing line feed";

    const Json::Value body = Parse(post.body);
    ASSERT_EQ(body["events"].size(), 1u) << post.body;
    const Json::Value& event = body["events"][0];
    // Each search starts where the previous member was found, so a member that comes too early is
    // not found. After a miss the position stays, and the remaining members are still checked.
    size_t at = 0;
    for (const char* member : {"\"data\":{", "\"environment\":", "\"ingesttype\":", "\"project\":", "\"time\":"}) {
        const size_t next = post.body.find(member, at);
        EXPECT_NE(next, std::string::npos) << member << " in order: " << post.body;
        if (next != std::string::npos) at = next;
    }
    EXPECT_EQ(event["environment"].asString(), "prod");
    EXPECT_EQ(event["ingesttype"].asString(), "vantrel");
    EXPECT_EQ(event["project"].asString(), IngestSettings().ingestKey);
    const Json::Value& data = event["data"];
    EXPECT_EQ(data["event.value"].asString(), "vantrel_Ingest");
    EXPECT_EQ(data["qwi.sub_error_code"].asString(), "16") << "cache_lock_error: no work folder";
    EXPECT_EQ(data["event.error_code"].asString(), "800");
    EXPECT_EQ(data["event.type"].asString(), "error");
    // A missing member would also read as an empty string below, so its presence is checked
    // separately.
    EXPECT_TRUE(data.isMember("event.subtype"));
    EXPECT_EQ(data["event.subtype"].asString(), "");
    // The event's start and the envelope's time must be the same text, not merely close.
    EXPECT_EQ(data["event.dts_start"].asString(), event["time"].asString());
    // A first run: the event carries the run's id (a braced GUID), as its later events will.
    const std::string device = data["event.device_guid"].asString();
    // 32 hexadecimal digits, 4 hyphens and 2 braces make 38 characters.
    EXPECT_EQ(device.size(), 38u) << device;
    EXPECT_EQ(device.front(), '{');
    // The data members in the body's own order, names compared without regard to case (values
    // may hold braces: the members end where the envelope's next member begins).
    const size_t start = post.body.find("\"data\":{") + 8;
    // The length is the end position minus start; the closing brace of data is left out.
    const std::string members = post.body.substr(start, post.body.find("},\"environment\":", start) - start);
    // An absent left-hand name gives npos, the largest value, and so fails the comparison.
    EXPECT_LT(members.find("\"consumer.name\""), members.find("\"event.category\""));
    EXPECT_LT(members.find("\"event.value\""), members.find("\"qwi.sub_error_code\""));
    EXPECT_LT(members.find("\"source.device\""), members.find("\"source.platform\""));
    // The install succeeds in spite of the failure, so the log is where the run itself must
    // mention it.
    EXPECT_NE(Log().find("Inside setVantrelConfigData, vantrel::Ingest failed"), std::string::npos);
}

}  // namespace
