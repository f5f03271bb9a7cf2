#pragma once
// Installs into the factory (signin/base) the creators and services of the libraries above it:
// identity connector, storage and principal managers, DAOs, helper bridge, in-memory store, common
// library, teardown steps, ingest and sync start and stop; and the identity connector's hooks for a
// replaced device token and a token invalidation. ZolAppLib and ZolCommonLib call it on first use;
// later calls do nothing.
namespace orvex::zol::internal {

void InstallZolLibrary();

}  // namespace orvex::zol::internal
