/*
 * Builds the GET requests for the web services and sends them, reducing an answer to a plain
 * string in which empty means no usable data.
 */
#include "installer/services/ServiceRequest.h"

#include "foundation/HTTPConnector.h"
#include "installer/app/ApplicationContext.h"

HTTPRequestInfo ServiceGetRequest(const std::string& url) {
    HTTPRequestInfo request;
    request.url = url;
    request.method = "GET";
    request.timeoutSeconds = 60;
    request.headers["x-orvex-app-id"] = "LumarisInstaller";
    request.headers["Accept"] = "application/xml";
    return request;
}

std::string FetchServiceBody(const HTTPRequestInfo& request) {
    ApplicationContext* ctx = ApplicationContext::getInstance();
    HTTPConnector connector;
    connector.SetProxyCredentials(ctx->getProxyUser(), ctx->getProxyPassword());
    HTTPHeaderMap headers;
    std::string body;
    connector.SendHTTPRequest(request, headers, body);
    // SendHTTPRequest may have put an error page into body by now, so it is dropped.
    if (!connector.LastResponseIsData()) body.clear();
    return body;
}
