#pragma once

// A throw-away PKI (CA, server and client certificates) made by pki.py.

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/child.hpp"

namespace vireo::test {

struct Pki {
  std::string ca, ca_key, server_cert, server_key, client_cert, client_key;
};

// A CA with a server certificate for `hosts` and a client certificate.
inline Pki make_pki(const std::string& dir,
                    const std::vector<std::string>& hosts = {"localhost", "127.0.0.1"}) {
  std::string py_hosts = "(";
  for (const auto& h : hosts)
    py_hosts += "'" + h + "',";
  py_hosts += ")";
  const std::string script = "import sys, json; sys.path.insert(0, '" +
                             std::string(VIREO_SOURCE_DIR) +
                             "/tests/support'); from pki import make_pki; "
                             "print(json.dumps(make_pki('" +
                             dir + "', hosts=" + py_hosts + ")))";
  auto [status, out] = run_tool({"python3", "-c", script}, dir + ".out", std::chrono::seconds(60));
  ::unlink((dir + ".out").c_str());
  if (status != 0) throw std::runtime_error("pki.py failed: " + out);
  const auto j = nlohmann::json::parse(out);
  return Pki{j.at("ca"),         j.at("ca_key"),      j.at("server_cert"),
             j.at("server_key"), j.at("client_cert"), j.at("client_key")};
}

}  // namespace vireo::test
