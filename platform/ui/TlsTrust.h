#pragma once
// A server certificate refused by the web engine, checked again against the profile's extra trust:
// WebKitGTK has no CA-file setting of its own.
#include <string>
#include <vector>

namespace lumaris::platform::ui {

// True when the chain (PEM certificates, the server's first) verifies against the certificates of
// caFile alone, now, for host (a DNS name or an IP address) as a TLS server.
bool ChainTrustedByCaFile(const std::vector<std::string>& chainPem, const std::string& host,
                          const std::string& caFile);

}  // namespace lumaris::platform::ui
