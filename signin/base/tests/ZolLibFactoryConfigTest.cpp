/*
 * Checks two kinds of state held by the process-wide factory: the library configuration, which is
 * replaced as a whole object, and the KcOps switch, which comes from a file under the profile
 * root. Configurations travel as shared pointers to const objects, so a reader keeps what it
 * fetched while a writer installs the next one. Because the tests share one factory instance, they
 * set the configuration back to null or reset the KcOps state at the points where leftovers would
 * matter.
 */
#include <gtest/gtest.h>
#include <json/value.h>

#include <filesystem>
#include <thread>

#include "signin/base/ZolLibConfigInternal.h"
#include "signin/base/ZolLibFactory.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/TempDir.h"

namespace orvex::zol::internal {
namespace {

// The environment and the application id are the two fields that vary, so a test can tell from
// this pair which configuration it was given.
std::shared_ptr<const ZolLibConfigInternal> MakeConfig(uint32_t environment, const std::string& appId) {
    return std::make_shared<const ZolLibConfigInternal>("", "", "", appId, "1.0", "1.35.0.19", "MAC", "13.0.0",
                                                        environment, nullptr);
}

TEST(ZolLibFactoryConfigTest, ConfigurationIsASnapshotSwappedWhole) {
    ZolLibFactory* factory = ZolLibFactory::GetInstance();
    factory->SetLibConfig(nullptr);
    EXPECT_EQ(factory->GetLibConfig(), nullptr);
    factory->SetLibConfig(MakeConfig(1, "first"));
    auto held = factory->GetLibConfig();
    ASSERT_NE(held, nullptr);
    factory->SetLibConfig(MakeConfig(2, "second"));
    EXPECT_EQ(held->GetAppId(), "first");  // a reader's snapshot outlives the swap
    EXPECT_EQ(held->GetEnvironment(), 1u);
    EXPECT_EQ(factory->GetLibConfig()->GetAppId(), "second");
    factory->SetLibConfig(nullptr);
}

// The writer alternates two configurations: i = 0 installs environment 2 with "even", i = 1
// installs environment 1 with "odd". A mix such as "odd" with 2 would mean a reader saw parts of
// two configurations.
TEST(ZolLibFactoryConfigTest, ReadersDuringSwapsSeeWholeConfigurations) {
    ZolLibFactory* factory = ZolLibFactory::GetInstance();
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 500; ++i) factory->SetLibConfig(MakeConfig(i % 2 ? 1 : 2, i % 2 ? "odd" : "even"));
        done = true;
    });
    while (!done) {
        // Null is a legal answer before the writer's first swap, so it is skipped.
        if (auto config = factory->GetLibConfig()) {
            bool consistent = (config->GetAppId() == "odd" && config->GetEnvironment() == 1) ||
                              (config->GetAppId() == "even" && config->GetEnvironment() == 2);
            ASSERT_TRUE(consistent);
        }
    }
    writer.join();
    factory->SetLibConfig(nullptr);
}

TEST(ZolLibFactoryConfigTest, KcOpsSyncroFileIsReadOncePerFactory) {
    lumaris::testing::ProfileScope profile;
    const std::string folder = profile.Root() + "/Library/Application Support/Orvex/OperatingConfigs";
    const std::string file = folder + "/ZolKcOpsSyncroEnable.config";
    struct Case {
        const char* content;  // null: no file
        bool enabled;
        uint64_t wait;
    };
    // The file's presence enables the feature and its content gives just the wait time. Text
    // without a number, "x" or nothing at all, still enables it with a wait of 0, and " 75\n"
    // shows that surrounding whitespace is accepted.
    const Case cases[] = {{nullptr, false, 0}, {"250", true, 250}, {"90", true, 90}, {"x", true, 0}, {"letters", true, 0}, {"", true, 0}, {" 75\n", true, 75}};
    ZolLibFactory* factory = ZolLibFactory::GetInstance();
    for (const Case& c : cases) {
        std::filesystem::remove_all(folder);
        if (c.content) {
            std::filesystem::create_directories(folder);
            lumaris::testing::WriteFile(file, c.content);
        }
        // Without this reset the factory would keep answering with the previous case's file.
        testhooks::ResetKcOpsSyncro();
        EXPECT_EQ(factory->GetIsKcOpsSyncroEnabled(), c.enabled) << (c.content ? c.content : "no file");
        EXPECT_EQ(factory->GetKcOpsSyncroWaitTime(), c.wait) << (c.content ? c.content : "no file");
    }
    // Looked at once: removing the file changes nothing until the factory is reset.
    std::filesystem::remove_all(folder);
    EXPECT_TRUE(factory->GetIsKcOpsSyncroEnabled());
    testhooks::ResetKcOpsSyncro();
    EXPECT_FALSE(factory->GetIsKcOpsSyncroEnabled());
}

}  // namespace
}  // namespace orvex::zol::internal
