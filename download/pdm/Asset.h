#pragma once
// Assets and actions of a package: an asset document says what to download, where it is, how to
// validate it and what to do with it afterwards; its actions are the post-download steps.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/homefiles/HomeFiles.h"

namespace lumaris::platform::homefiles {
class HeldFolder;
}

namespace orvex::PackageDownloadManager {

class AssetBase;

enum AssetType : uint32_t { kAssetBinary = 2, kAssetDmg = 3, kAssetZip = 4 };
enum ActionType : uint32_t { kActionExtract = 1 };
// Results of ActionBase::execute and AssetBase::executeActions.
enum ActionResult : int32_t { kActionDone = 0, kActionPending = 1, kActionFailed = 2 };

class ActionBase {
public:
    ActionBase() = default;
    ActionBase(const ActionBase&) = delete;
    ActionBase& operator=(const ActionBase&) = delete;

    virtual bool initialize(const std::string& document);
    virtual int32_t execute(AssetBase* asset) = 0;
    virtual int64_t getResultValue() const { return resultValue_; }
    virtual uint32_t getSequenceNumber() const { return sequenceNumber_; }
    virtual ~ActionBase() = default;

    uint32_t getType() const { return type_; }
    const std::multimap<std::string, std::string>& getActionData() const { return data_; }

protected:
    explicit ActionBase(uint32_t type) : type_(type) {}

    uint32_t sequenceNumber_ = 0;
    std::multimap<std::string, std::string> data_;
    int64_t resultValue_ = 0;
    uint32_t type_ = 0;
};

class ActionFactory {
public:
    virtual ~ActionFactory() = default;
    // A new action for the action document, or null.
    virtual std::unique_ptr<ActionBase> create(const std::string& document);
};

class AssetBase {
public:
    AssetBase(const AssetBase&) = delete;
    AssetBase& operator=(const AssetBase&) = delete;

    virtual uint32_t getSequenceNumber() const { return sequenceNumber_; }
    virtual const std::string& getAssetPath() const { return assetUrl_; }
    virtual const std::string& getValidationUrl() const { return validationUrl_; }
    virtual const std::string& getValidationDataString() const { return validationText_; }
    virtual bool hasValidationDataString() const { return hasValidationText_; }
    virtual bool initialize(const std::string& document);
    virtual const std::string& getLocalPath() const { return localPath_; }
    virtual void setLocations(const std::string& localPath, const std::string& operationLocation);
    virtual ~AssetBase();
    // The run's own checked file, taken over (closed with the asset or the next call): the actions
    // read the asset through this descriptor and never look its name up again. -1 (none): they
    // use the local path, for a caller that has no run. sourcePerson: whom the folder the file was
    // read from is worked in as (see ExtractionDestination.h); what the actions make from the file
    // is made as that person.
    void setLocalFile(int fd, const std::optional<lumaris::platform::homefiles::Owner>& sourcePerson);
    int getLocalFile() const { return localFile_; }
    // The folder the run holds at the operation location (its work folder, when that is the operation
    // location): the actions then work in that very folder and never look the operation location up
    // by its path. Null: they reach the operation location once when they run (ActionDestination).
    void setOperationFolder(std::shared_ptr<const lumaris::platform::homefiles::HeldFolder> folder) {
        operationFolder_ = std::move(folder);
    }
    const std::optional<lumaris::platform::homefiles::Owner>& getLocalFilePerson() const { return localFilePerson_; }
    bool hasActions() const { return !actions_.empty(); }
    // Runs the actions in sequence-number order: 0 all done (or none), 1 an action is not done
    // yet (the next call runs it again), 2 an action failed (the next call starts over).
    virtual int32_t executeActions(uint32_t& actionType, int64_t& resultValue);

    uint64_t getAssetSize() const { return assetSize_; }
    void setBaseUrl(const std::string& baseUrl) { baseUrl_ = baseUrl; }
    uint32_t getAssetType() const { return assetType_; }
    const std::string& getOperationLocation() const { return operationLocation_; }

protected:
    explicit AssetBase(uint32_t type) : assetType_(type) {}

    uint32_t sequenceNumber_ = 0;
    std::map<uint32_t, std::unique_ptr<ActionBase>> actions_;
    std::map<uint32_t, std::unique_ptr<ActionBase>>::iterator next_;
    bool executionStarted_ = false;
    bool hasValidationText_ = false;
    uint32_t assetType_ = 0;
    std::string baseUrl_;
    std::string assetUrl_;
    std::string validationUrl_;
    std::string validationText_;
    uint64_t assetSize_ = 0;
    ActionFactory actionFactory_;
    std::string localPath_;
    std::string operationLocation_;
    std::shared_ptr<const lumaris::platform::homefiles::HeldFolder> operationFolder_;
    int localFile_ = -1;
    std::optional<lumaris::platform::homefiles::Owner> localFilePerson_;
};

class AssetFactory {
public:
    virtual ~AssetFactory() = default;
    // A new asset for the asset document, or null.
    virtual std::unique_ptr<AssetBase> create(const std::string& document, const std::string& baseUrl);
};

}  // namespace orvex::PackageDownloadManager
