// Every test of this program runs under a platform profile of its own, so the settings folder and
// whatever the library logs or stores stay out of the real home. Tests that read log lines open a
// LogScope of their own.
#include <gtest/gtest.h>

#include <memory>

#include "signin/base/ZolLibFactory.h"
#include "signin/telemetry/ZolIngestManager.h"
#include "testing/support/ProfileScope.h"

namespace {

class ProfileEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        profile_ = std::make_unique<lumaris::testing::ProfileScope>();
        orvex::zol::internal::testhooks::ResetLibraryLogging();
    }
    void TearDown() override {
        orvex::zol::internal::testhooks::ResetIngestManager();
        orvex::zol::internal::testhooks::ResetLibraryLogging();
        profile_.reset();
    }

private:
    std::unique_ptr<lumaris::testing::ProfileScope> profile_;
};

[[maybe_unused]] ::testing::Environment* const gEnvironment =
    ::testing::AddGlobalTestEnvironment(new ProfileEnvironment);

}  // namespace
