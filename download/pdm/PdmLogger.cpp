#include "download/pdm/PackageDownloadManager.h"

namespace orvex::PackageDownloadManager {

PdmLogger& PdmLogger::instance() {
    static PdmLogger record;
    return record;
}

void PdmLogger::set(PdmLogger& record, oobe::Logger* logger, const std::string& moduleName) {
    record.logger = logger;
    record.moduleName = moduleName;
}

oobe::Logger* PdmLogger::get(const PdmLogger& record) {
    return record.logger;
}

}  // namespace orvex::PackageDownloadManager
