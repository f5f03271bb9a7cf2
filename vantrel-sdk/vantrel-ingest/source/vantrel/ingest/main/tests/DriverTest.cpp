// tools/vantrel_ingest, black box: the public functions over the installer's transport against the
// fake ingest service, and the listing of what a storage root keeps.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "testing/fixtures/HttpProfile.h"
#include "testing/fixtures/TestPki.h"
#include "testing/fixtures/ingest/FakeIngestServer.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/RunProcess.h"
#include "testing/support/TempDir.h"
#include "vantrel/core/json/Json.h"
#include "vantrel/service/ServiceRequests.h"

namespace {

using lumaris::testing::FakeIngestServer;
namespace stdfs = std::filesystem;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The value after "<key>" up to the end of the line.
std::string After(const std::string& text, const std::string& key) {
    const size_t at = text.find(key);
    if (at == std::string::npos) return {};
    const size_t end = text.find('\n', at);
    return text.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
}

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

class VantrelIngestTool : public ::testing::Test {
public:
    VantrelIngestTool() {
        FakeIngestServer::Options options;
        options.certificatePem = pki_.Server().certificatePem;
        options.privateKeyPem = pki_.Server().privateKeyPem;
        server_ = std::make_unique<FakeIngestServer>(options);
        Json::Value keys = lumaris::testing::HttpProfileKeys(pki_);
        keys["serviceHosts"][vantrel::service::ingest::kStageHost] = "127.0.0.1:" + std::to_string(server_->Port());
        profile_ = std::make_unique<lumaris::testing::ProfileScope>(keys);
    }
    static lumaris::testing::ProcessResult Run(std::vector<std::string> args) {
        args.insert(args.begin(), VANTREL_INGEST_TOOL);
        return lumaris::testing::RunProcess(args, {{"VANTREL_CONFIG_RESERVED_LOG_LEVEL", "info"}});
    }
    // Every line the SDK logged into its log folder.
    static std::string LogText(const std::string& folder) {
        std::string text;
        std::error_code error;
        for (const auto& entry : stdfs::directory_iterator(folder, error)) {
            std::ifstream in(entry.path());
            std::stringstream content;
            content << in.rdbuf();
            text += content.str();
        }
        return text;
    }

    lumaris::testing::TestPki pki_{{vantrel::service::ingest::kStageHost}};
    std::unique_ptr<FakeIngestServer> server_;
    std::unique_ptr<lumaris::testing::ProfileScope> profile_;
};

TEST_F(VantrelIngestTool, PostsStoredEventsThroughTheInstallersTransport) {
    const auto result = Run({"post", "--events", "60", "--api-key", "key-1", "--wait", "120"});
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_TRUE(Has(result.out, "flush code=0\nevents=60 left=0 meta=")) << result.out;
    size_t driverEvents = 0;
    bool init = false;
    for (const auto& request : server_->Requests()) {
        vantrel::json::Document document;
        ASSERT_TRUE(vantrel::json::parseObject(document, request.body));
        EXPECT_EQ(request.Header("content-encoding"), "gzip");
        EXPECT_EQ(request.Header("x-api-key"), "key-1");
        for (const auto& event : document["events"].GetArray()) {
            const auto& data = event["data"];
            const std::string workflow = data["event.workflow"].GetString();
            driverEvents += workflow == "Driver";
            init = init || (workflow == "Lifecycle" && std::string(data["event.subtype"].GetString()) == "init");
        }
    }
    EXPECT_EQ(driverEvents, 60u);
    EXPECT_TRUE(init) << "the Lifecycle init meta event";
    // The SDK logged into its own folder, the key masked and event texts as lengths at info.
    const std::string log = LogText(After(result.err, "vantrel_ingest: log folder "));
    EXPECT_TRUE(Has(log, "Begin submitEvent")) << log.substr(0, 2000);
    EXPECT_FALSE(Has(log, "key-1"));
    EXPECT_FALSE(Has(log, "event.value"));
}

TEST_F(VantrelIngestTool, EachConsentReportsItsStatus) {
    const struct {
        const char* consent;
        const char* status;
    } cases[] = {{"default", "status 27"}, {"false", "status 26"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.consent);
        const auto result = Run({"post", "--events", "3", "--consent", c.consent, "--config-guid",
                                 std::string("consent-") + c.consent, "--wait", "60"});
        EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
        EXPECT_TRUE(Has(result.out, c.status)) << result.out;
        EXPECT_TRUE(Has(result.out, "events=3 left=0")) << result.out;
    }
}

TEST_F(VantrelIngestTool, OfflineRunKeepsItsEventsAndStoredListsThem) {
    const auto result = Run({"post", "--events", "4", "--offline"});
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_TRUE(Has(result.out, "events=4 stored=4 meta=")) << result.out;
    EXPECT_TRUE(server_->Requests().empty());

    const std::string root = After(result.err, "vantrel_ingest: storage root ");
    ASSERT_FALSE(root.empty()) << result.err;
    const auto listed = Run({"stored", root});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_TRUE(Has(listed.out, "vantrel-ingest-driver/v1/")) << listed.out;
    EXPECT_TRUE(Has(listed.out, "/anon_events events=4\n")) << listed.out;
    EXPECT_EQ(Count(listed.out, "  Driver/Post/post/event\n"), 4u) << listed.out;
    EXPECT_TRUE(Has(listed.out, "  Lifecycle/")) << listed.out;
    // Listing changes nothing: a second listing sees the same.
    EXPECT_EQ(Run({"stored", root}).out, listed.out);
}

// When the stores cannot be read back (no scratch folder can be made under TMPDIR), post prints each
// store's error and fails, offline and online; the counts are what the stores held as they ended, in
// the folders they held, not what a later look by path found.
TEST_F(VantrelIngestTool, PostFailsWhenItCannotReadTheStoresBack) {
    lumaris::testing::TempDir dir;
    const std::string noScratch = (stdfs::path(dir.Path()) / "missing").string();
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* counted;
    } cases[] = {
        {"offline", {"post", "--events", "2", "--offline", "--config-guid", "unread-offline"}, "events=2 stored=2 meta="},
        {"online", {"post", "--events", "2", "--wait", "60", "--config-guid", "unread-online"}, "events=2 left=0 meta="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), VANTREL_INGEST_TOOL);
        const auto result = lumaris::testing::RunProcess(args, {{"TMPDIR", noScratch}});
        EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
        EXPECT_TRUE(Has(result.out, " error=")) << result.out;
        EXPECT_TRUE(Has(result.out, c.counted)) << result.out;
        // The events are on disk all the same: a listing with a scratch folder finds them.
        const std::string root = After(result.err, "vantrel_ingest: storage root ");
        ASSERT_FALSE(root.empty()) << result.err;
        if (std::string(c.name) == "offline") {
            const auto listed = Run({"stored", root});
            EXPECT_TRUE(Has(listed.out, "unread-offline/v1/")) << listed.out;
            EXPECT_EQ(Count(listed.out, "  Driver/Post/post/event\n"), 2u) << listed.out;
        }
    }
}

TEST_F(VantrelIngestTool, StoredOnEmptyMissingAndDamagedRoots) {
    lumaris::testing::TempDir dir;
    const stdfs::path root = stdfs::path(dir.Path()) / "root";
    EXPECT_EQ(Run({"stored", root.string()}).exitCode, 1) << "a missing root";
    stdfs::create_directories(root / "guid" / "v1" / "1" / "anon_events");
    std::ofstream(root / "guid" / "v1" / "1" / "anon_events" / "manifest") << "not a queue";
    stdfs::create_directories(root / "guid" / "v1" / "not-a-number" / "anon_events");
    const auto result = Run({"stored", root.string()});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(Has(result.out, "stores=1 events=0\n")) << result.out;
    EXPECT_FALSE(Has(result.out, "not-a-number")) << result.out;
    EXPECT_TRUE(stdfs::exists(root / "guid" / "v1" / "1" / "anon_events" / "manifest"));
}

// A store is read only through the folders the root holds and never through a link, and copied only
// into a scratch folder of a temporary folder no one else may change: anything else is a store not
// read, one line each with why. The listing fails when no store found was read, and succeeds when one
// was, the others said.
TEST_F(VantrelIngestTool, StoredNeverThroughALinkNorIntoATemporaryFolderOthersMayChange) {
    // A store elsewhere, whole: a manifest only.
    const auto storeAt = [](const stdfs::path& store) {
        stdfs::create_directories(store);
        std::ofstream(store / "manifest") << "not a queue";
    };
    const struct {
        const char* name;
        std::function<void(const stdfs::path& root, const stdfs::path& dir)> plant;
        const char* tmp;  // TMPDIR below the test's folder, or none
        const char* said;
        const char* stores;
        int exitCode;
    } rows[] = {
        {"a store's file that is a link",
         [](const stdfs::path& root, const stdfs::path& dir) {
             stdfs::create_directories(root / "guid" / "v1" / "1" / "anon_events");
             std::ofstream(dir / "elsewhere") << "not a queue";
             stdfs::create_symlink(dir / "elsewhere",
                                   root / "guid" / "v1" / "1" / "anon_events" / "manifest");
         },
         nullptr, "guid/v1/1/anon_events error=manifest is not read: a link, never followed\n", "stores=1 events=0\n",
         1},
        {"a level that is a link",
         [](const stdfs::path& root, const stdfs::path& dir) {
             stdfs::create_directories(dir / "other" / "v1" / "1" / "anon_events");
             std::ofstream(dir / "other" / "v1" / "1" / "anon_events" / "manifest") << "not a queue";
             stdfs::create_directories(root / "guid");
             stdfs::create_symlink(dir / "other" / "v1", root / "guid" / "v1");
         },
         nullptr, "guid/v1 error=a link, never followed\n", "stores=1 events=0\n", 1},
        {"a store that is a link",
         [&](const stdfs::path& root, const stdfs::path& dir) {
             storeAt(dir / "other");
             stdfs::create_directories(root / "guid" / "v1" / "1");
             stdfs::create_symlink(dir / "other", root / "guid" / "v1" / "1" / "anon_events");
         },
         nullptr, "guid/v1/1/anon_events error=a link, never followed\n", "stores=1 events=0\n", 1},
        {"a work folder that is a link",
         [&](const stdfs::path& root, const stdfs::path& dir) {
             storeAt(dir / "other" / "anon_events");
             stdfs::create_directories(root / "guid" / "v1");
             stdfs::create_symlink(dir / "other", root / "guid" / "v1" / "1");
         },
         nullptr, "guid/v1/1 error=a link, never followed\n", "stores=1 events=0\n", 1},
        {"a configuration folder that is a link",
         [&](const stdfs::path& root, const stdfs::path& dir) {
             storeAt(dir / "other" / "v1" / "1" / "anon_events");
             stdfs::create_directories(root);
             stdfs::create_symlink(dir / "other", root / "guid");
         },
         nullptr, "guid error=a link, never followed\n", "stores=1 events=0\n", 1},
        {"a store that is a link beside one read",
         [&](const stdfs::path& root, const stdfs::path& dir) {
             storeAt(dir / "other");
             storeAt(root / "guid" / "v1" / "1" / "anon_events");
             stdfs::create_symlink(dir / "other", root / "guid" / "v1" / "1" / "auth_events");
         },
         nullptr, "guid/v1/1/auth_events error=a link, never followed\n", "stores=2 events=0\n", 0},
        {"a temporary folder every user may write",
         [](const stdfs::path& root, const stdfs::path& dir) {
             stdfs::create_directories(root / "guid" / "v1" / "1" / "anon_events");
             std::ofstream(root / "guid" / "v1" / "1" / "anon_events" / "manifest") << "not a queue";
             stdfs::create_directories(dir / "open");
             stdfs::permissions(dir / "open", stdfs::perms::all);
         },
         "open", "guid/v1/1/anon_events error=no scratch folder: cannot reach the temporary folder ",
         "stores=1 events=0\n", 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        lumaris::testing::TempDir dir;
        const stdfs::path root = stdfs::path(dir.Path()) / "root";
        row.plant(root, dir.Path());
        std::map<std::string, std::string> env;
        if (row.tmp) env["TMPDIR"] = (stdfs::path(dir.Path()) / row.tmp).string();
        const auto result = lumaris::testing::RunProcess({VANTREL_INGEST_TOOL, "stored", root.string()}, env);
        EXPECT_EQ(result.exitCode, row.exitCode) << result.out << result.err;
        EXPECT_TRUE(Has(result.out, row.said)) << result.out;
        EXPECT_TRUE(Has(result.out, row.stores)) << result.out;
    }
}

// A link at a level below the storage root (root's own, to root's own folder, as root runs the tool):
// the writer takes the level as the reader does, never through the link, so nothing is stored in the
// link's target; the reader's line and the SDK's log say why, and a link at a work folder is passed
// over for a folder made beside it.
TEST_F(VantrelIngestTool, OfflinePostStoresNothingThroughALinkAndSaysWhy) {
    const auto first = Run({"post", "--events", "1", "--offline", "--config-guid", "first"});
    const stdfs::path root = After(first.err, "vantrel_ingest: storage root ");
    ASSERT_FALSE(root.empty()) << first.out << first.err;
    const struct {
        const char* guid;
        const char* link;  // below the storage root
        const char* said;  // on standard output
        const char* counted;
        const char* logged;  // in the SDK's log
    } rows[] = {
        {"link-config", "link-config", "link-config error=a link, never followed\n",
         "start code=16 error=no work folder for name=link-config: Storage folder ",
         "/link-config not used: a link, never followed"},
        {"link-version", "link-version/v1", "link-version/v1 error=a link, never followed\n",
         "start code=16 error=no work folder for name=link-version: Storage folder ",
         "/link-version/v1 not used: a link, never followed"},
        // The reader sees only the link at the last number; the start says why no work folder was made.
        {"no-number", "no-number/v1/2147483647", "start code=16 error=no work folder for name=no-number: no "
         "number is left for a new work folder in ", "start code=16 error=", "no number is left"},
        {"link-work", "link-work/v1/0", "link-work/v1/0 error=a link, never followed\n", "events=3 stored=3 ",
         "/link-work/v1/0 passed over: a link, never followed"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.guid);
        lumaris::testing::TempDir dir;
        const stdfs::path target = stdfs::path(dir.Path()) / "target";
        stdfs::create_directories(target);
        stdfs::create_directories((root / row.link).parent_path());
        stdfs::create_directory_symlink(target, root / row.link);
        const auto result = Run({"post", "--events", "3", "--offline", "--config-guid", row.guid});
        EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
        EXPECT_TRUE(Has(result.out, row.said)) << result.out;
        EXPECT_TRUE(Has(result.out, row.counted)) << result.out;
        EXPECT_TRUE(stdfs::is_empty(target)) << "stored in the link's target: " << result.out;
        const std::string log = LogText(After(first.err, "vantrel_ingest: log folder "));
        EXPECT_TRUE(Has(log, row.logged)) << row.logged;
    }
}

TEST_F(VantrelIngestTool, ConfigAndUsage) {
    const auto config = Run({"config"});
    EXPECT_EQ(config.exitCode, 0);
    EXPECT_TRUE(Has(config.out, "[ingest]\n")) << config.out;
    EXPECT_TRUE(Has(config.out, "\n[session]\n")) << config.out;
    EXPECT_TRUE(Has(config.out, "reserved.event.batchSize=50\n")) << config.out;
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"post", "--events", "x"}, {"post", "--offline", "--flush"}, {"stored"}, {"unknown"}})
        EXPECT_EQ(Run(args).exitCode, 2);
}

}  // namespace
