// Every test of a program linking this runs under a platform profile of its own, so nothing the
// sign-in library logs or stores reaches the real home. Tests that read log lines open a LogScope of
// their own.
#include <gtest/gtest.h>

#include <memory>

#include "signin/base/ZolLibFactory.h"
#include "testing/support/ProfileScope.h"

namespace {

class ProfileEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        profile_ = std::make_unique<lumaris::testing::ProfileScope>();
        orvex::zol::internal::ZolLibFactory::ResetInstance();
    }
    void TearDown() override {
        orvex::zol::internal::ZolLibFactory::ResetInstance();
        profile_.reset();
    }

private:
    std::unique_ptr<lumaris::testing::ProfileScope> profile_;
};

[[maybe_unused]] ::testing::Environment* const gEnvironment =
    ::testing::AddGlobalTestEnvironment(new ProfileEnvironment);

}  // namespace
