#include "download/pdm/FileExtractManager.h"

namespace orvex::PackageDownloadManager {

struct FileExtractManager::Impl {
    std::atomic<uint32_t> state{kExtractIdle};
    std::string assetUrl;
    std::string workFolder;
    std::string fileName;
    ExtractLayout layout;
};

FileExtractManager::FileExtractManager(PDMInstance* owner) : impl_(new Impl), owner_(owner) {}

FileExtractManager::~FileExtractManager() {
    cancel();
    delete impl_;
}

bool FileExtractManager::start() {
    return false;
}

void FileExtractManager::setup(const std::string& assetUrl, const std::string& workFolder,
                               const std::string& fileName, const ExtractLayout& layout) {
    impl_->state = kExtractIdle;
    impl_->assetUrl = assetUrl;
    impl_->workFolder = workFolder;
    impl_->fileName = fileName;
    impl_->layout = layout;
}

void FileExtractManager::onSegmentWritten(uint64_t) {}

void FileExtractManager::cancel() {
    impl_->state = kExtractCancelled;
}

FileExtractState FileExtractManager::getState() const {
    return static_cast<FileExtractState>(impl_->state.load());
}

uint64_t FileExtractManager::getExtractedBytes() const {
    return 0;
}

}  // namespace orvex::PackageDownloadManager
