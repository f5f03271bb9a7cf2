/*
 * Drives a root parser over a JSON text; a failure is logged, not returned, so the caller is not
 * told, and fields already stored by handlers are not rolled back.
 */
#include "vantrel/service/config/ConfigParsing.h"

#include "vantrel/core/types/Log.h"

namespace vantrel::service::config::detail {

void overwrite(const std::string& document, const std::shared_ptr<JsonParser>& root, const char* module) {
    const std::error_code error = JsonParser::parseStream(document, root);
    if (error.value() != 0)
        VANTREL_LOG_FN(error, module, "overwriteWith",
                       "failed to parse config error=" << error.category().name() << ":" << error.value()
                                                       << " json=" << document);
}

}  // namespace vantrel::service::config::detail
