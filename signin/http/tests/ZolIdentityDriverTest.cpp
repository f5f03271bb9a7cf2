// tools/zol_identity against the fake identity service: commands joined by "+" share one process,
// so the "pba" event goes out once for two new device tokens, and the cache answers the second call.
#include <gtest/gtest.h>
#include <json/reader.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "testing/fixtures/IdentityServiceFixture.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/RunProcess.h"
#include "testing/support/TempDir.h"

namespace {

using lumaris::testing::FixtureServer;
using lumaris::testing::IdentityServiceFixture;

// Parses each line by itself and drops those that are not JSON, so an index counts JSON lines
// rather than lines of output. Callers check the size before they index.
std::vector<Json::Value> JsonLines(const std::string& text) {
    std::vector<Json::Value> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        Json::Value value;
        std::istringstream one(line);
        if (Json::parseFromStream(Json::CharReaderBuilder(), one, &value, nullptr)) lines.push_back(value);
    }
    return lines;
}

lumaris::testing::ScriptedAnswer Answer(int status, const std::string& body) {
    lumaris::testing::ScriptedAnswer answer;
    answer.status = status;
    answer.body = body;
    return answer;
}

TEST(ZolIdentityDriver, CommandsShareOneProcessAndThePbaEventGoesOnce) {
    lumaris::testing::ProfileScope profileScope;
    IdentityServiceFixture service(FixtureServer::Scheme::Http);
    lumaris::testing::ScriptedAnswer first, second;
    first.body = R"({"access_token":"a1","expires_in":60000,"device_token":"n1","pba":"on","dt_format":"f1"})";
    second.body = R"({"access_token":"a2","expires_in":60000,"device_token":"n2","pba":"on","dt_format":"f1"})";
    // Two answers for three requests: "token d1" gets a1 and n1, "token d2" gets a2 and n2, and
    // the later "access-token" command gets the second answer again.
    service.Script("POST", "/tav/token/v4", {first, second});
    std::map<std::string, std::string> env;
    env["LUMARIS_PLATFORM_PROFILE"] = profileScope.ProfilePath();
    auto result = lumaris::testing::RunProcess(
        {LUMARIS_ZOL_IDENTITY, "--identity-host", service.Origin(), "--client-id", "app-7", "--scope",
         "openid,profile", "--device-id", "m n", "token", "d1", "+", "token", "d2", "+", "cached", "n1", "+",
         "access-token", "n1", "+", "jump-workflow", "https://j/x"},
        env);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    auto lines = JsonLines(result.out);
    // Five commands print one line each, and the summary follows as the sixth.
    ASSERT_EQ(lines.size(), 6u) << result.out;
    EXPECT_EQ(lines[0]["status"].asInt(), 0);
    EXPECT_TRUE(lines[0]["newDeviceToken"].asBool());
    EXPECT_TRUE(lines[1]["newDeviceToken"].asBool());
    // The cache is looked up by device token: n1 still gives a1, although the answer for d2 was
    // stored after it.
    EXPECT_EQ(lines[2]["accessToken"].asString(), "a1");
    EXPECT_EQ(lines[3]["command"].asString(), "access-token");
    // The same device token now gives a2, not the cached a1: this command goes to the service,
    // which is the third token request counted below.
    EXPECT_EQ(lines[3]["accessToken"].asString(), "a2");
    EXPECT_NE(lines[4]["workflow"].asString().find("\"entryUrl\":\"https://j/x\""), std::string::npos);
    EXPECT_EQ(service.RequestsFor("POST", "/tav/token/v4").size(), 3u);

    const Json::Value& summary = lines[5];
    int pba = 0, digests = 0, formats = 0;
    for (const auto& event : summary["events"]) {
        if (event["subType"].asInt() == 110) ++pba;
        if (event["subType"].asInt() == 107) ++digests;
        if (event["subType"].asInt() == 111) ++formats;
    }
    EXPECT_EQ(pba, 1);
    // As many as the token requests; the answer taken from the cache adds none.
    EXPECT_EQ(digests, 3);
    // The cache-allowed calls have no previous answer; the bypass had "f1" before and after.
    EXPECT_EQ(formats, 2);
    // The repeated answer is stored as well, so there are three entries for two different device
    // tokens, with n1 first.
    ASSERT_EQ(summary["storedTokens"].size(), 3u);
    EXPECT_EQ(summary["storedTokens"][0]["deviceToken"].asString(), "n1");
    // No plain success: the identity-status file was never written.
    EXPECT_EQ(summary["statusFile"].asString(), "");
}

TEST(ZolIdentityDriver, ACommandPerOperation) {
    lumaris::testing::ProfileScope profileScope;
    IdentityServiceFixture service(FixtureServer::Scheme::Http);
    service.Script("POST", "/tav/token/v4",
                   {Answer(200, R"({"access_token":"a1","device_token":"n1","expires_in":60000})")});
    service.Script("POST", "/tav/profile/v1", {Answer(200, R"({"email":"e@x"})")});
    service.Script("POST", "/tav/jumptoken/v1", {Answer(200, R"({"jump":"J1"})")});
    service.Script("POST", "/tav/invalidate_token/v2", {Answer(200, "")});
    service.Script("GET", "/vlun/delegation/browser/v1/urls",
                   {Answer(200, R"({"internal_url":"https://in","external_url":"https://ex"})")});
    std::map<std::string, std::string> env;
    env["LUMARIS_PLATFORM_PROFILE"] = profileScope.ProfilePath();
    auto result = lumaris::testing::RunProcess(
        {LUMARIS_ZOL_IDENTITY, "--identity-host", service.Origin(), "--delegation-host", service.Origin(),
         "--client-id", "app-7", "--client-secret", "s", "--scope", "openid", "auth-code", "c1", "+",
         "auth-code-browser", "c2", "+", "auth-code-plain", "c3", "+", "profile", "a1", "+", "continue-token", "a1",
         "t1", "+", "continue-parse", R"({"jump":"J2"})", "+", "authorize-url", "d1", "+", "logout-url", "+",
         "browser-urls", "+", "revoke", "n1", "1", "+", "cached", "n1", "+", "clear-caches", "+", "helper-path", "+",
         "tav-status"},
        env);
    auto lines = JsonLines(result.out);
    // Fourteen commands and the summary. This must hold before the checks below, which pick lines
    // by the command's position: "auth-code" is 0, "tav-status" is 13, the summary is 14.
    ASSERT_EQ(lines.size(), 15u) << result.out << result.err;
    // The helper is not installed: helper-path is the one failure.
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_EQ(lines[0]["deviceToken"].asString(), "n1");
    EXPECT_EQ(lines[1]["accessToken"].asString(), "a1");
    EXPECT_EQ(lines[2]["expiresIn"].asUInt64(), 60000u);
    EXPECT_EQ(lines[3]["profile"].asString(), R"({"email":"e@x"})");
    EXPECT_EQ(lines[4]["response"].asString(), R"({"jump":"J1"})");
    // J2 comes from the command's own argument; J1, the service's scripted answer, would show that
    // the wrong text was parsed.
    EXPECT_EQ(lines[5]["continueToken"].asString(), "J2");
    // rfind with position 0 matches at the start only, so this is a prefix check; the rest of the
    // URL is left open.
    EXPECT_EQ(lines[6]["url"].asString().rfind(service.Origin() + "/tav/authorize/v3?client_id=app-7&", 0), 0u);
    EXPECT_EQ(lines[7]["url"].asString().rfind(service.Origin() + "/tav/logout/v1?client_id=app-7&redirect_uri=", 0),
              0u);
    EXPECT_EQ(lines[8]["externalUrl"].asString(), "https://ex");
    EXPECT_EQ(lines[9]["status"].asInt(), 0);
    // The revocation emptied the cache.
    EXPECT_EQ(lines[10]["status"].asInt(), 44);
    // Left out are 6 and 7, checked by their URL, 10 and 12, which expect 44 and 505, and 13,
    // checked below.
    for (int i : {0, 1, 2, 3, 4, 5, 8, 9, 11}) EXPECT_EQ(lines[i]["status"].asInt(), 0) << i;
    EXPECT_EQ(lines[12]["candidates"].size(), 2u);
    EXPECT_EQ(lines[12]["found"].asString(), "");
    EXPECT_EQ(lines[12]["status"].asInt(), 505);
    EXPECT_EQ(lines[13]["status"].asInt(), 0);
    // The file's text is seen twice: in the line of the command that wrote it and again in the
    // summary.
    EXPECT_EQ(lines[13]["statusFile"].asString(), "TAV_ACTIVE");
    EXPECT_EQ(lines[14]["statusFile"].asString(), "TAV_ACTIVE");
    // One for each auth-code command; "cached" finds nothing after the revocation and still sends
    // no request.
    EXPECT_EQ(service.RequestsFor("POST", "/tav/token/v4").size(), 3u);
    EXPECT_EQ(service.RequestsFor("POST", "/tav/invalidate_token/v2").size(), 1u);
}


// One row of the two status-file tables below. RunWithStatusFile calls place after the folder and
// the secret exist and before the tool starts.
struct StatusFileCase {
    const char* name;
    // Puts something at the status file's path; secret is a root-only file outside the home.
    std::function<void(const std::string& path, const std::string& secret)> place;
    // The status-file text the tool must print. An empty string means that nothing may be printed;
    // the tav-status table uses null for a write that must be refused.
    const char* printed;
};

// Runs the tool with the command in a home of its own, the status file's place laid out by the case;
// secretText is the root-only file's text afterwards. False when the tool did not end.
bool RunWithStatusFile(const StatusFileCase& c, const std::vector<std::string>& command,
                       lumaris::testing::ProcessResult& result, std::string& secretText) {
    // A new profile and home for each run, so what one case leaves at the status file's name
    // cannot reach the next.
    lumaris::testing::ProfileScope profileScope;
    const std::string folder = profileScope.Home() + "/Library/Application Support/Orvex";
    profileScope.MakeHomeDirs(folder);
    // On the same volume as the home, so that a hard link can be made.
    const std::string secret = profileScope.Dir() + "/secret";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // mode is changed and the case links to it.
    std::ofstream(secret) << "ROOT ONLY";
    EXPECT_EQ(::chmod(secret.c_str(), 0600), 0);
    c.place(folder + "/.orvexstatusnotification", secret);
    std::map<std::string, std::string> env;
    env["LUMARIS_PLATFORM_PROFILE"] = profileScope.ProfilePath();
    std::vector<std::string> args{LUMARIS_ZOL_IDENTITY};
    args.insert(args.end(), command.begin(), command.end());
    try {
        // The bound turns a tool stuck on opening a FIFO into an exception, reported below as a
        // failure instead of a hanging test.
        result = lumaris::testing::RunProcess(args, env, std::chrono::seconds(90));
    } catch (const std::exception& e) {
        ADD_FAILURE() << "the tool did not end: " << e.what();
        return false;
    }
    // Read after the tool has ended, so that a write through a link would show up in the text.
    secretText = lumaris::testing::ReadFile(secret);
    return true;
}

// The console user's identity-status file is read as the sign-in watcher reads it: a link, a hard
// link or a FIFO at its name prints nothing (a root-only file is never printed, a FIFO never holds the
// tool); the person's own file is printed.
TEST(ZolIdentityDriver, TheStatusFileIsReadOnlyAsThePersonsOwnFile) {
    const StatusFileCase cases[] = {
        {"a link to a root-only file",
         [](const std::string& path, const std::string& secret) {
             ASSERT_EQ(::symlink(secret.c_str(), path.c_str()), 0);
         },
         ""},
        {"a hard link to a root-only file",
         [](const std::string& path, const std::string& secret) {
             // A hard link is a regular file to the tool, so a check for symbolic links alone
             // would let it through and print the secret.
             ASSERT_EQ(::link(secret.c_str(), path.c_str()), 0);
         },
         ""},
        {"a FIFO", [](const std::string& path, const std::string&) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
         ""},
        {"the person's own file",
         [](const std::string& path, const std::string&) {
             std::ofstream(path) << "TAV_ACTIVE";
             struct stat folder {};
             ASSERT_EQ(::stat(std::filesystem::path(path).parent_path().c_str(), &folder), 0);
             // Run by root, the new file would be root's; giving it the folder's owner and group
             // makes it the person's own, which the tool must print.
             ASSERT_EQ(::chown(path.c_str(), folder.st_uid, folder.st_gid), 0);
         },
         "TAV_ACTIVE"},
    };
    for (const StatusFileCase& c : cases) {
        SCOPED_TRACE(c.name);
        lumaris::testing::ProcessResult result;
        std::string secretText;
        // The failure is already recorded, and result holds no output to check, so go on with the
        // next case.
        if (!RunWithStatusFile(c, {"logout-url"}, result, secretText)) continue;
        auto lines = JsonLines(result.out);
        // One line for the command and one for the summary. The command only prints a URL, so the
        // summary shows the file as the case laid it out.
        ASSERT_EQ(lines.size(), 2u) << result.out << result.err;
        EXPECT_EQ(lines[1]["statusFile"].asString(), c.printed);
        // Searches the whole output, so the secret would also be found outside the statusFile
        // field.
        EXPECT_EQ(result.out.find("ROOT ONLY"), std::string::npos);
    }
}

// tav-status answers 0 only when the identity-status file was written; a write refused (a root-only
// file or a link at its name, no folder for it) is status 1 with the reason, and the tool exits 1.
TEST(ZolIdentityDriver, TavStatusAnswersZeroOnlyWhenTheFileWasWritten) {
    const StatusFileCase cases[] = {
        {"nothing at the name", [](const std::string&, const std::string&) {}, "TAV_ACTIVE"},
        {"a root-only file at the name",
         [](const std::string& path, const std::string&) {
             std::ofstream(path) << "ROOT ONLY";
             ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
         },
         nullptr},
        {"a link at the name",
         [](const std::string& path, const std::string& secret) {
             ASSERT_EQ(::symlink(secret.c_str(), path.c_str()), 0);
         },
         nullptr},
        {"a file in place of the folder",
         [](const std::string& path, const std::string&) {
             const std::string folder = std::filesystem::path(path).parent_path();
             // The folder has to go first: a file can take its name only once it is removed, and
             // then no status file can be made below it.
             std::filesystem::remove_all(folder);
             std::ofstream(folder) << "not a folder";
         },
         nullptr},
    };
    for (const StatusFileCase& c : cases) {
        SCOPED_TRACE(c.name);
        lumaris::testing::ProcessResult result;
        std::string secretText;
        if (!RunWithStatusFile(c, {"tav-status"}, result, secretText)) continue;
        auto lines = JsonLines(result.out);
        ASSERT_EQ(lines.size(), 2u) << result.out << result.err;
        const bool written = c.printed != nullptr;
        EXPECT_EQ(result.exitCode, written ? 0 : 1) << result.err;
        EXPECT_EQ(lines[0]["status"].asInt(), written ? 0 : 1);
        if (written) {
            EXPECT_EQ(lines[0]["statusFile"].asString(), c.printed);
            EXPECT_FALSE(lines[0].isMember("error"));
        } else {
            EXPECT_EQ(lines[0]["error"].asString(), "the identity-status file was not written");
            // The reason must reach both readers: the JSON line on standard output and, with the
            // command's name, standard error.
            EXPECT_NE(result.err.find("zol_identity: tav-status: the identity-status file was not written"),
                      std::string::npos)
                << result.err;
        }
        // Checked in all cases, but it matters most for the link: a write that followed it would
        // have replaced this text.
        EXPECT_EQ(secretText, "ROOT ONLY");
    }
}

}  // namespace
