/*
 * Performs hub GET requests one hop at a time with libcurl: get checks each URL's origin, builds
 * an easy handle with its own Transfer record, runs it on a multi handle through perform, and
 * turns the curl result, the status and any sink failure into a return, a redirect to follow or a
 * HubError. writeBody and onProgress are curl callbacks sharing that Transfer; they pass only
 * status-200 bytes to the caller's sink and note cancellation. originOf and UrlOrigin decide which
 * origin is loopback and where the token may go.
 */
#include "platform/hub/HttpClient.h"

#include <curl/curl.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "platform/foundation/Task.h"
#include "platform/hub/HubError.h"

namespace platform::hub {

namespace {

constexpr int kMaxRedirects = 10;

void initializeCurlOnce() {
  // call_once runs curl_global_init a single time, however many clients are built and on whichever
  // thread builds the first.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

std::string urlPart(CURLU* url, CURLUPart part, unsigned flags) {
  char* text = nullptr;
  // A missing part or a failed lookup gives an empty string, which originOf's checks then reject
  // or treat as port 0.
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return {};
  std::string result(text);
  curl_free(text);
  return result;
}

bool isStatusRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Failures of the connection itself: before the hub answered, there is no network to it.
bool isConnectionFailure(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SSL_CACERT_BADFILE:
      return true;
    default:
      return false;
  }
}

// Once the hub has answered (its status line or body bytes arrived), the network was there: a
// connection that fails afterwards cut the transfer off.
HubError::Kind failureKind(CURLcode code, bool answered) {
  // E.g. CURLE_COULDNT_CONNECT with no status and no bytes is unreachable, while CURLE_RECV_ERROR
  // after a status arrived is transfer.
  return !answered && isConnectionFailure(code) ? HubError::Kind::unreachable
                                                : HubError::Kind::transfer;
}

// Per-request state handed to both curl callbacks through a void pointer; it lives on get's stack
// for the whole of perform.
struct Transfer {
  CURL* easy = nullptr;
  const HttpClient::BodySink* body = nullptr;
  const HttpClient::ProgressSink* progress = nullptr;
  std::stop_token stop;
  bool cancelled = false;
  bool successful = false;  // decided when the first body byte arrives
  std::int64_t received = 0;
  std::exception_ptr sinkFailure;
};

std::size_t writeBody(char* data, std::size_t size, std::size_t count, void* context) {
  auto& transfer = *static_cast<Transfer*>(context);
  const std::size_t length = size * count;
  long status = 0;
  curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
  // Bodies of error and redirect answers are not the file.
  if (status != 200) return length;
  transfer.successful = true;
  try {
    (*transfer.body)(std::string_view(data, length));
  } catch (...) {
    transfer.sinkFailure = std::current_exception();
    // CURL_WRITEFUNC_ERROR makes curl end the transfer with a write error, and the stored
    // exception lets get rethrow the sink's own error instead of curl's code.
    return CURL_WRITEFUNC_ERROR;
  }
  transfer.received += static_cast<std::int64_t>(length);
  if (*transfer.progress) {
    curl_off_t announced = -1;
    curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    std::optional<std::int64_t> total;
    // A negative value means the server announced no length, so the total stays empty.
    if (announced >= 0) total = static_cast<std::int64_t>(announced);
    (*transfer.progress)(transfer.received, total);
  }
  return length;
}

int onProgress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<Transfer*>(context);
  if (transfer.stop.stop_requested()) {
    transfer.cancelled = true;
    // A nonzero return aborts the transfer; cancelled lets get tell this abort apart from other
    // failures.
    return 1;
  }
  return 0;
}

struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// Runs the transfer on a multi handle so that a stop request wakes it at once, instead of at
// curl's next progress call, which an idle connection makes only about once a second.
CURLcode perform(CURL* easy, Transfer& transfer, const std::stop_token& stop) {
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi || curl_multi_add_handle(multi.get(), easy) != CURLM_OK) {
    throw HubError(HubError::Kind::transfer, "Unable to start an HTTP transfer");
  }
  CURLcode result = CURLE_OK;
  {
    CURLM* handle = multi.get();
    // The stop_callback wakes curl_multi_poll from the thread that requests the stop, and is
    // unregistered when this block ends, before the handle is removed.
    std::stop_callback wake(stop, [handle] { curl_multi_wakeup(handle); });
    int running = 1;
    while (running > 0) {
      if (curl_multi_perform(handle, &running) != CURLM_OK) {
        result = CURLE_RECV_ERROR;
        break;
      }
      if (running == 0) break;
      if (stop.stop_requested()) {
        transfer.cancelled = true;
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      // Waits up to 1000 ms for socket activity or the wakeup, then loops back to check stop and
      // drive the transfer again.
      if (curl_multi_poll(handle, nullptr, 0, 1000, nullptr) != CURLM_OK) {
        result = CURLE_RECV_ERROR;
        break;
      }
    }
    if (running == 0) {
      int queued = 0;
      // The DONE message for this easy handle carries curl's final code; if none is found, result
      // stays CURLE_OK.
      while (CURLMsg* message = curl_multi_info_read(handle, &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
          result = message->data.result;
        }
      }
    }
  }
  curl_multi_remove_handle(multi.get(), easy);
  return result;
}

}  // namespace

bool UrlOrigin::isLoopback() const {
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  return host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string::npos;
}

UrlOrigin originOf(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    throw HubError(HubError::Kind::invalidResponse, fmt::format("Not a valid URL: {}", url));
  }
  UrlOrigin origin;
  origin.scheme = urlPart(parsed.get(), CURLUPART_SCHEME, 0);
  origin.host = urlPart(parsed.get(), CURLUPART_HOST, 0);
  const std::string port = urlPart(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  origin.port = std::strtol(port.c_str(), nullptr, 10);
  // Hosts are lower-cased so the token check and the loopback test ignore case.
  for (char& c : origin.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if ((origin.scheme != "http" && origin.scheme != "https") || origin.host.empty()) {
    throw HubError(HubError::Kind::invalidResponse, fmt::format("Not an HTTP(S) URL: {}", url));
  }
  return origin;
}

namespace {

void checkSecure(const UrlOrigin& origin, const std::string& url) {
  if (origin.scheme != "https" && !origin.isLoopback()) {
    throw HubError(HubError::Kind::insecureEndpoint,
                   fmt::format("Refusing plain HTTP to {}: the model hub must use HTTPS", url));
  }
}

}  // namespace

// Trailing slashes are dropped from the endpoint after its origin is read, so paths built as
// endpoint + "/..." have exactly one slash between.
HttpClient::HttpClient(std::string endpoint, std::optional<std::string> token)
    : endpoint_(std::move(endpoint)),
      endpointOrigin_(originOf(endpoint_)),
      token_(std::move(token)) {
  while (endpoint_.ends_with('/')) endpoint_.pop_back();
  checkSecure(endpointOrigin_, endpoint_);
  // An empty token counts as none, so no empty Authorization header is ever sent.
  if (token_ && token_->empty()) token_.reset();
  initializeCurlOnce();
}

void HttpClient::get(const std::string& url, const BodySink& body, const ProgressSink& progress,
                     std::stop_token stop) const {
  std::string current = url;
  std::optional<UrlOrigin> previous;
  // hop runs from 0 to kMaxRedirects, so the first request and at most ten redirects are tried.
  for (int hop = 0; hop <= kMaxRedirects; ++hop) {
    const UrlOrigin origin = originOf(current);
    checkSecure(origin, current);
    // A remote hub may not send this machine's client to services on this machine.
    if (previous && !previous->isLoopback() && origin.isLoopback()) {
      throw HubError(HubError::Kind::insecureEndpoint,
                     fmt::format("Refusing a redirect to this machine: {}", current));
    }
    previous = origin;

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) throw HubError(HubError::Kind::transfer, "Unable to start an HTTP transfer");
    std::unique_ptr<curl_slist, HeaderListDeleter> headers;
    // The token goes only where scheme, host and port all equal the endpoint's; a redirect to
    // another origin is fetched without it.
    if (token_ && origin == endpointOrigin_) {
      const std::string authorization = "Authorization: Bearer " + *token_;
      headers.reset(curl_slist_append(nullptr, authorization.c_str()));
    }
    Transfer transfer;
    transfer.easy = easy.get();
    transfer.body = &body;
    transfer.progress = &progress;
    transfer.stop = stop;

    CURL* handle = easy.get();
    curl_easy_setopt(handle, CURLOPT_URL, current.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    // curl does not follow redirects itself, so every location passes the checks at the top of
    // this loop.
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    // NOSIGNAL keeps curl from using signals for its timeouts, which would disturb other threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, 20L);
    // A transfer that stalls below one byte a second for a minute is given up.
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(handle, CURLOPT_USERAGENT, "Quorvane");
    if (headers) curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    // Progress callbacks are off by default, so onProgress runs only with this set.
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);

    if (stop.stop_requested()) throw platform::CancellationError();
    const CURLcode code = perform(handle, transfer, stop);
    // Once stop is requested, any failure counts as cancellation, since the abort can surface as
    // another curl code.
    if (transfer.cancelled || (code != CURLE_OK && stop.stop_requested())) {
      throw platform::CancellationError();
    }
    if (transfer.sinkFailure) {
      // The sink's own refusal (a body longer than wanted) stays what it is.
      try {
        std::rethrow_exception(transfer.sinkFailure);
      } catch (const HubError&) {
        throw;
      } catch (const std::exception& error) {
        // Any other std::exception from the sink becomes localFiles with its message; an exception
        // not derived from std::exception passes through.
        throw HubError(HubError::Kind::localFiles, error.what());
      }
    }
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (code != CURLE_OK) {
      // A status or any received byte means the hub answered, which turns a connection error into
      // a transfer failure.
      const auto kind = failureKind(code, status != 0 || transfer.received > 0);
      const char* reason =
          code == CURLE_PARTIAL_FILE ? "the answer ended early" : curl_easy_strerror(code);
      throw HubError(kind, fmt::format("Request to {} failed: {}", current, reason));
    }
    if (isStatusRedirect(status)) {
      char* location = nullptr;
      // CURLINFO_REDIRECT_URL gives the location curl would have followed, resolved against the
      // request URL, so relative locations work.
      curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location);
      if (location == nullptr) {
        throw HubError(HubError::Kind::invalidResponse,
                       fmt::format("Redirect without a location from {}", current));
      }
      current = location;
      continue;
    }
    // Any other status, such as 204 or 304, is an httpStatus error carrying the code.
    if (status != 200) {
      throw HubError(HubError::Kind::httpStatus,
                     fmt::format("The model hub answered {} for {}", status, current), status);
    }
    return;
  }
  // Reached only when the eleventh response was still a redirect.
  throw HubError(HubError::Kind::invalidResponse, fmt::format("Too many redirects for {}", url));
}

}  // namespace platform::hub
