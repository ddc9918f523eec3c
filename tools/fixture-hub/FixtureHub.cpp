#include "tools/fixture-hub/FixtureHub.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quorvane::tools {

namespace fs = std::filesystem;

namespace {

// A request path part that stays inside the root: no empty, "." or ".." parts.
bool isInside(const std::string& relative) {
  // fs::path yields an empty last component for a trailing separator, so "owner/name/" fails here
  // as well.
  for (const auto& part : fs::path(relative)) {
    if (part == "." || part == ".." || part.empty()) return false;
  }
  // An absolute path begins with a root-directory component that the loop lets through, hence the
  // leading-slash test. An empty string never enters the loop and fails here. For example,
  // "owner/name" passes, while "owner/../x" and "/etc" fail.
  return !relative.empty() && relative.front() != '/';
}

// Reads the whole file in binary. It gives nullopt only when the file cannot be opened, so
// serveFile checks for folders on its own.
std::optional<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

// Resets the connection of this server on `port` with the client at `clientPort`: the client
// sees it dropped (a TCP reset), not ended. The socket is swapped for an unconnected one, so the
// server's own shutdown and close later act on that.
void resetConnection(int port, int clientPort) {
  std::error_code error;
  // The error code keeps a missing /proc from throwing, which leaves the loop with no entries.
  // Entry names are descriptor numbers. Descriptors that are not IPv4 sockets fail getsockname or
  // the family test and are skipped.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
    const int descriptor = std::atoi(entry.path().filename().c_str());
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t length = sizeof(local);
    if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != port) {
      continue;
    }
    length = sizeof(peer);
    // Every accepted connection has the listening port as its local port, so the peer port is what
    // singles out one client. The listening socket has no peer, fails getpeername and is skipped.
    if (::getpeername(descriptor, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
        ntohs(peer.sin_port) != clientPort) {
      continue;
    }
    // A zero-second linger makes the socket's close abort the connection with a reset instead of
    // ending it normally.
    const linger abortive{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(descriptor, SOL_SOCKET, SO_LINGER, &abortive, sizeof(abortive));
    // dup2 closes the old socket held under that number and puts the fresh one there. The number
    // the server still holds then stays a valid descriptor.
    const int placeholder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::dup2(placeholder, descriptor);
    ::close(placeholder);
    return;
  }
}

}  // namespace

FixtureHub::FixtureHub(fs::path root) : root_(std::move(root)) {}

// Joins the server thread before the server and the shared members are destroyed.
FixtureHub::~FixtureHub() {
  stop();
}

std::string FixtureHub::endpoint() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void FixtureHub::setSwitches(Switches switches) {
  std::lock_guard lock(mutex_);
  switches_ = std::move(switches);
}

FixtureHub::Switches FixtureHub::switches() const {
  std::lock_guard lock(mutex_);
  return switches_;
}

std::vector<FixtureHub::Request> FixtureHub::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FixtureHub::start(int port) {
  // Stopping first lets start() be called again on a running hub. The routes are installed before
  // binding, so they exist when the loop begins.
  stop();
  server_ = std::make_unique<httplib::Server>();
  install();
  if (port == 0) {
    // The system picks the port here. A failure comes back as a negative number, which the check
    // below catches along with the failed fixed-port bind.
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else if (server_->bind_to_port("127.0.0.1", port)) {
    port_ = port;
  } else {
    port_ = -1;
  }
  if (port_ <= 0) {
    // Dropping the server makes a later stop() treat the hub as never started.
    server_.reset();
    throw std::runtime_error("The fixture hub cannot listen on 127.0.0.1");
  }
  // The thread gets the raw pointer while server_ keeps ownership. stop() joins the thread before
  // it resets server_.
  thread_ = std::thread([server = server_.get()] { server->listen_after_bind(); });
  // A stop() before the accept loop runs would be lost and leave the loop running forever.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_->is_running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("The fixture hub did not start listening");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void FixtureHub::stop() {
  if (!server_) return;
  // Raised before server_->stop() so that a provider held by stallAfter stops sleeping and its
  // handler can return. Cleared only after the join, so a later start() stalls again.
  stopping_ = true;
  server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
  stopping_ = false;
}

void FixtureHub::install() {
  auto& server = *server_;

  // Records the request; answers false (after writing the answer) when a switch intercepts it.
  auto admit = [this](const httplib::Request& request, httplib::Response& response,
                      bool needsToken) {
    // Every request is logged, including those the switches then refuse. The switches are copied
    // under the same lock, so the checks below read one snapshot.
    Switches current;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(
          {request.path, request.get_header_value("Host"), request.has_header("Authorization")});
      current = switches_;
    }
    // The switches are checked in order, and the first match wins. With serverError and
    // errorStatus 429 both set, the answer is 500.
    if (current.serverError) {
      response.status = 500;
      response.set_content("Internal error", "text/plain");
      return false;
    }
    if (current.errorStatus) {
      response.status = *current.errorStatus;
      response.set_content("Try again later", "text/plain");
      return false;
    }
    // The header must match exactly: with requiredToken "abc", only "Bearer abc" passes. A missing
    // header reads as empty and fails.
    if (needsToken && current.requiredToken &&
        request.get_header_value("Authorization") != "Bearer " + *current.requiredToken) {
      response.status = 401;
      response.set_content("Unauthorized", "text/plain");
      return false;
    }
    return true;
  };

  auto serveFile = [this](const std::string& repo, const std::string& path, int clientPort,
                          httplib::Response& response) {
    const Switches current = switches();
    // notFound and the path checks run before any disk access. A path that names a folder answers
    // 404 below as well.
    if (current.notFound || !isInside(repo) || !isInside(path)) {
      response.status = 404;
      return;
    }
    const auto contents = readFile(root_ / repo / path);
    if (!contents || fs::is_directory(root_ / repo / path)) {
      response.status = 404;
      return;
    }
    if (current.stallAfter) {
      // httplib keeps the provider and calls it after this handler has returned, once per step
      // with the offset reached so far. The body is therefore held in a shared string that the
      // provider owns.
      auto body = std::make_shared<std::string>(*contents);
      // Example: stallAfter 10 on a 40-byte file sends bytes 0–9 on the first call. Calls at
      // offset 10 then poll the switches every 5 ms. They reset the connection if dropConnection
      // is set, or send bytes 10–39 once stallAfter is cleared or the hub is stopping. A
      // stallAfter larger than the file is clamped, so the whole body goes out before the hold.
      const std::size_t stallAt = std::min(*current.stallAfter, body->size());
      const auto provide = [this, body, stallAt, clientPort](std::size_t offset, std::size_t,
                                                             httplib::DataSink& sink) {
        if (offset < stallAt) return sink.write(body->data() + offset, stallAt - offset);
        const Switches now = switches();
        if (now.dropConnection) {
          // Returning false after the reset makes httplib abandon the response.
          resetConnection(port_, clientPort);
          return false;
        }
        if (now.stallAfter && !stopping_) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          return true;
        }
        return sink.write(body->data() + offset, body->size() - offset);
      };
      response.set_content_provider(body->size(), "application/octet-stream", provide);
      return;
    }
    if (!current.truncate) {
      response.set_content(*contents, "application/octet-stream");
      return;
    }
    // Example: a 41-byte file gives half = 20. The first call sends bytes 0–19, and the call at
    // offset 20 returns false, so the body ends 21 bytes short of the announced length.
    auto body = std::make_shared<std::string>(*contents);
    response.set_content_provider(body->size(), "application/octet-stream",
                                  [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                    // Half the body, then the connection ends short of the
                                    // announced length.
                                    const std::size_t half = body->size() / 2;
                                    if (offset < half)
                                      sink.write(body->data() + offset, half - offset);
                                    return offset < half;
                                  });
  };

  // The repository group may span slashes. The revision group is matched but never read, so every
  // revision lists the same files. The proxy page comes after admit, so it is still logged and
  // still subject to the error and token switches.
  server.Get(R"(/api/models/(.+)/revision/([^/]+))", [this, admit](const httplib::Request& request,
                                                                   httplib::Response& response) {
    if (!admit(request, response, true)) return;
    if (switches().proxyPage) {
      response.set_content("<html><body>Sign in to the network</body></html>", "text/html");
      return;
    }
    const std::string repo = request.matches[1];
    const fs::path folder = root_ / repo;
    std::error_code error;
    if (!isInside(repo) || !fs::is_directory(folder, error)) {
      response.status = 404;
      response.set_content(R"({"error":"Repository not found"})", "application/json");
      return;
    }
    nlohmann::json siblings = nlohmann::json::array();
    std::vector<std::pair<std::string, std::uintmax_t>> files;
    // If the folder cannot be opened, the error code leaves the listing empty. Each file is named
    // by its path relative to the repository with forward slashes.
    for (const auto& entry : fs::recursive_directory_iterator(folder, error)) {
      if (!entry.is_regular_file()) continue;
      files.emplace_back(fs::relative(entry.path(), folder).generic_string(), entry.file_size());
    }
    // Sorting by path keeps the listing order independent of the order the folder is read in.
    std::sort(files.begin(), files.end());
    const auto listedSizes = switches().listedSizes;
    for (const auto& [path, size] : files) {
      // An override replaces the real size with any JSON value. For example, {"a.bin": "big"}
      // lists a.bin with the string "big" as its size.
      const auto listed = listedSizes.find(path);
      siblings.push_back(
          {{"rfilename", path},
           {"size", listed == listedSizes.end() ? nlohmann::json(size) : listed->second}});
    }
    // Extra entries are appended after the sorted files, exactly as given.
    for (const auto& extra : switches().extraListing) siblings.push_back(extra);
    const nlohmann::json document = {{"id", repo}, {"sha", "fixture"}, {"siblings", siblings}};
    response.set_content(document.dump(), "application/json");
  });

  server.Get(
      R"(/([^/]+/[^/]+)/resolve/([^/]+)/(.+))",
      [this, admit, serveFile](const httplib::Request& request, httplib::Response& response) {
        if (!admit(request, response, true)) return;
        // The repository here is exactly two segments. The revision (group 2) is ignored.
        const std::string repo = request.matches[1];
        const std::string path = request.matches[3];
        const Switches current = switches();
        // redirectToOtherHost redirects on its own, to the same port under the name localhost. The
        // Host and Authorization entries in requests() then show what the client sent after
        // following it.
        if (current.redirect || current.redirectToOtherHost) {
          const std::string host = current.redirectToOtherHost ? "localhost" : "127.0.0.1";
          response.set_redirect("http://" + host + ":" + std::to_string(port_) + "/raw/" + repo +
                                "/" + path);
          return;
        }
        // The client's port picks out this connection, should dropConnection later reset it.
        serveFile(repo, path, request.remote_port, response);
      });

  server.Get(R"(/raw/([^/]+/[^/]+)/(.+))",
             [admit, serveFile](const httplib::Request& request, httplib::Response& response) {
               // Raw downloads skip the token check but still meet the error switches and, in
               // serveFile, notFound.
               if (!admit(request, response, false)) return;
               serveFile(request.matches[1], request.matches[2], request.remote_port, response);
             });
}

}  // namespace quorvane::tools
