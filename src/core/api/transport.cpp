#include "core/api/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <mutex>

namespace zl::http {
namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct BodySink {
  std::string* body;
  std::size_t max;
  bool overflow = false;
};

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  if (size * n > sink->max - std::min(sink->max, sink->body->size())) {
    sink->overflow = true;
    return 0;  // curl ends the exchange with a write error
  }
  sink->body->append(data, size * n);
  return size * n;
}

orv::Error TooLarge(std::size_t max) {
  if (max % (1u << 20) == 0) return orv::errorf("response body larger than {} MiB", max >> 20);
  return orv::errorf("response body larger than {} bytes", max);
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const orv::Context*>(user)->Done() ? 1 : 0;
}

// Lets the context's cancellation wake the exchange's poll; cleared before
// the multi handle goes away.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
};

bool HasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

}  // namespace

struct CookieJar::Impl {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

CookieJar::CookieJar() : impl_(std::make_unique<Impl>()) {
  GlobalInit();
  impl_->share = curl_share_init();
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::Lock);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
}

CookieJar::~CookieJar() {
  if (impl_->share) curl_share_cleanup(impl_->share);
}

void* CookieJar::Handle() const { return impl_->share; }

orv::Result<Response> Perform(const orv::Context& ctx, const Request& req) {
  GlobalInit();
  if (auto err = ctx.Err()) return err;
  for (const auto& h : req.headers) {
    if (HasLineBreak(h)) return orv::Error::New("invalid header value");
  }

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return orv::Error::New("cannot create HTTP handle");
  CURL* h = easy.get();

  Response resp;
  BodySink sink{&resp.body, req.maxBody};
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf.data());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  // A declared length beyond the limit fails before any byte of the body.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.maxBody));
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ctx);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!req.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, req.caFile.c_str());
  if (req.jar) {
    curl_easy_setopt(h, CURLOPT_SHARE, req.jar->Handle());
    curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");  // cookie engine on, nothing loaded
  }

  // The exchange's own limit, cut short by the context's deadline.
  auto limit = req.timeout;
  bool deadlineFirst = false;  // the context's deadline comes before the exchange's own limit
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - orv::Clock::now());
    if (left < limit) {
      limit = std::max(left, std::chrono::milliseconds(1));
      deadlineFirst = true;
    }
  }
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(limit.count(), 1)));

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto addHeader = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  for (const auto& line : req.headers) addHeader(line);
  addHeader("Expect:");  // never wait for 100-continue
  if (req.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    const std::string& body = req.body ? *req.body : std::string();
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
    if (!req.body) addHeader("Content-Type:");  // no body, no content type
  } else if (req.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (req.body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
      curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, req.body->c_str());
    }
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) return orv::Error::New("cannot start HTTP exchange");
  auto waker = std::make_shared<Waker>();
  waker->multi = multi.get();
  orv::Registration reg = ctx.OnDone([waker] {
    std::lock_guard lock(waker->mu);
    if (waker->multi) curl_multi_wakeup(waker->multi);
  });

  CURLcode result = CURLE_OK;
  orv::Error failure;
  bool finished = false;
  while (!finished && !ctx.Done()) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) {
      failure = orv::Error::New(curl_multi_strerror(mc));
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished || running == 0) break;
    mc = curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) {
      failure = orv::Error::New(curl_multi_strerror(mc));
      break;
    }
  }
  {
    std::lock_guard lock(waker->mu);
    waker->multi = nullptr;
  }
  reg.Reset();
  curl_multi_remove_handle(multi.get(), h);

  if (auto err = ctx.Err()) return err;
  if (failure) return failure;
  if (!finished) return orv::Error::New("HTTP exchange ended without a reply");
  if (result == CURLE_OPERATION_TIMEDOUT && deadlineFirst) return orv::ErrDeadlineExceeded();
  if (sink.overflow || result == CURLE_FILESIZE_EXCEEDED) return TooLarge(req.maxBody);
  if (result != CURLE_OK) {
    std::string detail(errbuf.data());
    std::string text = curl_easy_strerror(result);
    if (!detail.empty()) text += ": " + detail;
    return orv::Error::New(std::move(text));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  return resp;
}

}  // namespace zl::http
