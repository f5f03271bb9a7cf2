// Multipart events: parts merged into one event, refusals, the all-zero guid, submission
// parameters, encryption of the stored records, and recovery of an event left open.
#include "PipelineFixture.h"

#include <future>

#include "vantrel/core/types/ErrorCategories.h"
#include "vantrel/ingest/event/EventPreset.h"
#include "vantrel/ingest/main/MPEventProcessor.h"

namespace {

using namespace pipeline_test;
using vantrel::MPEventProcessor;
using vantrel::utils::Guid;

// One call of the submit callback. The default 99 is none of the values the parameter table
// expects, so a field left unset would not match there.
struct Submitted {
    std::string json;
    bool batch = false;
    bool auth = false;
    int validate = 99;
};

class MultipartTest : public PipelineTest {
public:
    // The callback is set before start, since a processor can deliver events already in its folder
    // once started. It captures the fixture, so tests keep the processor in a local that dies
    // before the fixture does.
    std::unique_ptr<MPEventProcessor> MakeProcessor() {
        auto processor = std::make_unique<MPEventProcessor>(
            *provider_, vantrel::ingest::StoragePaths::multiPartEventsPath(*work_, true), nullptr, "main");
        processor->setSubmitCallback([this](const char* json, bool batch, bool auth, int validate, const char* payload) {
            EXPECT_STREQ(payload, "");
            std::lock_guard lock(mutex_);
            submitted_.push_back({json, batch, auth, validate});
            changed_.notify_all();
        });
        processor->start();
        return processor;
    }
    // Returns the nth event since the test began, counted from 1: n = 2 waits for two and returns
    // submitted_[1]. The list is never cleared, so tests with several rounds must raise n each
    // time.
    Submitted WaitForSubmitted(size_t n = 1) {
        std::unique_lock lock(mutex_);
        lumaris::testing::WaitOn(changed_, lock, [&] { return submitted_.size() >= n; },
                                 std::to_string(n) + " event(s) submitted by the multipart processor");
        return submitted_[n - 1];
    }
    // Changes a copy of the current configuration and puts it back, so the other settings stay as
    // they were.
    void SetEncryption(bool on) {
        auto config = provider_->getConfig();
        config.encryptionEnabled = on;
        provider_->updateConfig(config);
    }
    // Searches the raw bytes of each file for the text. A missing folder also gives false, so a
    // false result proves little alone; the encryption test pairs it with a round where the text
    // must be found.
    bool MultipartFolderHolds(const std::string& text) const {
        const auto folder = vantrel::ingest::StoragePaths::multiPartEventsPath(*work_, false).string();
        if (!std::filesystem::exists(folder)) return false;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream content;
            content << in.rdbuf();
            if (content.str().find(text) != std::string::npos) return true;
        }
        return false;
    }
    // Lets tests compare parsed documents instead of their text. It uses EXPECT because ASSERT
    // returns without a value and would not compile in a function that returns one.
    static vantrel::json::Document Parse(const std::string& text) {
        vantrel::json::Document document;
        EXPECT_TRUE(vantrel::json::parseObject(document, text)) << text;
        return document;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Submitted> submitted_;
};

TEST_P(MultipartTest, PartsMergeIntoOneEvent) {
    struct Row {
        std::vector<std::pair<std::string, std::string>> parts;  // key, value
        std::string expected;
    };
    // Later parts win, and objects merge member by member. In the first row a goes from 1 to 2,
    // while b collects c from one part and d from the next. A dotted key stays one plain name, not
    // a path. Where only one side is an object the later value replaces the earlier: b becomes 3
    // in the fourth row, and attr becomes an object in the fifth.
    const Row rows[] = {
        {{{"", R"({"a":1})"}, {"", R"({"a":2,"b":{"c":1}})"}, {"", R"({"b":{"d":2}})"}},
         R"({"attr":"x","a":2,"b":{"c":1,"d":2}})"},
        {{{"x.y", "5"}}, R"({"attr":"x","x.y":5})"},
        {{{"list", "[1,2]"}, {"s", R"("text")"}}, R"({"attr":"x","list":[1,2],"s":"text"})"},
        {{{"", R"({"b":{"c":1}})"}, {"b", "3"}}, R"({"attr":"x","b":3})"},
        {{{"", R"({"attr":{"y":1}})"}}, R"({"attr":{"y":1}})"},
    };
    auto processor = MakeProcessor();
    size_t n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.expected);
        const Guid guid = Guid::generate();
        processor->begin(guid);
        processor->addPart(guid, "", R"({"attr":"x"})", 1);
        for (const auto& [key, value] : row.parts) processor->addPart(guid, key, value, 0);
        processor->end(guid);
        // Earlier rows stay in the list, so the first row waits for one event, the second for two,
        // and so on.
        const Submitted got = WaitForSubmitted(++n);
        EXPECT_EQ(Parse(got.json), Parse(row.expected));
        // Without submission parameters the configuration's apply.
        const auto params = provider_->getConfig().submitParams;
        EXPECT_EQ(got.batch, params.batch);
        EXPECT_EQ(got.auth, params.auth);
        EXPECT_EQ(got.validate, static_cast<int>(params.validate));
    }
}

TEST_P(MultipartTest, BadPartsAreRefusedAndAppendNothing) {
    auto processor = MakeProcessor();
    const Guid guid = Guid::generate();
    // With an empty key the value becomes part of the event itself, so an array or a number is
    // refused there, though an array under a name is accepted in the merge test. Malformed JSON is
    // refused under a name as well, and so is an empty value.
    const std::pair<const char*, const char*> bad[] = {{"", "[1,2]"}, {"", "5"}, {"k", "{not json"}, {"", ""}};
    for (const auto& [key, value] : bad) {
        SCOPED_TRACE(std::string(key) + " " + value);
        try {
            processor->addPart(guid, key, value, 0);
            // Records the failure without leaving the loop, so the remaining rows are still tried.
            ADD_FAILURE() << "accepted";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), std::error_code(vantrel::errc::invalid_argument, vantrel::vantrelCategory()));
        }
    }
    EXPECT_TRUE(processor->isEmpty());
}

TEST_P(MultipartTest, TheAllZeroGuidDoesNothing) {
    auto processor = MakeProcessor();
    // A default-constructed Guid is the all-zero one.
    const Guid zero;
    processor->begin(zero);
    processor->addPart(zero, "", R"({"a":1})", 0);
    processor->addPart(zero, "", "[1,2]", 0);  // not even refused
    processor->submit(zero, false, false, 0);
    processor->end(zero);
    EXPECT_TRUE(processor->isEmpty());
    // A real event afterwards is the first and only one delivered.
    const Guid guid = Guid::generate();
    processor->begin(guid);
    processor->end(guid);
    // Begin and end with no part between them still deliver an event, the empty object.
    EXPECT_EQ(WaitForSubmitted(1).json, "{}");
    std::lock_guard lock(mutex_);
    EXPECT_EQ(submitted_.size(), 1u);
}

TEST_P(MultipartTest, SubmissionParametersTable) {
    struct Row {
        bool batch, auth;
        int validate;
        int expectedValidate;
    };
    // For validate, 0, 1 and -1 come back unchanged, and the out-of-range 7 comes back as -1.
    const Row rows[] = {{false, false, 0, 0}, {true, false, 1, 1}, {false, true, -1, -1}, {true, true, 7, -1}};
    auto processor = MakeProcessor();
    size_t n = 0;
    for (const Row& row : rows) {
        const Guid guid = Guid::generate();
        processor->begin(guid);
        processor->submit(guid, row.batch, row.auth, row.validate);
        processor->end(guid);
        const Submitted got = WaitForSubmitted(++n);
        EXPECT_EQ(got.batch, row.batch);
        EXPECT_EQ(got.auth, row.auth);
        EXPECT_EQ(got.validate, row.expectedValidate);
    }
    // Batch and auth are written as JSON booleans, but validate is written as a string, so 0
    // becomes "false" in quotes.
    EXPECT_EQ(MPEventProcessor::submitParamsText(false, false, 0),
              R"({"submit_param.batch":false,"submit_param.auth":false,"submit_param.validate":"false"})");
}

// (false, false, 0) sends the finished event to the anon pipeline unbatched: with it On, it is
// posted at once as a batch of one and the store stays untouched.
TEST_P(MultipartTest, UnbatchedEventIsPostedDirectly) {
    Pipeline& anon = Make(PipelineKind::anon);
    anon.payloadBuilder = [](const std::string& event, bool) { return event; };  // already has "data"
    vantrel::EventPreset preset(*provider_);
    // Built by hand because MakeProcessor's callback only records events, while this one must feed
    // the pipeline. It is declared after anon and preset, which the callback uses by reference, so
    // it is destroyed before them.
    auto processor = std::make_unique<MPEventProcessor>(
        *provider_, vantrel::ingest::StoragePaths::multiPartEventsPath(*work_, true), nullptr, "main");
    processor->setSubmitCallback([&](const char* json, bool batch, bool auth, int validate, const char*) {
        EXPECT_FALSE(auth);
        anon.submitEvent(preset.getEventPayload(json, static_cast<vantrel::TriBool>(validate), ""), batch);
    });
    processor->start();
    anon.changeState(State::On);
    const Guid guid = Guid::generate();
    processor->begin(guid);
    processor->addPart(guid, "", preset.buildEventAttributes("{}", guid, vantrel::utils::formatTimestampMillis()), 1);
    processor->addPart(guid, "marker", R"("clear-text-marker-mp")", 0);
    processor->submit(guid, false, false, 0);
    processor->end(guid);
    // The request list is read without waiting, so the success report has to arrive first.
    reports_.waitFor(Item::event, Action::sent, Reason::success, 1);
    ASSERT_EQ(server_.Requests().size(), 1u);
    EXPECT_EQ(Markers(server_.Requests()[0]), (std::vector<std::string>{"clear-text-marker-mp"}));
    EXPECT_EQ(anon.getNumEvents(), 0u);
    // The guid went in through the preset's attributes, so finding it in the body shows that this
    // first part reached the server along with the marker.
    EXPECT_NE(server_.Requests()[0].body.find(guid.toString()), std::string::npos);
}

TEST_P(MultipartTest, StoredPartsAreEncryptedWhenTheConfigurationSaysSo) {
    for (bool encrypted : {true, false}) {
        SCOPED_TRACE(encrypted);
        SetEncryption(encrypted);
        auto processor = MakeProcessor();
        const Guid guid = Guid::generate();
        processor->begin(guid);
        processor->addPart(guid, "secret", R"("clear-text-part")", 0);
        processor->submit(guid, false, true, 1);
        // Checked before end, while the event is still open and its records lie in the folder. The
        // second check looks for the parameter names that submit stores, so these must be
        // encrypted as well as the parts.
        EXPECT_EQ(MultipartFolderHolds("clear-text-part"), !encrypted);
        EXPECT_EQ(MultipartFolderHolds("submit_param"), !encrypted);
        processor->end(guid);
        // The first round's event stays in the list, so the second round waits for two.
        const Submitted got = WaitForSubmitted(encrypted ? 1 : 2);
        // The delivered event is readable in both rounds; encryption affects the stored records,
        // not what the callback receives.
        EXPECT_EQ(Parse(got.json), Parse(R"({"secret":"clear-text-part"})"));
        EXPECT_TRUE(got.auth);
        // Closed only once drained: an undrained event would be delivered again by the next one.
        lumaris::testing::WaitUntil([&] { return processor->isEmpty(); }, "the multipart processor to drain its folder");
        processor.reset();
    }
}

// An event an earlier run left open is delivered by the next processor over the folder.
TEST_P(MultipartTest, AnEventLeftOpenIsDeliveredAtTheNextStart) {
    const Guid guid = Guid::generate();
    {
        // The processor is destroyed at the end of this block without end having been called for
        // the guid, which leaves the event open in the folder.
        auto first = MakeProcessor();
        first->begin(guid);
        first->addPart(guid, "", R"({"a":1})", 0);
        first->submit(guid, false, false, 0);
    }
    {
        // Closing the first processor must not deliver the open event; otherwise the wait below
        // would be met by the wrong delivery.
        std::lock_guard lock(mutex_);
        EXPECT_TRUE(submitted_.empty());
    }
    // Declared before the second processor, so it outlives the callback that sets it. A promise
    // can be set once; a second change report would throw std::future_error.
    std::promise<void> changed;
    // MakeProcessor starts the processor itself, but here the change callback has to be in place
    // before start.
    auto second = std::make_unique<MPEventProcessor>(
        *provider_, vantrel::ingest::StoragePaths::multiPartEventsPath(*work_, false), nullptr, "main");
    second->setSubmitCallback([this](const char* json, bool batch, bool auth, int validate, const char*) {
        std::lock_guard lock(mutex_);
        submitted_.push_back({json, batch, auth, validate});
        changed_.notify_all();
    });
    second->setOnChange([&] { changed.set_value(); });
    second->start();
    const Submitted got = WaitForSubmitted(1);
    EXPECT_EQ(Parse(got.json), Parse(R"({"a":1})"));
    // The parameters were given to the first processor, so they too came back from the folder with
    // the event.
    EXPECT_FALSE(got.batch);
    EXPECT_EQ(got.validate, 0);
    lumaris::testing::WaitReady(changed.get_future(), "the drained shard file to be deleted");
    EXPECT_TRUE(second->isEmpty());
    // The name starts with the constructor's last argument and includes the work folder's name: a
    // folder "abc" gives "main.multi_part_events.abc.v1.guid".
    EXPECT_EQ(second->name(), "main.multi_part_events." + work_->filename() + ".v1.guid");
}

// TEST_P bodies run once for each value listed here, so with this single mode each test runs once.
INSTANTIATE_TEST_SUITE_P(Host, MultipartTest, ::testing::Values(ReferenceHost::Mode::InsideHook));

}  // namespace
