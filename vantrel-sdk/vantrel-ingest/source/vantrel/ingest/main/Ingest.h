#pragma once
// The object form of an ingest instance over the public functions: construction starts the
// instance of the configuration GUID (vantrel_ingest_start) and keeps its handle; a non-zero
// result is thrown as a std::system_error of the "vantrel_error" category carrying the code.
// Destruction releases nothing in the SDK: the instance lives until vantrel_exit.
#include <string>

#include "vantrel/vantrel.h"

namespace vantrel {

class Ingest {
public:
    Ingest(const std::string& configGuid, const std::string& commonData, vantrel_status_callback status);
    Ingest(const Ingest&) = delete;
    Ingest& operator=(const Ingest&) = delete;

    vantrel_ingest_handle handle() const { return handle_; }

private:
    vantrel_ingest_handle handle_ = nullptr;
};

}  // namespace vantrel
