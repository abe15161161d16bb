#pragma once

// The update and dispatcher tests' digest; folders, files and the HTTP
// service come from tests/support.

#include <openssl/evp.h>

#include <string>

#include "support/files.hpp"
#include "support/http_service.hpp"

namespace vireo::test {

// One-shot digest, independent of the streaming code under test.
inline std::string sha256_hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kDigits[md[i] >> 4]);
    out.push_back(kDigits[md[i] & 0xf]);
  }
  return out;
}

}  // namespace vireo::test
