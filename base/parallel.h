// Running the parts of a job on a few threads: the one place that decides how many threads a
// parallel step uses and that starts and shares out its threads.
//
// `run_parts` is called from any thread and returns once every part it started has finished. The
// caller is one of the threads; the others are helper threads, started once and kept.
#pragma once

#include <cstddef>
#include <functional>
#include <thread>
#include <type_traits>
#include <utility>

namespace ovr {

// The threads a parallel step uses: `requested` when it is not 0, otherwise one a core, at most 8
// (2 where the number of cores is unknown). Beyond 8 the steps gain little, and each thread holds
// a part's buffers.
unsigned thread_count(unsigned requested = 0);

// Starts a thread running `body`, or throws (std::system_error) when the thread cannot start.
using ThreadStart = std::thread (*)(std::function<void()> body);
std::thread start_thread(std::function<void()> body);

// A reference to a callable taking a part index; it must outlive the call it is passed to.
class PartFn {
  public:
    template <class F>
    explicit PartFn(F& fn)
        : fn_(static_cast<const void*>(&fn)),
          call_([](const void* f, std::size_t p) { (*static_cast<F*>(const_cast<void*>(f)))(p); }) {
    }
    void operator()(std::size_t p) const { call_(fn_, p); }

  private:
    const void* fn_;
    void (*call_)(const void*, std::size_t);
};

// Runs fn(p) for every part p in [0, parts) on up to `threads` threads (0: `thread_count()`), the
// caller one of them; each thread takes the next part not yet started, so a part may run on any
// of them. Once a part throws, no further part is started, and when all threads are done the
// exception of the lowest failing part is rethrown. A thread that cannot start leaves its share
// to the threads that did (the caller at least): the parts all run, on fewer threads. The helper
// threads stay for later calls (from any thread, calls inside parts included), waiting between
// them; only a `start` other than `start_thread` (a seam for tests) starts threads of its own
// for the call, which end with it.
void run_parts(std::size_t parts, unsigned threads, PartFn fn, ThreadStart start = start_thread);

// Starts helper threads until at least `helpers` of them have begun to run, and returns once
// they have (fewer when a thread cannot start). For a caller about to do something that would
// hold up thread starts in the parallel steps that follow: under Wine no thread begins while
// another thread of the process loads a library.
void ready_helpers(std::size_t helpers);

template <class F>
requires(!std::is_same_v<std::decay_t<F>, PartFn>) void run_parts(
    std::size_t parts, unsigned threads, F&& fn, ThreadStart start = start_thread) {
    run_parts(parts, threads, PartFn(fn), start);
}

}  // namespace ovr
