// The real Install executable as the elevated child, driven over its pipe pair by a harness that
// plays the user instance with plain descriptors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "foundation/StringUtils.h"
#include "installer/types/WorkflowRecords.h"
#include "installer/app/tests/elevated/ChildBundle.h"
#include "platform/process/Spawn.h"
#include "testing/fixtures/FixtureServer.h"
#include "testing/fixtures/HttpProfile.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/RunProcess.h"
#include "testing/fixtures/SignedInRoad.h"

namespace fs = std::filesystem;
using lumaris::testing::Answer;
using lumaris::testing::FixtureServer;
using lumaris::testing::LoggedRequest;
using lumaris::testing::ProfileScope;

namespace {

constexpr const char* kServicePath = "/core/v1/applications";

std::string Packet(uint32_t type, const std::string& text) {
    const uint32_t words[3] = {type, 0xFFFF, static_cast<uint32_t>(text.size() + 1)};
    return std::string(reinterpret_cast<const char*>(words), sizeof(words)) + text + std::string(1, '\0');
}

class ElevatedChildRun : public ::testing::Test {
protected:
    ElevatedChildRun() : profile_(lumaris::testing::HttpProfileKeys()) {
        // The sign-in library's services on a closed local port: nothing leaves the machine.
        profile_.Update(lumaris::testing::SigninServiceKeys("https://127.0.0.1:1"));
    }

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the elevated child runs as root";
        fs::create_directories(profile_.Root() + "/tmp");
        exe_ = elevated_tests::InstallChildBundle(profile_.Dir() + "/dl", server_.Url(kServicePath));
    }

    void TearDown() override {
        if (in_ >= 0) ::close(in_);
        if (out_ >= 0) ::close(out_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    void StartChild(const std::string& pipe) {
        ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        auto spawned = lumaris::platform::SpawnProgram({exe_, "--pipename=" + pipe}, {.stdinFromNull = true});
        ASSERT_TRUE(spawned.ok());
        pid_ = spawned.pid;
    }

    // Opens the harness's ends: it reads "<pipe>_IN" and writes "<pipe>_OUT".
    void Connect(const std::string& pipe) {
        const std::string base = profile_.Root() + "/tmp/" + pipe;
        for (int i = 0; i < 6000 && out_ < 0; ++i) {
            if (in_ < 0) in_ = ::open((base + "_IN").c_str(), O_RDONLY | O_NONBLOCK);
            if (in_ >= 0) out_ = ::open((base + "_OUT").c_str(), O_WRONLY | O_NONBLOCK);
            if (out_ < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_GE(out_, 0) << "the child did not open its pipes";
    }

    void Send(const std::string& bytes) {
        ASSERT_EQ(::write(out_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // Reads exactly n bytes; empty when they do not come.
    std::string ReadBytes(size_t n) {
        std::string got;
        char buffer[4096];
        while (got.size() < n) {
            struct pollfd p {in_, POLLIN, 0};
            if (::poll(&p, 1, 60000) <= 0) return {};
            const ssize_t r = ::read(in_, buffer, std::min(sizeof(buffer), n - got.size()));
            if (r <= 0) return {};
            got.append(buffer, static_cast<size_t>(r));
        }
        return got;
    }

    // The next whole packet as raw bytes; empty at the end of the stream.
    std::string NextPacket() {
        std::string header = ReadBytes(12);
        if (header.size() != 12) return {};
        uint32_t size = 0;
        std::memcpy(&size, header.data() + 8, 4);
        return header + ReadBytes(size);
    }

    // Exit status of the child, waiting at most a minute.
    int WaitForExit() {
        for (int i = 0; i < 6000; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -2;
    }

    std::string Log() const {
        return lumaris::testing::ReadFile(profile_.Home() + "/Library/Logs/Lumaris/OQW/YVM.log");
    }

    ProfileScope profile_;
    FixtureServer server_;
    std::string exe_;
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
};

TEST_F(ElevatedChildRun, WireCheck) {
    const std::string list = elevated_tests::ApplicationList(server_.Origin(), "5.2.1");
    server_.Route(kServicePath, [&](const LoggedRequest&) { return Answer::Status(200, list); });

    const std::string pipe = "wire-check";
    StartChild(pipe);
    Connect(pipe);

    uint8_t block[264] = {};
    const uint32_t state = 0x00001402;
    std::memcpy(block, &state, 4);
    block[16] = 1;
    block[250] = 1;
    block[251] = 1;
    std::string b64;
    ASSERT_TRUE(OOBEUtils::utilEncodeDataInBase64(block, sizeof(block), b64));
    Send(Packet(6, b64));

    const std::string version = NextPacket();
    // Packets come in order: the version arrives before the block of the next state.
    std::string packet = version;
    while (!packet.empty() && packet[0] != 9)
        packet = NextPacket();
    EXPECT_EQ(packet, std::string("\x09\x00\x00\x00\xff\xff\x00\x00\x06\x00\x00\x00" "5.2.1\x00", 18)) << Log();

    bool sawNextState = false;
    for (packet = NextPacket(); !packet.empty() && !sawNextState; packet = NextPacket()) {
        if (packet[0] != 6) continue;
        WorkflowStateBlock received{};
        std::string url;
        ASSERT_TRUE(DecodeStateBlock(packet.substr(12, packet.size() - 13), received, url));
        sawNextState = received.state == 0x00001502;
    }
    EXPECT_TRUE(sawNextState) << Log();

    const auto requests = server_.RequestsFor(kServicePath);
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().query, "name=Lumaris&name=QWPXB&osVersion=13.4.0&platform=osx10");

    // The user instance goes away: the child ends with 0.
    ::close(out_);
    out_ = -1;
    EXPECT_EQ(WaitForExit(), 0) << Log();
    const std::string log = Log();
    EXPECT_NE(log.find("Error CB_PktID_Terminate"), std::string::npos);
    EXPECT_NE(log.find("Inside main. Application ended with 0"), std::string::npos);

    // The child made the FIFOs owner-only and gave them to the console user.
    for (const char* suffix : {"_IN", "_OUT"}) {
        struct stat st {};
        ASSERT_EQ(::stat((profile_.Root() + "/tmp/" + pipe + suffix).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, 1000u);
    }
}

TEST_F(ElevatedChildRun, PipeNameThatIsAPathOpensNothing) {
    StartChild("../escape");
    // The gateway's thread ends at once; the child then ends as after a lost connection.
    EXPECT_EQ(WaitForExit(), 0);
    EXPECT_FALSE(fs::exists(profile_.Root() + "/escape_IN"));
    EXPECT_FALSE(fs::exists(profile_.Root() + "/escape_OUT"));
    EXPECT_NE(Log().find("Error initializing IPC"), std::string::npos);
}

}  // namespace
