// zol_client telemetry --post against the program tools/fake_ingest over HTTPS: the profile's
// signinServices "ingest" origin names the server, the test CA comes through the profile.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/value.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/json/ReadJson.h"
#include "testing/fixtures/HttpProfile.h"
#include "testing/fixtures/TestPki.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/RunProcess.h"
#include "testing/support/TempDir.h"

namespace {

// A file that is missing or cannot be opened gives an empty string; the wait for the port file in
// SetUp relies on that.
std::string FileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs a fake ingest server of its own for every test. The server keeps its certificate, port file
// and request log in dir_, the profile tells the client where to connect, and the tests compare
// what the client reports with what the server logged.
class ZolClientPost : public ::testing::Test {
protected:
    // The order matters: the certificate files must exist before the server starts, and the
    // profile can be made only once the server has reported its port.
    void SetUp() override {
        const auto& identity = lumaris::testing::TestPki::Shared().Server();
        std::ofstream(dir_.Path() + "/cert.pem") << identity.certificatePem;
        std::ofstream(dir_.Path() + "/key.pem") << identity.privateKeyPem;
        const std::string portFile = dir_.Path() + "/port";
        std::vector<std::string> args{LUMARIS_FAKE_INGEST, "--port-file", portFile, "--log", Requests(),
                                      "--cert", dir_.Path() + "/cert.pem", "--key", dir_.Path() + "/key.pem"};
        // Made before the fork: the child of this threaded program makes system calls only.
        std::vector<char*> argv;
        // argv points into the strings of args, so args must not change or go away before the
        // exec.
        for (auto& arg : args)
            argv.push_back(arg.data());
        // execv finds the end of the list by this null pointer.
        argv.push_back(nullptr);
        server_ = ::fork();
        ASSERT_GE(server_, 0);
        // The child leaves through _exit, so the exit handlers it inherited from the test program
        // do not run. Code 126 means its output could not be redirected, 127 that the program
        // could not be started.
        if (server_ == 0) {
            // Close-on-exec applies to this descriptor alone; the copy that dup2 puts on standard
            // output stays open in the server.
            const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            if (devNull < 0 || ::dup2(devNull, STDOUT_FILENO) < 0) ::_exit(126);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        // Bounded: the program writes the file once it listens.
        for (int i = 0; i < 3000 && FileText(portFile).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The port goes into a URL, so line ends are cut off: "8443\n" becomes "8443". The text is
        // still empty if the wait, 3000 rounds of 10 ms or about 30 seconds, ran out.
        std::string port = FileText(portFile);
        while (!port.empty() && (port.back() == '\n' || port.back() == '\r')) port.pop_back();
        ASSERT_FALSE(port.empty()) << "fake_ingest did not start";

        Json::Value keys = lumaris::testing::HttpProfileKeys();
        keys["signinServices"]["ingest"] = "https://127.0.0.1:" + port;
        keys["processHome"] = dir_.Path() + "/self";
        profile_.emplace(keys);
    }
    // GoogleTest calls this even when an assertion in SetUp failed, so a server that never
    // reported its port is stopped too.
    void TearDown() override {
        // After a failed fork server_ is -1, and kill with -1 would signal every process this user
        // may signal.
        if (server_ > 0) {
            ::kill(server_, SIGTERM);
            ::waitpid(server_, nullptr, 0);
        }
    }
    std::string Requests() const { return dir_.Path() + "/requests.jsonl"; }
    // Gives the logged requests in file order. Lines that do not parse as JSON are left out, and a
    // missing log gives an empty list.
    std::vector<Json::Value> RequestLines() const {
        std::vector<Json::Value> lines;
        std::ifstream in(Requests());
        for (std::string line; std::getline(in, line);) {
            Json::Value value;
            if (lumaris::platform::ReadJson(line, value)) lines.push_back(value);
        }
        return lines;
    }
    // Feeds input to the client's standard input and waits for it to finish. The exit code of a
    // shell pipeline is that of its last command, here the client.
    lumaris::testing::ProcessResult Run(const std::string& input, std::vector<std::string> options) {
        // The shell takes the client's path as $0 and the rest as "$@". The input travels in the
        // environment and is printed with '%s', so its quotes and backslashes arrive unchanged.
        std::vector<std::string> argv{"/bin/sh", "-c", "printf '%s' \"$ZOL_INPUT\" | \"$0\" \"$@\"", LUMARIS_ZOL_CLIENT,
                                      "telemetry"};
        argv.insert(argv.end(), options.begin(), options.end());
        return lumaris::testing::RunProcess(argv, {{"ZOL_INPUT", input}});
    }

    // Members are destroyed in reverse order, so the profile is gone before the folder its keys
    // point into.
    lumaris::testing::TempDir dir_;
    pid_t server_ = -1;
    std::optional<lumaris::testing::ProfileScope> profile_;
};

TEST_F(ZolClientPost, PostsTheHandedOverEventsToTheFakeIngestService) {
    const auto result = Run(
        "SetUserFromProfile [{\"status\":0,\"userProfile\":\"{\\\"authId\\\":\\\"U9\\\"}\"}]\n"
        "SubmitZolStorageIngestEventForItem [\"Config\",3,\"-1\",true,\"\",null,true]\n",
        {"--post", "--wait", "0"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "");
    // The special event goes at once or in the closing post (again there, when the first post was
    // still unanswered at shutdown and got cancelled).
    const auto requests = RequestLines();
    // The client's own log is the failure message, as it is removed from reach once the test ends.
    ASSERT_GE(requests.size(), 1u) << FileText(profile_->Home() + "/Library/Logs/ZOL/ZOLClient_default.log");
    ASSERT_LE(requests.size(), 2u);
    // Holds for a repeated post as well: both requests must carry the same single event.
    for (const Json::Value& request : requests) {
        EXPECT_EQ(request["method"].asString(), "POST");
        EXPECT_EQ(request["path"].asString(), "/ingest");
        std::vector<std::string> names;
        for (const Json::Value& header : request["headers"]) {
            // A header is a pair of name and value. Names outside this list are skipped, but
            // Authorization is collected so that its presence would make the comparison below
            // fail.
            const std::string name = header[0].asString();
            if (name == "Content-Type" || name == "Connection" || name == "User-Agent" || name == "X-Api-Key" ||
                name == "Authorization")
                names.push_back(name);
            if (name == "X-Api-Key") EXPECT_EQ(header[1].asString(), "tormu-zek-dalifon");
        }
        EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "Connection", "User-Agent", "X-Api-Key"}));
        Json::Value body;
        ASSERT_TRUE(lumaris::platform::ReadJson(request["body"].asString(), body));
        ASSERT_EQ(body["events"].size(), 1u);
        // U9 was set by the first input line, so this also shows that the lines take effect in
        // order.
        EXPECT_EQ(body["events"][0]["data"]["event.user_guid"].asString(), "U9");
        EXPECT_EQ(body["events"][0]["data"]["zol.os_error_code"].asString(), "-1");
    }

    const std::string log = FileText(profile_->Home() + "/Library/Logs/ZOL/ZOLClient_default.log");
    EXPECT_NE(log.find("CleanEventQ : Cleared Ingest Event"), std::string::npos);
    // The key sent in the header must not reach the log.
    EXPECT_EQ(log.find("tormu-zek-dalifon"), std::string::npos);
}

TEST_F(ZolClientPost, RefusesAnIngestUrlOutsideTheLoopback) {
    Json::Value keys = lumaris::testing::HttpProfileKeys();
    keys["processHome"] = dir_.Path() + "/self";
    // The profile from SetUp is undone first, so the two scopes never overlap.
    profile_.reset();
    profile_.emplace(keys);  // no signinServices: the built-in ingest host
    const auto result = Run("", {"--post"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find("--post sends only to a loopback ingest origin"), std::string::npos) << result.err;
    // The server from SetUp is still running, so an empty log means that no post reached it.
    EXPECT_TRUE(RequestLines().empty());
    EXPECT_EQ(Run("", {"--wait", "1"}).exitCode, 1);  // --wait belongs to --post
}

}  // namespace
