/*
 * Holds a Boost path behind a unique_ptr, which is null once the value was moved away. Reading
 * goes through native(), which puts a shared empty path in place of null, while the two appending
 * operators first make a new value. Keep to one of these ways in new methods, as path_ may be
 * null.
 */
#include "vantrel/core/filesystem/Path.h"

namespace vantrel {
namespace {
const boost::filesystem::path& EmptyPath() {
    // Allocated once and never freed, so that references to it stay valid even while static
    // objects are destroyed at exit.
    static const auto* empty = new boost::filesystem::path;
    return *empty;
}
}  // namespace

Path::Path() : path_(std::make_unique<boost::filesystem::path>()) {}

Path::Path(const std::string& text) : path_(std::make_unique<boost::filesystem::path>(text)) {}

// A null pointer becomes the empty path, as std::string may not be built from null.
Path::Path(const char* text) : Path(std::string(text ? text : "")) {}

// Copying through native() lets a moved-from source give an empty path.
Path::Path(const Path& other) : path_(std::make_unique<boost::filesystem::path>(other.native())) {}

Path::Path(Path&& other) noexcept : path_(std::move(other.path_)) {}

Path& Path::operator=(const Path& other) {
    if (this != &other) path_ = std::make_unique<boost::filesystem::path>(other.native());
    return *this;
}

Path& Path::operator=(Path&& other) noexcept {
    path_ = std::move(other.path_);
    return *this;
}

Path::~Path() = default;

const boost::filesystem::path& Path::native() const {
    return path_ ? *path_ : EmptyPath();
}

std::string Path::string() const {
    return native().string();
}

std::string Path::filename() const {
    return native().filename().string();
}

Path Path::parentPath() const {
    return Path(native().parent_path().string());
}

Path Path::join(const std::string& name) const {
    return Path((native() / name).string());
}

Path& Path::operator/=(const std::string& name) {
    if (!path_) path_ = std::make_unique<boost::filesystem::path>();
    *path_ /= name;
    return *this;
}

Path& Path::operator+=(const std::string& text) {
    if (!path_) path_ = std::make_unique<boost::filesystem::path>();
    *path_ += text;
    return *this;
}

// Joins plain text: /a/b + ".tmp" gives /a/b.tmp, where join would add a separator.
Path Path::operator+(const std::string& text) const {
    return Path(native().string() + text);
}

// Compares the written paths only, without asking the file system, so a link and its target are
// unequal.
bool Path::operator==(const Path& other) const {
    return native().compare(other.native()) == 0;
}

bool Path::empty() const {
    return native().empty();
}

}  // namespace vantrel
