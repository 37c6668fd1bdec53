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

void AppendHeader(std::unique_ptr<curl_slist, SlistDeleter>& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next) {
    (void)list.release();
    list.reset(next);
  }
}

// What one exchange owns while it runs. libcurl keeps pointers into it (the body sink,
// the error buffer, the header list), so it stays where it was made.
struct Exchange {
  explicit Exchange(std::size_t maxBody)
      : easy(curl_easy_init()), multi(curl_multi_init()), sink{&resp.body, maxBody} {}
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  std::unique_ptr<CURL, EasyDeleter> easy;
  std::unique_ptr<CURLM, MultiDeleter> multi;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  Response resp;
  BodySink sink;
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  bool deadlineFirst = false;  // the context's deadline comes before the exchange's own limit
};

// How the transfer ended, before it is read as a reply or an error.
struct Outcome {
  CURLcode result = CURLE_OK;
  orv::Error failure;  // the multi interface itself failed
  bool finished = false;
};

// The exchange's own limit, cut short by the context's deadline.
void SetTimeLimit(Exchange& ex, const orv::Context& ctx, std::chrono::milliseconds limit) {
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - orv::Clock::now());
    if (left < limit) {
      limit = std::max(left, std::chrono::milliseconds(1));
      ex.deadlineFirst = true;
    }
  }
  curl_easy_setopt(ex.easy.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(limit.count(), 1)));
}

// The method, the body and the header lines.
void SetMethodAndBody(Exchange& ex, const Request& req) {
  CURL* h = ex.easy.get();
  for (const auto& line : req.headers) AppendHeader(ex.headers, line);
  AppendHeader(ex.headers, "Expect:");  // never wait for 100-continue
  if (req.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    const std::string& body = req.body ? *req.body : std::string();
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
    if (!req.body) AppendHeader(ex.headers, "Content-Type:");  // no body, no content type
  } else if (req.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (req.body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
      curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, req.body->c_str());
    }
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, ex.headers.get());
}

// Sets up the easy handle: where and what to send, where the reply goes, the trust
// anchors, the cookie jar, the time limit and the context's cancellation.
void Configure(Exchange& ex, const orv::Context& ctx, const Request& req) {
  CURL* h = ex.easy.get();
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, ex.errbuf.data());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex.sink);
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
  SetTimeLimit(ex, ctx, req.timeout);
  SetMethodAndBody(ex, req);
}

// Runs the transfer until it finishes, fails or the context ends; the context's end
// wakes the poll at once.
orv::Result<Outcome> Drive(Exchange& ex, const orv::Context& ctx) {
  CURLM* multi = ex.multi.get();
  if (curl_multi_add_handle(multi, ex.easy.get()) != CURLM_OK) return orv::Error::New("cannot start HTTP exchange");
  auto waker = std::make_shared<Waker>();
  waker->multi = multi;
  orv::Registration reg = ctx.OnDone([waker] {
    std::lock_guard lock(waker->mu);
    if (waker->multi) curl_multi_wakeup(waker->multi);
  });

  Outcome o;
  while (!o.finished && !ctx.Done()) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      o.failure = orv::Error::New(curl_multi_strerror(mc));
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        o.result = msg->data.result;
        o.finished = true;
      }
    }
    if (o.finished || running == 0) break;
    mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) {
      o.failure = orv::Error::New(curl_multi_strerror(mc));
      break;
    }
  }
  {
    std::lock_guard lock(waker->mu);
    waker->multi = nullptr;
  }
  reg.Reset();
  curl_multi_remove_handle(multi, ex.easy.get());
  return o;
}

// Reads how the transfer ended as the reply or the error: the context's own error first,
// then the exchange's time limit, the reply limit and libcurl's text.
orv::Result<Response> Map(Exchange& ex, const Outcome& o, const orv::Context& ctx) {
  if (auto err = ctx.Err()) return err;
  if (o.failure) return o.failure;
  if (!o.finished) return orv::Error::New("HTTP exchange ended without a reply");
  if (o.result == CURLE_OPERATION_TIMEDOUT && ex.deadlineFirst) return orv::ErrDeadlineExceeded();
  if (ex.sink.overflow || o.result == CURLE_FILESIZE_EXCEEDED) return TooLarge(ex.sink.max);
  if (o.result != CURLE_OK) {
    std::string detail(ex.errbuf.data());
    std::string text = curl_easy_strerror(o.result);
    if (!detail.empty()) text += ": " + detail;
    return orv::Error::New(std::move(text));
  }
  curl_easy_getinfo(ex.easy.get(), CURLINFO_RESPONSE_CODE, &ex.resp.status);
  return std::move(ex.resp);
}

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
  Exchange ex(req.maxBody);
  if (!ex.easy || !ex.multi) return orv::Error::New("cannot create HTTP handle");
  Configure(ex, ctx, req);
  auto outcome = Drive(ex, ctx);
  if (!outcome) return outcome.error();
  return Map(ex, *outcome, ctx);
}

}  // namespace zl::http
