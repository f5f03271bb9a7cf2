#pragma once
// The SDK's path value. A moved-from Path holds no value and may only be destroyed or assigned to
// (read as an empty path).
#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>

namespace vantrel {

class Path {
public:
    Path();
    Path(const std::string& text);  // NOLINT: paths are built from text everywhere
    Path(const char* text);         // NOLINT
    Path(const Path& other);
    Path(Path&& other) noexcept;
    Path& operator=(const Path& other);
    Path& operator=(Path&& other) noexcept;
    virtual ~Path();

    std::string string() const;
    std::string filename() const;
    Path parentPath() const;
    // This path / name.
    Path join(const std::string& name) const;
    Path& operator/=(const std::string& name);
    // Appends the text with no separator.
    Path& operator+=(const std::string& text);
    Path operator+(const std::string& text) const;
    bool operator==(const Path& other) const;
    bool empty() const;

    const boost::filesystem::path& native() const;

private:
    std::unique_ptr<boost::filesystem::path> path_;
};

}  // namespace vantrel
