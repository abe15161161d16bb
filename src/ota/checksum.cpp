/*
 * Hashes a file through OpenSSL's EVP interface and checks it against an expected digest. The
 * coroutine sends the blocking hash, and after a mismatch the unlink, to the blocking pool and
 * resumes to compare or report. A file that cannot be hashed yields an error and stays on disk;
 * only a differing digest gets it removed.
 */
#include "ota/checksum.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

#include "base/fd.hpp"
#include "base/log.hpp"

namespace vireo::ota {

namespace {

constexpr const char* kTarget = "vireo::ota";

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

std::string to_hex(const unsigned char* bytes, unsigned len) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    // High half first: for 0xa7, 0xa7 >> 4 is 10, giving 'a', and 0xa7 & 0x0f is 7, giving '7'.
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return out;
}

}  // namespace

Result<std::string> sha256_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return AgentError::general("Failed to open file: " + os_error_text(errno));

  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return AgentError::general("Failed to read file: " + os_error_text(ENOMEM));
  }
  const int err = read_all(fd.get(), [&ctx](std::string_view piece) {
    EVP_DigestUpdate(ctx.get(), piece.data(), piece.size());
  });
  if (err != 0) return AgentError::general("Failed to read file: " + os_error_text(err));
  // Sized for the largest EVP digest; SHA-256 sets len to 32, so to_hex returns 64 characters.
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &len);
  return to_hex(digest.data(), len);
}

Task<Status> validate_checksum(std::string path, std::string expected) {
  auto hash = [path] { return sha256_file(path); };
  Result<std::string> actual = co_await offload(blocking_pool(), std::move(hash));
  if (!actual) co_return std::move(actual).error();
  // to_hex writes lower-case digits, so an upper-case expected value is a mismatch and the file is
  // removed.
  if (*actual == expected) {
    LOG_DEBUG(kTarget, "SHA256 checksum validation successful for {}", path);
    co_return Status();
  }
  LOG_ERROR(kTarget, "SHA256 checksum validation failed for {}", path);
  // errno is per thread, so the job returns it as a value for the coroutine.
  auto remove = [path]() -> int { return ::unlink(path.c_str()) == 0 ? 0 : errno; };
  const int err = co_await offload(blocking_pool(), std::move(remove));
  if (err != 0) co_return AgentError::general("Failed to delete file: " + os_error_text(err));
  co_return AgentError::general("Checksum mismatch");
}

}  // namespace vireo::ota
