/*
 * Implements contexts as shared state blocks. A child registers a callback with its parent, and
 * End stores the error, wakes the waiters and then runs the callbacks, so an ending travels down
 * the tree. Cancelling, a passed deadline and a parent's end all go through End, and the first one
 * decides the error. The parent and the deadline thread refer to a context weakly, so neither
 * keeps an abandoned one alive.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace orv {
namespace detail {

struct ContextState {
  std::mutex mu;
  std::condition_variable cv;
  Error err;
  std::optional<Clock::time_point> deadline;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  // Starts at 1 because id 0 marks an empty Registration.
  std::uint64_t nextId = 1;
  Registration parentReg;  // keeps the link to the parent while this context lives
  bool never = false;      // Background: never ends

  void End(const Error& why) {
    std::map<std::uint64_t, std::function<void()>> run;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = why;
      // Taken out under the lock but run after it is released: a child's callback locks this same
      // mutex to read err, and one thread must not lock a std::mutex twice.
      run.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : run) fn();
  }
};

}  // namespace detail

namespace {

using detail::ContextState;

// One thread for all deadlines of the process: sleeps until the earliest one
// and ends the contexts whose time has come.
class DeadlineWatcher {
 public:
  static DeadlineWatcher& Get() {
    static DeadlineWatcher w;
    return w;
  }

  void Add(Clock::time_point when, const std::shared_ptr<ContextState>& s) {
    {
      std::lock_guard lock(mu_);
      pending_.emplace(when, s);
      if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { Loop(st); });
    }
    cv_.notify_all();
  }

  ~DeadlineWatcher() {
    if (thread_.joinable()) {
      thread_.request_stop();
      cv_.notify_all();
      thread_.join();
    }
  }

 private:
  void Loop(const std::stop_token& st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      if (pending_.empty()) {
        cv_.wait(lock, st, [&] { return !pending_.empty(); });
        continue;
      }
      auto first = pending_.begin();
      if (Clock::now() < first->first) {
        cv_.wait_until(lock, st, first->first,
                       [&] { return pending_.empty() || Clock::now() >= pending_.begin()->first; });
        continue;
      }
      std::weak_ptr<ContextState> weak = first->second;
      pending_.erase(first);
      // End runs callbacks, and one that sets a new deadline would call Add and lock mu_, so the
      // lock is dropped first. A context cancelled earlier still has its entry here; End then
      // returns without effect.
      lock.unlock();
      if (auto s = weak.lock()) s->End(ErrDeadlineExceeded());
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<Clock::time_point, std::weak_ptr<ContextState>> pending_;
  std::jthread thread_;
};

std::shared_ptr<ContextState> NewChild(const std::shared_ptr<ContextState>& parent) {
  auto child = std::make_shared<ContextState>();
  {
    std::lock_guard lock(parent->mu);
    child->deadline = parent->deadline;
  }
  std::weak_ptr<ContextState> weak = child;
  // Weak, because fn is stored in the parent itself: an owning pointer would form a cycle that
  // keeps the parent alive.
  std::weak_ptr<ContextState> weakParent = parent;
  // Register on the parent; if it has ended already the child ends at once.
  std::function<void()> fn = [weak, weakParent] {
    auto c = weak.lock();
    auto p = weakParent.lock();
    if (!c) return;
    Error why = ErrCanceled();
    if (p) {
      std::lock_guard lock(p->mu);
      why = p->err;
    }
    c->End(why);
  };
  {
    std::unique_lock lock(parent->mu);
    if (parent->never) return child;
    // The check and the insertion share one lock, so a parent ending at the same moment either
    // finds the callback or is seen here as ended.
    if (!parent->err) {
      std::uint64_t id = parent->nextId++;
      parent->callbacks.emplace(id, std::move(fn));
      // Does not lock parent->mu a second time: the old id is 0, so the Reset inside the
      // assignment returns at once.
      child->parentReg = Registration(parent, id);
      return child;
    }
  }
  fn();
  return child;
}

}  // namespace

// Error::Is compares identity, so callers must all get this one instance.
const Error& ErrCanceled() {
  static const Error e = Error::New("context canceled");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e = Error::New("context deadline exceeded");
  return e;
}

bool IsContextError(const Error& err) { return err.Is(ErrCanceled()) || err.Is(ErrDeadlineExceeded()); }

Registration& Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void Registration::Reset() {
  if (id_ == 0) return;
  if (auto s = state_.lock()) {
    std::lock_guard lock(s->mu);
    s->callbacks.erase(id_);
  }
  state_.reset();
  id_ = 0;
}

void CancelFunc::operator()() const {
  if (state_) state_->End(ErrCanceled());
}

Context Context::Background() {
  static const auto bg = [] {
    auto s = std::make_shared<ContextState>();
    s->never = true;
    return s;
  }();
  return Context(bg);
}

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  auto s = NewChild(parent.state_);
  return {Context(s), CancelFunc(s)};
}

// The earlier of the inherited and the requested deadline wins. With a parent due in 5 s, a
// request for 8 s keeps 5 s and relies on the parent's callback, while a request for 3 s goes to
// the watcher.
std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto s = NewChild(parent.state_);
  bool earlier = false;
  {
    std::lock_guard lock(s->mu);
    if (!s->deadline || deadline < *s->deadline) {
      s->deadline = deadline;
      earlier = true;
    }
  }
  if (earlier) {
    if (deadline <= Clock::now()) {
      s->End(ErrDeadlineExceeded());
    } else {
      DeadlineWatcher::Get().Add(deadline, s);
    }
  }
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

bool Context::Done() const {
  std::lock_guard lock(state_->mu);
  return static_cast<bool>(state_->err);
}

Error Context::Err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

// The condition is tested before waiting, so an ended context returns at once. On Background this
// waits for all of `d` and returns false.
bool Context::WaitFor(Clock::duration d) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, d, [&] { return static_cast<bool>(state_->err); });
}

void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return static_cast<bool>(state_->err); });
}

Registration Context::OnDone(std::function<void()> fn) const {
  {
    std::lock_guard lock(state_->mu);
    if (state_->never || !fn) return {};
    if (!state_->err) {
      std::uint64_t id = state_->nextId++;
      state_->callbacks.emplace(id, std::move(fn));
      return Registration(state_, id);
    }
  }
  // Runs after the lock is released, so fn may query this context.
  fn();
  return {};
}

}  // namespace orv
