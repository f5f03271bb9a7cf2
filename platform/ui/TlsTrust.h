#pragma once
// A server certificate refused by the web engine, checked again against the profile's extra trust:
// WebKitGTK has no CA-file setting of its own.
#include <string>
#include <vector>

namespace lumaris::platform::ui {

// True when the chain (PEM certificates, the server's first) verifies against the certificates of
// caFile alone, now, for host (a DNS name or an IP address) as a TLS server. caFile is read through
// the walks and handed over as bytes (ReadPemFile): a file refused there trusts nothing, and why
// (when given) says so.
bool ChainTrustedByCaFile(const std::vector<std::string>& chainPem, const std::string& host,
                          const std::string& caFile, std::string* why = nullptr);

}  // namespace lumaris::platform::ui
