/*
 * Checks how a WorkflowEntity is read from JSON text, written back, and how a follow-up workflow
 * is completed from the one that holds it. Documents go in through Read and are judged by the
 * getters; where the output matters, the entity goes on to Written, which parses the text again so
 * that values are compared rather than layout. Two degrees of failure are pinned: a wrong type in
 * a plain field refuses the whole document, while a bad nested block is dropped and the rest
 * stays. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>
#include <json/reader.h>

#include <sstream>

#include "signin/base/WorkflowEntity.h"

using orvex::zol::internal::WorkflowDimensions;
using orvex::zol::internal::WorkflowEntity;
using orvex::zol::internal::WorkflowInitialAuth;
using orvex::zol::internal::WorkflowOnAbort;

namespace {

// The flag and the pointer must agree for each text, so this check comes along with every document
// a test reads. It is not a fatal assertion because those cannot be used in a function that
// returns a value; a refused document is therefore handed on as null, and the caller decides
// whether that was expected.
std::unique_ptr<WorkflowEntity> Read(const std::string& text) {
    bool ok = false;
    auto entity = WorkflowEntity::FromJson(text, ok);
    EXPECT_EQ(ok, entity != nullptr) << text;
    return entity;
}

// Takes a reference, so a caller that writes *Read(...) must use a document known to be readable.
// A failed write or parse is recorded as a test failure, but the function still returns whatever
// value it has.
Json::Value Written(const WorkflowEntity& entity) {
    std::string text;
    EXPECT_TRUE(entity.ToJson(text));
    Json::Value value;
    std::string errors;
    std::istringstream in(text);
    EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &value, &errors)) << text;
    return value;
}

// A missing block counts as a mismatch, so callers can pass a getter's result straight in and get
// a failed expectation instead of a null dereference.
bool SameDimensions(const WorkflowDimensions* block, int32_t width, int32_t height) {
    return block && block->GetWidth() == width && block->GetHeight() == height;
}

}  // namespace

TEST(WorkflowEntity, EmptyObjectReadsAsDefaultsAndWritesThePartsKeys) {
    // A top-level null is accepted like an empty object, unlike the array, string and number that
    // the conversion test expects to be refused.
    for (const char* text : {"{}", "null", " {} "}) {
        auto entity = Read(text);
        ASSERT_NE(entity, nullptr) << text;
        EXPECT_EQ(entity->GetType(), "");
        EXPECT_FALSE(entity->GetChainedWorkflow());
        EXPECT_EQ(entity->GetOnAbort(), orvex::zol::internal::Abort);
        EXPECT_EQ(entity->GetInitialAuth(), nullptr);
        EXPECT_EQ(entity->GetInitialDimensions(), nullptr);
        EXPECT_EQ(entity->GetPostAuthWorkflow(), nullptr);
    }
    Json::Value written = Written(*Read("{}"));
    std::vector<std::string> keys = written.getMemberNames();
    // JsonCpp returns member names in sorted order, so the expected list is alphabetical. The
    // blank at the end of two keys belongs to the key. Unset minDimensions, maxDimensions,
    // initialAuth, postAuthWorkflow and unauthenticatedEntryUrl are left out altogether, whereas
    // unset initialDimensions and initialContent are still written, as null.
    EXPECT_EQ(keys, (std::vector<std::string>{"chainedWorkflow", "entryUrl", "externalBrowserAuthWFUrl ", "id",
                                              "initialContent", "initialDimensions", "instanceId", "interceptUrl",
                                              "onAbort", "originalEntryUrl ", "type", "version"}));
    // Indexing a non-const Json::Value adds a null member when the key is missing, so this line
    // alone would not prove that the key was written; the list compared above does, and it was
    // taken before any indexing.
    EXPECT_TRUE(written["initialDimensions"].isNull());
    EXPECT_TRUE(written["initialContent"].isNull());
    EXPECT_EQ(written["onAbort"], "ABORT");
    EXPECT_EQ(written["chainedWorkflow"], false);
    EXPECT_EQ(written["version"], "");

    // The raw text is searched here because parsing it through Written would lose the indentation.
    std::string text;
    ASSERT_TRUE(Read("{}")->ToJson(text));
    EXPECT_NE(text.find("\n\t\"chainedWorkflow\""), std::string::npos) << text;  // tab indentation, sorted
}

TEST(WorkflowEntity, TextAndFlagConversions) {
    // When readable is false the later columns are not looked at; they only fill the row.
    struct Case {
        std::string document;
        bool readable;
        std::string version;
        bool chained;
        WorkflowOnAbort onAbort;
    };
    // For version, the number 1 becomes "1", true becomes "true" and null leaves the empty
    // default, while an array refuses the document. The flag takes 2 as true and 0 or null as
    // false, but the text "yes" refuses the document. An onAbort word is matched without regard to
    // case, and an unknown word such as "STOP" reads as Abort instead of being refused.
    const Case cases[] = {
        {R"({"version": 1})", true, "1", false, orvex::zol::internal::Abort},
        {R"({"version": true})", true, "true", false, orvex::zol::internal::Abort},
        {R"({"version": null})", true, "", false, orvex::zol::internal::Abort},
        {R"({"version": "2"})", true, "2", false, orvex::zol::internal::Abort},
        {R"({"version": [1]})", false, "", false, orvex::zol::internal::Abort},
        {R"({"entryUrl": {}})", false, "", false, orvex::zol::internal::Abort},
        {R"({"chainedWorkflow": 2})", true, "", true, orvex::zol::internal::Abort},
        {R"({"chainedWorkflow": 0})", true, "", false, orvex::zol::internal::Abort},
        {R"({"chainedWorkflow": null})", true, "", false, orvex::zol::internal::Abort},
        {R"({"chainedWorkflow": true})", true, "", true, orvex::zol::internal::Abort},
        {R"({"chainedWorkflow": "yes"})", false, "", false, orvex::zol::internal::Abort},
        {R"({"chainedWorkflow": {}})", false, "", false, orvex::zol::internal::Abort},
        {R"({"onAbort": "Continue"})", true, "", false, orvex::zol::internal::Continue},
        {R"({"onAbort": "continue"})", true, "", false, orvex::zol::internal::Continue},
        {R"({"onAbort": "Retry"})", true, "", false, orvex::zol::internal::Retry},
        {R"({"onAbort": "STOP"})", true, "", false, orvex::zol::internal::Abort},
        {R"({"onAbort": "ABORT"})", true, "", false, orvex::zol::internal::Abort},
        {R"({"onAbort": ["RETRY"]})", false, "", false, orvex::zol::internal::Abort},
        {"[]", false, "", false, orvex::zol::internal::Abort},
        {"\"text\"", false, "", false, orvex::zol::internal::Abort},
        {"12", false, "", false, orvex::zol::internal::Abort},
        {"{", false, "", false, orvex::zol::internal::Abort},
        {"", false, "", false, orvex::zol::internal::Abort},
    };
    for (const auto& c : cases) {
        auto entity = Read(c.document);
        ASSERT_EQ(entity != nullptr, c.readable) << c.document;
        // Null was expected if this point is reached, because the assertion above has already
        // compared it with readable.
        if (!entity) continue;
        EXPECT_EQ(entity->GetVersion(), c.version) << c.document;
        EXPECT_EQ(entity->GetChainedWorkflow(), c.chained) << c.document;
        EXPECT_EQ(entity->GetOnAbort(), c.onAbort) << c.document;
    }
    // What is written is the converted value and not the original spelling: the number 1 comes out
    // as the text "1", and onAbort comes out in capitals however it was typed.
    EXPECT_EQ(Written(*Read(R"({"version": 1})"))["version"], "1");
    EXPECT_EQ(Written(*Read(R"({"onAbort": "retry"})"))["onAbort"], "RETRY");
    EXPECT_EQ(Written(*Read(R"({"onAbort": "Continue"})"))["onAbort"], "CONTINUE");
}

TEST(WorkflowEntity, NestingBeyondTheReadersLimitIsRefused) {
    // JsonCpp's reader stops at a nesting limit, 1000 levels by default, and reports it by
    // throwing. With 1001 arrays inside the object the text is beyond that, and the caller must
    // still get a plain null and no exception.
    std::string deep(1001, '[');
    deep += std::string(1001, ']');
    EXPECT_EQ(Read("{\"id\": " + deep + "}"), nullptr);
}

TEST(WorkflowEntity, BadBlocksAreLeftOutAlone) {
    // The four flags tell which blocks must survive the reading; a false one covers both a block
    // that was never given and one that was dropped.
    struct Case {
        std::string document;
        bool initial, min, max, auth;
    };
    // A number given as the text "800" drops its block, and so does 1.5e10 or 2147483648, which is
    // one above the largest int32_t. The smallest one, -2147483648, is still accepted, as are a
    // fraction, true and null. An empty object is a valid block, but an array is not. initialAuth
    // may be an object or a text that itself holds a JSON object; plain "text" holds none, and an
    // object as clientId drops the block.
    const Case cases[] = {
        {R"({"initialDimensions": {"width": "800", "height": 600}, "minDimensions": {"width": 1, "height": 2}})",
         false, true, false, false},
        {R"({"minDimensions": {"width": 1.5e10}, "maxDimensions": {"width": 800.9, "height": true}})", false, false,
         true, false},
        {R"({"initialDimensions": [800, 600], "maxDimensions": {"width": -2147483648, "height": null}})", false,
         false, true, false},
        {R"({"initialDimensions": {"width": 2147483648}})", false, false, false, false},
        {R"({"initialAuth": {"clientId": {}, "scope": "s"}})", false, false, false, false},
        {R"({"initialAuth": "text", "initialDimensions": {}})", true, false, false, false},
        {R"({"initialAuth": {"clientId": 7}})", false, false, false, true},
        {R"({"initialAuth": "{\"clientId\": \"c\", \"scope\": \"s\"}"})", false, false, false, true},
    };
    for (const auto& c : cases) {
        auto entity = Read(c.document);
        // The document has to stay readable in each row, even when no block survives, so a null
        // getter is the only sign of a dropped block.
        ASSERT_NE(entity, nullptr) << c.document;
        EXPECT_EQ(entity->GetInitialDimensions() != nullptr, c.initial) << c.document;
        EXPECT_EQ(entity->GetMinDimensions() != nullptr, c.min) << c.document;
        EXPECT_EQ(entity->GetMaxDimensions() != nullptr, c.max) << c.document;
        EXPECT_EQ(entity->GetInitialAuth() != nullptr, c.auth) << c.document;
    }
    // The fraction is cut off and not rounded, so 800.9 gives 800, and true counts as 1.
    auto truncated = Read(R"({"maxDimensions": {"width": 800.9, "height": true}})");
    EXPECT_TRUE(SameDimensions(truncated->GetMaxDimensions(), 800, 1));
    // Fields missing from a block take defaults: 0 for width and height, an empty scope, and
    // "token" as the response type. The numeric clientId 7 becomes the text "7".
    auto defaults = Read(R"({"initialDimensions": {}, "initialAuth": {"clientId": 7}})");
    EXPECT_TRUE(SameDimensions(defaults->GetInitialDimensions(), 0, 0));
    EXPECT_EQ(defaults->GetInitialAuth()->GetClientId(), "7");
    EXPECT_EQ(defaults->GetInitialAuth()->GetScope(), "");
    EXPECT_EQ(defaults->GetInitialAuth()->GetResponseType(), "token");
}

TEST(WorkflowEntity, TrailingBlankKeysOnly) {
    // Without the blank at the end these are different keys, and their values are ignored.
    // Trimming the blanks in the code or in these literals would break the match with the keys
    // that are written.
    auto plain = Read(R"({"originalEntryUrl": "a", "externalBrowserAuthWFUrl": "b"})");
    EXPECT_EQ(plain->GetOriginalEntryUrl(), "");
    EXPECT_EQ(plain->GetExternalBrowserAuthWFUrl(), "");
    auto blank = Read(R"({"originalEntryUrl ": "a", "externalBrowserAuthWFUrl ": "b"})");
    EXPECT_EQ(blank->GetOriginalEntryUrl(), "a");
    EXPECT_EQ(blank->GetExternalBrowserAuthWFUrl(), "b");
    // Writing uses the same keys with the blank, so the values can be read again.
    auto written = Written(*blank);
    EXPECT_EQ(written["originalEntryUrl "], "a");
    EXPECT_EQ(written["externalBrowserAuthWFUrl "], "b");
}

TEST(WorkflowEntity, FollowUpIsCompletedFromItsParent) {
    // The parent sets each field checked below, so an empty or null result in the follow-up means
    // that the field is not inherited, not that there was nothing to inherit.
    auto entity = Read(R"({
        "type": "EMBEDDED_BROWSER_WORKFLOW", "id": "jump_url_handling_required", "instanceId": "r-7",
        "version": "1", "interceptUrl": "https://return.example/done", "onAbort": "RETRY",
        "entryUrl": "https://jump.example/x", "initialContent": "Loading...", "chainedWorkflow": false,
        "initialAuth": {"clientId": "c", "scope": "s"},
        "initialDimensions": {"width": 800, "height": 800}, "minDimensions": {"width": 800, "height": 800},
        "maxDimensions": {"width": 800, "height": 800},
        "postAuthWorkflow": {"entryUrl": "", "retryOnAbort": false, "minDimensions": {"width": 400, "height": 400}}
    })");
    ASSERT_NE(entity, nullptr);
    auto followUp = entity->GetPostAuthWorkflow();
    ASSERT_NE(followUp, nullptr);
    EXPECT_EQ(followUp->GetType(), "EMBEDDED_BROWSER_WORKFLOW");
    EXPECT_EQ(followUp->GetId(), "jump_url_handling_required");
    EXPECT_EQ(followUp->GetInstanceId(), "r-7");
    EXPECT_EQ(followUp->GetVersion(), "1");
    EXPECT_EQ(followUp->GetInterceptUrl(), "https://return.example/done");
    EXPECT_EQ(followUp->GetOnAbort(), orvex::zol::internal::Retry);
    // These three stay as the follow-up has them, although the parent has an entry URL, the
    // content "Loading..." and an initialAuth.
    EXPECT_EQ(followUp->GetEntryUrl(), "");
    EXPECT_EQ(followUp->GetInitialContent(), "");
    EXPECT_EQ(followUp->GetInitialAuth(), nullptr);
    // The parent's blocks win even over one the follow-up brought itself: its minDimensions of 400
    // by 400 become 800 by 800. Texts work the other way round, since an id of the follow-up's own
    // is kept.
    for (auto* block : {followUp->GetInitialDimensions(), followUp->GetMinDimensions(), followUp->GetMaxDimensions()})
        EXPECT_TRUE(SameDimensions(block, 800, 800));
    EXPECT_NE(followUp->GetMinDimensions(), entity->GetMinDimensions());  // a copy of its own
}

TEST(WorkflowEntity, FollowUpKeepsWhatItHasAndItsOwnOnAbort) {
    auto entity = Read(R"({"type": "T", "id": "parent", "onAbort": "CONTINUE",
        "postAuthWorkflow": {"id": "child", "onAbort": "x", "maxDimensions": {"width": 5, "height": 6},
                             "postAuthWorkflow": "not an object"}})");
    auto followUp = entity->GetPostAuthWorkflow();
    ASSERT_NE(followUp, nullptr);
    EXPECT_EQ(followUp->GetId(), "child");
    EXPECT_EQ(followUp->GetType(), "T");
    // The unknown word "x" reads as Abort and still counts as given, so the parent's CONTINUE is
    // not taken over.
    EXPECT_EQ(followUp->GetOnAbort(), orvex::zol::internal::Abort);
    // The parent has no maxDimensions here, so there is nothing to replace the follow-up's own 5
    // by 6.
    EXPECT_TRUE(SameDimensions(followUp->GetMaxDimensions(), 5, 6));
    EXPECT_EQ(followUp->GetPostAuthWorkflow(), nullptr);

    // At the top level a chainedWorkflow of "yes" refuses the document; inside a follow-up it
    // costs only the follow-up, and the parent is still read.
    auto unreadable = Read(R"({"id": "p", "postAuthWorkflow": {"chainedWorkflow": "yes"}})");
    ASSERT_NE(unreadable, nullptr);
    EXPECT_EQ(unreadable->GetPostAuthWorkflow(), nullptr);
}

TEST(WorkflowEntity, TwoLevelsCompleteOneLevelAtATime) {
    // Each level names itself in its values, so a getter's result shows which level it came from.
    // The innermost pair is completed first, and the root then completes only its direct
    // follow-up.
    auto root = Read(R"({"type": "ROOT", "id": "root", "instanceId": "i-root", "onAbort": "RETRY",
        "initialDimensions": {"width": 10, "height": 10},
        "postAuthWorkflow": {"id": "middle", "minDimensions": {"width": 20, "height": 20},
            "postAuthWorkflow": {"entryUrl": "https://last.example"}}})");
    auto middle = root->GetPostAuthWorkflow();
    ASSERT_NE(middle, nullptr);
    auto last = middle->GetPostAuthWorkflow();
    ASSERT_NE(last, nullptr);
    // The middle one is completed from the root.
    EXPECT_EQ(middle->GetType(), "ROOT");
    EXPECT_EQ(middle->GetInstanceId(), "i-root");
    EXPECT_EQ(middle->GetOnAbort(), orvex::zol::internal::Retry);
    EXPECT_TRUE(SameDimensions(middle->GetInitialDimensions(), 10, 10));
    // The last one only from the middle's own values, before the middle took the root's.
    EXPECT_EQ(last->GetId(), "middle");
    // If completion ran from the root downwards, this would be "ROOT", with "i-root", Retry and
    // the 10 by 10 block following below.
    EXPECT_EQ(last->GetType(), "");
    EXPECT_EQ(last->GetInstanceId(), "");
    EXPECT_EQ(last->GetOnAbort(), orvex::zol::internal::Abort);
    EXPECT_TRUE(SameDimensions(last->GetMinDimensions(), 20, 20));
    EXPECT_EQ(last->GetInitialDimensions(), nullptr);
}

TEST(WorkflowEntity, WrittenAndReadBack) {
    // The three blocks are passed in the order min, max, initial, and the numbers 1 to 6 differ so
    // that a swap would show in the checks below.
    auto entity = std::make_unique<WorkflowEntity>(
        "SYSTEM_BROWSER_WORKFLOW", "3", "inst", "susi_auth_workflow", "https://entry.example",
        "https://unauth.example", "https://intercept.example", true, orvex::zol::internal::Continue,
        new WorkflowInitialAuth("client", "openid", ""), "Loading...", new WorkflowDimensions(1, 2),
        new WorkflowDimensions(3, 4), new WorkflowDimensions(5, 6), nullptr);
    entity->SetExternalBrowserAuthWFUrl("https://ext.example");
    EXPECT_TRUE(entity->HasValidInitialAuth());
    Json::Value written = Written(*entity);
    EXPECT_EQ(written["unauthenticatedEntryUrl"], "https://unauth.example");
    // The block is written as a text that holds JSON, not as a nested object, so it has to be
    // parsed a second time before its fields can be compared.
    ASSERT_TRUE(written["initialAuth"].isString());
    Json::Value auth;
    std::istringstream authText(written["initialAuth"].asString());
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), authText, &auth, nullptr));
    EXPECT_EQ(auth["clientId"], "client");
    // The empty response type given to the constructor comes out as "token".
    EXPECT_EQ(auth["responseType"], "token");
    EXPECT_EQ(written["minDimensions"]["height"], 2);
    EXPECT_EQ(written["initialContent"], "Loading...");

    std::string text;
    ASSERT_TRUE(entity->ToJson(text));
    auto back = Read(text);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->GetUnauthenticatedEntryUrl(), "https://unauth.example");
    ASSERT_NE(back->GetInitialAuth(), nullptr);  // written as a text, read back from it
    EXPECT_TRUE(back->HasValidInitialAuth());
    EXPECT_EQ(back->GetExternalBrowserAuthWFUrl(), "https://ext.example");
    EXPECT_TRUE(back->GetChainedWorkflow());
    EXPECT_TRUE(SameDimensions(back->GetMaxDimensions(), 3, 4));
    EXPECT_TRUE(SameDimensions(back->GetInitialDimensions(), 5, 6));
    std::string again;
    ASSERT_TRUE(back->ToJson(again));
    EXPECT_EQ(Written(*back)["version"], "3");
}

TEST(WorkflowEntity, ValidInitialAuthNeedsEntryUrlClientAndScope) {
    struct Case {
        const char* entryUrl;
        const char* clientId;
        const char* scope;
        bool valid;
    };
    // Each false row empties exactly one of the three texts, which shows that every one of them is
    // needed.
    const Case cases[] = {{"u", "c", "s", true}, {"", "c", "s", false}, {"u", "", "s", false}, {"u", "c", "", false}};
    for (const auto& c : cases) {
        WorkflowEntity entity("", "", "", "", c.entryUrl, "", "", false, orvex::zol::internal::Abort,
                              new WorkflowInitialAuth(c.clientId, c.scope, "token"), "", nullptr, nullptr, nullptr,
                              nullptr);
        EXPECT_EQ(entity.HasValidInitialAuth(), c.valid) << c.entryUrl << c.clientId << c.scope;
        // Without a block the answer is false even in the first row, where the entry URL is set.
        entity.SetInitialAuth(nullptr);
        EXPECT_FALSE(entity.HasValidInitialAuth());
    }
}

// Written and read back twice: the block comes back whole, in a follow-up too, whatever its texts hold.
TEST(WorkflowEntity, InitialAuthSurvivesRoundTrips) {
    // readType is kept apart from responseType because an empty type does not survive as it is: it
    // reads back as "token".
    struct Case {
        const char* clientId;
        const char* scope;
        const char* responseType;
        const char* readType;
        bool inFollowUp;
    };
    // The block becomes JSON text inside JSON text, so its contents are escaped twice. The third
    // row would expose a missed level: its clientId contains a quote, a brace and what looks like
    // a second key, and its scope a backslash and a line feed.
    const Case cases[] = {
        {"client", "openid", "code", "code", false},
        {"client", "openid", "", "token", false},
        {"c\"}, \"scope\": \"x", "a\\b\n{}", "token", "token", false},
        {"inner", "AdobeID", "token", "token", true},
    };
    for (const auto& c : cases) {
        // Just one of the two entities below receives this pointer and the other gets null, so the
        // block never has two holders.
        auto block = new WorkflowInitialAuth(c.clientId, c.scope, c.responseType);
        // The follow-up needs an entry URL of its own, because that field is not inherited and
        // HasValidInitialAuth is false without it.
        auto inner = std::make_shared<WorkflowEntity>("", "", "", "", "https://next.example", "", "", false,
                                                      orvex::zol::internal::Abort, c.inFollowUp ? block : nullptr,
                                                      "", nullptr, nullptr, nullptr, nullptr);
        WorkflowEntity entity("T", "1", "i", "id", "https://entry.example", "https://unauth.example", "", false,
                              orvex::zol::internal::Abort, c.inFollowUp ? nullptr : block, "", nullptr, nullptr,
                              nullptr, inner);
        std::string text;
        ASSERT_TRUE(entity.ToJson(text));
        auto once = Read(text);
        ASSERT_NE(once, nullptr) << text;
        // The text still holds the first writing, so the second round only counts if ToJson
        // replaces the content and does not add to it.
        ASSERT_TRUE(once->ToJson(text));
        auto twice = Read(text);
        ASSERT_NE(twice, nullptr) << text;
        const WorkflowEntity& holder = c.inFollowUp ? *twice->GetPostAuthWorkflow() : *twice;
        const WorkflowInitialAuth* back = holder.GetInitialAuth();
        // Recorded without leaving the test, so the remaining rows still run.
        if (back == nullptr) {
            ADD_FAILURE() << "no initialAuth after the round trips: " << text;
            continue;
        }
        EXPECT_EQ(back->GetClientId(), c.clientId) << text;
        EXPECT_EQ(back->GetScope(), c.scope) << text;
        EXPECT_EQ(back->GetResponseType(), c.readType) << text;
        EXPECT_TRUE(holder.HasValidInitialAuth()) << text;
    }
}
