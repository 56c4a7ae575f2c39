// runtime: the process's task runtime — worker threads for tasks and a capped
// pool for blocking jobs — and the guarantees that every task answers once.
//
// Tasks run on a Boost.Asio io_context served by a few worker threads. A task
// body never blocks a worker: it hands blocking work to run_blocking(), which
// runs the job on the blocking pool and later posts the continuation back
// onto the workers (continuation style, chosen over coroutines for plain
// stack traces and no frame lifetimes to reason about). Callers never await
// or cancel tasks; a task's only output is what its body hands on.
//
// Ids: tasks and blocking jobs draw process-unique ids from one counter that
// starts at 1. A job that throws, or that the runtime drops unrun (shutdown),
// ends abnormally with a JobFailure whose description is
//   task <id> panicked with message "<escaped what()>"
//   task <id> panicked                     (the thrown value carried no text)
//   task <id> was cancelled
//
// Failure containment: a continuation passed to run_blocking*() runs under the
// guard of the task that made the call (tracked per worker thread), so an
// exception thrown by the body, before or after a blocking job, or by any
// continuation, reaches that task's on_panic (spawn_guarded) at most once,
// with the task's own id. Unguarded tasks log such failures on stderr.
//
// Thread-safety: every member may be called from any thread, including from
// inside tasks and jobs. The destructor must not run on the runtime's own
// threads. Destruction cancels queued jobs, waits for running jobs, then
// lets the workers drain every posted continuation before joining them, so
// each pending continuation still runs exactly once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/result.h"
#include "runtime/once_callback.h"

namespace corvane_zozi_lib::runtime {

struct JobFailure {
  std::uint64_t id;
  std::string description;
};

// A blocking job's result; jobs returning void yield Unit.
template <typename T>
using JobOutcome = Result<T, JobFailure>;

// Answer of a job raced against a deadline: the job's outcome, or nothing
// when the deadline came first.
template <typename T>
struct DeadlineOutcome {
  std::uint64_t job_id = 0;
  std::optional<JobOutcome<T>> outcome;
  bool timed_out() const { return !outcome.has_value(); }
};

namespace detail {
template <typename R>
using ValueOf = std::conditional_t<std::is_void_v<R>, Unit, R>;

template <typename T, typename Job>
void store_result(std::optional<T>& slot, Job& job) {
  if constexpr (std::is_void_v<std::invoke_result_t<Job&>>) {
    job();
    slot.emplace(Unit{});
  } else {
    slot.emplace(job());
  }
}
}  // namespace detail

class TaskRuntime {
 public:
  struct Options {
    std::size_t worker_threads = 2;
    std::size_t max_blocking_threads = 64;
    std::chrono::milliseconds blocking_idle_timeout{10'000};
  };
  // min(4, hardware threads) but at least 2 workers; 64 blocking threads
  // that leave after 10 s idle.
  static Options default_options();

  explicit TaskRuntime(Options options = default_options());
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // Runs body on a worker. Returns the task's id. Move-only bodies are fine.
  template <typename Body>
  std::uint64_t spawn(Body&& body) {
    return spawn_erased(erase(std::forward<Body>(body)), nullptr);
  }

  // As spawn; if the body or one of its continuations throws, on_panic gets
  // "task <id> panicked…" for this task's id, at most once per task.
  template <typename Body>
  std::uint64_t spawn_guarded(Body&& body, std::function<void(std::string)> on_panic) {
    return spawn_erased(erase(std::forward<Body>(body)), std::move(on_panic));
  }

  // Runs job() on the blocking pool, then then(JobOutcome<T>) on a worker.
  // `then` is called exactly once (unless it never gets a worker because the
  // process ends). Returns the job's id.
  template <typename Job, typename Then>
  std::uint64_t run_blocking(Job&& job, Then&& then) {
    using T = detail::ValueOf<std::invoke_result_t<std::decay_t<Job>&>>;
    auto slot = std::make_shared<std::optional<T>>();
    auto job_ptr = std::make_shared<std::decay_t<Job>>(std::forward<Job>(job));
    auto then_ptr = std::make_shared<std::decay_t<Then>>(std::forward<Then>(then));
    return submit_blocking([job_ptr, slot] { detail::store_result(*slot, *job_ptr); },
                           [then_ptr, slot](std::optional<JobFailure> failure) {
                             if (failure) {
                               (*then_ptr)(JobOutcome<T>(make_err(std::move(*failure))));
                             } else {
                               (*then_ptr)(JobOutcome<T>(std::move(**slot)));
                             }
                           });
  }

  // Races job() against the deadline; then(DeadlineOutcome<T>) is called
  // exactly once on a worker, with whichever came first. A job that loses
  // keeps its pool thread until it returns; its result is then dropped.
  template <typename Job, typename Then>
  std::uint64_t run_blocking_with_deadline(Job&& job, std::chrono::steady_clock::duration deadline, Then&& then) {
    using T = detail::ValueOf<std::invoke_result_t<std::decay_t<Job>&>>;
    auto slot = std::make_shared<std::optional<T>>();
    auto job_ptr = std::make_shared<std::decay_t<Job>>(std::forward<Job>(job));
    auto then_ptr = std::make_shared<std::decay_t<Then>>(std::forward<Then>(then));
    return submit_blocking_with_deadline(
        [job_ptr, slot] { detail::store_result(*slot, *job_ptr); }, deadline,
        [then_ptr, slot](std::uint64_t id, bool timed_out, std::optional<JobFailure> failure) {
          DeadlineOutcome<T> answer;
          answer.job_id = id;
          if (failure) {
            answer.outcome.emplace(make_err(std::move(*failure)));
          } else if (!timed_out) {
            answer.outcome.emplace(std::move(**slot));
          }
          (*then_ptr)(std::move(answer));
        });
  }

  std::size_t worker_count() const;
  // Whether the calling thread is one of this runtime's workers.
  bool on_worker_thread() const;
  std::size_t blocking_threads() const;       // alive now
  std::size_t blocking_threads_peak() const;  // most alive at once so far

 private:
  struct Impl;

  template <typename Body>
  static std::function<void()> erase(Body&& body) {
    auto ptr = std::make_shared<std::decay_t<Body>>(std::forward<Body>(body));
    return [ptr] { (*ptr)(); };
  }

  std::uint64_t spawn_erased(std::function<void()> body, std::function<void(std::string)> on_panic);
  std::uint64_t submit_blocking(std::function<void()> run, std::function<void(std::optional<JobFailure>)> finish);
  std::uint64_t submit_blocking_with_deadline(
      std::function<void()> run, std::chrono::steady_clock::duration deadline,
      std::function<void(std::uint64_t, bool, std::optional<JobFailure>)> finish);

  std::unique_ptr<Impl> impl_;
};

// The process-wide runtime, built on first use (thread-safe) with the default
// options and never destroyed, so detached threads never meet a dead runtime.
TaskRuntime& shared_runtime();

}  // namespace corvane_zozi_lib::runtime
