/*
 * Turns the error code of a failed read or write into a ConnectionError, choosing its kind and its
 * text.
 */
#include "mqtt/client/byte_stream.hpp"

#include <fmt/format.h>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

namespace vireo::mqtt {

ConnectionError stream_error(const error_code& ec, std::string_view what) {
  // Tested before the TLS category: a peer that drops the connection without a TLS shutdown counts
  // as a closed connection, Kind::Io, not as a TLS error.
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
      ec == asio::error::connection_reset) {
    return ConnectionError{ConnectionError::Kind::Io,
                           fmt::format("the broker closed the connection while {}", what),
                           std::nullopt};
  }
  if (ec.category() == asio::error::get_ssl_category()) {
    return ConnectionError{ConnectionError::Kind::Tls,
                           fmt::format("TLS error while {}: {}", what, ec.message()), std::nullopt};
  }
  return ConnectionError{ConnectionError::Kind::Io,
                         fmt::format("{} failed: {}", what, ec.message()), std::nullopt};
}

}  // namespace vireo::mqtt
