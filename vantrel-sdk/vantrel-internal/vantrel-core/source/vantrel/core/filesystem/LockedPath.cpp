#include "vantrel/core/filesystem/LockedPath.h"

#include <utility>

#include "vantrel/core/filesystem/FileSystem.h"

namespace vantrel {

LockedPath::LockedPath(Path&& path) : Path(std::move(path)) {
    if (fs::exists(*this)) fs::trylock(*this, true, descriptor_, locked_);
}

LockedPath::LockedPath(LockedPath&& other) noexcept
    : Path(std::move(other)), descriptor_(other.descriptor_), locked_(other.locked_) {
    other.descriptor_ = -1;
    other.locked_ = false;
}

LockedPath::~LockedPath() {
    if (descriptor_ != -1) fs::unlock(*this, descriptor_);
}

LockedPath& LockedPath::swap(LockedPath& other) {
    Path mine(std::move(static_cast<Path&>(*this)));
    static_cast<Path&>(*this) = std::move(static_cast<Path&>(other));
    static_cast<Path&>(other) = std::move(mine);
    std::swap(descriptor_, other.descriptor_);
    std::swap(locked_, other.locked_);
    return *this;
}

}  // namespace vantrel
