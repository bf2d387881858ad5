#include "base/parallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

namespace ovr {
namespace {

// The helper threads of `run_parts` outlive the call that started them: between calls they wait
// for the next call's work instead of ending. Starting a thread costs about 2 ms under Wine (0.05
// ms on Linux; measured as std::thread start and join, 100 in a row), and a load runs several
// parallel steps of 8 threads each, which made 7 starts in a row about 9 ms a step there.
//
// A call reserves the helpers that are waiting and hands out one ticket each; any helper takes any
// ticket. When it wants more, one new thread starts the others and then helps too, while the
// caller goes on with its parts (under Wine the starts would otherwise delay the caller's own
// share by 2 ms each); each started helper's ticket is handed out once it runs, while the call
// lasts. Once the caller has run out of parts it takes back the tickets no helper has taken yet
// and waits for the helpers that did, but not for the starting: a thread may be slow to begin
// (under Wine none begins while another thread of the process loads a library, which can take a
// tenth of a second), and the call's parts are done by then. Helpers that begin after their call
// has ended wait for the next. The pool is never destroyed: its helpers wait until the process
// ends.
class Helpers {
  public:
    static Helpers& get() {
        static Helpers* helpers = new Helpers;
        return *helpers;
    }

    // Runs `work` on the caller and on up to `wanted` helpers, and returns when all are done.
    // `work` must not throw.
    void run(std::size_t wanted, const std::function<void()>& work) {
        // Shared with the thread that starts helpers, which may outlast the call.
        auto call = std::make_shared<Call>(&work);
        std::size_t missing = 0;
        {
            const std::lock_guard hold(lock_);
            const std::size_t reserved = std::min(wanted, waiting_);
            waiting_ -= reserved;
            tickets_.insert(tickets_.end(), reserved, call.get());
            missing = wanted - reserved;
            arriving_ += missing;
        }
        wake_.notify_all();
        if (missing > 0) {
            try {
                std::thread([this, c = call, missing]() mutable {
                    start(std::move(c), missing);
                }).detach();
            } catch (...) {
                // The helpers there are and the caller share the parts.
                gone(missing);
            }
        }
        work();
        std::unique_lock hold(lock_);
        call->open = false;
        const auto left = std::remove(tickets_.begin(), tickets_.end(), call.get());
        const auto untaken = static_cast<std::size_t>(tickets_.end() - left);
        tickets_.erase(left, tickets_.end());
        waiting_ += untaken;  // the helpers they were for are waiting
        done_.wait(hold, [&] { return call->running == 0; });
    }

    // Starts helpers until at least `count` have begun to run or are on their way (started by a
    // call as well), and returns once all have begun. The ones started here wait for a ticket
    // like any helper that finished one.
    void ready(std::size_t count) {
        std::unique_lock hold(lock_);
        while (running_ + arriving_ < count) {
            ++arriving_;
            hold.unlock();
            try {
                std::thread([this] {
                    {
                        const std::lock_guard arrived(lock_);
                        ++waiting_;
                    }
                    serve();
                }).detach();
            } catch (...) {
                gone(1);
                hold.lock();
                break;  // fewer helpers
            }
            hold.lock();
        }
        done_.wait(hold, [&] { return arriving_ == 0; });
    }

  private:
    struct Call {
        explicit Call(const std::function<void()>* w) : work(w) {}
        const std::function<void()>* work;
        std::size_t running = 0;  // helpers that took a ticket and have not finished it
        bool open = true;         // the caller still hands out tickets
    };

    Helpers() = default;

    // Runs on a new thread: starts `count - 1` more helpers, handing out a ticket of `call` for
    // each that started and one for itself, then serves as a helper.
    void start(std::shared_ptr<Call> call, std::size_t count) {
        for (std::size_t i = 1; i < count; ++i) {
            try {
                std::thread(&Helpers::serve, this).detach();
            } catch (...) {
                gone(count - i);
                break;  // fewer helpers
            }
            hand_out(*call);
        }
        hand_out(*call);
        call.reset();
        serve();
    }

    // For a helper just started: a ticket of `call` while the call lasts, otherwise one more
    // waiting helper.
    void hand_out(Call& call) {
        {
            const std::lock_guard hold(lock_);
            if (call.open)
                tickets_.push_back(&call);
            else
                ++waiting_;
        }
        wake_.notify_one();
    }

    // Helpers counted as on their way that will not come: their threads did not start.
    void gone(std::size_t helpers) {
        {
            const std::lock_guard hold(lock_);
            arriving_ -= helpers;
        }
        done_.notify_all();
    }

    void serve() {
        std::unique_lock hold(lock_);
        --arriving_;
        ++running_;
        done_.notify_all();
        for (;;) {
            wake_.wait(hold, [&] { return !tickets_.empty(); });
            Call* call = tickets_.front();
            tickets_.pop_front();
            ++call->running;
            hold.unlock();
            (*call->work)();
            hold.lock();
            ++waiting_;
            if (--call->running == 0) done_.notify_all();
        }
    }

    std::mutex lock_;
    std::condition_variable wake_;  // a ticket was handed out
    std::condition_variable done_;  // a helper finished a ticket, began, or did not start
    std::deque<Call*> tickets_;
    std::size_t waiting_ = 0;   // helpers waiting for a ticket and not reserved by a call
    std::size_t running_ = 0;   // helpers that have begun to run
    std::size_t arriving_ = 0;  // helpers on their way: to be started, or not begun yet
};

}  // namespace

unsigned thread_count(unsigned requested) {
    if (requested != 0) return requested;
    const unsigned cores = std::thread::hardware_concurrency();
    return std::clamp(cores == 0 ? 2u : cores, 1u, 8u);
}

std::thread start_thread(std::function<void()> body) {
    return std::thread(std::move(body));
}

void ready_helpers(std::size_t helpers) {
    Helpers::get().ready(helpers);
}

void run_parts(std::size_t parts, unsigned threads, PartFn fn, ThreadStart start) {
    const std::size_t n = std::min<std::size_t>(thread_count(threads), parts);
    if (n <= 1) {
        for (std::size_t p = 0; p < parts; ++p) fn(p);
        return;
    }
    std::atomic<std::size_t> next{0};
    std::mutex failure_lock;
    std::size_t failed = parts;
    std::exception_ptr failure;
    // Parts are taken in order, so when part p fails every part below it has been started: the
    // lowest failure is the one a single thread would have met first.
    const std::function<void()> work = [&] {
        for (std::size_t p; (p = next.fetch_add(1)) < parts;) {
            try {
                fn(p);
            } catch (...) {
                const std::lock_guard lock(failure_lock);
                if (p < failed) {
                    failed = p;
                    failure = std::current_exception();
                }
                next = parts;
            }
        }
    };
    if (start == start_thread) {
        Helpers::get().run(n - 1, work);
    } else {
        // Threads of the caller's own making, for this call only.
        std::vector<std::thread> helpers;
        helpers.reserve(n - 1);  // so that adding a started thread cannot throw
        for (std::size_t t = 1; t < n; ++t) {
            try {
                std::thread helper = start(work);
                if (!helper.joinable()) break;
                helpers.push_back(std::move(helper));
            } catch (...) {
                break;  // the threads already started and the caller share the parts
            }
        }
        work();
        for (std::thread& h : helpers) h.join();
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace ovr
