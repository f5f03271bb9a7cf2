#pragma once
// Requests to the Orvex web services that answer the installer with XML (feature and products
// services).
#include <string>

#include "foundation/HTTPRequestInfo.h"

// A GET of url with the installer's id ("x-orvex-app-id") and "Accept: application/xml", 60 seconds.
HTTPRequestInfo ServiceGetRequest(const std::string& url);

// Sends the request with the context's proxy credentials. The body of a 2xx answer; empty for any
// other answer (an error page is no data) or a failure.
std::string FetchServiceBody(const HTTPRequestInfo& request);
