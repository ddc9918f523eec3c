#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace platform::hub {

// The parts of a URL that decide where a request goes.
struct UrlOrigin {
  std::string scheme;
  std::string host;
  long port = 0;

  bool isLoopback() const;
  friend bool operator==(const UrlOrigin&, const UrlOrigin&) = default;
};

// Throws HubError(invalidResponse) for a URL that is not absolute http(s).
UrlOrigin originOf(const std::string& url);

// GET requests over libcurl with the hub's safety rules: HTTPS with certificate and host checks
// for every host but this machine (plain HTTP is refused there), redirects followed by hand so
// each hop is checked, and the access token sent only to the endpoint's own origin.
class HttpClient {
 public:
  using BodySink = std::function<void(std::string_view chunk)>;
  // Bytes of the body received so far and the length the server announced, if any.
  using ProgressSink =
      std::function<void(std::int64_t received, std::optional<std::int64_t> total)>;

  // Throws HubError(insecureEndpoint) for a plain-HTTP endpoint that is not this machine.
  HttpClient(std::string endpoint, std::optional<std::string> token);

  const std::string& endpoint() const { return endpoint_; }

  // Delivers the body of a successful answer to `body`. Throws HubError for a connection
  // failure, an error status, a body that ended early or an unsafe redirect, and
  // platform::CancellationError when `stop` is requested during the transfer.
  void get(const std::string& url, const BodySink& body, const ProgressSink& progress,
           std::stop_token stop) const;

 private:
  std::string endpoint_;
  UrlOrigin endpointOrigin_;
  std::optional<std::string> token_;
};

}  // namespace platform::hub
