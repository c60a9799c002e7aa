#include "base/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

namespace mirefold::base {

// A context's shared state. A child is tied to its parent by an ordinary OnDone registration on
// the parent whose callback holds only a weak reference to the child, so a parent never keeps
// its children alive and a child that goes away or becomes done leaves nothing behind in its
// parent. A child holds its parent alive through that registration, as a Go child does.
struct Context::State {
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State();

  // Makes the context done with err unless it already is, then runs the callbacks on this
  // thread and lets go of the parent and the timer.
  void finish(const Error& err);
  Error getErr();
  Registration add(std::function<void()> fn, const std::shared_ptr<State>& self);
  void unregister(uint64_t id);

  std::mutex mu;  // guards: err, callbacks, runningId, firingThread, parentReg, timerKey
  std::condition_variable cv;  // done, or a callback finished
  std::atomic<bool> done{false};
  Error err;                                            // fixed once done
  std::map<uint64_t, std::function<void()>> callbacks;  // pending
  std::atomic<uint64_t> nextId{1};
  uint64_t runningId = 0;                               // the callback running now, if any
  std::thread::id firingThread;                         // the thread running callbacks

  // The effective deadline (own or inherited), for children that ask for a later one. Set
  // before the context is handed out, then read only.
  std::optional<MonoTime> deadline;
  // Let go of once done; under mu, as finish may run on the parent's or the timer's thread
  // while the child is still being set up.
  Registration parentReg;
  std::optional<std::pair<MonoTime, uint64_t>> timerKey;
};

namespace {

// One thread fires every deadline. The queue outlives the thread: the thread is stopped and
// joined at exit, while contexts destroyed later can still remove their entries safely.
class Timer {
 public:
  static Timer& get() {
    static Timer* const timer = new Timer;  // never destroyed, see above
    static const Joiner joiner{timer};
    return *timer;
  }

  std::pair<MonoTime, uint64_t> add(MonoTime when, std::weak_ptr<Context::State> s) {
    std::lock_guard lock(mu_);
    const std::pair<MonoTime, uint64_t> key{when, nextId_++};
    auto it = queue_.emplace(key, std::move(s)).first;
    if (it == queue_.begin()) cv_.notify_all();
    return key;
  }

  void remove(const std::pair<MonoTime, uint64_t>& key) {
    std::lock_guard lock(mu_);
    queue_.erase(key);
  }

 private:
  struct Joiner {
    Timer* timer;
    ~Joiner() {
      timer->thread_.request_stop();
      timer->thread_.join();
    }
  };

  Timer() : thread_([this](std::stop_token st) { run(st); }) {}

  void run(const std::stop_token& st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      if (queue_.empty()) {
        cv_.wait(lock, st, [&] { return !queue_.empty(); });
        continue;
      }
      const MonoTime when = queue_.begin()->first.first;
      if (std::chrono::steady_clock::now() < when) {
        // Wake at the head's deadline, or earlier when a sooner one arrives.
        cv_.wait_until(lock, st, when,
                       [&] { return queue_.empty() || queue_.begin()->first.first < when; });
        continue;
      }
      std::vector<std::weak_ptr<Context::State>> due;
      const MonoTime now = std::chrono::steady_clock::now();
      while (!queue_.empty() && queue_.begin()->first.first <= now) {
        due.push_back(std::move(queue_.begin()->second));
        queue_.erase(queue_.begin());
      }
      lock.unlock();
      for (auto& weak : due) {
        if (auto s = weak.lock()) s->finish(kDeadlineExceeded);
      }
      due.clear();  // a last reference may go here; its destructor takes mu_
      lock.lock();
    }
  }

  std::mutex mu_;  // guards: queue_, nextId_
  std::condition_variable_any cv_;
  std::map<std::pair<MonoTime, uint64_t>, std::weak_ptr<Context::State>> queue_;
  uint64_t nextId_ = 1;
  std::jthread thread_;  // last: starts after the members it uses exist
};

MonoTime saturatingAdd(MonoTime t, Duration d) {
  const auto dd = std::chrono::duration_cast<MonoTime::duration>(d);
  if (dd > MonoTime::duration::zero() && t > MonoTime::max() - dd) return MonoTime::max();
  if (dd < MonoTime::duration::zero() && t < MonoTime::min() - dd) return MonoTime::min();
  return t + dd;
}

std::shared_ptr<Context::State> newChild(const std::shared_ptr<Context::State>& parent,
                                         std::optional<MonoTime> deadline) {
  using State = Context::State;
  auto s = std::make_shared<State>();
  s->deadline = deadline ? deadline : parent ? parent->deadline : std::nullopt;
  const std::weak_ptr<State> weak = s;
  if (parent) {
    State* const p = parent.get();
    // Runs at once when the parent is already done, so the child starts out done with the
    // parent's error. p is alive whenever this runs: a context's callbacks run only while
    // something holds it.
    Context::Registration reg = p->add(
        [weak, p] {
          if (auto child = weak.lock()) child->finish(p->getErr());
        },
        parent);
    std::unique_lock lock(s->mu);
    if (!s->done.load(std::memory_order_relaxed)) s->parentReg = std::move(reg);
    // Otherwise the parent finished us already and reg unregisters on the way out.
  }
  if (!deadline || s->done.load(std::memory_order_acquire)) return s;
  if (*deadline <= std::chrono::steady_clock::now()) {
    s->finish(kDeadlineExceeded);
    return s;
  }
  const auto key = Timer::get().add(*deadline, weak);
  bool kept = false;
  {
    std::lock_guard lock(s->mu);
    if (!s->done.load(std::memory_order_relaxed)) {
      s->timerKey = key;
      kept = true;
    }
  }
  if (!kept) Timer::get().remove(key);
  return s;
}

}  // namespace

Context::State::~State() {
  parentReg.Reset();
  if (timerKey) Timer::get().remove(*timerKey);
}

void Context::State::finish(const Error& e) {
  Registration reg;
  std::optional<std::pair<MonoTime, uint64_t>> key;
  {
    std::unique_lock lock(mu);
    if (done.load(std::memory_order_relaxed)) return;
    err = e;
    done.store(true, std::memory_order_release);
    cv.notify_all();
    firingThread = std::this_thread::get_id();
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      runningId = it->first;
      std::function<void()> fn = std::move(it->second);
      callbacks.erase(it);
      lock.unlock();
      fn();
      fn = nullptr;  // the callback's captures go before anyone is told it finished
      lock.lock();
      runningId = 0;
      cv.notify_all();
    }
    firingThread = {};
    reg = std::move(parentReg);
    key = std::exchange(timerKey, std::nullopt);
  }
  // Done for good: the parent and the timer need not tell us again.
  reg.Reset();
  if (key) Timer::get().remove(*key);
}

Error Context::State::getErr() {
  std::lock_guard lock(mu);
  return err;
}

// Every request registers with the server's one base context and leaves it again, so the
// map's node is made and freed outside the lock, which then guards only the linking.
Context::Registration Context::State::add(std::function<void()> fn, const std::shared_ptr<State>& self) {
  if (!done.load(std::memory_order_acquire)) {
    const uint64_t id = nextId.fetch_add(1, std::memory_order_relaxed);
    decltype(callbacks) one;
    auto node = one.extract(one.emplace(id, std::move(fn)).first);
    {
      std::unique_lock lock(mu);
      if (!done.load(std::memory_order_relaxed)) {
        callbacks.insert(std::move(node));
        Registration reg;
        reg.id_ = id;
        reg.state_ = self;
        return reg;
      }
    }
    fn = std::move(node.mapped());
  }
  fn();
  return {};
}

void Context::State::unregister(uint64_t id) {
  decltype(callbacks)::node_type removed;  // destroyed after the lock is released
  std::unique_lock lock(mu);
  if (auto it = callbacks.find(id); it != callbacks.end()) {
    removed = callbacks.extract(it);
    return;
  }
  // Already run, or running. A callback that unregisters itself must not wait for itself.
  if (firingThread == std::this_thread::get_id()) return;
  cv.wait(lock, [&] { return runningId != id; });
}

Context::Context() = default;

Context Context::WithCancel(const Context& parent) { return Context(newChild(parent.state_, std::nullopt)); }

Context Context::WithDeadline(const Context& parent, MonoTime deadline) {
  if (parent.state_ && parent.state_->deadline && *parent.state_->deadline <= deadline) {
    return WithCancel(parent);  // the parent's earlier deadline wins
  }
  return Context(newChild(parent.state_, deadline));
}

Context Context::WithTimeout(const Context& parent, Duration d) {
  return WithDeadline(parent, saturatingAdd(std::chrono::steady_clock::now(), d));
}

void Context::Cancel() const {
  // A callback may drop the very object this is called on; keep the state alive meanwhile.
  if (std::shared_ptr<State> s = state_) s->finish(kCanceled);
}

bool Context::Done() const { return state_ && state_->done.load(std::memory_order_acquire); }

Error Context::Err() const { return state_ ? state_->getErr() : Error(); }

void Context::Wait() const {
  if (!state_) {
    // Never done: block for good, as receiving from a nil channel does.
    static std::mutex neverMu;
    static std::condition_variable neverCv;
    std::unique_lock lock(neverMu);
    neverCv.wait(lock, [] { return false; });
  }
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done.load(std::memory_order_relaxed); });
}

bool Context::WaitFor(Duration d) const {
  if (!state_) {
    if (d > Duration::zero()) std::this_thread::sleep_for(d);
    return false;
  }
  std::unique_lock lock(state_->mu);
  const MonoTime until = saturatingAdd(std::chrono::steady_clock::now(), d);
  return state_->cv.wait_until(lock, until, [&] { return state_->done.load(std::memory_order_relaxed); });
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  if (!state_) return {};  // never done, so it never runs
  return state_->add(std::move(fn), state_);
}

Context::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Context::Registration::~Registration() { Reset(); }

void Context::Registration::Reset() {
  if (!state_) return;
  std::shared_ptr<void> keep = std::move(state_);
  const uint64_t id = std::exchange(id_, 0);
  static_cast<State*>(keep.get())->unregister(id);
}

}  // namespace mirefold::base
