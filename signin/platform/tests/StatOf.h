#pragma once
// The attributes of a path itself (a link is not followed), failing the test when it has none.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

namespace signin_tests {

inline struct stat StatOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

}  // namespace signin_tests
