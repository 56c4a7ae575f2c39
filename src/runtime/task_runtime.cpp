#include "runtime/task_runtime.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <thread>
#include <vector>

#include "diagnostics/diagnostics.h"
#include "platform/threads.h"
#include "runtime/blocking_pool.h"
#include "runtime/panic_text.h"

namespace corvane_zozi_lib::runtime {

namespace asio = boost::asio;

namespace {

std::atomic<std::uint64_t> g_next_id{1};

std::uint64_t next_id() { return g_next_id.fetch_add(1, std::memory_order_relaxed); }

void log_panic(std::uint64_t id, const std::optional<std::string>& message) {
  diagnostics::Line line("runtime.task_panicked");
  line.u64("task", id);
  if (message) line.text("message", *message);
  line.emit();
}

// What a task's failures are reported to. Shared by the task's body and every
// continuation it starts.
struct TaskGuard {
  TaskGuard(std::uint64_t task_id, OnceCallback<std::string> handler) : id(task_id), on_panic(std::move(handler)) {}

  void report(std::exception_ptr thrown) noexcept {
    try {
      auto message = panic_message(thrown);
      if (!on_panic.call(panic_description(id, message))) log_panic(id, message);
    } catch (...) {
      log_panic(id, std::nullopt);
    }
  }

  const std::uint64_t id;
  OnceCallback<std::string> on_panic;
};

// The task whose body or continuation this worker thread is running.
thread_local std::shared_ptr<TaskGuard> t_current_task;
thread_local const void* t_worker_of = nullptr;

template <typename F>
void run_in_task(const std::shared_ptr<TaskGuard>& guard, F&& fn) noexcept {
  auto outer = std::exchange(t_current_task, guard);
  try {
    fn();
  } catch (...) {
    guard->report(std::current_exception());
  }
  t_current_task = std::move(outer);
}

// Continuations started outside any task get a guard of their own that only
// logs, named after the job.
std::shared_ptr<TaskGuard> guard_for_continuation(std::uint64_t job_id) {
  if (t_current_task) return t_current_task;
  return std::make_shared<TaskGuard>(job_id, OnceCallback<std::string>());
}

// Runs a blocking job unless the pool cancelled it: nothing when it ran to
// its end, else the job's failure ("task N was cancelled" or "task N
// panicked with message …"). The job's captures die here, on its own thread.
std::optional<JobFailure> run_blocking_job(std::uint64_t id, bool cancelled, std::function<void()>& run) noexcept {
  std::optional<JobFailure> failure;
  if (cancelled) {
    failure = JobFailure{id, cancelled_description(id)};
  } else {
    try {
      run();
    } catch (...) {
      failure = JobFailure{id, panic_description(id, panic_message(std::current_exception()))};
    }
  }
  run = nullptr;
  return failure;
}

}  // namespace

struct TaskRuntime::Impl {
  explicit Impl(const Options& options)
      : io(static_cast<int>(std::max<std::size_t>(1, options.worker_threads))),
        work(asio::make_work_guard(io)),
        pool(options.max_blocking_threads, options.blocking_idle_timeout) {}

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  BlockingPool pool;
  std::vector<std::thread> workers;
};

TaskRuntime::Options TaskRuntime::default_options() {
  Options options;
  const unsigned hardware = std::thread::hardware_concurrency();
  options.worker_threads = std::max<std::size_t>(2, std::min<std::size_t>(4, hardware));
  return options;
}

TaskRuntime::TaskRuntime(Options options) : impl_(std::make_unique<Impl>(options)) {
  const std::size_t count = std::max<std::size_t>(1, options.worker_threads);
  impl_->workers.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    impl_->workers.emplace_back([impl = impl_.get(), i] {
      const std::string name = "cz-task-" + std::to_string(i);
      platform::name_current_thread(name);
      t_worker_of = impl;
      // Handlers catch their own failures; the loop is a second line.
      for (;;) {
        try {
          impl->io.run();
          break;
        } catch (...) {
        }
      }
      t_worker_of = nullptr;
    });
  }
}

TaskRuntime::~TaskRuntime() {
  // Queued jobs are cancelled and running ones finish; their continuations
  // land on the still-running workers. Then the workers drain and stop.
  impl_->pool.shutdown();
  impl_->work.reset();
  for (auto& worker : impl_->workers) worker.join();
}

std::uint64_t TaskRuntime::spawn_erased(std::function<void()> body, std::function<void(std::string)> on_panic) {
  const std::uint64_t id = next_id();
  auto guard = std::make_shared<TaskGuard>(
      id, on_panic ? OnceCallback<std::string>(std::move(on_panic)) : OnceCallback<std::string>());
  asio::post(impl_->io, [guard = std::move(guard), body = std::move(body)] { run_in_task(guard, body); });
  return id;
}

std::uint64_t TaskRuntime::submit_blocking(std::function<void()> run,
                                           std::function<void(std::optional<JobFailure>)> finish) {
  const std::uint64_t id = next_id();
  auto guard = guard_for_continuation(id);
  impl_->pool.submit([io = &impl_->io, id, guard = std::move(guard), run = std::move(run),
                      finish = std::move(finish)](bool cancelled) mutable {
    std::optional<JobFailure> failure = run_blocking_job(id, cancelled, run);
    asio::post(*io, [guard = std::move(guard), finish = std::move(finish), failure = std::move(failure)]() mutable {
      run_in_task(guard, [&] { finish(std::move(failure)); });
    });
  });
  return id;
}

namespace {

// One job raced against one timer. Both sides reach the answer through the
// strand, so the timer is only ever touched there after it is armed.
struct Race {
  explicit Race(asio::strand<asio::io_context::executor_type> executor) : strand(executor), timer(executor) {}
  asio::strand<asio::io_context::executor_type> strand;
  asio::steady_timer timer;
  OnceCallback<bool, std::optional<JobFailure>> answer;
};

}  // namespace

std::uint64_t TaskRuntime::submit_blocking_with_deadline(
    std::function<void()> run, std::chrono::steady_clock::duration deadline,
    std::function<void(std::uint64_t, bool, std::optional<JobFailure>)> finish) {
  const std::uint64_t id = next_id();
  auto guard = guard_for_continuation(id);
  auto race = std::make_shared<Race>(asio::make_strand(impl_->io));
  race->answer = OnceCallback<bool, std::optional<JobFailure>>(
      [id, finish = std::move(finish)](bool timed_out, std::optional<JobFailure> failure) {
        finish(id, timed_out, std::move(failure));
      });

  // Armed before the job is queued: the pool's lock orders this before the
  // job side's cancel() on the strand.
  race->timer.expires_after(deadline);
  race->timer.async_wait([race, guard](const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;
    run_in_task(guard, [&] { race->answer.call(true, std::nullopt); });
  });

  impl_->pool.submit([race, id, guard, run = std::move(run)](bool cancelled) mutable {
    std::optional<JobFailure> failure = run_blocking_job(id, cancelled, run);
    asio::post(race->strand, [race, guard = std::move(guard), failure = std::move(failure)]() mutable {
      // Frees the timer's wait so a drained runtime need not sit out the deadline.
      race->timer.cancel();
      if (race->answer.fired()) return;  // timed out: the late result is dropped
      run_in_task(guard, [&] { race->answer.call(false, std::move(failure)); });
    });
  });
  return id;
}

std::size_t TaskRuntime::worker_count() const { return impl_->workers.size(); }

bool TaskRuntime::on_worker_thread() const { return t_worker_of == impl_.get(); }

std::size_t TaskRuntime::blocking_threads() const { return impl_->pool.live_threads(); }

std::size_t TaskRuntime::blocking_threads_peak() const { return impl_->pool.peak_threads(); }

TaskRuntime& shared_runtime() {
  // Leaked on purpose: detached threads may still post to it during exit.
  static TaskRuntime* const runtime = new TaskRuntime();
  return *runtime;
}

}  // namespace corvane_zozi_lib::runtime
