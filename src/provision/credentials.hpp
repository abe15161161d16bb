#pragma once

// Device credentials: fetched from the credentials service when the
// certificate, key, client identifier or a topic is missing.

#include <optional>
#include <string>

#include "base/async.hpp"
#include "base/result.hpp"
#include "config/config.hpp"
#include "provision/prov_paths.hpp"

namespace vireo {

// A configuration after a provisioning step, and whether the step changed it.
struct Provisioned {
  Config config;
  bool changed = false;
};

// How a GET to a provisioning service failed.
struct ServiceFailure {
  enum class Stage {
    NotSent,  // no answer: resolution, connection, TLS, malformed URL
    Status,   // answered outside 200..299; text is "404 Not Found"
    Body,     // the body broke off
  };
  Stage stage;
  std::string text;
};

// GET with a fresh client in its default settings; the whole body of a 2xx
// answer. Cancellation: ends the request at once (the connection is closed).
Task<Result<std::string, ServiceFailure>> fetch_service_body(std::string url);

// Certificate or key file missing, or client identifier or a topic absent.
// Blocking.
bool credentials_needed(const Config& config);

// Takes the thing name as client identifier and for the topics that are absent.
void apply_credentials(Config& config, const Credentials& credentials);

// Cancellation: as fetch_service_body.
Task<Result<Credentials>> fetch_credentials(std::optional<std::string> device_id_path,
                                            std::string credentials_url,
                                            ProvisioningPaths paths = {});

// Fetches and stores credentials when credentials_needed(); the result's
// changed flag tells whether it did. Cancellation: a file write or request
// already started still runs to its end.
Task<Result<Provisioned>> ensure_credentials(Config config, ProvisioningPaths paths = {});

// The last checks of the configuration step. Blocking (looks at files).
Status validate_provisioning(const Config& config);

}  // namespace vireo
