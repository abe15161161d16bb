#pragma once

// The client's tests' TLS: one PKI for the whole program and the client's
// side of mutual TLS. The peers themselves live in tests/support.

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>

#include "mqtt/client/client.hpp"
#include "support/files.hpp"
#include "support/mosquitto.hpp"
#include "support/pki.hpp"

namespace vireo::mqtt::test_env {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::Child;
using test::Collector;
using test::free_port;
using test::make_pki;
using test::Mosquitto;
using test::Pki;
using test::port_accepts;
using test::run_tool;
using test::TempDir;

// One PKI for the whole test program (server certificate for localhost and
// 127.0.0.1), made on first use.
inline const Pki& shared_pki() {
  static TempDir dir;
  static const Pki pki = make_pki(dir / "pki", {"localhost", "127.0.0.1"});
  return pki;
}

// The client's side of mutual TLS from PEM files.
inline std::shared_ptr<asio::ssl::context> client_tls(const std::string& ca,
                                                      const std::string& cert,
                                                      const std::string& key) {
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  tls->load_verify_file(ca);
  tls->use_certificate_chain_file(cert);
  tls->use_private_key_file(key, asio::ssl::context::pem);
  return tls;
}

inline std::shared_ptr<asio::ssl::context> client_tls(const Pki& pki) {
  return client_tls(pki.ca, pki.client_cert, pki.client_key);
}

}  // namespace vireo::mqtt::test_env
