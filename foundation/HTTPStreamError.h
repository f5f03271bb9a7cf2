#pragma once
// How a failed HTTP transfer is described to HTTPConnector's callers: an error domain and code
// (the kinds of failure a stream reports), and the connector result for each.
//
// The written map from the HTTP layer's outcome (a libcurl result code, the system error and the
// TLS verification result) to a domain and code:
//   host or proxy name not found                  -> NetDB, EAI_NONAME
//   connection refused, cannot connect, dropped   -> POSIX, the system error (ECONNREFUSED,
//                                                    ECONNRESET when none was seen)
//   time ran out                                  -> POSIX, ETIMEDOUT
//   certificate not trusted: self-signed root     -> SSL, kSSLUnknownRootCert
//   certificate not trusted: no root found        -> SSL, kSSLNoRootCert
//   certificate expired                           -> SSL, kSSLCertExpired
//   any other certificate or TLS failure          -> SSL, the libcurl code
//   malformed or undecodable response, refused
//   proxy tunnel, bad redirect                    -> HTTP, the libcurl code
//   anything else                                 -> Custom, the libcurl code
// The NetServices, SystemConfiguration, Mach and OSStatus domains have no source on this platform.
#include <cstdint>

#include "foundation/HTTPRequestInfo.h"

enum HTTPStreamErrorDomain : int64_t {
    kStreamErrorDomainCustom = -1,
    kStreamErrorDomainNone = 0,
    kStreamErrorDomainPOSIX = 1,
    kStreamErrorDomainOSStatus = 2,
    kStreamErrorDomainSSL = 3,
    kStreamErrorDomainHTTP = 4,
    kStreamErrorDomainNetServices = 10,
    kStreamErrorDomainMach = 11,
    kStreamErrorDomainNetDB = 12,
    kStreamErrorDomainSystemConfiguration = 13,
};

// Certificate failures in the SSL domain.
constexpr int32_t kSSLUnknownRootCert = -9812;  // the chain ends in a root nobody trusts
constexpr int32_t kSSLNoRootCert = -9813;       // the chain does not reach a root
constexpr int32_t kSSLCertExpired = -9814;

struct HTTPStreamError {
    int64_t domain = kStreamErrorDomainNone;
    int32_t code = 0;
    bool operator==(const HTTPStreamError&) const = default;
};

// The stream's state when an attempt ended, as logged.
enum HTTPStreamStatus : int32_t {
    kStreamStatusNotOpen = 0,
    kStreamStatusOpen = 2,
    kStreamStatusAtEnd = 5,
    kStreamStatusError = 7,
};

// The domain and code of a failed transfer (see the map above).
HTTPStreamError StreamErrorFromTransfer(int curlCode, int osErrno, long tlsVerifyResult);

// 65 for POSIX, OSStatus and Mach; 66 NetDB; 67 NetServices; 68 HTTP; 69 SystemConfiguration;
// 97, 98, 99 for the three certificate codes of the SSL domain; 70 for anything else.
HTTPConnectorResponse ResultForStreamError(const HTTPStreamError& error);
