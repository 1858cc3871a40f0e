#include "core/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "core/timer.h"

namespace wendaro {

struct Context::State {
    std::mutex mu;
    std::condition_variable cv;  // done, or a callback returned
    bool done = false;
    Error err;
    std::optional<Clock::time_point> deadline;
    std::map<std::uint64_t, std::function<void()>> callbacks;
    std::uint64_t nextId = 1;
    std::uint64_t running = 0;  // id of the callback being run
    std::thread::id runner;
    std::uint64_t timerId = 0;
    Registration parentReg;  // cancels this context with its parent
};

namespace {

const char* const kCanceled = "context canceled";
const char* const kDeadline = "context deadline exceeded";

// Marks the context done and runs its callbacks on this thread, one at a time,
// so that Registration::reset can wait for exactly the one it owns.
void finish(Context::State& s, const Error& err) {
    std::unique_lock lk(s.mu);
    if (s.done) return;
    s.done = true;
    s.err = err;
    std::uint64_t timerId = std::exchange(s.timerId, 0);
    s.cv.notify_all();
    if (timerId != 0) {
        lk.unlock();
        timer::cancel(timerId);
        lk.lock();
    }
    while (!s.callbacks.empty()) {
        auto it = s.callbacks.begin();
        auto fn = std::move(it->second);
        s.running = it->first;
        s.runner = std::this_thread::get_id();
        s.callbacks.erase(it);
        lk.unlock();
        fn();
        fn = nullptr;
        lk.lock();
        s.running = 0;
        s.cv.notify_all();
    }
}

}  // namespace

Context::Context(std::shared_ptr<State> state) : state_(std::move(state)) {}

Context::~Context() {
    std::uint64_t timerId;
    {
        std::lock_guard lk(state_->mu);
        timerId = std::exchange(state_->timerId, 0);
    }
    if (timerId != 0) timer::cancel(timerId);
    state_->parentReg.reset();
}

ContextPtr Context::background() {
    static ContextPtr bg = std::make_shared<Context>(std::make_shared<State>());
    return bg;
}

ContextPtr Context::withCancel(const ContextPtr& parent) {
    auto state = std::make_shared<State>();
    auto ctx = std::make_shared<Context>(state);
    if (!parent) return ctx;
    state->deadline = parent->deadline();
    std::weak_ptr<State> weakChild = state;
    std::weak_ptr<State> weakParent = parent->state_;
    auto reg = parent->onDone([weakChild, weakParent] {
        auto child = weakChild.lock();
        auto p = weakParent.lock();
        if (child && p) finish(*child, p->err);
    });
    std::lock_guard lk(state->mu);
    state->parentReg = std::move(reg);
    return ctx;
}

ContextPtr Context::withDeadline(const ContextPtr& parent, Clock::time_point deadline) {
    auto ctx = withCancel(parent);
    auto& s = *ctx->state_;
    {
        std::lock_guard lk(s.mu);
        if (s.done || (s.deadline && *s.deadline <= deadline)) return ctx;
        s.deadline = deadline;
    }
    if (deadline <= Clock::now()) {
        finish(s, Error(ErrorKind::deadline, kDeadline));
        return ctx;
    }
    std::weak_ptr<State> weak = ctx->state_;
    auto id = timer::schedule(deadline, [weak] {
        if (auto st = weak.lock()) finish(*st, Error(ErrorKind::deadline, kDeadline));
    });
    std::unique_lock lk(s.mu);
    if (s.done) {
        lk.unlock();
        timer::cancel(id);
    } else {
        s.timerId = id;
    }
    return ctx;
}

ContextPtr Context::withTimeout(const ContextPtr& parent, Clock::duration timeout) {
    return withDeadline(parent, Clock::now() + timeout);
}

void Context::cancel() { finish(*state_, Error(ErrorKind::cancelled, kCanceled)); }

bool Context::done() const {
    std::lock_guard lk(state_->mu);
    return state_->done;
}

Error Context::err() const {
    std::lock_guard lk(state_->mu);
    return state_->err;
}

std::optional<Clock::time_point> Context::deadline() const {
    std::lock_guard lk(state_->mu);
    return state_->deadline;
}

std::optional<Clock::duration> Context::remaining() const {
    auto d = deadline();
    if (!d) return std::nullopt;
    auto left = *d - Clock::now();
    return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

Context::Registration Context::onDone(std::function<void()> fn) {
    std::unique_lock lk(state_->mu);
    if (state_->done) {
        lk.unlock();
        fn();
        return {};
    }
    Registration r;
    r.ctx_ = weak_from_this();
    r.state_ = state_;
    r.id_ = state_->nextId++;
    state_->callbacks.emplace(r.id_, std::move(fn));
    return r;
}

bool Context::sleepFor(Clock::duration d) const {
    std::unique_lock lk(state_->mu);
    return !state_->cv.wait_for(lk, d, [&] { return state_->done; });
}

void Context::wait() const {
    std::unique_lock lk(state_->mu);
    state_->cv.wait(lk, [&] { return state_->done; });
}

Context::Registration::Registration(Registration&& o) noexcept
    : ctx_(std::move(o.ctx_)), state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
    if (this != &o) {
        reset();
        ctx_ = std::move(o.ctx_);
        state_ = std::move(o.state_);
        id_ = std::exchange(o.id_, 0);
    }
    return *this;
}

Context::Registration::~Registration() { reset(); }

void Context::Registration::reset() {
    auto id = std::exchange(id_, 0);
    auto s = state_.lock();
    state_.reset();
    ctx_.reset();
    if (!s || id == 0) return;
    std::unique_lock lk(s->mu);
    if (s->callbacks.erase(id) > 0) return;
    if (s->runner != std::this_thread::get_id())
        s->cv.wait(lk, [&] { return s->running != id; });
}

}  // namespace wendaro
