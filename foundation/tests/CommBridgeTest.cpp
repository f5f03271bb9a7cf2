#include "foundation/CommBridge.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "testing/support/ProfileScope.h"
#include "testing/support/ChildWait.h"

namespace fs = std::filesystem;
using lumaris::testing::ProfileScope;

namespace {

constexpr uint32_t kWaitMs = 20000;

// Polls Read until it answers something other than 1 (bounded: the test fails rather than hangs).
int32_t NextMessage(CommBridge& bridge, CommBridgeMessage& message) {
    for (int i = 0; i < 4000; ++i) {
        const int32_t r = bridge.Read(message);
        if (r != 1) return r;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 1;
}

// The next message is the bridge's notice with `text`; after it the bridge is closed.
void ExpectEndsWithNotice(CommBridge& bridge, const std::string& text) {
    CommBridgeMessage m;
    ASSERT_EQ(NextMessage(bridge, m), 0);
    EXPECT_EQ(m.type, CommBridge::kNoticeType);
    EXPECT_EQ(m.id, 0xFFFFu);
    EXPECT_EQ(m.data, text);
    EXPECT_EQ(m.size, text.size() + 1);
    EXPECT_EQ(NextMessage(bridge, m), -4);
    EXPECT_FALSE(bridge.isOpen());
}

bool WaitForPath(const std::string& path) {
    for (int i = 0; i < 4000; ++i) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

std::string Header(uint32_t type, uint32_t id, uint32_t size) {
    uint32_t words[3] = {type, id, size};
    return std::string(reinterpret_cast<const char*>(words), sizeof(words));
}

// The other end of a bridge opened with context 1, played with plain descriptors: it reads
// "<name>_OUT" and writes "<name>_IN", as a peer in another process does.
class RawPeer {
public:
    explicit RawPeer(const std::string& base) : base_(base) {
        ::mkfifo((base + "_IN").c_str(), 0600);
        ::mkfifo((base + "_OUT").c_str(), 0600);
        in_ = ::open((base + "_OUT").c_str(), O_RDONLY | O_NONBLOCK);
    }
    ~RawPeer() {
        CloseReader();
        CloseWriter();
    }
    // After the bridge has opened its read end.
    bool OpenWriter() {
        out_ = ::open((base_ + "_IN").c_str(), O_WRONLY | O_NONBLOCK);
        return out_ >= 0;
    }
    // False when the bridge has not read what fits in the pipe within the bound.
    bool Send(const std::string& bytes) {
        const auto deadline = std::chrono::steady_clock::now() + lumaris::testing::kWaitBound;
        size_t done = 0;
        while (done < bytes.size()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                ADD_FAILURE() << "gave up waiting for the bridge to read what the peer sends";
                return false;
            }
            const ssize_t w = ::write(out_, bytes.data() + done, bytes.size() - done);
            if (w > 0) {
                done += static_cast<size_t>(w);
            } else if (w < 0 && errno == EAGAIN) {
                struct pollfd p {out_, POLLOUT, 0};
                ::poll(&p, 1, 1000);
            } else {
                return false;
            }
        }
        return true;
    }
    // Reads exactly n bytes (empty when they do not come).
    std::string Receive(size_t n) {
        std::string got;
        char buffer[65536];
        while (got.size() < n) {
            struct pollfd p {in_, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) return {};
            const ssize_t r = ::read(in_, buffer, std::min(sizeof(buffer), n - got.size()));
            if (r <= 0) return {};
            got.append(buffer, static_cast<size_t>(r));
        }
        return got;
    }
    // Bytes waiting now, without blocking.
    ssize_t Pending() {
        char c;
        return ::read(in_, &c, 1);
    }
    void CloseReader() {
        if (in_ >= 0) ::close(in_);
        in_ = -1;
    }
    void CloseWriter() {
        if (out_ >= 0) ::close(out_);
        out_ = -1;
    }

private:
    std::string base_;
    int in_ = -1;
    int out_ = -1;
};

class CommBridgeTest : public ::testing::Test {
protected:
    CommBridgeTest() { fs::create_directories(Tmp()); }
    std::string Tmp() const { return profile_.Root() + "/tmp"; }
    std::string Base(const std::string& name) const { return Tmp() + "/" + name; }

    // Opens `bridge` (context 1) against a raw peer.
    void Connect(CommBridge& bridge, RawPeer& peer, const std::string& name) {
        ASSERT_EQ(bridge.initCommBridge(1, name, false, 0), 0);
        ASSERT_TRUE(peer.OpenWriter());
    }

    ProfileScope profile_;
};

TEST_F(CommBridgeTest, RefusesUnusableNamesAndContexts) {
    struct Case {
        uint32_t context;
        const char* name;
    } cases[] = {{1, ""}, {1, "a/b"}, {3, "."}, {3, ".."}, {1, "../x"}, {0, "ok"}, {5, "ok"}};
    for (const auto& c : cases) {
        CommBridge bridge;
        EXPECT_EQ(bridge.initCommBridge(c.context, c.name, false, 0), -7) << c.name << " " << c.context;
        EXPECT_FALSE(bridge.isOpen());
    }
    EXPECT_TRUE(fs::is_empty(Tmp()));
    EXPECT_FALSE(fs::exists(profile_.Root() + "/x_IN"));
}

TEST_F(CommBridgeTest, ReadBeforeOpeningAnswersNotOpen) {
    CommBridge bridge;
    CommBridgeMessage message;
    message.type = 9;
    EXPECT_EQ(bridge.Read(message), -4);
    EXPECT_EQ(message.type, 0xFFFFu);
    EXPECT_EQ(bridge.Write({1, 0xFFFF, 0, "x"}), -4);
}

// Which side opens first; the other starts once the first is waiting for its peer.
class CommBridgeOrder : public CommBridgeTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CommBridgeOrder, ConnectsInEitherOrderAndCarriesMessagesBothWays) {
    const bool userSideFirst = GetParam();
    CommBridge user;   // context 1
    CommBridge child;  // context 3
    const std::string name = "order";
    CommBridge& first = userSideFirst ? user : child;
    CommBridge& second = userSideFirst ? child : user;
    const uint32_t firstContext = userSideFirst ? 1 : 3;
    auto firstOpen = std::async(std::launch::async,
                                [&] { return first.initCommBridge(firstContext, name, true, kWaitMs); });
    // The first side has made its read FIFO and waits for the peer's read end.
    ASSERT_TRUE(WaitForPath(Base(name) + (userSideFirst ? "_IN" : "_OUT")));
    EXPECT_EQ(second.initCommBridge(userSideFirst ? 3 : 1, name, true, kWaitMs), 0);
    EXPECT_EQ(lumaris::testing::GetWithin(firstOpen, "the side that opened first to connect"), 0);

    for (const char* suffix : {"_IN", "_OUT"}) {
        struct stat st {};
        ASSERT_EQ(::stat((Base(name) + suffix).c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u) << suffix;
        EXPECT_EQ(st.st_uid, ::geteuid() == 0 ? 1000u : ::geteuid()) << suffix;
    }

    ASSERT_EQ(user.Write({6, 0xFFFF, 0, "to child"}), 0);
    ASSERT_EQ(child.Write({9, 7, 0, "5.2.1"}), 0);
    CommBridgeMessage m;
    ASSERT_EQ(NextMessage(child, m), 0);
    EXPECT_EQ(m.type, 6u);
    EXPECT_EQ(m.id, 0xFFFFu);
    EXPECT_EQ(m.size, 9u);
    EXPECT_EQ(m.data, "to child");
    ASSERT_EQ(NextMessage(user, m), 0);
    EXPECT_EQ(m.type, 9u);
    EXPECT_EQ(m.id, 7u);
    EXPECT_EQ(m.data, "5.2.1");
    // Nothing more queued: the empty message.
    EXPECT_EQ(user.Read(m), 1);
    EXPECT_EQ(m.type, 0xFFFFu);
    EXPECT_EQ(m.id, 0xFFFFu);
    EXPECT_EQ(m.size, 0u);
    EXPECT_EQ(m.data, "");

    // Opening an open bridge changes nothing.
    EXPECT_EQ(user.initCommBridge(1, "other", false, 0), 5);
    EXPECT_EQ(user.basePath(), Base(name));

    // Closing one side ends the other's connection with one notice.
    EXPECT_EQ(user.closeBridge(), 0);
    ExpectEndsWithNotice(child, "Pipe is closed on other end or is invalid");
    EXPECT_EQ(child.closeBridge(), 0);

    // The FIFOs stay and are used again.
    auto again = std::async(std::launch::async, [&] { return child.initCommBridge(3, name, true, kWaitMs); });
    EXPECT_EQ(user.initCommBridge(1, name, true, kWaitMs), 0);
    EXPECT_EQ(lumaris::testing::GetWithin(again, "the child side to connect again"), 0);
    ASSERT_EQ(child.Write({3, 0xFFFF, 0, "again"}), 0);
    ASSERT_EQ(NextMessage(user, m), 0);
    EXPECT_EQ(m.data, "again");
}

INSTANTIATE_TEST_SUITE_P(Orders, CommBridgeOrder, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "UserSideFirst" : "ChildSideFirst"; });

TEST_F(CommBridgeTest, WithoutWaitingAMissingPeerFailsWith4) {
    CommBridge bridge;
    EXPECT_EQ(bridge.initCommBridge(1, "alone", false, kWaitMs), 4);
    EXPECT_FALSE(bridge.isOpen());
    // A wait shorter than one step makes no attempt.
    EXPECT_EQ(bridge.initCommBridge(1, "alone", true, 499), 4);
}

TEST_F(CommBridgeTest, RefusesPathsThatAreNotOwnFifos) {
    const std::string elsewhere = profile_.Dir() + "/elsewhere";
    ::mkfifo(elsewhere.c_str(), 0600);
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
        bool needsRoot;
    } cases[] = {
        {"symbolic link", [&](const std::string& p) { fs::create_symlink(elsewhere, p); }, false},
        {"regular file", [](const std::string& p) { std::FILE* f = std::fopen(p.c_str(), "w"); std::fclose(f); },
         false},
        {"hard-linked FIFO", [&](const std::string& p) { fs::create_hard_link(elsewhere, p); }, false},
        {"FIFO of another user",
         [](const std::string& p) {
             ::mkfifo(p.c_str(), 0600);
             ASSERT_EQ(::chown(p.c_str(), 4242, 4242), 0);
         },
         true},
    };
    int n = 0;
    for (const auto& c : cases) {
        if (c.needsRoot && ::geteuid() != 0) continue;
        const std::string name = "bad" + std::to_string(n++);
        // The write FIFO (context 1: "_OUT") is prepared first: nothing else is made or opened.
        c.make(Base(name) + "_OUT");
        CommBridge bridge;
        EXPECT_EQ(bridge.initCommBridge(1, name, false, 0), -4) << c.what;
        EXPECT_FALSE(fs::exists(Base(name) + "_IN")) << c.what;
        // The same at the read path.
        const std::string name2 = "bad" + std::to_string(n++);
        c.make(Base(name2) + "_IN");
        EXPECT_EQ(bridge.initCommBridge(1, name2, false, 0), -4) << c.what;
        // The write FIFO this call made is not left behind.
        EXPECT_FALSE(fs::exists(fs::symlink_status(Base(name2) + "_OUT"))) << c.what;
    }
}

// A temporary folder others may change (writable by all, not sticky) holds no pipes of the bridge.
TEST_F(CommBridgeTest, RefusesATemporaryFolderOthersMayChange) {
    ASSERT_EQ(::chmod(Tmp().c_str(), 0777), 0);
    CommBridge bridge;
    EXPECT_EQ(bridge.initCommBridge(1, "open", false, 0), -4);
    EXPECT_FALSE(bridge.isOpen());
    EXPECT_TRUE(fs::is_empty(Tmp()));
}

// Root narrows only its own FIFOs: the console user's are taken when only she may open them and
// refused when others may, and left as she made them either way.
TEST_F(CommBridgeTest, RootLeavesTheConsoleUsersFifosAsTheyAre) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    for (const mode_t mode : {0600, 0666, 0620}) {
        const std::string name = "hers" + std::to_string(mode);
        RawPeer peer(Base(name));
        for (const char* suffix : {"_IN", "_OUT"}) {
            ASSERT_EQ(::chmod((Base(name) + suffix).c_str(), mode), 0);
            ASSERT_EQ(::chown((Base(name) + suffix).c_str(), 1000, 1000), 0);
        }
        CommBridge bridge;
        if (mode == 0600) {
            Connect(bridge, peer, name);
        } else {
            EXPECT_EQ(bridge.initCommBridge(1, name, false, 0), -4) << std::oct << mode;
            EXPECT_FALSE(bridge.isOpen());
        }
        for (const char* suffix : {"_IN", "_OUT"}) {
            struct stat st {};
            ASSERT_EQ(::stat((Base(name) + suffix).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, mode) << suffix;
            EXPECT_EQ(st.st_uid, 1000u) << suffix;
        }
    }
}

TEST_F(CommBridgeTest, ExistingWideOpenFifoIsNarrowedToOwnerOnly) {
    const std::string name = "wide";
    RawPeer peer(Base(name));
    ::chmod((Base(name) + "_IN").c_str(), 0666);
    ::chmod((Base(name) + "_OUT").c_str(), 0666);
    CommBridge bridge;
    Connect(bridge, peer, name);
    for (const char* suffix : {"_IN", "_OUT"}) {
        struct stat st {};
        ASSERT_EQ(::stat((Base(name) + suffix).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << suffix;
    }
}

TEST_F(CommBridgeTest, LongestTextPassesOneMoreIsRefused) {
    const std::string name = "size";
    RawPeer peer(Base(name));
    CommBridge bridge;
    Connect(bridge, peer, name);

    const std::string longest(409599, 'a');
    // More than a pipe holds: the peer reads while the write goes on.
    auto received = std::async(std::launch::async, [&] { return peer.Receive(12 + 409600); });
    ASSERT_EQ(bridge.Write({6, 0xFFFF, 0, longest}), 0);
    const std::string all = lumaris::testing::GetWithin(received, "the peer to read the longest message");
    EXPECT_EQ(all.substr(0, 12), Header(6, 0xFFFF, 409600));
    const std::string body = all.size() > 12 ? all.substr(12) : std::string();
    ASSERT_EQ(body.size(), 409600u);
    EXPECT_EQ(body.substr(0, 409599), longest);
    EXPECT_EQ(body.back(), '\0');

    EXPECT_EQ(bridge.Write({6, 0xFFFF, 0, longest + "a"}), 2);
    EXPECT_EQ(peer.Pending(), -1);  // nothing was written
    EXPECT_TRUE(bridge.isOpen());

    // The reading side takes the longest text too.
    ASSERT_TRUE(peer.Send(Header(8, 0xFFFF, 409600) + longest + std::string(1, '\0')));
    CommBridgeMessage m;
    ASSERT_EQ(NextMessage(bridge, m), 0);
    EXPECT_EQ(m.type, 8u);
    EXPECT_EQ(m.size, 409600u);
    EXPECT_EQ(m.data, longest);
}

TEST_F(CommBridgeTest, TextEndsAtItsFirstNul) {
    const std::string name = "nul";
    RawPeer peer(Base(name));
    CommBridge bridge;
    Connect(bridge, peer, name);
    ASSERT_TRUE(peer.Send(Header(2, 5, 6) + std::string("ab\0cd\0", 6)));
    CommBridgeMessage m;
    ASSERT_EQ(NextMessage(bridge, m), 0);
    EXPECT_EQ(m.data, "ab");
    EXPECT_EQ(m.size, 3u);
}

TEST_F(CommBridgeTest, BadHeadersCloseTheConnection) {
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"size 0", Header(6, 0xFFFF, 0)},
        {"size above the limit", Header(6, 0xFFFF, 409601)},
        {"half a header", Header(6, 0xFFFF, 5).substr(0, 7)},
        {"data cut short", Header(6, 0xFFFF, 10) + "abc"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string name = "hdr" + std::to_string(n++);
        RawPeer peer(Base(name));
        CommBridge bridge;
        Connect(bridge, peer, name);
        // One good message first: after it, the end of the stream means the peer closed.
        ASSERT_TRUE(peer.Send(Header(9, 0xFFFF, 2) + std::string("x\0", 2)));
        ASSERT_TRUE(peer.Send(c.bytes));
        peer.CloseWriter();
        CommBridgeMessage m;
        ASSERT_EQ(NextMessage(bridge, m), 0) << c.what;
        EXPECT_EQ(m.data, "x");
        SCOPED_TRACE(c.what);
        ExpectEndsWithNotice(bridge, "Pipe is closed on other end or is invalid");
        EXPECT_EQ(bridge.closeBridge(), 0);
    }
}

TEST_F(CommBridgeTest, WriteToAGoneReaderFailsAndQueuesTheNotice) {
    const std::string name = "gone";
    RawPeer peer(Base(name));
    CommBridge bridge;
    Connect(bridge, peer, name);
    peer.CloseReader();
    EXPECT_EQ(bridge.Write({6, 0xFFFF, 0, "lost"}), -1);
    EXPECT_FALSE(bridge.isOpen());
    ExpectEndsWithNotice(bridge, "Error in sending the data to the pipe");
    EXPECT_EQ(bridge.Write({6, 0xFFFF, 0, "lost"}), -4);
    EXPECT_EQ(bridge.closeBridge(), 0);
}

TEST_F(CommBridgeTest, PeerProcessExitQueuesOneNotice) {
    const std::string name = "exit";
    const std::string base = Base(name);
    ::mkfifo((base + "_IN").c_str(), 0600);
    ::mkfifo((base + "_OUT").c_str(), 0600);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The peer: reads "_OUT", writes "_IN", sends one message and waits for the whole answer
        // (the bridge writes a message's header and body apart: leaving after the first byte
        // would close the pipe under the body's write).
        const int in = ::open((base + "_OUT").c_str(), O_RDONLY | O_NONBLOCK);
        int out = -1;
        for (int i = 0; (out = ::open((base + "_IN").c_str(), O_WRONLY | O_NONBLOCK)) < 0; ++i) {
            if (i == 120000) ::_exit(4);  // the bridge never opened its read end
            ::usleep(1000);
        }
        const char packet[] = {9, 0, 0, 0, 0x7f, 0, 0, 0, 3, 0, 0, 0, 'h', 'i', 0};
        if (::write(out, packet, sizeof(packet)) != static_cast<ssize_t>(sizeof(packet))) ::_exit(2);
        const char answer[] = {1, 0, 0, 0, -1, -1, 0, 0, 4, 0, 0, 0, 'b', 'y', 'e', 0};
        char got[sizeof(answer)];
        size_t have = 0;
        for (int i = 0; i < 120000 && have < sizeof(got); ++i) {
            const ssize_t r = ::read(in, got + have, sizeof(got) - have);
            if (r > 0) have += static_cast<size_t>(r);
            else ::usleep(1000);
        }
        ::_exit(have == sizeof(got) && std::memcmp(got, answer, sizeof(got)) == 0 ? 0 : 3);
    }
    CommBridge bridge;
    ASSERT_EQ(bridge.initCommBridge(1, name, true, kWaitMs), 0);
    CommBridgeMessage m;
    ASSERT_EQ(NextMessage(bridge, m), 0);
    EXPECT_EQ(m.type, 9u);
    EXPECT_EQ(m.id, 0x7fu);
    EXPECT_EQ(m.data, "hi");
    ASSERT_EQ(bridge.Write({1, 0xFFFF, 0, "bye"}), 0);
    int status = 0;
    ASSERT_EQ(lumaris::testing::WaitForExit(pid, &status, "the peer process to end after the bridge's answer"), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    ExpectEndsWithNotice(bridge, "Pipe is closed on other end or is invalid");
    EXPECT_EQ(bridge.closeBridge(), 0);
}

TEST_F(CommBridgeTest, ClosingFromAnotherThreadWhileTheReaderWaits) {
    const std::string name = "close";
    RawPeer peer(Base(name));
    CommBridge bridge;
    Connect(bridge, peer, name);
    // The reader is blocked waiting for data; dropping the connection ends it without a notice.
    EXPECT_TRUE(bridge.ClosePipes());
    EXPECT_FALSE(bridge.isOpen());
    CommBridgeMessage m;
    EXPECT_EQ(bridge.Read(m), -4);
    EXPECT_EQ(bridge.closeBridge(), 0);
    // The peer sees the bridge's write end go away.
    EXPECT_EQ(peer.Receive(1), "");
}

}  // namespace
