#pragma once

// Runs a test body where its network cannot reach out: a child process with
// a network namespace of its own (loopback only, up) and chosen files bind-
// mounted over fixed paths such as /etc/hosts and /etc/resolv.conf.

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vireo::test {

using FileOverlay = std::vector<std::pair<std::string, std::string>>;  // path, content

// Returns body's text (empty: success), or what went wrong around it.
std::string in_private_network(const FileOverlay& files, std::function<std::string()> body);

}  // namespace vireo::test
