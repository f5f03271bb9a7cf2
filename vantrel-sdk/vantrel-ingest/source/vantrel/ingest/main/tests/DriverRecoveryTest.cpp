// The engine driver across processes: events of killed processes are posted by the next one, whose
// orphan instance takes a dead process's folder and deletes it; flush and direct posts from a
// shell; the black-box retry after "Retry-After: 40" through the fake_ingest program.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>

#include "testing/fixtures/HttpProfile.h"
#include "testing/fixtures/TestPki.h"
#include "testing/fixtures/ingest/FakeIngestServer.h"
#include "testing/support/ChildWait.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/RunProcess.h"
#include "testing/support/TempDir.h"
#include "vantrel/core/json/Json.h"
#include "vantrel/core/utils/Crypto.h"
#include "vantrel/service/ServiceRequests.h"

namespace {

using lumaris::testing::FakeIngestServer;
using lumaris::testing::IngestAnswer;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

// Each test points the SDK's stage host at a fake service through a profile, runs the engine
// driver as a child process, and judges it by its exit code, its output and the requests that
// arrived. Run is for drivers that end by themselves. Background is for programs that stay up
// while the test goes on; it watches their output through a file that it reads again and again.
// Serve has to come before Run, Received or BatchSizes, because it makes the server they depend
// on; the last test uses a separate server program and its own profile instead.
std::string ReadAll(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A program running in the background, its output going to files.
class Background {
public:
    // After a failed fork pid_ stays -1, so Kill does nothing and WaitForOutput runs to its time
    // limit. After a failed exec the child ends with 127, and WaitForOutput returns output without
    // the text.
    Background(const std::vector<std::string>& argv, const stdfs::path& out, const stdfs::path& err) : out_(out) {
        // Everything the child needs is made before the fork: between fork and exec this threaded
        // program's child calls only what is safe there (open, dup2, exec).
        std::vector<char*> args;
        // execve wants non-const pointers but does not change the strings. They point into argv,
        // which outlives the fork.
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // The inherited entry of this name is left out below, so the child sees the level once,
        // whatever the caller's shell has set.
        std::vector<std::string> environment = {"VANTREL_CONFIG_RESERVED_LOG_LEVEL=info"};
        for (char** entry = environ; *entry; ++entry)
            if (std::string_view(*entry).rfind("VANTREL_CONFIG_RESERVED_LOG_LEVEL=", 0) != 0)
                environment.emplace_back(*entry);
        // The pointers are collected in a second pass, once environment has stopped growing. Taken
        // inside the first loop, they would dangle as soon as the vector moved its strings.
        std::vector<char*> env;
        for (auto& entry : environment) env.push_back(entry.data());
        env.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(o, 1);
            ::dup2(e, 2);
            ::execve(args[0], args.data(), env.data());
            ::_exit(127);
        }
    }
    // A failed ASSERT leaves the test early; this still ends the child, before the fixture removes
    // its folder and server. After an explicit Kill it does nothing.
    ~Background() { Kill(); }
    // Waits until standard output holds the text (or the program ended); returns the output.
    std::string WaitForOutput(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + lumaris::testing::kWaitBound;
        for (;;) {
            if (std::chrono::steady_clock::now() >= deadline)
                throw lumaris::testing::WaitTimeout("\"" + text + "\" on the program's standard output",
                                                    lumaris::testing::kWaitBound);
            // The child may not have created the file yet. That reads as empty text, and the loop
            // goes on.
            const std::string out = ReadAll(out_);
            if (out.find(text) != std::string::npos) return out;
            int status = 0;
            // WNOHANG makes this a question, not a wait: the result is 0 while the child runs and
            // its pid once it has ended.
            if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
                // The child is reaped here, and the system may give its number to another process,
                // so Kill must not signal it later.
                pid_ = -1;
                // The program may have written more between the read above and its end, so the
                // file is read again. The text can still be missing, and callers have to check for
                // that.
                return ReadAll(out_);
            }
            std::this_thread::sleep_for(20ms);  // polling a file; no result depends on the period
        }
    }
    // The default signal cannot be caught, so the program gets no chance to close or tidy its
    // store; the recovery test depends on that. Returns only after the child is reaped or the
    // bound has passed.
    void Kill(int signal = SIGKILL) {
        if (pid_ <= 0) return;
        ::kill(pid_, signal);
        // Killed past the bound when it ignores the signal; the test then fails.
        if (!lumaris::testing::WaitForExitQuietly(pid_, nullptr))
            ADD_FAILURE() << "gave up waiting for the background program to end on signal " << signal;
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    stdfs::path out_;
};

// The value after "<key>" up to the end of the line.
std::string After(const std::string& text, const std::string& key) {
    const size_t at = text.find(key);
    // A missing key and a key with nothing after it both give an empty string.
    if (at == std::string::npos) return {};
    const size_t end = text.find('\n', at);
    // For "holding /w/1\n" and the key "holding ", at is 0 and end is 12, so the length is 12 - 0
    // - 8 = 4 and the result is "/w/1". Without a line end the rest of the text is taken.
    return text.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
}

class DriverRecovery : public ::testing::Test {
public:
    DriverRecovery() {
        options_.certificatePem = pki_.Server().certificatePem;
        options_.privateKeyPem = pki_.Server().privateKeyPem;
    }
    // The server starts first because its port is known only then. A test that calls this again
    // must reset profile_ and server_ before it.
    void Serve() {
        server_ = std::make_unique<FakeIngestServer>(options_);
        Json::Value keys = lumaris::testing::HttpProfileKeys(pki_);
        keys["serviceHosts"][vantrel::service::ingest::kStageHost] = "127.0.0.1:" + std::to_string(server_->Port());
        profile_ = std::make_unique<lumaris::testing::ProfileScope>(keys);
    }
    // The tests search the error output for the SDK's log lines, so the level is fixed at info
    // here.
    lumaris::testing::ProcessResult Run(std::vector<std::string> args) {
        args.insert(args.begin(), ENGINE_DRIVER);
        return lumaris::testing::RunProcess(args, {{"VANTREL_CONFIG_RESERVED_LOG_LEVEL", "info"}});
    }
    // The "data" objects of every event the service received.
    std::vector<std::pair<std::string, std::string>> Received(const char* key = "event.value") const {
        // A list, not a set, so an event that arrives twice shows up twice and callers can count
        // it.
        std::vector<std::pair<std::string, std::string>> values;  // (event.guid, key's value)
        for (const auto& request : server_->Requests()) {
            vantrel::json::Document document;
            EXPECT_TRUE(vantrel::json::parseObject(document, request.body));
            if (!document.IsObject() || !document.HasMember("events")) continue;
            for (const auto& event : document["events"].GetArray()) {
                const auto& data = event["data"];
                // A missing or non-string value becomes an empty string, so the event is still
                // listed under its guid.
                const auto value = data.FindMember(key);
                values.emplace_back(data["event.guid"].GetString(),
                                    value != data.MemberEnd() && value->value.IsString() ? value->value.GetString() : "");
            }
        }
        return values;
    }
    // One number for each request, in the order the server lists them. Unlike Received, this needs
    // an "events" array in every body.
    std::vector<size_t> BatchSizes() const {
        std::vector<size_t> sizes;
        for (const auto& request : server_->Requests()) {
            vantrel::json::Document document;
            EXPECT_TRUE(vantrel::json::parseObject(document, request.body));
            sizes.push_back(document["events"].Size());
        }
        return sizes;
    }

    lumaris::testing::TestPki pki_{{vantrel::service::ingest::kStageHost}};
    FakeIngestServer::Options options_;
    std::unique_ptr<FakeIngestServer> server_;
    // Declared after server_ and so destroyed before it: the profile never outlives the server it
    // names.
    std::unique_ptr<lumaris::testing::ProfileScope> profile_;
    lumaris::testing::TempDir temp_;
};

TEST_F(DriverRecovery, EventsOfKilledProcessesArePostedByTheNextOne) {
    Serve();
    const stdfs::path dir = temp_.Path();
    // Two processes store offline and hold their folders; neither takes the other's.
    Background first({ENGINE_DRIVER, "post", "--offline", "--events", "400", "--hold"}, dir / "a.out", dir / "a.err");
    // The second process may start only once the first holds its folder; otherwise the two would
    // not be competing for it.
    const std::string a = first.WaitForOutput("holding ");
    Background second({ENGINE_DRIVER, "post", "--offline", "--events", "0", "--hold"}, dir / "b.out", dir / "b.err");
    const std::string b = second.WaitForOutput("holding ");
    const std::string folderA = After(a, "holding "), folderB = After(b, "holding ");
    ASSERT_FALSE(folderA.empty()) << a << ReadAll(dir / "a.err");
    ASSERT_FALSE(folderB.empty()) << b << ReadAll(dir / "b.err");
    EXPECT_NE(folderA, folderB);
    // Different folders under one parent: both processes use the same storage, so the next one can
    // find what each left.
    EXPECT_EQ(stdfs::path(folderA).parent_path(), stdfs::path(folderB).parent_path());
    const std::set<std::string> multipart = {After(a, "multipart guid="), After(b, "multipart guid=")};
    first.Kill();
    second.Kill();
    ASSERT_TRUE(stdfs::exists(folderA));
    // Nothing has been sent so far, so whatever the server lists later was posted by the third
    // process.
    EXPECT_EQ(server_->Requests().size(), 0u);

    // The next process takes the first free folder as its own; its orphan instance drains the other.
    const auto result = Run({"post", "--events", "0", "--batch-interval", "300", "--wait", "120"});
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err.substr(0, 4000);
    EXPECT_NE(result.out.find("left=0"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("other_folders=0"), std::string::npos) << result.out;
    // Which of the two folders is taken is not fixed, so the test accepts either and works out the
    // orphan from the answer.
    const std::string own = After(result.err, "engine_driver: work folder ");
    ASSERT_TRUE(own == folderA || own == folderB) << own << " a=" << folderA << " b=" << folderB << "\n"
                                                  << result.err.substr(0, 3000);
    const std::string orphan = own == folderA ? folderB : folderA;
    EXPECT_NE(result.err.find("Starting new orphan instance"), std::string::npos);
    // The space after the path keeps a folder ending in 1 from matching one that ends in 10.
    EXPECT_NE(result.err.find("Delete: path=" + orphan + " "), std::string::npos) << orphan;
    EXPECT_EQ(result.err.find("Delete: path=" + own + " "), std::string::npos);
    EXPECT_FALSE(stdfs::exists(orphan));
    EXPECT_TRUE(stdfs::exists(own));

    // Every stored event arrived once, and both multipart events, closed by recovery.
    std::set<std::string> values, guids, multipartSeen;
    size_t events = 0;
    for (const auto& [guid, value] : Received()) {
        guids.insert(guid);
        if (multipart.count(guid)) multipartSeen.insert(guid);
        else values.insert(value), ++events;
    }
    EXPECT_EQ(events, 400u);
    // Both numbers are needed. If one event were lost and another posted twice, the count would
    // still be 400, but only 399 values would differ.
    EXPECT_EQ(values.size(), 400u);
    EXPECT_EQ(values.count("0") + values.count("399"), 2u);
    // 400 plain events and one multipart event from each of the two killed processes.
    EXPECT_EQ(guids.size(), 402u);
    EXPECT_EQ(multipartSeen, multipart);
    for (const auto& [guid, workflow] : Received("event.workflow"))
        if (multipart.count(guid)) EXPECT_EQ(workflow, "DriverMultipart");
}

TEST_F(DriverRecovery, FlushPostsEverythingOrStopsAtTheFirstFailure) {
    // Each round has its own server and configuration guid, so the 30 events left by the failed
    // flush cannot turn up in another round.
    for (bool fail : {false, true}) {
        SCOPED_TRACE(fail);
        Serve();
        server_->Enqueue(IngestAnswer::Status(200));
        server_->Enqueue(IngestAnswer::Status(200));
        server_->Enqueue(IngestAnswer::Status(fail ? 503 : 200));
        const std::string guid = fail ? "flush-fail" : "flush-ok";
        const auto result = Run({"post", "--events", "130", "--flush", "--config-guid", guid});
        EXPECT_EQ(result.exitCode, fail ? 1 : 0) << result.out;
        // 130 events make 50 + 50 + 30. A flush that retried the 503 would add a fourth entry.
        EXPECT_EQ(BatchSizes(), (std::vector<size_t>{50, 50, 30}));
        const std::string own = After(result.err, "engine_driver: work folder ");
        // The queue's name is built from the folder's last part and the guid: a work folder ending
        // in /0 with the guid flush-ok gives main.anon_events.0.v1.flush-ok.
        const std::string name = "main.anon_events." + stdfs::path(own).filename().string() + ".v1." + guid;
        if (fail) {
            EXPECT_NE(result.out.find("flush code=503"), std::string::npos) << result.out;
            EXPECT_NE(result.out.find("left=30"), std::string::npos) << result.out;
            EXPECT_NE(result.err.find("flush failed for name=" + name + " with code=503 error="), std::string::npos);
        } else {
            EXPECT_NE(result.out.find("flush code=0"), std::string::npos) << result.out;
            EXPECT_NE(result.out.find("left=0"), std::string::npos) << result.out;
            EXPECT_NE(result.err.find("flush succeeded for name=" + name), std::string::npos);
        }
        EXPECT_EQ(result.err.find("Will retry request after"), std::string::npos);
        // Without this reset the next Serve would build its new profile while the old one was
        // still in force, and the old one would be undone after it. The profile goes before the
        // server it points to.
        profile_.reset();
        server_.reset();
    }
}

TEST_F(DriverRecovery, DirectPostsGoAloneAndAFailedOneWithTheNextBatch) {
    Serve();
    server_->Enqueue(IngestAnswer::Status(200));
    server_->Enqueue(IngestAnswer::Status(500));
    const auto result = Run({"post", "--events", "0", "--direct", "3", "--batch-interval", "300", "--wait", "60"});
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err.substr(0, 4000);
    EXPECT_NE(result.out.find("event.saved.success=1"), std::string::npos) << result.out;
    // Two direct posts succeed at once; the third success is the saved event, sent again later.
    EXPECT_NE(result.out.find("event.sent.success=3"), std::string::npos) << result.out;
    // Three posts of one event each (answered 200, 500, 200 in some order), then the saved one alone.
    EXPECT_EQ(BatchSizes(), (std::vector<size_t>{1, 1, 1, 1}));
    // Four requests carry three events, as the failed one arrives twice; the set folds the repeat.
    std::set<std::string> values;
    for (const auto& [guid, value] : Received()) values.insert(value);
    EXPECT_EQ(values, (std::set<std::string>{"0", "1", "2"}));
    EXPECT_EQ(result.err.find("Will retry request after"), std::string::npos);
}

// Black box: fake_ingest answers 429 with "Retry-After: 40", then 200; the same body comes again
// after the 40 s wait. Takes about 40 seconds.
TEST_F(DriverRecovery, RetryAfterFortySecondsThroughTheFakeIngestProgram) {
    const stdfs::path dir = temp_.Path();
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before the program starts and reads it.
    std::ofstream(dir / "cert.pem") << pki_.Server().certificatePem;
    std::ofstream(dir / "key.pem") << pki_.Server().privateKeyPem;
    Background service({FAKE_INGEST_TOOL, "--port-file", (dir / "port").string(), "--log", (dir / "requests.jsonl").string(),
                        "--cert", (dir / "cert.pem").string(), "--key", (dir / "key.pem").string(), "--answer",
                        "429,Retry-After:40"},
                       dir / "fake.out", dir / "fake.err");
    std::string port;
    lumaris::testing::WaitUntil([&] { return !(port = ReadAll(dir / "port")).empty(); },
                                "the fake ingest program to write its port file");
    // Cuts whatever follows the digits, such as a line end; if nothing follows, the whole text is
    // kept.
    port = port.substr(0, port.find_first_not_of("0123456789"));
    Json::Value keys = lumaris::testing::HttpProfileKeys(pki_);
    keys["serviceHosts"][vantrel::service::ingest::kStageHost] = "127.0.0.1:" + port;
    lumaris::testing::ProfileScope profile(keys);

    const auto result = Run({"post", "--events", "3", "--batch-interval", "300", "--wait", "120"});
    // Shows the last 4000 characters. The size is compared first because an unsigned subtraction
    // on a shorter text would wrap to a huge offset.
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err.substr(result.err.size() > 4000 ? result.err.size() - 4000 : 0);
    EXPECT_NE(result.err.find("Will retry request after 40000 milliseconds"), std::string::npos);
    // The log is read only after the program has ended, so it cannot grow during the reading.
    service.Kill(SIGTERM);
    std::vector<std::string> bodies;
    std::istringstream lines(ReadAll(dir / "requests.jsonl"));
    for (std::string line; std::getline(lines, line);) {
        vantrel::json::Document document;
        ASSERT_TRUE(vantrel::json::parseObject(document, line)) << line;
        EXPECT_TRUE(document["gzip"].GetBool());
        // The length is passed so that a zero byte inside the body does not cut it short.
        bodies.emplace_back(document["body"].GetString(), document["body"].GetStringLength());
    }
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(vantrel::crypto::sha256(bodies[0]), vantrel::crypto::sha256(bodies[1]));
    // Two empty bodies would have equal hashes too; this shows that events were really in them.
    EXPECT_NE(bodies[0].find("event.value"), std::string::npos);
}

}  // namespace
