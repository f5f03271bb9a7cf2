/*
 * Starts an ingest instance through the public C function and turns a failure code into an
 * exception, so a constructed object has started successfully.
 */
#include "vantrel/ingest/main/Ingest.h"

#include <system_error>

#include "vantrel/core/types/ErrorCategories.h"

namespace vantrel {

Ingest::Ingest(const std::string& configGuid, const std::string& commonData, vantrel_status_callback status) {
    const vantrel_error result = vantrel_ingest_start(configGuid.c_str(), commonData.c_str(), status, &handle_);
    if (result != errc::none) throw std::system_error(result, vantrelCategory(), "vantrel_ingest_start");
}

}  // namespace vantrel
