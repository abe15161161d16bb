#pragma once

// What the agent and its log pattern module agree on. The module is loaded
// only when a log filter pattern is set, so an agent without one never maps
// the regular expression library. C linkage: nothing but plain values cross.

#include <cstddef>

namespace vireo::log::pattern_abi {

// The module's file, relative to the directory of the running program.
inline constexpr const char* kInstalled = "../lib/vireo/modules/log-pattern.so";  // installed
inline constexpr const char* kBuildTree = "lib/vireo/modules/log-pattern.so";  // beside the agent

// Compiles `pattern`; null on failure, with why written to `error` (always
// terminated, cut to `error_size`).
using Compile = void* (*)(const char* pattern, std::size_t size, char* error,
                          std::size_t error_size);
// 1 when the compiled pattern matches somewhere in the text, else 0.
using Search = int (*)(const void* compiled, const char* text, std::size_t size);
using Release = void (*)(void* compiled);

inline constexpr const char* kCompile = "vireo_log_pattern_compile";
inline constexpr const char* kSearch = "vireo_log_pattern_search";
inline constexpr const char* kRelease = "vireo_log_pattern_release";

}  // namespace vireo::log::pattern_abi
