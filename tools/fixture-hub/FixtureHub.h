#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
}

namespace quorvane::tools {

// A model hub on 127.0.0.1 that serves the repositories under a root folder: `<root>/<owner>/
// <name>/…` is the repository "owner/name" at every revision. It answers the listing
// ("/api/models/<id>/revision/<rev>", siblings with sizes) and file downloads
// ("/<id>/resolve/<rev>/<path>"); the switches make it misbehave in the ways a real hub can.
class FixtureHub {
 public:
  struct Switches {
    bool notFound = false;             // every file download answers 404
    bool serverError = false;          // every request answers 500
    std::optional<int> errorStatus{};  // every request answers this status (429, 503, ...)
    bool proxyPage = false;            // listings answer 200 with a proxy's HTML page
    bool truncate = false;             // file bodies announce their length and stop half-way
    bool redirect = false;             // downloads redirect (302) to "/raw/<id>/<path>"
    bool redirectToOtherHost = false;  // ... on the host name "localhost" instead
    std::optional<std::string> requiredToken{};  // listing and resolve need "Bearer <token>"
    // Added to every listing as they stand (for hostile entries).
    std::vector<nlohmann::json> extraListing{};
    // Listed sizes that differ from the served files', by repository path.
    std::map<std::string, nlohmann::json> listedSizes{};
    // File bodies send this many bytes, then hold the connection until the switch is cleared
    // or the hub stops.
    std::optional<std::size_t> stallAfter{};
    // Bodies held by `stallAfter` end with the connection reset, as when the network drops.
    bool dropConnection = false;
  };

  struct Request {
    std::string path;
    std::string host;
    bool hadAuthorization = false;
  };

  explicit FixtureHub(std::filesystem::path root);
  ~FixtureHub();
  FixtureHub(const FixtureHub&) = delete;
  FixtureHub& operator=(const FixtureHub&) = delete;

  // Listens on 127.0.0.1 at `port` (0: a free port chosen by the system). Throws
  // std::runtime_error when it cannot bind.
  void start(int port = 0);
  // Stops listening; the port then refuses connections. Harmless when not started.
  void stop();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string endpoint() const;

  void setSwitches(Switches switches);
  Switches switches() const;
  std::vector<Request> requests() const;

 private:
  void install();

  std::filesystem::path root_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> stopping_ = false;
  mutable std::mutex mutex_;
  Switches switches_;
  std::vector<Request> requests_;
};

}  // namespace quorvane::tools
