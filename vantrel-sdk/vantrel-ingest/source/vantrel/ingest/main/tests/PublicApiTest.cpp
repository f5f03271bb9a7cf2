// The public functions over the real session, instance and reference host: argument checks and
// their lines, the API trace, handles, flush, exit, the exception conversion; and the C program
// that drives the public header.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <new>
#include <set>
#include <stdexcept>

#include "testing/support/RunProcess.h"
#include "vantrel/ingest/main/Inspect.h"
#include "vantrel/ingest/main/tests/InstanceFixture.h"
#include "vantrel/vantrel.h"

namespace instance_test {
namespace {

using vantrel::IngestInstance;

// The tests that submit this event expect it to be accepted with 0. The masking test searches the
// log for its "event.subcategory" key, so without that key the check would pass without proving
// anything.
constexpr const char* kEvent = R"({"event.workflow":"Test","event.subcategory":"Unit","event.type":"click","event.subtype":"one"})";

class PublicApiTest : public InstanceTest {
public:
    // Goes through the two public functions, not the session, so the handle is one a host would
    // get. The checks are EXPECTs: after a refused start the test goes on with a null handle. The
    // key has 14 characters, which is where the "****(14)" in the masking test comes from.
    void* StartPublic(const char* commonData = "{}") {
        EXPECT_EQ(vantrel_setIngestConfig(kGuid, VANTREL_ENVIRONMENT_STAGE, "api-test", "secret-api-key", 0, 0, 0), 0);
        void* handle = nullptr;
        EXPECT_EQ(vantrel_ingest_start(kGuid, commonData, &Statuses::callback, &handle), 0);
        // A static_cast from void* takes the address as it is. The pointer is kept in the
        // fixture's instance_, so a test that ends the instance itself has to clear it first.
        instance_ = static_cast<IngestInstanceImpl*>(handle);
        return handle;
    }
    // Exact match on the module name, in the order the lines were captured; tests compare whole
    // lists with it.
    std::vector<std::string> Messages(const std::string& module) {
        std::vector<std::string> out;
        for (const auto& line : log_->lines())
            if (line.module == module) out.push_back(line.message);
        return out;
    }
    // The lines written by the thread that wrote the line whose message is first: a call's own
    // lines, without those the session's threads write meanwhile.
    std::vector<lumaris::testing::SdkLine> CallersLines(const std::string& first) {
        // One snapshot serves both loops, so lines that other threads write meanwhile cannot make
        // them disagree.
        const auto all = log_->lines();
        std::string thread;
        // There is no break: if the message occurs more than once, the thread of its last
        // occurrence counts.
        for (const auto& line : all)
            if (line.message == first) thread = ThreadOf(line.line);
        std::vector<lumaris::testing::SdkLine> out;
        // With no match the thread stays empty and the result is an empty list, which a caller's
        // size check then reports.
        for (const auto& line : all)
            if (!thread.empty() && ThreadOf(line.line) == thread) out.push_back(line);
        return out;
    }
    static std::string ThreadOf(const std::string& line) {
        // Takes the text between ": t=" (4 characters) and the next colon. In "x: t=12: y" the
        // marker is at 1 and the next colon at 7, so 7 - 1 - 4 = 2 characters from position 5 give
        // "12". Without a second colon the length is huge and substr stops at the end of the line.
        const size_t at = line.find(": t=");
        if (at == std::string::npos) return {};
        return line.substr(at + 4, line.find(':', at + 4) - at - 4);
    }
    // Every captured line, for a failure's message.
    std::string Dump() {
        std::string out;
        for (const auto& line : log_->lines()) out += line.line + "\n";
        return out;
    }
    // Searches the whole raw line, not only its message, so a secret in any other part of a line
    // is found too.
    bool Logged(const std::string& text) {
        for (const auto& line : log_->lines())
            if (line.line.find(text) != std::string::npos) return true;
        return false;
    }
};

// An instance whose calls throw what the test says.
class ThrowingInstance : public IngestInstance {
public:
    // The thrower is run by addCommonAttribute, submitEvent and flush, the three methods behind
    // the public calls that take a handle. The other overrides do nothing or return a fixed value.
    explicit ThrowingInstance(std::function<void()> thrower) : thrower_(std::move(thrower)) {}
    void addCommonAttribute(const char*, const char*) override { thrower_(); }
    void removeCommonAttribute(const char*) override {}
    void submitEvent(const char*, bool, bool, int, const char*) override { thrower_(); }
    void flush(FlushCallback, void*) override { thrower_(); }
    std::string getConfigGuid() override { return "thrower"; }
    void updateTavData(std::shared_ptr<vantrel::service::tav::Profile>) override {}
    void updateState() override {}
    void changeState(State, State) override {}
    void setSessionGuid(std::string) override {}
    void setZolData(StringMap) override {}
    void logMetaEvent(vantrel::MetaEvent) override {}
    void reportError(vantrel_error) override {}
    vantrel::Consent getConsent() override { return vantrel::Consent::Default; }
    vantrel::Environment getEnvironment() override { return vantrel::Environment::stage; }
    void beginMultipartEvent(uint8_t*) override {}
    void endMultipartEvent(const uint8_t*) override {}
    void submitMultipartEvent(const uint8_t*, bool, bool, vantrel::TriBool) override {}
    void addMultipartEventPart(const uint8_t*, const char*, const char*) override {}

private:
    std::function<void()> thrower_;
};

// Not null, so it passes the null checks, yet no instance has it. It is also the mark that shows
// whether an out handle was written, and its value appears as "0x1000" in the expected log lines.
void* const kSomeHandle = reinterpret_cast<void*>(0x1000);

struct ArgumentCase {
    const char* name;
    std::function<vantrel_error()> call;
    vantrel_error code;
    // Compared with the whole message of the first of the two lines, not searched for in it.
    const char* line;
};

TEST_F(PublicApiTest, ArgumentChecksLogTheirLineAndTheConversionsAndTouchNothing) {
    // Starts as a mark other than null, so that a refused start that stored null would show in the
    // check after the loop.
    void* out = kSomeHandle;
    // Most rows have one bad argument and the rest valid, so code and line can only come from that
    // one. The row with a null out handle also passes commonData "5": its 4 instead of 2 shows
    // that the handle is checked first. Rows that capture by reference share the one out variable.
    const std::vector<ArgumentCase> cases = {
        {"null configGuid", [] { return vantrel_setIngestConfig(nullptr, 0, "p", "k", 0, 0, 0); }, 4,
         "setIngestConfig: configGuid=(nullptr)"},
        {"empty configGuid", [] { return vantrel_setIngestConfig("", 0, "p", "k", 0, 0, 0); }, 4,
         "setIngestConfig: configGuid="},
        {"configGuid with a slash", [] { return vantrel_setIngestConfig("a/b", 0, "p", "k", 0, 0, 0); }, 4,
         "setIngestConfig: configGuid=a/b"},
        {"configGuid ..", [] { return vantrel_setIngestConfig("..", 0, "p", "k", 0, 0, 0); }, 4,
         "setIngestConfig: configGuid=.."},
        {"configGuid .", [] { return vantrel_setIngestConfig(".", 0, "p", "k", 0, 0, 0); }, 4,
         "setIngestConfig: configGuid=."},
        {"empty project", [] { return vantrel_setIngestConfig("g", 0, "", "k", 0, 0, 0); }, 4,
         "setIngestConfig: project="},
        {"null apiKey", [] { return vantrel_setIngestConfig("g", 0, "p", nullptr, 0, 0, 0); }, 4,
         "setIngestConfig: apiKey=(nullptr)"},
        {"start null configGuid", [&] { return vantrel_ingest_start(nullptr, "{}", nullptr, &out); }, 4,
         "ingest start for config=(nullptr)"},
        {"start configGuid a path", [&] { return vantrel_ingest_start("../x", "{}", nullptr, &out); }, 4,
         "ingest start for config=../x"},
        {"start null out handle before commonData", [] { return vantrel_ingest_start("g", "5", nullptr, nullptr); },
         4, "ingest start for pInstance=nullptr"},
        {"start commonData 5", [&] { return vantrel_ingest_start("g", "5", nullptr, &out); }, 2,
         "ingest start for commonData=5"},
        {"start commonData empty", [&] { return vantrel_ingest_start("g", "", nullptr, &out); }, 2,
         "ingest start for commonData="},
        {"start commonData an array", [&] { return vantrel_ingest_start("g", "[1]", nullptr, &out); }, 2,
         "ingest start for commonData=[1]"},
        {"attribute null handle", [] { return vantrel_ingest_addCommonAttribute(nullptr, "k", "v"); }, 4,
         "add common attribute for instance=0"},
        {"attribute null key", [] { return vantrel_ingest_addCommonAttribute(kSomeHandle, nullptr, "v"); }, 4,
         "add common attribute for key=(nullptr)"},
        {"attribute empty key", [] { return vantrel_ingest_addCommonAttribute(kSomeHandle, "", "v"); }, 4,
         "add common attribute for key="},
        {"attribute empty value", [] { return vantrel_ingest_addCommonAttribute(kSomeHandle, "k", ""); }, 4,
         "add common attribute for value="},
        {"attribute null value", [] { return vantrel_ingest_addCommonAttribute(kSomeHandle, "k", nullptr); }, 4,
         "add common attribute for value=(nullptr)"},
        {"submit null handle", [] { return vantrel_ingest_submitEvent(nullptr, "{}", 1, 0, -1); }, 4,
         "submitEvent for instance=(nullptr)"},
        {"submit null json", [] { return vantrel_ingest_submitEvent(kSomeHandle, nullptr, 1, 0, -1); }, 4,
         "submitEvent with json=(nullptr)"},
        {"flush null handle", [] { return vantrel_ingest_flush(nullptr, nullptr, nullptr); }, 4,
         "flush for instance=0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_->clear();
        EXPECT_EQ(c.call(), c.code);
        std::vector<lumaris::testing::SdkLine> lines;
        // Only the modules "api" and "utils" are counted; lines from other modules may come in
        // between and do not matter.
        for (const auto& line : log_->lines())
            if (line.module == "api" || line.module == "utils") lines.push_back(line);
        // An ASSERT, because the checks below index both lines. Exactly two also means that a
        // refused call writes no Begin or End line.
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].module, "api");
        EXPECT_EQ(lines[0].level, vantrel::LogLevel::error);
        EXPECT_EQ(lines[0].message, c.line);
        EXPECT_EQ(lines[1].module, "utils");
        // The function's name is looked for in the raw line, since the message itself starts with
        // "exception ".
        EXPECT_NE(lines[1].line.find("exceptionToVantrelError"), std::string::npos) << lines[1].line;
        EXPECT_EQ(lines[1].message.rfind("exception ", 0), 0u) << lines[1].message;
        EXPECT_NE(lines[1].message.find(" vantrel_error:" + std::to_string(c.code)), std::string::npos)
            << lines[1].message;
    }
    EXPECT_EQ(out, kSomeHandle) << "a refused start leaves the out handle as it was";
    EXPECT_EQ(instance_, nullptr);
    // The rows that pass the guid "g" with a bad project or key go with "k" as the key, or with
    // none, so finding "k" here would mean that a refused call had stored its values.
    EXPECT_TRUE(session_->getIngestConfig("g").apiKey != "k") << "nothing was configured";
}

TEST_F(PublicApiTest, AcceptedCallsAreFramedByBeginAndEndWithTheKeyMaskedAndTextsAsLengthsAtInfo) {
    log_->setLevel(vantrel::LogLevel::info);
    void* handle = StartPublic();
    EXPECT_EQ(vantrel_ingest_addCommonAttribute(handle, "ui.view_type", "cli"), 0);
    EXPECT_EQ(vantrel_ingest_submitEvent(handle, kEvent, 1, 0, -1), 0);
    const auto api = Messages("api");
    const std::string setup = "setIngestConfig: configGuid=instance-test-guid project=api-test apiKey=****(14)";
    // The handle is printed through a stream to get the text the log is expected to show for a
    // pointer.
    const std::string attribute = "add common attribute for instance=" + [&] {
        std::ostringstream text;
        text << handle;
        return text.str();
    }() + " key=ui.view_type val=(3 bytes)";
    // The prefix "add common attribute for instance=" has 34 characters, so this cuts out the
    // handle's text between it and " key=". Rewording the prefix above means changing both 34s.
    const std::string submit = "submitEvent for instance=" + attribute.substr(34, attribute.find(" key=") - 34) +
                               " json=(" + std::to_string(std::strlen(kEvent)) + " bytes) batch=1 auth=0 validate=-1";
    const std::vector<std::string> expected = {
        "Begin " + setup, "End " + setup,           "Begin ingest start for config=instance-test-guid",
        "End ingest start for config=instance-test-guid", "Begin " + attribute, "End " + attribute,
        "Begin " + submit, "End " + submit};
    // Comparing the whole list checks the order as well, and that no further "api" line is
    // written. The first four lines come from StartPublic.
    EXPECT_EQ(api, expected);
    EXPECT_FALSE(Logged("secret-api-key"));
    // At info the event shows only as a byte count, so none of its keys may be in the log.
    EXPECT_FALSE(Logged("event.subcategory"));

    // At trace the texts are logged in full. The log is cleared so that the searches below see
    // only the calls made from here on.
    log_->setLevel(vantrel::LogLevel::trace);
    log_->clear();
    EXPECT_EQ(vantrel_ingest_submitEvent(handle, kEvent, 0, 1, 1), 0);
    EXPECT_TRUE(Logged(std::string(" json=") + kEvent + " batch=0 auth=1 validate=1"));
    EXPECT_EQ(vantrel_setIngestConfig(kGuid, 1, "api-test", "secret-api-key", 0, 0, 0), 0);
    EXPECT_FALSE(Logged("secret-api-key")) << "the key is masked at trace too";
    // A host that passes its key as the project too (the installer does) gets it masked there as well.
    log_->clear();
    EXPECT_EQ(vantrel_setIngestConfig(kGuid, 1, "secret-api-key", "secret-api-key", 0, 0, 0), 0);
    EXPECT_TRUE(Logged("project=****(14) apiKey=****(14)"));
    EXPECT_FALSE(Logged("secret-api-key")) << "no value equal to the key is logged";
}

// A start that fails says why in its own words, whatever is at the path once it has failed: the
// configuration folder or its "v1" a link during the start and a real folder again afterwards (a
// swap's two moments), or no number left for a work folder.
TEST_F(PublicApiTest, AStartThatFailsSaysWhy) {
    namespace sfs = std::filesystem;
    const sfs::path config = sfs::path(vantrel::inspect::storageRoot()) / kGuid;
    // Lies inside the test's own profile. It stays empty unless something is written through the
    // link, which the last check of each row looks at.
    const sfs::path target = sfs::path(profile_->Dir()) / "open-to-all";
    const struct {
        const char* name;
        const char* link;  // below the configuration folder, "" for itself; null for none
        const char* said;
    } rows[] = {
        {"configuration folder a link", "", "/instance-test-guid not used: a link, never followed"},
        {"version folder a link", "v1", "/instance-test-guid/v1 not used: a link, never followed"},
        {"no number left", nullptr, "no number is left for a new work folder in "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // remove_all deletes a link itself and does not follow it, and each row starts without
        // what the row before left behind.
        sfs::remove_all(config);
        sfs::remove_all(target);
        sfs::create_directories(target);
        sfs::permissions(target, sfs::perms::all);
        // Null gives an empty path, "" the configuration folder itself, and "v1" the folder below
        // it. Testing the pointer first keeps the null row from being dereferenced.
        const sfs::path link = !row.link ? sfs::path() : *row.link ? config / row.link : config;
        if (row.link) {
            // The parent has to exist before the link can be made: the storage root for the first
            // row, the configuration folder for the second.
            sfs::create_directories(link.parent_path());
            sfs::create_directory_symlink(target, link);
        } else {
            sfs::create_directories(config / "v1");
            // The name is 2^31 - 1, the largest signed 32-bit number, so no higher one can follow.
            // The temporary stream is closed at the end of the statement, so the entry is on disk
            // before the start.
            std::ofstream(config / "v1" / "2147483647") << "x";
        }
        ASSERT_EQ(vantrel_setIngestConfig(kGuid, VANTREL_ENVIRONMENT_STAGE, "api-test", "secret-api-key", 0, 0, 0), 0);
        void* handle = nullptr;
        EXPECT_EQ(vantrel_ingest_start(kGuid, "{}", &Statuses::callback, &handle), 16);
        EXPECT_EQ(handle, nullptr);
        if (row.link) {
            // The link is replaced by a real folder before the reason is asked for. A reason
            // worked out only now, by looking at the path again, would find nothing wrong; it has
            // to have been kept when the start failed.
            sfs::remove(link);
            sfs::create_directories(link);
        }
        const std::string why = vantrel::inspect::startFailure();
        EXPECT_NE(why.find(row.said), std::string::npos) << why;
        EXPECT_TRUE(sfs::is_empty(target)) << "stored through the link";
    }
}

TEST_F(PublicApiTest, StartWithNullCommonDataStartsWithAnEmptyObjectAndASecondStartGivesTheSameHandle) {
    void* handle = StartPublic(nullptr);
    ASSERT_NE(handle, nullptr);
    void* again = nullptr;
    // The second start passes other common data and no status callback, and still gets 0 and the
    // first handle. The configuration checked below is the one set before the first start.
    EXPECT_EQ(vantrel_ingest_start(kGuid, R"({"ignored":"yes"})", nullptr, &again), 0);
    EXPECT_EQ(again, handle);
    EXPECT_EQ(session_->getIngestConfig(kGuid).apiKey, "secret-api-key");
    EXPECT_EQ(session_->getIngestConfig(kGuid).environment, vantrel::Environment::stage);
}

// The handle passes the argument checks, so unlike a refused argument the call gets its Begin
// line; the lookup then fails inside the frame. That gives three lines: Begin, End, conversion.
TEST_F(PublicApiTest, UnknownHandlesGive14AfterTheBeginLineAndTheEndComesBeforeTheConversion) {
    struct Case {
        const char* name;
        std::function<vantrel_error()> call;
        const char* begin;
    };
    const std::vector<Case> cases = {
        {"attribute", [] { return vantrel_ingest_addCommonAttribute(kSomeHandle, "k", "v"); },
         "Begin add common attribute for instance=0x1000 key=k val=(1 bytes)"},
        {"submit", [] { return vantrel_ingest_submitEvent(kSomeHandle, "{}", 1, 0, -1); },
         "Begin submitEvent for instance=0x1000 json=(2 bytes) batch=1 auth=0 validate=-1"},
        {"flush", [] { return vantrel_ingest_flush(kSomeHandle, nullptr, nullptr); },
         "Begin flush for instance=0x1000"},
    };
    // Info level, because the expected Begin lines give the texts as lengths, such as "{}" as "(2
    // bytes)".
    log_->setLevel(vantrel::LogLevel::info);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_->clear();
        EXPECT_EQ(c.call(), 14);
        // The session's threads log at the same time, so only the lines of the thread that wrote
        // this Begin line are counted.
        const auto lines = CallersLines(c.begin);
        ASSERT_EQ(lines.size(), 3u) << Dump();
        EXPECT_EQ(lines[0].message, c.begin);
        EXPECT_EQ(lines[1].message.rfind("End ", 0), 0u) << lines[1].message;
        EXPECT_EQ(lines[2].module, "utils");
        EXPECT_NE(lines[2].message.find("vantrel_error:14"), std::string::npos) << lines[2].message;
    }
}

TEST_F(PublicApiTest, EventsTheInstanceRefusesComeBackAsItsCodes) {
    void* handle = StartPublic();
    EXPECT_EQ(vantrel_ingest_submitEvent(handle, "[1]", 1, 0, -1), 2);
    // An empty text is not null, so it gets past the argument check and fails as JSON: 2, not 4.
    EXPECT_EQ(vantrel_ingest_submitEvent(handle, "", 1, 0, -1), 2) << "an empty text passes the null check";
    EXPECT_EQ(vantrel_ingest_submitEvent(handle, kEvent, 1, 0, -1), 0);
    // Of the three submits only the last was accepted, so one stored event shows that the refused
    // ones left nothing behind.
    EXPECT_EQ(Stored(PipelineKind::anon), 1u);
}

// Records -1 when the instance is null, so a callback without its handle fails the comparison with
// the expected code. The code is added under the lock before the waiting test is woken.
void FlushDone(void* instance, vantrel_error result, void* context) {
    auto* statuses = static_cast<Statuses*>(context);
    std::lock_guard lock(statuses->mutex);
    statuses->codes.push_back(instance ? result : -1);
    statuses->changed.notify_all();
}

// The same refusal arrives in two ways: without a callback as the return value 18, with one as a
// return of 0 and the 18 handed to the callback.
TEST_F(PublicApiTest, AFlushBeforeOnlineWithStoredEventsIsRefusedSynchronouslyAndThroughTheCallback) {
    void* handle = StartPublic();
    ASSERT_EQ(vantrel_ingest_submitEvent(handle, kEvent, 1, 0, -1), 0);
    EXPECT_EQ(vantrel_ingest_flush(handle, nullptr, nullptr), 18);
    Statuses flushed;
    EXPECT_EQ(vantrel_ingest_flush(handle, &FlushDone, &flushed), 0);
    // The callback writes into this local object, so the test has to wait for it before it reads
    // the codes or returns.
    flushed.waitFor(1);
    EXPECT_EQ(flushed.get(), std::vector<vantrel_error>{18});
    EXPECT_EQ(Stored(PipelineKind::anon), 1u) << "nothing stored is lost";
}

TEST_F(PublicApiTest, OnlineSendsAndAfterExitEveryHandleIsUnknown) {
    void* handle = StartPublic();
    ASSERT_EQ(vantrel_ingest_submitEvent(handle, kEvent, 1, 0, -1), 0);
    EXPECT_EQ(vantrel_online(), 0);
    // The state task turns each line on in turn; a line with stored events refuses a flush until then.
    WaitForState(PipelineKind::anon, State::On);
    // Both lines have to be on, because a flush that meets a line still off with events stored
    // returns 18 instead of 0.
    WaitForState(PipelineKind::meta, State::On);
    EXPECT_EQ(vantrel_ingest_flush(handle, nullptr, nullptr), 0) << Dump();
    EXPECT_EQ(Stored(PipelineKind::anon), 0u);
    EXPECT_GE(server_.Requests().size(), 1u);
    // Cleared before the exit ends the instance, so that the fixture keeps no pointer to it.
    instance_ = nullptr;
    EXPECT_EQ(vantrel_exit(), 0);
    // The old handle is now only a number to look up: the calls give 14, the same code as for a
    // handle that never existed.
    EXPECT_EQ(vantrel_ingest_submitEvent(handle, kEvent, 1, 0, -1), 14);
    EXPECT_EQ(vantrel_ingest_addCommonAttribute(handle, "k", "v"), 14);
    EXPECT_EQ(vantrel_ingest_flush(handle, nullptr, nullptr), 14);
    EXPECT_EQ(vantrel_exit(), 0);
}

TEST_F(PublicApiTest, ExceptionsBecomeCodes) {
    struct Case {
        const char* name;
        std::function<void()> thrower;
        vantrel_error code;
        const char* line;  // null: no exception line
    };
    // An error of the SDK's own category keeps its number, here 15. An error of another category,
    // any other standard exception and a thrown int all become 1, and only the logged line tells
    // them apart. A failed allocation gets 28 and no line at all.
    const std::vector<Case> cases = {
        {"allocation failure", [] { throw std::bad_alloc(); }, 28, nullptr},
        {"vantrel error", [] { throw vantrel::makeSystemError(vantrel::errc::event_too_big); }, 15,
         "vantrel_error:15"},
        {"another category", [] {
             throw std::system_error(std::error_code(5, vantrel::vantrelHttpCategory()), "post");
         }, 1, "vantrel_http_error:5"},
        {"standard exception", [] { throw std::runtime_error("boom"); }, 1, "exception boom"},
        {"anything else", [] { throw 42; }, 1, "unknown exception"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The row's index makes the guid, "thrower-0" to "thrower-4". A known guid gives back its
        // existing instance on a start, so each row needs a name of its own. The subtraction works
        // only because c is a reference into the vector.
        const std::string guid = std::string("thrower-") + std::to_string(&c - cases.data());
        // The factory ignores its arguments and returns the throwing instance. The session
        // registers it, so the public calls below find it by handle like a real one and the
        // exception crosses the real conversion.
        void* handle = session_->createIngestInstance(
            guid, "{}", nullptr, [&](const std::string&, const std::string&, IngestInstance::StatusCallback) {
                return std::make_shared<ThrowingInstance>(c.thrower);
            });
        for (auto call : std::vector<std::function<vantrel_error()>>{
                 [&] { return vantrel_ingest_submitEvent(handle, "{}", 1, 0, -1); },
                 [&] { return vantrel_ingest_addCommonAttribute(handle, "k", "v"); },
                 [&] { return vantrel_ingest_flush(handle, nullptr, nullptr); }}) {
            log_->clear();
            EXPECT_EQ(call(), c.code);
            const auto utils = Messages("utils");
            if (c.line) {
                ASSERT_EQ(utils.size(), 1u);
                EXPECT_NE(utils[0].find(c.line), std::string::npos) << utils[0];
            } else {
                EXPECT_TRUE(utils.empty());
                // Searched in every module's lines, so the word may not turn up outside "utils"
                // either.
                EXPECT_FALSE(Logged("exception"));
            }
            // The End line is written once even though the instance threw between Begin and End.
            EXPECT_EQ(log_->messagesStartingWith("End ").size(), 1u);
        }
    }
}

// Every file and folder under the root.
std::set<std::string> Tree(const std::string& root) {
    std::set<std::string> out;
    // Only paths are collected, so a changed file content would not show. The set sorts them,
    // which makes two trees comparable whatever order the folders are read in.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) out.insert(entry.path().string());
    return out;
}

TEST(PublicApiProgram, ExitAsTheFirstCallCreatesNothing) {
    lumaris::testing::ProfileScope profile;
    // Taken after the profile has made its own files, so that only what the program adds can
    // differ.
    const auto before = Tree(profile.Dir());
    const auto result = lumaris::testing::RunProcess({PUBLIC_API_CHECK, "exit-only"},
                                                     {{"LUMARIS_PLATFORM_PROFILE", profile.ProfilePath()}});
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    // The two checks are the program's two calls of vantrel_exit, the second showing that a
    // repeated exit also returns 0.
    EXPECT_NE(result.out.find("checks passed: 2"), std::string::npos) << result.out;
    EXPECT_EQ(Tree(profile.Dir()), before) << "no session, log or storage folder";
}

// A host that returns from main without vantrel_exit: the SDK ends at exit, the process ends with
// the host's status, and the submitted event stays stored for the next run.
TEST(PublicApiProgram, AHostThatReturnsFromMainEndsWithItsOwnStatus) {
    lumaris::testing::ProfileScope profile;
    const auto result = lumaris::testing::RunProcess({PUBLIC_API_CHECK, "return-from-main"},
                                                     {{"LUMARIS_PLATFORM_PROFILE", profile.ProfilePath()}});
    // The program returns 7 only if none of its checks failed; otherwise it returns the number of
    // failures.
    EXPECT_EQ(result.exitCode, 7) << result.out << result.err;
    // Two calls of vantrel_exit at the start of main, then configuration, start and submit: 2 + 3
    // = 5.
    EXPECT_NE(result.out.find("checks passed: 5"), std::string::npos) << result.out;
    // Sanitizer reports on stderr have this form, so one written while the process ends fails the
    // test too.
    EXPECT_EQ(result.err.find("ERROR: "), std::string::npos) << result.err;
    size_t anonFiles = 0;
    // Counts regular files directly in a folder named "anon_events", wherever it lies under the
    // profile.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(profile.Dir()))
        if (entry.is_regular_file() && entry.path().parent_path().filename() == "anon_events") ++anonFiles;
    EXPECT_GT(anonFiles, 0u) << "the event is kept on disk";
}

// The program runs the platform's network monitor, which needs a default route to go online.
bool HasDefaultRoute() {
    // If the file cannot be opened, the reads fail and the answer is no default route.
    std::ifstream routes("/proc/net/route");
    std::string line;
    // The first line holds the column titles.
    std::getline(routes, line);
    while (std::getline(routes, line)) {
        std::istringstream fields(line);
        std::string interface, destination, gateway, flags;
        fields >> interface >> destination >> gateway >> flags;
        // A destination of all zeros is the default route. The flags are hexadecimal and bit 1
        // means the route is up: "0003" gives 3 & 1 = 1, so it counts.
        if (destination == "00000000" && (std::stoul(flags, nullptr, 16) & 1) != 0) return true;
    }
    return false;
}

TEST(PublicApiProgram, TheCProgramDrivesEveryFunction) {
    lumaris::testing::ProfileScope profile;
    std::vector<std::string> argv = {PUBLIC_API_CHECK};
    // With this argument the program expects the flush to stay refused and nothing to be posted,
    // instead of waiting for a successful one.
    if (!HasDefaultRoute()) argv.push_back("no-route");
    const auto result =
        lumaris::testing::RunProcess(argv, {{"LUMARIS_PLATFORM_PROFILE", profile.ProfilePath()}});
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_EQ(result.out.find("FAIL"), std::string::npos) << result.out;
    // The number is left open, because the program makes more checks with a route than without.
    EXPECT_NE(result.out.find("checks passed: "), std::string::npos) << result.out;
}

TEST(PublicApiProgram, WithoutAProfileItMakesOneOfItsOwnUnderTheTemporaryFolder) {
    std::vector<std::string> argv = {PUBLIC_API_CHECK};
    if (!HasDefaultRoute()) argv.push_back("no-route");
    // The program treats an empty value like an unset one and makes its own profile.
    const auto result = lumaris::testing::RunProcess(argv, {{"LUMARIS_PLATFORM_PROFILE", ""}});
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    const std::string said = "platform profile of this run: ";
    const size_t at = result.err.find(said);
    ASSERT_NE(at, std::string::npos) << result.err;
    // The path runs from the end of the announcement to the end of that line. For
    // "/tmp/x/profile.json" the parent taken below is "/tmp/x", the folder that holds the run's
    // root and home.
    const std::filesystem::path profile = result.err.substr(at + said.size(), result.err.find('\n', at) - at - said.size());
    const std::filesystem::path folder = profile.parent_path();
    EXPECT_EQ(folder.parent_path(), "/tmp") << folder;
    EXPECT_TRUE(std::filesystem::is_directory(folder / "home/Library/Application Support/com.orvex.vantrel"))
        << "the SDK's storage lies in the run's own home";
    std::error_code ignored;
    // The error_code overload does not throw, so a folder that cannot be removed does not fail the
    // test.
    std::filesystem::remove_all(folder, ignored);
}

// A host that calls a public function from inside the SDK's send hook, status callback, cancel hook
// or new-session hook: the process ends (with the host's own status for exit()), and a call that would wait for
// work the hook's thread is part of is refused with 18. A run that reaches its end has had its
// session deleted once.
TEST(PublicApiProgram, PublicCallsFromInsideAHookEndOrAreRefused) {
    if (!HasDefaultRoute()) GTEST_SKIP() << "the program's network monitor needs a default route to go online";
    struct Row {
        const char* call;
        const char* trigger;  // flush: the request comes from a flush on main; direct: an unbatched event
        int exitCode;
        const char* said;  // what the program prints of the call
    };
    // Status 6 is the hook's own exit(6). Status 0 is main returning with no failed check, after
    // the hook's call was refused with 18.
    const Row rows[] = {
        {"exit", "flush", 6, "hook call exit\n"},
        {"exit", "cancel", 6, "hook call exit\n"},  // vantrel_exit cancels the request the host holds
        {"exit", "newsession", 6, "hook call exit\n"},  // the flush's other queue waits for the session
        {"vantrel_exit", "cancel", 0, "hook call vantrel_exit: 18\n"},
        {"vantrel_exit", "flush", 0, "hook call vantrel_exit: 18\n"},
        {"vantrel_exit", "direct", 0, "hook call vantrel_exit: 18\n"},
        {"vantrel_exit", "status", 0, "hook call vantrel_exit: 18\n"},
        {"flush", "flush", 0, "hook call flush: 18\n"},
        {"flush", "direct", 0, "hook call flush: 18\n"},
        {"start", "flush", 0, "hook call start: 18\n"},
        {"start", "direct", 0, "hook call start: 18\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.call) + " " + row.trigger);
        // Each row gets a new profile, so events that one run leaves stored cannot change the
        // next.
        lumaris::testing::ProfileScope profile;
        const auto result = lumaris::testing::RunProcess({PUBLIC_API_CHECK, "hook", row.call, row.trigger},
                                                         {{"LUMARIS_PLATFORM_PROFILE", profile.ProfilePath()}});
        EXPECT_EQ(result.exitCode, row.exitCode) << result.out << result.err;
        // For exit the program prints this before it makes the call, so together with the status
        // it shows that the process ended from inside the hook.
        EXPECT_NE(result.out.find(row.said), std::string::npos) << result.out;
        EXPECT_EQ(result.out.find("FAIL"), std::string::npos) << result.out;
        EXPECT_EQ(result.err.find("AddressSanitizer"), std::string::npos) << result.err;
        if (row.exitCode == 0) {
            // Main's own vantrel_exit still succeeds after the refused call. The newline matters:
            // the hook's line ends in "exit: 18" and does not match.
            EXPECT_NE(result.out.find("exit: 0\n"), std::string::npos) << result.out;
        }
    }
}

// exit() called on a thread that a hook or callback starts and waits for: the process still ends,
// with that status. A run that hangs is killed at the bound and fails its row.
TEST(PublicApiProgram, ExitOnAThreadAHookWaitsForEndsTheProcess) {
    if (!HasDefaultRoute()) GTEST_SKIP() << "the program's network monitor needs a default route to go online";
    const char* triggers[] = {
        "flush",          // the send hook
        "newsession",     // the new-session hook
        "cancel",         // the cancel hook, called by vantrel_exit
        "deletesession",  // the delete-session hook, called by vantrel_exit
        "flushcallback",  // the callback of a flush
    };
    for (const char* trigger : triggers) {
        SCOPED_TRACE(trigger);
        lumaris::testing::ProfileScope profile;
        lumaris::testing::ProcessResult result;
        try {
            // The 60 seconds turn a deadlock into a WaitTimeout instead of blocking the whole test
            // run.
            result = lumaris::testing::RunProcess({PUBLIC_API_CHECK, "hook", "exit-thread", trigger},
                                                  {{"LUMARIS_PLATFORM_PROFILE", profile.ProfilePath()}},
                                                  std::chrono::seconds(60));
        } catch (const lumaris::testing::WaitTimeout& hung) {
            ADD_FAILURE() << hung.what();
            // There is no result to check after a timeout; the remaining triggers still run.
            continue;
        }
        EXPECT_EQ(result.exitCode, 6) << result.out << result.err;
        EXPECT_NE(result.out.find("hook call exit-thread\n"), std::string::npos) << result.out;
        // The program prints a FAIL line if the hook gets past waiting for the thread, which would
        // mean that exit() had come back.
        EXPECT_EQ(result.out.find("FAIL"), std::string::npos) << result.out;
        EXPECT_EQ(result.err.find("AddressSanitizer"), std::string::npos) << result.err;
    }
}

}  // namespace
}  // namespace instance_test
