/*
 * Adds a dialer section with given settings to a custom dialer file, and starts the modem's
 * systemd unit. The custom file is first copied from the default when absent; the section is then
 * appended, unless an existing custom file already has its header. Failures travel up as Status
 * through the helpers and end in a log line, so callers learn nothing of them. All of it blocks
 * the calling thread.
 */
#include "provision/dialer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "base/atomic_file.hpp"
#include "base/fd.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"

namespace vireo {

namespace {

constexpr std::string_view kSection = "Custom";
// Must name the same section as kSection, which is used only in log messages; this is the text
// searched for and written.
constexpr std::string_view kHeader = "[Dialer Custom]";
constexpr std::string_view kUnit = "pelta-wwan.service";

// What was written before a failure stays in the file.
Status write_and_close(int fd, std::string_view rest) {
  int err = write_all(fd, rest);
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return AgentError::from_errno(err);
  return {};
}

// Byte-for-byte copy; the error is the system's description.
Status copy_file(const std::string& from, const std::string& to) {
  auto contents = read_whole_file(from);
  if (!contents) return AgentError::from_errno(contents.error());
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return AgentError::from_errno(errno);
  return write_and_close(fd, *contents);
}

// A read error part-way ends the scan as if the header were absent.
bool has_custom_section(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    // getline removes only the "\n", so files with CRLF line ends keep a "\r" here. With trimming,
    // "  [Dialer Custom]\r" still matches; the comparison is otherwise exact, case included.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!utf8::is_valid(line)) continue;
    if (utf8::trim(line) == kHeader) return true;
  }
  return false;
}

Status append_section(const std::string& path,
                      const std::unordered_map<std::string, std::string>& fields) {
  // Without O_CREAT a missing file is an error; install makes sure it exists first.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return AgentError::from_errno(errno);
  // The leading newline keeps the header on a line of its own when the file does not end with one.
  std::string text = "\n";
  text.append(kHeader).append("\n");
  // A field "Baud" with value "9600" becomes "Baud = 9600". The map has no fixed order, so neither
  // do the lines.
  for (const auto& [key, value] : fields)
    text.append(key).append(" = ").append(value).append("\n");
  return write_and_close(fd, text);
}

Status install(const std::unordered_map<std::string, std::string>& fields,
               const ProvisioningPaths& paths) {
  const std::string custom = paths.custom_dialer();
  if (!path_exists(custom)) {
    LOG_INFO("lib", "Custom PPP config does not exist. Copying from default.");
    if (auto copied = copy_file(paths.default_dialer, custom); !copied) {
      return AgentError::io("Failed to copy default PPP config: " + copied.error().text());
    }
    // A fresh copy is not scanned: the section goes in even when the
    // default file already has one.
  } else if (has_custom_section(custom)) {
    // Counts as success, but the existing section is left as it is and the given fields are not
    // written.
    LOG_WARN("lib", "PPP config section '{}' already exists in {}", kSection, custom);
    return {};
  }
  if (auto appended = append_section(custom, fields); !appended) return appended;
  LOG_INFO("lib", "PPP configuration updated with custom section '{}'.", kSection);
  return {};
}

}  // namespace

void install_ppp_section(const std::unordered_map<std::string, std::string>& fields) {
  install_ppp_section(fields, ProvisioningPaths{});
}

void install_ppp_section(const std::unordered_map<std::string, std::string>& fields,
                         const ProvisioningPaths& paths) {
  if (auto done = install(fields, paths); !done) {
    LOG_ERROR("lib", "Failed to install custom PPP configuration: {}.", done.error().message());
  }
}

Status start_modem_service() {
  const ProcessOptions options{.search_path = true, .capture_output = true};
  auto check = run_process({"systemctl", "is-active", "--quiet", std::string(kUnit)}, options);
  if (!check) return AgentError::io("Failed to check service status: " + check.error());
  // With --quiet the answer is the exit status alone: zero means active and there is nothing to
  // do, anything else leads to a start.
  if (check->success()) return {};
  auto start = run_process({"systemctl", "start", std::string(kUnit)}, options);
  if (!start) return AgentError::io("Failed to start pelta-wwan service: " + start.error());
  // Here systemctl ran but exited with a failure; the line before covers a command that could not
  // be run.
  if (!start->success()) return AgentError::io("Failed to start pelta-wwan service");
  return {};
}

}  // namespace vireo
