/*
 * Follows log targets through the registry: how they are added, reached by name, and closed and
 * deleted when their last user goes. RecordingTarget stands in for a file and turns each write,
 * close and deletion into a string in a shared events vector, so order and ownership can be
 * compared as one list. The vector is declared before the registry and the targets because their
 * destructors still write to it. Destroying a LoggingCore shuts the library down, so a LogScope
 * surrounds each test and resets the factory afterwards.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "signin/base/ZolLibFactory.h"
#include "signin/platform/LogTargetBase.h"
#include "signin/platform/Logger.h"
#include "signin/platform/LoggingCore.h"
#include "signin/platform/tests/LogScope.h"

using orvex::zol::internal::Logger;
using orvex::zol::internal::LoggingCore;
using orvex::zol::internal::LogTargetBase;
using orvex::zol::internal::ZolLibFactory;
using signin_tests::LogScope;

namespace {

// Records what reaches it; notes its own deletion.
class RecordingTarget : public LogTargetBase {
public:
    // opens is what Open() will answer, which lets a test make a target the registry has to
    // refuse. events is kept by reference and must outlive the target.
    RecordingTarget(const char* name, bool opens, std::vector<std::string>& events)
        : opens_(opens), events_(events) {
        SetTargetName(name);
    }
    ~RecordingTarget() override { events_.push_back("deleted"); }

    bool OpenLogFile(int&) override { return true; }
    bool Open() override { return opens_; }
    bool Close() override {
        events_.push_back("closed");
        return true;
    }
    bool WriteMessage(const char*, const char*, const char*, const char*, const char* value) override {
        events_.push_back(std::string("raw ") + value);
        return true;
    }
    bool WriteFormattedMessage(int32_t level, const char*, const char*, const char*, const char* component,
                               const char* tag, const char*, const char* format, va_list* args,
                               int64_t) override {
        char text[256] = "";
        // Formatting uses up *args, so a caller with several targets must give each a fresh list;
        // the dispatch test sees the same "Fn: 7" from both. Null args leave the text empty, and
        // text past 255 characters is cut.
        if (args) std::vsnprintf(text, sizeof text, format, *args);
        events_.push_back(std::to_string(level) + " " + component + " [" + tag + "] " + text);
        return true;
    }

private:
    bool opens_;
    std::vector<std::string>& events_;
};

}  // namespace

TEST(LoggingCore, RegistersOnceAndDeletesAtCountZeroOnly) {
    LogScope scope;
    std::vector<std::string> events;
    LoggingCore core;
    auto* target = new RecordingTarget("T", true, events);
    EXPECT_FALSE(core.AddTarget(nullptr));
    EXPECT_TRUE(core.AddTarget(target));
    // Adding the same target again succeeds but changes nothing: the user count stays 1, so a
    // single removal is enough.
    EXPECT_TRUE(core.AddTarget(target));
    EXPECT_EQ(target->GetUserCount(), 1);

    // On the stack because the registry does not take over a target whose Open() fails; had it
    // been kept, it would be deleted twice.
    RecordingTarget refused("T", false, events);
    EXPECT_FALSE(core.AddTarget(&refused));
    EXPECT_EQ(core.TargetsOf("T").size(), 1u);

    RecordingTarget stranger("Other", true, events);
    EXPECT_TRUE(core.RemoveTarget(&stranger));  // no entry for its name
    RecordingTarget missing("T", true, events);
    EXPECT_FALSE(core.RemoveTarget(&missing));  // not in the list

    // The count is now 2, so removal takes the target off the list but neither closes nor deletes
    // it, and the test has to delete it itself.
    target->AddUser();  // someone else still holds it
    EXPECT_TRUE(core.RemoveTarget(target));
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(core.TargetsOf("T").empty());
    delete target;
    events.clear();

    auto* second = new RecordingTarget("T", true, events);
    ASSERT_TRUE(core.AddTarget(second));
    EXPECT_TRUE(core.RemoveTarget(second));
    // Here the count falls from 1 to 0, so the registry closes the target first and then deletes
    // it.
    EXPECT_EQ(events, (std::vector<std::string>{"closed", "deleted"}));
}

TEST(LoggingCore, DispatchesByNameInOrder) {
    LogScope scope;
    std::vector<std::string> events;
    auto core = LoggingCore::GetInstance();
    ASSERT_TRUE(core->AddTarget(new RecordingTarget("ZOL", true, events)));
    ASSERT_TRUE(core->AddTarget(new RecordingTarget("ZOL", true, events)));
    {
        Logger logger("ZOL");
        logger.SetComponentName("Comp");
        // A null name is ignored: the events below still say Comp.
        logger.SetComponentName(nullptr);
        logger.LogTrace(nullptr);
        logger.LogWarning(nullptr, "%s: %d", "Fn", 7);
        logger.Log(45, "tag", nullptr, "%s", "x");
        logger.LogRaw("c", "d", "u", "v");
        Logger other("Nobody");
        other.LogInfo("%s", "dropped");
        // Two targets share the name ZOL, so each message appears twice before the next one.
        // LogTrace(nullptr) and the logger named Nobody, which has no target, leave nothing.
        EXPECT_EQ(events, (std::vector<std::string>{"40 Comp [] Fn: 7", "40 Comp [] Fn: 7", "45 Comp [tag] x",
                                                    "45 Comp [tag] x", "raw v", "raw v"}));
        // Emptied before the block ends, so that what follows comes from the loggers' destructors
        // alone.
        events.clear();
    }
    // A logger going away removes and deletes every target.
    EXPECT_EQ(events, (std::vector<std::string>{"closed", "deleted", "closed", "deleted"}));
}

TEST(LoggingCore, DestroyingTheRegistryShutsTheLibraryDown) {
    LogScope scope;
    EXPECT_NE(ZolLibFactory::GetInstance()->GetLogger("Test", "", ""), nullptr);
    { LoggingCore core; }
    EXPECT_EQ(ZolLibFactory::GetInstance()->GetLogger("Test", "", ""), nullptr);
}
