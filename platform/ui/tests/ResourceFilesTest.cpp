/*
 * Checks that ReadResource gives a file's bytes and content type for a request path inside the
 * root folder, and nothing for the paths it must refuse. The first test builds a real folder with
 * links in it and runs a table of paths against it; the second covers the type chosen from a file
 * name alone.
 */
#include "platform/ui/ResourceFiles.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "testing/support/TempDir.h"

using lumaris::testing::MakeDirs;
using lumaris::testing::TempDir;
using lumaris::testing::WriteFile;
namespace ui = lumaris::platform::ui;

TEST(ResourceFiles, OnlyFilesOfTheFolderNeverThroughALink) {
    TempDir dir;
    const std::string root = dir / "resources";
    MakeDirs(root + "/css");
    WriteFile(root + "/index.html", "<p>");
    WriteFile(root + "/css/a b.css", "p{}");
    WriteFile(dir / "secret.txt", "secret");
    ASSERT_EQ(symlink((dir / "secret.txt").c_str(), (root + "/out.txt").c_str()), 0);
    // This link stays inside the root and is refused as well, so a link's target does not matter.
    ASSERT_EQ(symlink((root + "/index.html").c_str(), (root + "/in.html").c_str()), 0);
    ASSERT_EQ(symlink(dir.Path().c_str(), (root + "/up").c_str()), 0);
    // A hard link is a regular file, so no symlink check finds it; what sets it apart is a link
    // count of 2.
    ASSERT_EQ(link((dir / "secret.txt").c_str(), (root + "/hard.txt").c_str()), 0);

    struct Row {
        const char* path;
        const char* expected;  // nullptr: refused
        const char* type = "";
    };
    // The path /css/%2E%2E/index.html would end at a file that is served under its plain name, so
    // dot segments are refused even when they stay inside the root.
    const Row rows[] = {
        {"/index.html", "<p>", "text/html; charset=utf-8"},
        {"/css/a%20b.css", "p{}", "text/css; charset=utf-8"},
        {"//css//a%20b.css", "p{}", "text/css; charset=utf-8"},
        {"/in.html", nullptr},
        {"/hard.txt", nullptr},
        {"/../secret.txt", nullptr},
        {"/css/../../secret.txt", nullptr},
        {"/%2e%2e/secret.txt", nullptr},
        {"/css/%2E%2E/index.html", nullptr},
        {"/./index.html", nullptr},
        {"/out.txt", nullptr},
        {"/up/secret.txt", nullptr},
        {"/index.html%00.png", nullptr},
        {"/css", nullptr},
        {"/", nullptr},
        {"", nullptr},
        {"index.html", nullptr},
        {"/missing.html", nullptr},
        {"/css%2f..%2f..%2fsecret.txt", nullptr},
        {"/..%5csecret.txt", nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        auto resource = ui::ReadResource(root, row.path);
        if (row.expected == nullptr) {
            // The body is read only when the expectation fails, which is when there is a value.
            EXPECT_FALSE(resource.has_value()) << resource->body;
        } else {
            ASSERT_TRUE(resource.has_value());
            EXPECT_EQ(resource->body, row.expected);
            EXPECT_EQ(resource->type, row.type);
        }
    }
    EXPECT_FALSE(ui::ReadResource("", "/index.html").has_value());
    EXPECT_FALSE(ui::ReadResource(dir / "missing", "/index.html").has_value());
}

TEST(ResourceFiles, ContentTypes) {
    // The extension is matched whatever its case.
    EXPECT_EQ(ui::ResourceContentType("a/index.HTML"), "text/html; charset=utf-8");
    EXPECT_EQ(ui::ResourceContentType("app.js"), "text/javascript; charset=utf-8");
    EXPECT_EQ(ui::ResourceContentType("logo.svg"), "image/svg+xml");
    EXPECT_EQ(ui::ResourceContentType("data.bin"), "application/octet-stream");
    EXPECT_EQ(ui::ResourceContentType("noextension"), "application/octet-stream");
}
