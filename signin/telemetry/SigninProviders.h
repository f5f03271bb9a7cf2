#pragma once
// Installs the factory's creators of objects that live in the sign-in libraries above signin/base
// (identity connector, storage manager), the helper bridge's identity fetch over the connector, the
// identity-status trigger (the bridge writes "TAV_ACTIVE"), the telemetry library's sink for the
// lower libraries' telemetry reports, and the ingest manager's HTTP transport. Tools and tests call
// it once before using the factory's creators; calling it again does no harm.
namespace orvex::zol::internal {

void InstallSigninProviders();

}  // namespace orvex::zol::internal
