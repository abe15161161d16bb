// The log filter's pattern search on RE2 (linear time, bounded stack), as a
// module of its own: see base/log_pattern_abi.hpp.

#include "base/log_pattern_abi.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>

namespace abi = vireo::log::pattern_abi;

namespace {

void copy_error(const std::string& why, char* error, std::size_t error_size) {
  if (error_size == 0) return;
  const std::size_t n = std::min(why.size(), error_size - 1);
  std::memcpy(error, why.data(), n);
  error[n] = '\0';
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void* vireo_log_pattern_compile(const char* pattern,
                                                                       std::size_t size,
                                                                       char* error,
                                                                       std::size_t error_size) {
  // Nothing may leave a C function: an allocation failure becomes an error.
  try {
    re2::RE2::Options options;
    // The caller reports a bad pattern; RE2 must not write to standard error.
    options.set_log_errors(false);
    auto* re = new re2::RE2(re2::StringPiece(pattern, size), options);
    if (!re->ok()) {
      copy_error(re->error(), error, error_size);
      delete re;
      return nullptr;
    }
    return re;
  } catch (const std::bad_alloc&) {
    copy_error("out of memory", error, error_size);
    return nullptr;
  }
}

__attribute__((visibility("default"))) int vireo_log_pattern_search(const void* compiled,
                                                                    const char* text,
                                                                    std::size_t size) {
  return re2::RE2::PartialMatch(re2::StringPiece(text, size),
                                *static_cast<const re2::RE2*>(compiled))
             ? 1
             : 0;
}

__attribute__((visibility("default"))) void vireo_log_pattern_release(void* compiled) {
  delete static_cast<re2::RE2*>(compiled);
}

}  // extern "C"

// The agent looks these up by name as the pattern_abi types: a signature
// that drifts from them does not compile.
static_assert(std::is_same_v<decltype(&vireo_log_pattern_compile), abi::Compile>);
static_assert(std::is_same_v<decltype(&vireo_log_pattern_search), abi::Search>);
static_assert(std::is_same_v<decltype(&vireo_log_pattern_release), abi::Release>);
