#pragma once
// The sign-in library's process-wide state around a test that starts the real controller: a fresh
// library before, its requests, configuration and caches ended after; and the stored user removed.
#include "signin/api/ZolAppLib.h"
#include "signin/base/ZolLibFactory.h"
#include "signin/http/HttpRequest.h"
#include "signin/http/TAVConnector.h"
#include "signin/storage/InMemoryStorage.h"
#include "signin/storage/UserPrincipalManager.h"
#include "signin/storage/ZoluHelper.h"

namespace signin_test {

// Also after a controller has gone (it leaves the library shut down).
inline void FreshSigninLibrary() {
    orvex::zol::internal::ZolLibFactory::ResetInstance();
    orvex::zol::internal::HttpRequest::ResetShutdown();
    orvex::zol::ZolAppLib::Shutdown();
    orvex::zol::internal::TAVConnector::ClearAllCaches();
}

inline void EndSigninLibrary() {
    orvex::zol::internal::ZoluHelper::ReleaseInstanceAndWait(30000);
    orvex::zol::ZolAppLib::Shutdown();
    orvex::zol::internal::TAVConnector::ClearAllCaches();
    orvex::zol::internal::ZolLibFactory::ResetInstance();
}

// Nobody is signed in on the device any more (store and memory).
inline void ForgetStoredUser() {
    orvex::zol::internal::UserPrincipalManager::Create()->RemovePrincipal();
    orvex::zol::internal::InMemoryStorage::GetInstance()->SetPrincipal("");
}

}  // namespace signin_test
