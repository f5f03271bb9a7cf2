// The download tool as a real process: a run killed in the middle continues with only the missing
// ranges in a second run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "download/engine/ResumeFileFormat.h"
#include "download/engine/tests/FakeCommunicator.h"
#include "download/engine/tests/RunHarness.h"
#include "download/engine/tests/TestSupport.h"
#include "testing/fixtures/FixtureServer.h"
#include "testing/fixtures/HttpProfile.h"
#include "testing/support/ChildWait.h"
#include "testing/support/GzipBomb.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/TempDir.h"

namespace gde {
namespace {

using lumaris::testing::Answer;
using lumaris::testing::FileAnswer;
using lumaris::testing::FileOptions;
using lumaris::testing::FixtureServer;
using lumaris::testing::LoggedRequest;
using namespace std::chrono_literals;

constexpr uint64_t kSegment = 0x10000;
constexpr const char* kPath = "/files/big.bin";

// With fileLimit, the tool may hold at most that many descriptors.
pid_t spawnTool(const std::vector<std::string>& args, rlim_t fileLimit = 0) {
    std::vector<char*> argv;
    std::string tool = LUMARIS_GDE_DOWNLOAD_TOOL;
    argv.push_back(tool.data());
    std::vector<std::string> copy = args;
    for (std::string& a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int devnull = ::open("/dev/null", O_WRONLY);
        if (devnull >= 0) dup2(devnull, STDOUT_FILENO);
        if (devnull > STDERR_FILENO) ::close(devnull);
        if (fileLimit > 0) {
            const rlimit limit{fileLimit, fileLimit};
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

int waitExit(pid_t pid, std::string_view what) {
    int status = 0;
    if (lumaris::testing::WaitForExit(pid, &status, what) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool readImage(const std::string& path, ResumeImage& image) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return false;
    std::string reason;
    return readResumeImage(testing::readWholeFile(path), image, reason);
}

uint64_t fullSegments(const ResumeImage& image) {
    uint64_t n = 0;
    for (uint64_t saved : image.slots)
        n += saved == kSegment ? 1 : 0;
    return n;
}

// The file (ETag "v1") as a range request gets it, except that an answer reaching byte `from` sends
// only the bytes before it and then keeps its connection waiting. The size probe (the last two
// bytes) is answered whole.
Answer answerHeldFrom(const std::string& content, const LoggedRequest& r, uint64_t from) {
    FileOptions options;
    options.etag = "\"v1\"";
    Answer a = FileAnswer(content, r, options);
    uint64_t firstByte = 0, lastByte = 0;
    if (std::sscanf(r.range.c_str(), "bytes=%lu-%lu", &firstByte, &lastByte) == 2 && firstByte < content.size() - 2 &&
        lastByte >= from) {
        a.sendBytes = firstByte >= from ? 0 : from - firstByte;
        a.ending = Answer::Ending::Hold;
        a.holdFor = 300s;
    }
    return a;
}

TEST(DownloadTool, KilledRunContinuesWithTheMissingRanges) {
    lumaris::testing::ProfileScope profile{lumaris::testing::HttpProfileKeys()};
    lumaris::testing::TempDir dir;
    FixtureServer server;
    const std::string content = testing::patternBytes(40 * kSegment + 1234);
    // The first run cannot end before it is killed: answers stop where segment 20 begins and keep
    // their connection waiting.
    server.Route(kPath, [&content](const LoggedRequest& r) {
        Answer a = answerHeldFrom(content, r, 20 * kSegment);
        a.chunkDelay = 5ms;
        a.chunkSize = 8192;
        return a;
    });
    const std::string out = dir / "out";
    const std::vector<std::string> args = {server.Url(kPath), out, "--connections=4",
                                           "--segment-size=" + std::to_string(kSegment)};
    const std::string resumePath = out + "/big.bin.okmdownload.okmd";

    const pid_t first = spawnTool(args);
    ASSERT_GT(first, 0);
    ResumeImage image;
    const bool someSaved =
        testing::waitFor([&] { return readImage(resumePath, image) && fullSegments(image) >= 4; });
    kill(first, SIGKILL);
    EXPECT_EQ(waitExit(first, "the killed first run of the download tool to end"), 128 + SIGKILL);
    ASSERT_TRUE(someSaved);
    ASSERT_TRUE(readImage(resumePath, image));
    ASSERT_FALSE(std::filesystem::exists(out + "/big.bin"));

    server.ClearLog();
    server.ServeFile(kPath, content, FileOptions{"\"v1\"", true, true, {}});
    const pid_t second = spawnTool(args);
    ASSERT_GT(second, 0);
    ASSERT_EQ(waitExit(second, "the second run of the download tool to finish the download"), 0);
    EXPECT_TRUE(testing::readWholeFile(out + "/big.bin") == content);
    EXPECT_FALSE(std::filesystem::exists(resumePath));

    // Every range asked for lies in bytes the killed run had not saved, and together they are
    // exactly those bytes. A range may be asked for twice: a thread that takes over the later part
    // of another's stream asks for it again while the first answer may still bring it.
    const std::string probe =
        "bytes=" + std::to_string(content.size() - 2) + "-" + std::to_string(content.size() - 1);
    std::map<uint64_t, uint64_t> asked;  // first byte -> one past the last
    for (const LoggedRequest& r : server.RequestsFor(kPath)) {
        if (r.method != "GET" || r.range == probe) continue;
        uint64_t firstByte = 0, lastByte = 0;
        ASSERT_EQ(std::sscanf(r.range.c_str(), "bytes=%lu-%lu", &firstByte, &lastByte), 2) << r.range;
        for (uint64_t index = firstByte / kSegment; index * kSegment <= lastByte; ++index) {
            const uint64_t saved = index < image.slots.size() ? image.slots[index] : 0;
            EXPECT_GE(std::max(firstByte, index * kSegment), index * kSegment + saved)
                << r.range << " asks for saved bytes of segment " << index;
        }
        uint64_t& end = asked[firstByte];
        end = std::max(end, lastByte + 1);
    }
    uint64_t covered = 0, reach = 0, missing = 0;
    for (const auto& [first, end] : asked) {
        if (end > reach) covered += end - std::max(first, reach);
        reach = std::max(reach, end);
    }
    for (uint64_t index = 0; index * kSegment < content.size(); ++index) {
        const uint64_t size = std::min<uint64_t>(kSegment, content.size() - index * kSegment);
        missing += size - std::min<uint64_t>(size, index < image.slots.size() ? image.slots[index] : 0);
    }
    EXPECT_EQ(covered, missing);
    EXPECT_LT(missing, content.size() - 4 * kSegment + 1);
}

// The server sends the first 20 segments at once and then keeps every connection waiting: no slot
// comes after the last ones were written, and still they reach the resume file on disk, so a run
// killed now keeps all of them.
TEST(DownloadTool, ProgressReachesTheResumeFileWhileTheServerHoldsEveryConnection) {
    constexpr uint64_t kSent = 20;
    for (const char* connections : {"--connections=1", "--connections=4"}) {
        SCOPED_TRACE(connections);
        lumaris::testing::ProfileScope profile{lumaris::testing::HttpProfileKeys()};
        lumaris::testing::TempDir dir;
        // Before the server: its held connections read it until the server is gone.
        const std::string content = testing::patternBytes(40 * kSegment + 1234);
        FixtureServer server;
        server.Route(kPath, [&content](const LoggedRequest& r) { return answerHeldFrom(content, r, kSent * kSegment); });
        const std::string out = dir / "out";
        const std::string resumePath = out + "/big.bin.okmdownload.okmd";
        const pid_t run = spawnTool({server.Url(kPath), out, connections, "--segment-size=" + std::to_string(kSegment)});
        ASSERT_GT(run, 0);
        ResumeImage image;
        const bool allSaved = testing::waitFor([&] { return readImage(resumePath, image) && fullSegments(image) >= kSent; });
        int status = 0;
        const bool stillRunning = ::waitpid(run, &status, WNOHANG) == 0;
        kill(run, SIGKILL);
        waitExit(run, "the held run of the download tool to end");
        EXPECT_TRUE(stillRunning) << "the run ended while every connection was held";
        EXPECT_TRUE(allSaved) << "full segments on disk: " << fullSegments(image) << " of " << kSent;
        for (uint64_t i = kSent; i < image.slots.size(); ++i)
            EXPECT_EQ(image.slots[i], 0u) << "segment " << i << " was never sent";
    }
}

TEST(DownloadTool, RedirectsFromHttpsStayOnHttps) {
    lumaris::testing::ProfileScope profile{lumaris::testing::HttpProfileKeys()};
    lumaris::testing::TempDir dir;
    const std::string content = testing::patternBytes(4 * kSegment + 10);
    const FileOptions options{"\"v1\"", true, true, {}};
    FixtureServer plain(FixtureServer::Scheme::Http);
    FixtureServer secure;
    plain.ServeFile(kPath, content, options);
    secure.ServeFile(kPath, content, options);
    FixtureServer origin;
    const std::string probe =
        "bytes=" + std::to_string(content.size() - 2) + "-" + std::to_string(content.size() - 1);
    struct Case {
        const char* name;
        const FixtureServer* to;
        bool onlySegments;  // the size request and the probe are answered by the first server
        bool completes;
    };
    const Case cases[] = {
        {"every request to http", &plain, false, false},
        {"segment requests to http", &plain, true, false},
        {"every request to another https server", &secure, false, true},
    };
    for (const Case& c : cases) {
        origin.Route(kPath, [&, c](const LoggedRequest& r) {
            if (c.onlySegments && (r.method == "HEAD" || r.range == probe))
                return FileAnswer(content, r, options);
            return Answer::Status(302).With("Location", c.to->Url(kPath));
        });
        const std::string out = dir / c.name;
        const pid_t pid = spawnTool({origin.Url(kPath), out, "--segment-size=" + std::to_string(kSegment)});
        ASSERT_GT(pid, 0);
        EXPECT_EQ(waitExit(pid, "the download tool to end its redirected run: " + std::string(c.name)),
                  c.completes ? 0 : 2)
            << c.name;
        EXPECT_EQ(std::filesystem::exists(out + "/big.bin"), c.completes) << c.name;
        EXPECT_EQ(plain.RequestCount(), 0u) << c.name;
    }
    EXPECT_GT(secure.RequestCount(), 0u);
}

// The first and last byte a ranged request asks for; false for one without a range.
bool askedRange(const LoggedRequest& request, uint64_t& first, uint64_t& last) {
    return std::sscanf(request.range.c_str(), "bytes=%" SCNu64 "-%" SCNu64, &first, &last) == 2;
}

// Hundreds of segments over four connections under a limit of 64 descriptors: the descriptors in use
// follow the connections, not the segments.
TEST(DownloadTool, ManySegmentsFitUnderALowDescriptorLimit) {
    lumaris::testing::ProfileScope profile{lumaris::testing::HttpProfileKeys()};
    lumaris::testing::TempDir dir;
    // Idle connections stay open while the tool runs: a loaded machine's pause must not make it
    // connect again.
    FixtureServer server(FixtureServer::Scheme::Https, nullptr, std::chrono::seconds(300));
    const std::string content = testing::patternBytes(300 * kSegment + 17);
    server.ServeFile(kPath, content, FileOptions{"\"v1\"", true, true, {}});
    const std::string out = dir / "out";
    const pid_t tool = spawnTool(
        {server.Url(kPath), out, "--connections=4", "--segment-size=" + std::to_string(kSegment)}, 64);
    ASSERT_GT(tool, 0);
    ASSERT_EQ(waitExit(tool, "the download tool to finish under the low descriptor limit"), 0);
    EXPECT_TRUE(testing::readWholeFile(out + "/big.bin") == content);
    // A thread that finds nothing left takes over the later part of another's run; that one reads
    // what it kept off its answer, drops the rest and connects again if it finds more work. How
    // often that happens depends on how evenly the threads ran (a loaded machine pauses some), so:
    // four connections, the size request and the probe, and at most one more for each connection
    // whose last answer was cut short so (a later request of another connection starts inside it).
    const std::vector<LoggedRequest> requests = server.Requests();
    std::map<int, const LoggedRequest*> lastOnConnection;
    for (const LoggedRequest& r : requests)
        lastOnConnection[r.remotePort] = &r;
    size_t cutShort = 0;
    for (const auto& [port, last] : lastOnConnection) {
        uint64_t first = 0;
        uint64_t end = 0;
        if (!askedRange(*last, first, end)) continue;
        for (const LoggedRequest& later : requests) {
            uint64_t laterFirst = 0;
            uint64_t laterEnd = 0;
            if (later.index > last->index && later.remotePort != port && askedRange(later, laterFirst, laterEnd) &&
                laterFirst > first && laterFirst <= end) {
                ++cutShort;
                break;
            }
        }
    }
    EXPECT_LE(server.ConnectionCount(), 4u + 2u + cutShort);
}

// Peak resident memory of a run of the tool that must end with status 0, in KiB.
long peakOfRun(const std::vector<std::string>& args, std::string_view what) {
    const pid_t pid = spawnTool(args);
    EXPECT_GT(pid, 0);
    if (pid <= 0) return -1;
    int status = 0;
    rusage usage{};
    pid_t got = 0;
    const bool ended = testing::waitFor([&] {
        got = wait4(pid, &status, WNOHANG, &usage);
        return got != 0;
    });
    if (!ended) {
        kill(pid, SIGKILL);
        lumaris::testing::WaitForExit(pid, &status, what);
        ADD_FAILURE() << what << ": no end in time";
        return -1;
    }
    EXPECT_EQ(got, pid) << what;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << what << ": status " << status;
    return usage.ru_maxrss;
}

// A single-stream answer in gzip that inflates to 128 MiB goes to its file piece by piece: the run
// needs no more memory than one that inflates a little.
TEST(DownloadTool, AGzipBodyIsInflatedIntoItsFileInBoundedMemory) {
    lumaris::testing::ProfileScope profile{lumaris::testing::HttpProfileKeys()};
    lumaris::testing::TempDir dir;
    constexpr uint64_t kInflated = 128ull << 20;
    // Before the server: its threads, which read them, are joined before they go.
    const std::string small = lumaris::testing::GzipOf(testing::patternBytes(1u << 20));
    const std::string bomb = lumaris::testing::GzipOfZeros(kInflated);
    FixtureServer server;
    server.Route("/small.bin", [&small](const LoggedRequest&) {
        return Answer::Status(200, small).With("Content-Encoding", "gzip");
    });
    server.Route("/bomb.bin", [&bomb](const LoggedRequest&) {
        return Answer::Status(200, bomb).With("Content-Encoding", "gzip");
    });
    const std::string out = dir / "out";
    const long normal = peakOfRun({server.Url("/small.bin"), out, "--single-stream"}, "the small download");
    const long big = peakOfRun({server.Url("/bomb.bin"), out, "--single-stream"}, "the 128 MiB download");
    ASSERT_GT(normal, 0);
    ASSERT_GT(big, 0);
    EXPECT_LT(big, normal + (64 << 10)) << "peak KiB: " << big << ", normal " << normal;
    std::error_code ec;
    EXPECT_EQ(std::filesystem::file_size(out + "/bomb.bin", ec), kInflated);
    EXPECT_EQ(std::filesystem::file_size(out + "/small.bin", ec), 1u << 20);
    // The downloads asked for gzip (the size request before them does not).
    std::set<std::string> asked;
    for (const LoggedRequest& r : server.Requests())
        if (r.method == "GET" && r.Header("Accept-Encoding") == "gzip") asked.insert(r.path);
    EXPECT_EQ(asked, (std::set<std::string>{"/small.bin", "/bomb.bin"}));
}

}  // namespace
}  // namespace gde
