#pragma once
// Device identifiers: texts built from the hardware-serial digest S and the console-user digest U by
// a chain of decorators, handed out and cached per kind by DeviceIdentifierFactory.
// Kinds: 0 device (S), 1 device and user (S "-" U), 2 virtual-desktop user (U); any other value
// is built as kind 0 and cached under its own key. Every operation returns 0 or 1.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace orvex::zol::internal {

using DeviceIdentifierKind = int32_t;

class DeviceIdentifier {
public:
    virtual ~DeviceIdentifier() = default;
    virtual int32_t GetIdentifier(std::string& identifier) = 0;
    // Sets `same` when the text equals this object's identifier (0); 1 when it differs.
    virtual int32_t IsSameIdentifier(const std::string& identifier, bool& same) = 0;
};

// The leaf: a fixed text (the factory's is empty).
class DeviceIdentifierImpl : public DeviceIdentifier {
public:
    explicit DeviceIdentifierImpl(std::string identifier = {}) : identifier_(std::move(identifier)) {}
    int32_t GetIdentifier(std::string& identifier) override;
    // 1 for an empty held text, whatever is given.
    int32_t IsSameIdentifier(const std::string& identifier, bool& same) override;

private:
    std::string identifier_;
};

// Wraps another identifier and appends its own part to the wrapped text.
class BaseDeviceIdentifierDecorator : public DeviceIdentifier {
public:
    explicit BaseDeviceIdentifierDecorator(std::unique_ptr<DeviceIdentifier> wrapped)
        : wrapped_(std::move(wrapped)) {}
    // Computes the identifier first when it has not been computed.
    int32_t IsSameIdentifier(const std::string& identifier, bool& same) override;

protected:
    // wrapped + separator + own part (no separator after an empty wrapped text). When the wrapped
    // identifier fails, its text is handed out unchanged and the result is 1.
    int32_t Compose(int32_t (*ownPart)(std::string&), const char* separator, std::string& identifier);

private:
    std::string cached_;
    std::unique_ptr<DeviceIdentifier> wrapped_;
};

class DeviceIdentifierForDevice : public BaseDeviceIdentifierDecorator {
public:
    using BaseDeviceIdentifierDecorator::BaseDeviceIdentifierDecorator;
    int32_t GetIdentifier(std::string& identifier) override;  // "." + hardware-serial digest
};

class DeviceIdentifierForUser : public BaseDeviceIdentifierDecorator {
public:
    using BaseDeviceIdentifierDecorator::BaseDeviceIdentifierDecorator;
    int32_t GetIdentifier(std::string& identifier) override;  // "-" + console-user digest
};

class DeviceIdentifierForVDI : public BaseDeviceIdentifierDecorator {
public:
    using BaseDeviceIdentifierDecorator::BaseDeviceIdentifierDecorator;
    int32_t GetIdentifier(std::string& identifier) override;  // "-" + console-user digest
};

class DeviceIdentifierFactory {
public:
    // The identifier of the kind, cached after its first successful build.
    static int32_t GetIdentifier(DeviceIdentifierKind kind, std::string& identifier);
    // Forgets every cached identifier. Always 0.
    static int32_t ClearCache();

private:
    static DeviceIdentifierFactory* Instance();
    int32_t GetCachedIdentifier(DeviceIdentifierKind kind, std::string& identifier);
    int32_t BuildIdentifier(DeviceIdentifierKind kind, std::string& identifier);

    std::mutex mutex_;
    std::map<DeviceIdentifierKind, std::string> cache_;
};

}  // namespace orvex::zol::internal
