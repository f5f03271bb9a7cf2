/*
 * Builds identifier texts through nested decorators and keeps the finished ones in a process-wide
 * map, one per kind. A request looks in the map first; on a miss a chain is put together, and its
 * outer decorator asks the one inside before adding its own part. The mutex guards the map alone
 * and is not held while a chain computes, so two threads may build the same kind, and the later
 * store stays.
 */
#include "signin/platform/DeviceIdentifier.h"

#include "signin/platform/OSUtils.h"

namespace orvex::zol::internal {

int32_t DeviceIdentifierImpl::GetIdentifier(std::string& identifier) {
    identifier = identifier_;
    return 0;
}

int32_t DeviceIdentifierImpl::IsSameIdentifier(const std::string& identifier, bool& same) {
    same = false;
    if (identifier_.empty() || identifier_ != identifier) return 1;
    same = true;
    return 0;
}

int32_t BaseDeviceIdentifierDecorator::IsSameIdentifier(const std::string& identifier, bool& same) {
    same = false;
    // Empty means not computed yet. The text goes to scratch only to be dropped: GetIdentifier
    // leaves it in cached_ through Compose.
    if (cached_.empty()) {
        std::string scratch;
        if (int32_t status = GetIdentifier(scratch); status != 0) return status;
    }
    if (cached_ != identifier) return 1;
    same = true;
    return 0;
}

int32_t BaseDeviceIdentifierDecorator::Compose(int32_t (*ownPart)(std::string&), const char* separator,
                                               std::string& identifier) {
    std::string own;
    // The own part comes first: if it fails, the wrapped identifier is not asked, and cached_ and
    // the caller's text stay as they were.
    if (ownPart(own) != 0) return 1;
    std::string text;
    const int32_t wrappedStatus = wrapped_->GetIdentifier(text);
    if (wrappedStatus == 0) {
        // With digests "ab" and "cd", kind 1 starts from the empty leaf, becomes "ab" without a
        // dot, and then "ab-cd".
        if (!text.empty()) text += separator;
        text += own;
    }
    cached_ = text;
    identifier = text;
    return wrappedStatus == 0 ? 0 : 1;
}

int32_t DeviceIdentifierForDevice::GetIdentifier(std::string& identifier) {
    return Compose(&OSUtils::GetHardwareSerialDigest, ".", identifier);
}

int32_t DeviceIdentifierForUser::GetIdentifier(std::string& identifier) {
    return Compose(&OSUtils::GetConsoleUserDigest, "-", identifier);
}

int32_t DeviceIdentifierForVDI::GetIdentifier(std::string& identifier) {
    return Compose(&OSUtils::GetConsoleUserDigest, "-", identifier);
}

DeviceIdentifierFactory* DeviceIdentifierFactory::Instance() {
    // Made once and kept to the end of the process, so no call can find it destroyed.
    static std::once_flag once;
    static DeviceIdentifierFactory* instance = nullptr;
    std::call_once(once, [] { instance = new DeviceIdentifierFactory; });
    return instance;
}

int32_t DeviceIdentifierFactory::GetCachedIdentifier(DeviceIdentifierKind kind, std::string& identifier) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = cache_.find(kind);
    if (it == cache_.end()) {
        // Emptied on a miss, because the static GetIdentifier goes by the empty text to decide on
        // a build.
        identifier.clear();
        return 1;
    }
    identifier = it->second;
    return 0;
}

int32_t DeviceIdentifierFactory::BuildIdentifier(DeviceIdentifierKind kind, std::string& identifier) {
    std::unique_ptr<DeviceIdentifier> chain;
    switch (kind) {
        case 1:
            chain = std::make_unique<DeviceIdentifierForUser>(
                std::make_unique<DeviceIdentifierForDevice>(std::make_unique<DeviceIdentifierImpl>()));
            break;
        case 2:
            chain = std::make_unique<DeviceIdentifierForVDI>(std::make_unique<DeviceIdentifierImpl>());
            break;
        // Takes kind 0 and every value without a case of its own.
        default:
            chain = std::make_unique<DeviceIdentifierForDevice>(std::make_unique<DeviceIdentifierImpl>());
            break;
    }
    const int32_t status = chain->GetIdentifier(identifier);
    chain.reset();
    // A failed build is not stored, so the next request tries again.
    if (status != 0) return status;
    std::lock_guard<std::mutex> lock(mutex_);
    cache_[kind] = identifier;
    return 0;
}

int32_t DeviceIdentifierFactory::GetIdentifier(DeviceIdentifierKind kind, std::string& identifier) {
    DeviceIdentifierFactory* factory = Instance();
    const int32_t status = factory->GetCachedIdentifier(kind, identifier);
    // Goes by the text and not by the status, so an empty text found in the map is built anew as
    // well.
    if (identifier.empty()) return factory->BuildIdentifier(kind, identifier);
    return status;
}

int32_t DeviceIdentifierFactory::ClearCache() {
    DeviceIdentifierFactory* factory = Instance();
    std::lock_guard<std::mutex> lock(factory->mutex_);
    factory->cache_.clear();
    return 0;
}

}  // namespace orvex::zol::internal
