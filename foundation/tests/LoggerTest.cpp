/*
 * Sends lines through loggers into in-memory targets and checks which target gets which line, with
 * which fields. Apart from the setter test, which only reads a logger's strings back, the tests
 * register targets under a name of their own, log through a logger of that name and inspect the
 * shared record vector. The registry belongs to the whole process, so a scoped registration takes
 * its target out again before the target itself ends. The last test reaches a logger through the
 * OOBEUtils report hook instead of calling it directly.
 */
#include "foundation/Logger.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "foundation/FoundationLog.h"
#include "foundation/LogTarget.h"
#include "foundation/tests/LogTestSupport.h"
#include "testing/support/ProfileScope.h"

using logtest::ScopedRegistration;
using lumaris::testing::ProfileScope;

namespace {

// One received line, held in strings of its own so that it stays readable after the Log call has
// returned. The target field holds the label given to the recording target, not its registered
// name, which is how two targets of one name are told apart.
struct Record {
    std::string target;
    int32_t level;
    std::string processKind, mode, module, className, function, tag, message;
    bool lockFlag;
};

// A target that records every line it receives, formatted from its own argument copy.
class RecordingTarget : public oobe::LogTargetBase {
public:
    // The sink is not owned and must outlive the target. With initOk false, Initialize fails,
    // which lets a test see how the registry treats such a target.
    RecordingTarget(const char* name, std::vector<Record>* sink, std::string label, bool initOk = true)
        : sink_(sink), label_(std::move(label)), initOk_(initOk) {
        SetName(name);
    }
    bool OpenLogFile(int&) override { return true; }
    // Counts failed calls too, so the number shows how often the registry asked, not how often it
    // succeeded.
    bool Initialize() override {
        ++initializeCalls;
        return initOk_;
    }
    bool Close() override {
        ++closeCalls;
        return true;
    }
    // vsnprintf uses up the argument list, so a list shared between two targets would be spent
    // when the second one formats it. Text beyond 511 characters is cut off. The name strings must
    // not be null, because they are turned into std::string here; a null given to the logger has
    // to become an empty string before this point.
    bool Log(int32_t level, const char* processKind, const char* mode, const char* module,
             const char* className, const char* function, const char* tag, const char* format, va_list* args,
             int64_t, bool lockFlag) override {
        char buf[512];
        vsnprintf(buf, sizeof buf, format, *args);
        sink_->push_back({label_, level, processKind, mode, module, className, function, tag, buf, lockFlag});
        return true;
    }
    // Headers are dropped, so the line counts in the tests cover logged messages only.
    void WriteHeader(int32_t, const char*, const char*, const char*, const char*, const oobe::LogHeaderInfo*,
                     bool) override {}

    int initializeCalls = 0;
    int closeCalls = 0;

private:
    std::vector<Record>* sink_;
    std::string label_;
    bool initOk_;
};

// The test framework builds a new fixture for each test, so lines_ starts empty. As a member it
// also outlives the targets, which are locals of the test bodies and hold a pointer to it.
class LogTargetRegistryTest : public ::testing::Test {
protected:
    ProfileScope profile_;
    std::vector<Record> lines_;
};

}  // namespace

// The registered target has a different name on purpose: it would catch a line that was sent to
// all targets instead of those of the logger's name.
TEST_F(LogTargetRegistryTest, LoggerWithoutTargetProducesNothing) {
    RecordingTarget other("Registry.Other", &lines_, "other");
    ScopedRegistration otherRegistration(other);
    ASSERT_TRUE(otherRegistration.Added());
    oobe::Logger logger("Registry.Nobody");
    logger.Info("lost %d", 1);
    logger.ErrorEx("Cls", "Fn", "lost %d", 2);
    EXPECT_TRUE(lines_.empty());
}

// A line goes to both targets, in the order of their registration, before the next line is
// handled. Two calls therefore give four records: first, second, first, second.
TEST_F(LogTargetRegistryTest, TwoTargetsOfOneNameReceiveEveryLineInOrder) {
    RecordingTarget first("Registry.Two", &lines_, "first");
    RecordingTarget second("Registry.Two", &lines_, "second");
    ScopedRegistration firstRegistration(first);
    ASSERT_TRUE(firstRegistration.Added());
    ScopedRegistration secondRegistration(second);
    ASSERT_TRUE(secondRegistration.Added());
    oobe::Logger a("Registry.Two", "Kind", "Setup", "YVMB", "A");
    oobe::Logger b("Registry.Two");
    a.Info("%s=%d", "one", 1);
    b.WarnEx("B", "Fn", "%s=%d", "two", 2);

    ASSERT_EQ(lines_.size(), 4u);
    const char* order[] = {"first", "second", "first", "second"};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(lines_[i].target, order[i]);
        EXPECT_TRUE(lines_[i].lockFlag);
    }
    // Records 0 and 1 are the same call seen by both targets. That both read "one=1" shows that
    // the first target's formatting did not spend the arguments of the second.
    for (size_t i : {0u, 1u}) {
        EXPECT_EQ(lines_[i].message, "one=1");
        EXPECT_EQ(lines_[i].className, "A");
        EXPECT_EQ(lines_[i].processKind, "Kind");
    }
    // Logger b was built without a class name, so "B" can only come from the call itself.
    for (size_t i : {2u, 3u}) {
        EXPECT_EQ(lines_[i].message, "two=2");
        EXPECT_EQ(lines_[i].className, "B");
        EXPECT_EQ(lines_[i].function, "Fn");
    }
}

// Adding a registered target again succeeds and runs Initialize a second time, but makes no second
// entry: the use count stays 1 and one call gives one line. One removal, by the scoped
// registration, therefore undoes both additions.
TEST_F(LogTargetRegistryTest, SameTargetTwiceRegistersOnce) {
    RecordingTarget target("Registry.Twice", &lines_, "t");
    ScopedRegistration targetRegistration(target);
    ASSERT_TRUE(targetRegistration.Added());
    ASSERT_TRUE(oobe::LogTargetRegistry::Instance().AddTarget(&target));
    EXPECT_EQ(target.initializeCalls, 2);
    EXPECT_EQ(target.GetUseCount(), 1);
    oobe::Logger("Registry.Twice").Info("once");
    EXPECT_EQ(lines_.size(), 1u);
}

// A target whose Initialize fails is not kept, so its use count is 0 and lines for its name are
// dropped. The scoped registration still calls RemoveTarget at the end, which does nothing for a
// target that is not registered.
TEST_F(LogTargetRegistryTest, FailingInitializeIsRefused) {
    RecordingTarget target("Registry.Refused", &lines_, "t", false);
    ScopedRegistration targetRegistration(target);
    EXPECT_FALSE(targetRegistration.Added());
    EXPECT_FALSE(oobe::LogTargetRegistry::Instance().AddTarget(nullptr));
    EXPECT_EQ(target.GetUseCount(), 0);
    oobe::Logger("Registry.Refused").Info("dropped");
    EXPECT_TRUE(lines_.empty());
}

TEST_F(LogTargetRegistryTest, RemovingTheOnlyTargetClosesIt) {
    RecordingTarget target("Registry.Remove", &lines_, "t");
    ScopedRegistration targetRegistration(target);
    ASSERT_TRUE(targetRegistration.Added());
    // The logger is built before the removal and used after it, which shows that it does not hold
    // on to a target that has been closed.
    oobe::Logger logger("Registry.Remove");
    logger.Info("before");
    oobe::LogTargetRegistry::Instance().RemoveTarget(&target);
    EXPECT_EQ(target.closeCalls, 1);
    EXPECT_EQ(target.GetUseCount(), 0);
    logger.Info("after");
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0].message, "before");
    // A second removal finds nothing and changes nothing.
    oobe::LogTargetRegistry::Instance().RemoveTarget(&target);
    EXPECT_EQ(target.closeCalls, 1);
}

TEST_F(LogTargetRegistryTest, RemovingOneOfTwoKeepsTheOther) {
    RecordingTarget first("Registry.Keep", &lines_, "first");
    RecordingTarget second("Registry.Keep", &lines_, "second");
    ScopedRegistration firstRegistration(first);
    ASSERT_TRUE(firstRegistration.Added());
    ScopedRegistration secondRegistration(second);
    ASSERT_TRUE(secondRegistration.Added());
    // Removal goes by the target object, not by its name: the second target has the same name, yet
    // it stays open and receives the next line.
    oobe::LogTargetRegistry::Instance().RemoveTarget(&first);
    oobe::Logger("Registry.Keep").Info("left");
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0].target, "second");
    EXPECT_EQ(second.closeCalls, 0);
}

TEST_F(LogTargetRegistryTest, EachOperationFillsItsFields) {
    RecordingTarget target("Registry.Ops", &lines_, "t");
    ScopedRegistration targetRegistration(target);
    ASSERT_TRUE(targetRegistration.Added());
    oobe::Logger logger("Registry.Ops", "Kind", "Admin", "YVMB", "Own");
    const char* none = nullptr;
    struct Row {
        const char* name;
        std::function<void()> call;
        bool writes;
        int32_t level;
        const char* function;
        const char* tag;
        const char* className;
    };
    // The plain forms write an empty string for a null function or tag and still log. The Ex forms
    // drop the whole line when the class, function or format is null. Log passes its level through
    // unchanged, so 35 and 70 arrive as given, between and above the fixed levels 10 to 60. In
    // rows with writes false the remaining values are not looked at.
    const Row rows[] = {
        {"Trace", [&] { logger.Trace("m%d", 1); }, true, 10, "", "", "Own"},
        {"Debug", [&] { logger.Debug("m%d", 1); }, true, 20, "", "", "Own"},
        {"Info", [&] { logger.Info("m%d", 1); }, true, 30, "", "", "Own"},
        {"Info null format", [&] { logger.Info(none); }, false, 0, "", "", ""},
        {"Warn", [&] { logger.Warn("Fn", "m%d", 1); }, true, 40, "Fn", "", "Own"},
        {"Warn null function", [&] { logger.Warn(none, "m%d", 1); }, true, 40, "", "", "Own"},
        {"Error", [&] { logger.Error("Fn", "m%d", 1); }, true, 50, "Fn", "", "Own"},
        {"Fatal", [&] { logger.Fatal(none, "m%d", 1); }, true, 60, "", "", "Own"},
        {"Log", [&] { logger.Log(35, "Fn", "Tag", "m%d", 1); }, true, 35, "Fn", "Tag", "Own"},
        {"Log nulls", [&] { logger.Log(70, none, none, "m%d", 1); }, true, 70, "", "", "Own"},
        {"TraceEx", [&] { logger.TraceEx("Cls", "m%d", 1); }, true, 10, "", "", "Cls"},
        {"TraceEx null class", [&] { logger.TraceEx(none, "m%d", 1); }, false, 0, "", "", ""},
        {"DebugEx", [&] { logger.DebugEx("Cls", "m%d", 1); }, true, 20, "", "", "Cls"},
        {"InfoEx", [&] { logger.InfoEx("Cls", "m%d", 1); }, true, 30, "", "", "Cls"},
        {"InfoEx null format", [&] { logger.InfoEx("Cls", none); }, false, 0, "", "", ""},
        {"WarnEx", [&] { logger.WarnEx("Cls", "Fn", "m%d", 1); }, true, 40, "Fn", "", "Cls"},
        {"WarnEx null function", [&] { logger.WarnEx("Cls", none, "m%d", 1); }, false, 0, "", "", ""},
        {"ErrorEx", [&] { logger.ErrorEx("Cls", "Fn", "m%d", 1); }, true, 50, "Fn", "", "Cls"},
        {"FatalEx", [&] { logger.FatalEx("Cls", "Fn", "m%d", 1); }, true, 60, "Fn", "", "Cls"},
        {"FatalEx null class", [&] { logger.FatalEx(none, "Fn", "m%d", 1); }, false, 0, "", "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Without this, the record at index 0 would still be that of an earlier row.
        lines_.clear();
        row.call();
        if (!row.writes) {
            EXPECT_TRUE(lines_.empty());
            continue;
        }
        // A failure here leaves the test at once, so the record below is not read from an empty
        // vector; the rows that follow are then not run.
        ASSERT_EQ(lines_.size(), 1u);
        const Record& r = lines_[0];
        EXPECT_EQ(r.level, row.level);
        EXPECT_EQ(r.function, row.function);
        EXPECT_EQ(r.tag, row.tag);
        EXPECT_EQ(r.className, row.className);
        EXPECT_EQ(r.processKind, "Kind");
        EXPECT_EQ(r.mode, "Admin");
        EXPECT_EQ(r.module, "YVMB");
        EXPECT_EQ(r.message, "m1");
    }
    // The per-call class of the Ex forms leaves the logger's own class alone.
    EXPECT_EQ(logger.ClassName(), "Own");
}

// The seven plain operations go through the virtual VLog, so an override sees them. The six Ex
// operations reach the target by another way, as VLog has no parameter for their class name.
TEST_F(LogTargetRegistryTest, VLogOverrideSeesTheSevenPlainOperationsOnly) {
    class CountingLogger : public oobe::Logger {
    public:
        using oobe::Logger::Logger;
        void VLog(int32_t level, const char* function, const char* tag, const char* format,
                  va_list args) override {
            ++calls;
            // The list is handed on once and not read here, since a va_list that has been read
            // cannot be used again without a copy.
            oobe::Logger::VLog(level, function, tag, format, args);
        }
        int calls = 0;
    };
    RecordingTarget target("Registry.VLog", &lines_, "t");
    ScopedRegistration targetRegistration(target);
    ASSERT_TRUE(targetRegistration.Added());
    CountingLogger logger("Registry.VLog");
    logger.Trace("x");
    logger.Debug("x");
    logger.Info("x");
    logger.Warn("f", "x");
    logger.Error("f", "x");
    logger.Fatal("f", "x");
    logger.Log(30, "f", "t", "x");
    logger.TraceEx("C", "x");
    logger.DebugEx("C", "x");
    logger.InfoEx("C", "x");
    logger.WarnEx("C", "f", "x");
    logger.ErrorEx("C", "f", "x");
    logger.FatalEx("C", "f", "x");
    EXPECT_EQ(logger.calls, 7);
    // 7 plain calls and 6 Ex calls: overriding VLog loses no line, although only 7 of the 13 were
    // counted.
    EXPECT_EQ(lines_.size(), 13u);
}

// A null given to a setter keeps the old value, while a null given to the constructor becomes an
// empty string.
TEST_F(LogTargetRegistryTest, SettersIgnoreNull) {
    oobe::Logger logger("Registry.Setters", "K", "M", "Mod", "Cls");
    logger.SetModuleName(nullptr);
    logger.SetClassName(nullptr);
    EXPECT_EQ(logger.Module(), "Mod");
    EXPECT_EQ(logger.ClassName(), "Cls");
    logger.SetModuleName("YVMB");
    logger.SetClassName("Main");
    EXPECT_EQ(logger.Module(), "YVMB");
    EXPECT_EQ(logger.ClassName(), "Main");
    oobe::Logger empty(nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(empty.TargetName(), "");
    EXPECT_EQ(empty.Mode(), "");
}

TEST_F(LogTargetRegistryTest, FoundationReportsGoThroughTheFallbackLogger) {
    RecordingTarget target("Registry.Hook", &lines_, "t");
    ScopedRegistration targetRegistration(target);
    ASSERT_TRUE(targetRegistration.Added());
    oobe::Logger fallback("Registry.Hook", "", "Setup", "Mod", "Cls");
    // With neither logger set, a report is dropped without an error. This also clears whatever an
    // earlier test may have left in the hook.
    OOBEUtils::SetLogger(nullptr, nullptr);
    OOBEUtils::Report(nullptr, 50, "FileUtils", "dropped %d", 1);
    EXPECT_TRUE(lines_.empty());
    OOBEUtils::SetLogger(nullptr, &fallback);
    OOBEUtils::Report(nullptr, 50, "FileUtils", "kept %d", 2);
    // Done before the assertions, because a failing ASSERT_EQ returns at once and would leave the
    // hook set to a logger that ends with this test.
    OOBEUtils::SetLogger(nullptr, nullptr);
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0].message, "kept 2");
    // The third argument of Report arrives as the tag, not as the class or the function, and the
    // function stays empty.
    EXPECT_EQ(lines_[0].tag, "FileUtils");
    EXPECT_EQ(lines_[0].function, "");
    EXPECT_EQ(lines_[0].level, 50);
}
