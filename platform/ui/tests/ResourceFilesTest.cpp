#include "platform/ui/ResourceFiles.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "testing/support/TempDir.h"

using lumaris::testing::MakeDirs;
using lumaris::testing::TempDir;
using lumaris::testing::WriteFile;
namespace ui = lumaris::platform::ui;

TEST(ResourceFiles, PathsStayInsideTheFolder) {
    TempDir dir;
    const std::string root = dir / "resources";
    MakeDirs(root + "/css");
    WriteFile(root + "/index.html", "<p>");
    WriteFile(root + "/css/a b.css", "p{}");
    WriteFile(dir / "secret.txt", "secret");
    ASSERT_EQ(symlink((dir / "secret.txt").c_str(), (root + "/out.txt").c_str()), 0);
    ASSERT_EQ(symlink((root + "/index.html").c_str(), (root + "/in.html").c_str()), 0);
    ASSERT_EQ(symlink(dir.Path().c_str(), (root + "/up").c_str()), 0);

    struct Row {
        const char* path;
        std::string expected;  // empty: refused
    };
    const Row rows[] = {
        {"/index.html", root + "/index.html"},
        {"/css/a%20b.css", root + "/css/a b.css"},
        {"//css//a%20b.css", root + "/css/a b.css"},
        {"/in.html", root + "/index.html"},
        {"/../secret.txt", ""},
        {"/css/../../secret.txt", ""},
        {"/%2e%2e/secret.txt", ""},
        {"/css/%2E%2E/index.html", ""},
        {"/./index.html", ""},
        {"/out.txt", ""},
        {"/up/secret.txt", ""},
        {"/index.html%00.png", ""},
        {"/css", ""},
        {"/", ""},
        {"", ""},
        {"index.html", ""},
        {"/missing.html", ""},
        {"/css%2f..%2f..%2fsecret.txt", ""},
        {"/..%5csecret.txt", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        auto resolved = ui::ResolveResourcePath(root, row.path);
        if (row.expected.empty()) {
            EXPECT_FALSE(resolved.has_value()) << *resolved;
        } else {
            ASSERT_TRUE(resolved.has_value());
            EXPECT_EQ(*resolved, row.expected);
        }
    }
    EXPECT_FALSE(ui::ResolveResourcePath("", "/index.html").has_value());
    EXPECT_FALSE(ui::ResolveResourcePath(dir / "missing", "/index.html").has_value());
}

TEST(ResourceFiles, ContentTypes) {
    EXPECT_EQ(ui::ResourceContentType("a/index.HTML"), "text/html; charset=utf-8");
    EXPECT_EQ(ui::ResourceContentType("app.js"), "text/javascript; charset=utf-8");
    EXPECT_EQ(ui::ResourceContentType("logo.svg"), "image/svg+xml");
    EXPECT_EQ(ui::ResourceContentType("data.bin"), "application/octet-stream");
    EXPECT_EQ(ui::ResourceContentType("noextension"), "application/octet-stream");
}
