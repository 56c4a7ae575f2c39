/*
 * Runs the task runtime through its public calls: jobs on blocking threads, task bodies and
 * continuations on workers, deadline races, guarded tasks and shutdown. Callbacks hand their
 * results to mailboxes, signals and count-downs on the test's stack, and the test thread waits on
 * these before it checks anything. Since the callbacks hold references to those locals, a test has
 * to wait for its callbacks or destroy the runtime before it returns. Where a test must show that
 * nothing more happens, it keeps the runtime in a unique_ptr, calls reset() to run out the
 * remaining work, and only then reads its counters.
 */
#include "runtime/task_runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sync_helpers.h"

namespace corvane_zozi_lib::runtime {
namespace {

using namespace std::chrono_literals;
using testing::CountDown;
using testing::Mailbox;
using testing::Signal;

// Tests whose result depends on a limit pass their own number: one worker to show that it is never
// held, or one blocking thread to force a second job into the queue.
TaskRuntime::Options small_runtime(std::size_t workers = 2, std::size_t blocking = 4) {
  TaskRuntime::Options options;
  options.worker_threads = workers;
  options.max_blocking_threads = blocking;
  options.blocking_idle_timeout = 200ms;
  return options;
}

// ---------------------------------------------------------------------------
// Failure descriptions

TEST(TaskRuntimeJobs, ThrowingJobEndsWithTheDescriptionForItsId) {
  struct Case {
    const char* name;
    std::function<int()> job;
    std::string suffix;  // after "task <id>"
  };
  // The expected texts are raw strings, so the \n in the second row is a backslash and an n: the
  // description must carry the escaped form of a newline, tab, quote or backslash. An exception
  // with empty text still prints its quotes, and a thrown std::string counts as text. A thrown int
  // has none, so the message part is left out altogether.
  const Case cases[] = {
      {"plain", []() -> int { throw std::runtime_error("disk gone"); }, R"( panicked with message "disk gone")"},
      {"quote and newline", []() -> int { throw std::runtime_error("say \"hi\"\nthen\\go\t."); },
       R"( panicked with message "say \"hi\"\nthen\\go\t.")"},
      {"empty text", []() -> int { throw std::logic_error(""); }, R"( panicked with message "")"},
      {"string", []() -> int { throw std::string("as string"); }, R"( panicked with message "as string")"},
      {"no text", []() -> int { throw 42; }, " panicked"},
  };
  TaskRuntime runtime(small_runtime());
  for (const auto& c : cases) {
    Mailbox<JobOutcome<int>> answer;
    // The continuation may run before this call has returned, so it only moves the outcome out.
    // The comparison with id is left to the test thread, where id is certainly assigned.
    const std::uint64_t id =
        runtime.run_blocking(c.job, [&](JobOutcome<int> outcome) { answer.put(std::move(outcome)); });
    auto outcome = answer.take();
    ASSERT_TRUE(outcome.has_value()) << c.name;
    ASSERT_FALSE(outcome->ok()) << c.name;
    EXPECT_EQ(outcome->error().id, id) << c.name;
    EXPECT_EQ(outcome->error().description, "task " + std::to_string(id) + c.suffix) << c.name;
  }
}

TEST(TaskRuntimeJobs, ValuesVoidAndMoveOnlyResultsArrive) {
  TaskRuntime runtime(small_runtime());
  Mailbox<int> number;
  // The -1 stands for a failed outcome, so a failure shows up as a wrong number instead of a read
  // of a value that isn't there.
  runtime.run_blocking([] { return 41 + 1; }, [&](JobOutcome<int> o) { number.put(o.ok() ? *o : -1); });
  EXPECT_EQ(number.take(), 42);

  // A job that returns void answers with JobOutcome<Unit>. There is no value to compare, so the
  // separate flag proves that the body really ran.
  Mailbox<bool> unit;
  std::atomic<bool> ran{false};
  runtime.run_blocking([&] { ran = true; }, [&](JobOutcome<Unit> o) { unit.put(o.ok()); });
  EXPECT_EQ(unit.take(), true);
  EXPECT_TRUE(ran.load());

  Mailbox<int> boxed;
  auto seed = std::make_unique<int>(7);
  // The unique_ptr travels from the task's capture to the job's capture and then into the outcome,
  // so neither spawn nor run_blocking may copy the callables or the result. Both lambdas are
  // mutable because moving out of a capture modifies it.
  runtime.spawn([&runtime, &boxed, seed = std::move(seed)]() mutable {
    runtime.run_blocking([seed = std::move(seed)]() mutable { return std::move(seed); },
                         [&boxed](JobOutcome<std::unique_ptr<int>> o) { boxed.put(o.ok() ? **o : -1); });
  });
  EXPECT_EQ(boxed.take(), 7);
}

TEST(TaskRuntimeJobs, IdsAreUniqueAndIncreaseFromEveryThread) {
  TaskRuntime runtime(small_runtime());
  constexpr int kThreads = 6;
  constexpr int kPerThread = 40;
  CountDown finished(kThreads * kPerThread);
  // Sized before the threads start, and each thread appends only to ids[t], so the lists need no
  // lock. They are read after the joins.
  std::vector<std::vector<std::uint64_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Even rounds start a job and odd rounds a task, which makes the checks below cover both
        // kinds of id in one sequence. Each thread adds 20 of either kind.
        ids[t].push_back(i % 2 == 0 ? runtime.run_blocking([] { return 0; }, [&](JobOutcome<int>) { finished.done(); })
                                    : runtime.spawn([&] { finished.done(); }));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(finished.wait());
  std::set<std::uint64_t> all;
  for (const auto& mine : ids) {
    // Sorted order alone would let equal neighbours pass. The set rules those out: with 6 threads
    // of 40 ids it must hold exactly 240.
    EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
    all.insert(mine.begin(), mine.end());
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
  // Zero is never handed out, which lets other tests use JobFailure{0, ...} as a marker for an
  // unexpected path.
  EXPECT_GE(*all.begin(), 1u);
}

// ---------------------------------------------------------------------------
// Deadline races

TEST(TaskRuntimeDeadline, JobFirstAnswersItsOutcome) {
  // The long deadline also checks that a finished race frees its timer:
  // otherwise the destructor would sit it out.
  auto runtime = std::make_unique<TaskRuntime>(small_runtime());
  std::atomic<int> answers{0};
  Mailbox<DeadlineOutcome<int>> answer;
  // An hour is far longer than the test may run, so the job is certain to win and timed_out() must
  // be false.
  const auto id = runtime->run_blocking_with_deadline([] { return 5; }, 1h,
                                                      [&](DeadlineOutcome<int> o) {
                                                        answers.fetch_add(1);
                                                        answer.put(std::move(o));
                                                      });
  auto outcome = answer.take();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->job_id, id);
  ASSERT_FALSE(outcome->timed_out());
  ASSERT_TRUE(outcome->outcome->ok());
  EXPECT_EQ(outcome->outcome->value(), 5);

  Mailbox<JobFailure> failed;
  const auto failing_id = runtime->run_blocking_with_deadline(
      []() -> int { throw std::runtime_error("late \"x\""); }, 1h,
      [&](DeadlineOutcome<int> o) {
        // If the deadline won or the job succeeded, the marker with id 0 is delivered. The checks
        // below then fail on its contents, and an absent outcome is never read.
        failed.put(o.outcome && !o.outcome->ok() ? o.outcome->error() : JobFailure{0, "unexpected"});
      });
  auto failure = failed.take();
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->id, failing_id);
  EXPECT_EQ(failure->description, "task " + std::to_string(failing_id) + R"( panicked with message "late \"x\"")");

  // The counter is read after the runtime is gone, when no second answer can still be on its way.
  runtime.reset();
  EXPECT_EQ(answers.load(), 1);
}

// The job blocks on release until the test has seen the timeout, so the 1ms deadline wins however
// slowly the machine runs. The job then finishes late, and its result must go nowhere.
TEST(TaskRuntimeDeadline, DeadlineFirstAnswersOnceAndDropsTheLateResult) {
  auto runtime = std::make_unique<TaskRuntime>(small_runtime());
  Signal started;
  Signal release;
  std::atomic<bool> job_finished{false};
  std::atomic<int> answers{0};
  Mailbox<bool> timed_out;
  runtime->run_blocking_with_deadline(
      [&] {
        started.set();
        release.wait();
        // Shows that the job ran to its end and produced a result. Without it, a single answer
        // could also mean that the job had never finished.
        job_finished = true;
        return 1;
      },
      1ms,
      [&](DeadlineOutcome<int> o) {
        answers.fetch_add(1);
        timed_out.put(o.timed_out());
      });
  EXPECT_EQ(timed_out.take(), true);
  ASSERT_TRUE(started.wait());  // a job still queued at shutdown would be cancelled instead
  release.set();
  runtime.reset();  // waits for the job and drains every continuation
  EXPECT_TRUE(job_finished.load());
  EXPECT_EQ(answers.load(), 1);
}

TEST(TaskRuntimeDeadline, CloseRacesAnswerEachCallerOnce) {
  constexpr int kRaces = 300;
  auto runtime = std::make_unique<TaskRuntime>(small_runtime(3, 16));
  // Atomics can't be moved, so the vector gets its full size at construction and never grows.
  std::vector<std::atomic<int>> answers(kRaces);
  CountDown answered(kRaces);
  for (int i = 0; i < kRaces; ++i) {
    runtime->run_blocking_with_deadline(
        [i] {
          // Jobs sleep 0 to 240 microseconds against deadlines of 0 to 200, and the pairs repeat
          // every 35 races. Race 7 has a sleep of 0 against 100, which favours the job; race 6 has
          // 240 against 50, which favours the deadline; race 35 has 0 against 0.
          std::this_thread::sleep_for(std::chrono::microseconds(i % 7 * 40));
          return i;
        },
        std::chrono::microseconds(i % 5 * 50),
        [&, i](DeadlineOutcome<int> o) {
          answers[i].fetch_add(1);
          // Either side may win, so a timeout is accepted as it is. When the job wins, its outcome
          // must hold this race's own i and not a neighbour's.
          if (!o.timed_out() && (!o.outcome->ok() || o.outcome->value() != i)) {
            ADD_FAILURE() << "race " << i << " got a wrong outcome";
          }
          answered.done();
        });
  }
  // Every race has answered once by now. A second answer from a losing side could still come, so
  // the counts are checked only after the reset.
  ASSERT_TRUE(answered.wait());
  runtime.reset();  // lets every losing job end; none may answer again
  for (int i = 0; i < kRaces; ++i) EXPECT_EQ(answers[i].load(), 1) << "race " << i;
}

// ---------------------------------------------------------------------------
// Guarded tasks: a failure anywhere reaches on_panic with the task's id

TEST(TaskRuntimeGuarded, FailureAnywhereReportsTheTasksOwnId) {
  // Names the place where the guarded task fails: in its body, or in a continuation of a job, a
  // deadline race or a job started by another continuation.
  enum class Where { Body, BodyNoText, AfterJob, AfterDeadlineRace, AfterNestedJob };
  struct Case {
    const char* name;
    Where where;
    std::string suffix;
  };
  const Case cases[] = {
      {"body", Where::Body, R"( panicked with message "bad \"input\"")"},
      {"body, no text", Where::BodyNoText, " panicked"},
      {"after a job", Where::AfterJob, R"( panicked with message "after job")"},
      {"after a deadline race", Where::AfterDeadlineRace, R"( panicked with message "after race")"},
      {"after a nested job", Where::AfterNestedJob, R"( panicked with message "nested")"},
  };
  for (const auto& c : cases) {
    auto owner = std::make_unique<TaskRuntime>(small_runtime());
    TaskRuntime& runtime = *owner;
    Mailbox<std::string> report;
    std::atomic<std::uint64_t> job_id{0};
    // Whichever thread and continuation the exception comes from, the report must carry the id
    // returned here and not the id of the job whose continuation threw.
    const auto task_id = runtime.spawn_guarded(
        [&] {
          switch (c.where) {
            case Where::Body:
              throw std::invalid_argument("bad \"input\"");
            case Where::BodyNoText:
              throw 7;
            case Where::AfterJob:
              job_id = runtime.run_blocking([] { return 1; },
                                            [](JobOutcome<int>) { throw std::runtime_error("after job"); });
              return;
            case Where::AfterDeadlineRace:
              job_id = runtime.run_blocking_with_deadline(
                  [] { return 1; }, 1h, [](DeadlineOutcome<int>) { throw std::runtime_error("after race"); });
              return;
            case Where::AfterNestedJob:
              runtime.run_blocking([] { return 1; },
                                   [&](JobOutcome<int>) {
                                     // Two steps away from the body: a continuation starts this
                                     // job, and that job's continuation throws. The guard has to
                                     // pass from the task to the first continuation and on to the
                                     // second.
                                     job_id = runtime.run_blocking(
                                         [] {}, [](JobOutcome<Unit>) { throw std::runtime_error("nested"); });
                                   });
              return;
          }
        },
        [&](std::string description) { report.put(std::move(description)); });
    auto text = report.take();
    // job_id is stored after run_blocking returns, which can be later than the continuation's
    // throw and the report. Resetting first makes sure the store has happened before job_id is
    // read below.
    owner.reset();  // every continuation has run
    ASSERT_TRUE(text.has_value()) << c.name;
    EXPECT_EQ(*text, "task " + std::to_string(task_id) + c.suffix) << c.name;
    // In the two body cases no job is started and job_id stays 0, which differs from task_id
    // because ids start at 1 or above.
    EXPECT_NE(job_id.load(), task_id) << c.name;
  }
}

TEST(TaskRuntimeGuarded, OnPanicRunsAtMostOncePerTask) {
  auto runtime = std::make_unique<TaskRuntime>(small_runtime());
  // Tasks go through this plain pointer, so they never touch the unique_ptr that the test thread
  // resets.
  TaskRuntime* rt = runtime.get();
  std::atomic<int> reports{0};
  CountDown continuations(3);
  rt->spawn_guarded(
      [&] {
        for (int i = 0; i < 3; ++i) {
          rt->run_blocking([] { return 0; },
                           [&](JobOutcome<int>) {
                             // Counted before the throw, because nothing after the throw would run
                             // and the wait below would never see all three.
                             continuations.done();
                             throw std::runtime_error("again");
                           });
        }
      },
      [&](std::string) { reports.fetch_add(1); });
  ASSERT_TRUE(continuations.wait());
  runtime.reset();
  // Three continuations of one task have thrown, yet they share a single report. Reading after the
  // reset leaves no time for a later one.
  EXPECT_EQ(reports.load(), 1);
}

TEST(TaskRuntimeGuarded, UnguardedFailuresLeaveTheWorkersServing) {
  // With a single worker, an exception that ended its thread would leave nobody to run the last
  // task, and the final wait would fail.
  TaskRuntime runtime(small_runtime(1));
  runtime.spawn([] { throw std::runtime_error("unguarded"); });
  runtime.run_blocking([] { return 0; }, [](JobOutcome<int>) { throw 1; });
  Signal still_running;
  runtime.spawn([&] { still_running.set(); });
  EXPECT_TRUE(still_running.wait());
}

// Many tasks failing in different places: each caller is answered exactly once.
TEST(TaskRuntimeGuarded, ManyConcurrentTasksEachAnswerOnce) {
  constexpr int kTasks = 400;
  auto runtime = std::make_unique<TaskRuntime>(small_runtime(3, 8));
  std::vector<std::atomic<int>> answers(kTasks);
  CountDown all_answered(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    // The body, the continuations and on_panic hold copies of this callback. The copies must share
    // one record of having been called: in the default case the body answers and the on_panic copy
    // calls again, yet only one answer may be counted.
    OnceCallback<std::string> respond([&, i](std::string) {
      answers[i].fetch_add(1);
      all_answered.done();
    });
    runtime->spawn_guarded(
        [&rt = *runtime, respond, i] {
          switch (i % 6) {
            case 0:
              throw std::runtime_error("before job");
            case 1:
              rt.run_blocking([] { return 1; }, [respond](JobOutcome<int>) { respond("ok"); });
              return;
            case 2:
              rt.run_blocking([]() -> int { throw std::runtime_error("job"); },
                              [respond](JobOutcome<int> o) { respond(o.error().description); });
              return;
            case 3:
              // Nothing on this path calls respond directly. As in case 0, the answer comes only
              // from on_panic, so a lost panic would leave the count-down short.
              rt.run_blocking([] { return 1; }, [](JobOutcome<int>) { throw std::runtime_error("after job"); });
              return;
            case 4:
              rt.run_blocking_with_deadline([] { return 1; }, std::chrono::microseconds(i % 3 * 30),
                                            [respond](DeadlineOutcome<int>) { respond("raced"); });
              return;
            default:
              // Answers, then fails: the late panic must not answer again.
              respond("early");
              throw std::runtime_error("after answering");
          }
        },
        [respond](std::string description) { respond(std::move(description)); });
  }
  ASSERT_TRUE(all_answered.wait());
  runtime.reset();
  for (int i = 0; i < kTasks; ++i) EXPECT_EQ(answers[i].load(), 1) << "task " << i;
}

// ---------------------------------------------------------------------------
// Workers and the blocking pool

TEST(TaskRuntimeWorkers, BlockingJobDoesNotHoldTheOnlyWorker) {
  TaskRuntime runtime(small_runtime(1));
  Signal released;
  Mailbox<bool> first_task;
  runtime.spawn([&] {
    // The job returns what wait() gave it, so first_task is true only if the second task ran in
    // the meantime. If the job held the worker, that task could not start and released would stay
    // unset.
    runtime.run_blocking([&] { return released.wait(); }, [&](JobOutcome<bool> o) { first_task.put(o.ok() && *o); });
  });
  // Runs on the single worker while the first task's job is still waiting.
  runtime.spawn([&] { released.set(); });
  EXPECT_EQ(first_task.take(), true);
}

TEST(TaskRuntimeWorkers, BodiesAndContinuationsRunOnWorkersJobsDoNot) {
  TaskRuntime runtime(small_runtime());
  EXPECT_FALSE(runtime.on_worker_thread());
  Mailbox<std::vector<bool>> seen;
  // Takes three samples of on_worker_thread(): in the body, in the job and in the continuation.
  // The expected order is true, false, true.
  runtime.spawn([&] {
    const bool body = runtime.on_worker_thread();
    runtime.run_blocking([&] { return runtime.on_worker_thread(); },
                         [&, body](JobOutcome<bool> job) {
                           seen.put({body, *job, runtime.on_worker_thread()});
                         });
  });
  EXPECT_EQ(seen.take(), (std::vector<bool>{true, false, true}));
}

TEST(TaskRuntimeBlockingPool, CapIsRespectedAndExtraJobsStillComplete) {
  constexpr std::size_t kCap = 3;
  constexpr int kJobs = 12;
  TaskRuntime runtime(small_runtime(2, kCap));
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  Signal cap_reached;
  CountDown completed(kJobs);
  std::atomic<int> values{0};
  for (int i = 0; i < kJobs; ++i) {
    runtime.run_blocking(
        [&] {
          // fetch_add returns the count before the addition, so the extra 1 includes this job
          // itself.
          const int now = running.fetch_add(1) + 1;
          int seen = most.load();
          // Raises most to now unless it is already as high. A failed exchange reloads seen with
          // the current value, so the loop ends as soon as another job has stored an equal or
          // larger maximum.
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          // The first jobs hold their threads until the pool has grown to the cap.
          if (now == static_cast<int>(kCap)) cap_reached.set();
          // The signal stays set, so once three jobs have met here the other nine pass straight
          // through. A pool that stopped growing below the cap would leave the first jobs waiting.
          cap_reached.wait();
          running.fetch_sub(1);
          return 1;
        },
        [&](JobOutcome<int> o) {
          if (o.ok()) values.fetch_add(*o);
          completed.done();
        });
  }
  ASSERT_TRUE(completed.wait());
  EXPECT_TRUE(cap_reached.is_set());
  // Equality checks both directions: a smaller maximum means the pool did not grow to 3, a larger
  // one means the cap was broken.
  EXPECT_EQ(most.load(), static_cast<int>(kCap));
  EXPECT_EQ(values.load(), kJobs);
  EXPECT_EQ(runtime.blocking_threads_peak(), kCap);
}

TEST(TaskRuntimeBlockingPool, IdleThreadsLeave) {
  auto options = small_runtime();
  options.blocking_idle_timeout = 10ms;
  TaskRuntime runtime(options);
  Mailbox<bool> done;
  runtime.run_blocking([] { return 0; }, [&](JobOutcome<int>) { done.put(true); });
  ASSERT_EQ(done.take(), true);
  const auto limit = std::chrono::steady_clock::now() + testing::kSafetyWait;
  // Nothing announces that an idle thread has left, so the count is polled, with a limit that
  // turns a thread that never leaves into a failed check instead of a hang.
  while (runtime.blocking_threads() != 0 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(runtime.blocking_threads(), 0u);
  // The peak keeps its value after the thread has left, while the current count falls back to 0.
  EXPECT_EQ(runtime.blocking_threads_peak(), 1u);
}

// Libraries keep per-thread state freed by thread-local destructors (OpenSSL's
// error queue); they must have run once the runtime is gone, or the process's
// exit handlers race them and the state leaks.
TEST(TaskRuntimeShutdown, PoolThreadsHaveEndedWhenTheRuntimeIsGone) {
  struct SlowThreadState {
    std::atomic<bool>* released;
    // The sleep comes before the store on purpose. If the runtime's destructor returned without
    // waiting for the thread to end, released would still be false when the test reads it.
    ~SlowThreadState() {
      std::this_thread::sleep_for(50ms);
      released->store(true);
    }
  };
  // Static storage keeps the flag valid for a thread that outlives the test body, and lets the
  // job's lambda use it without a capture.
  static std::atomic<bool> released{false};
  // The first round leaves the pool thread idle for shutdown to stop. The second lets it leave by
  // its 1ms timeout first, and shutdown still has to wait for its thread-local destructors.
  for (const bool left_idle : {false, true}) {
    released = false;
    auto options = small_runtime();
    if (left_idle) options.blocking_idle_timeout = 1ms;
    auto runtime = std::make_unique<TaskRuntime>(options);
    Mailbox<bool> done;
    runtime->run_blocking(
        [] {
          // Constructed when the job first runs on the pool thread and destroyed only when that
          // thread ends, not when the job returns.
          thread_local SlowThreadState state{&released};
          return state.released != nullptr;
        },
        [&](JobOutcome<bool> o) { done.put(o.ok() && *o); });
    ASSERT_EQ(done.take(), true);
    if (left_idle) {
      const auto limit = std::chrono::steady_clock::now() + testing::kSafetyWait;
      while (runtime->blocking_threads() != 0 && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(1ms);
      }
    }
    runtime.reset();
    EXPECT_TRUE(released.load()) << (left_idle ? "a thread that left when idle" : "a thread stopped by shutdown");
  }
}

TEST(TaskRuntimeShutdown, QueuedAndLateJobsAreCancelledRunningOnesFinish) {
  // With a cap of one blocking thread, the first job occupies the whole pool and the second is
  // bound to stay queued.
  auto runtime = std::make_unique<TaskRuntime>(small_runtime(2, 1));
  TaskRuntime* rt = runtime.get();  // continuations use it while reset() runs
  Signal running_job_started;
  Signal release;
  Mailbox<JobOutcome<int>> running_answer;
  Mailbox<std::string> queued_answer;
  Mailbox<JobFailure> late_answer;

  runtime->run_blocking(
      [&] {
        running_job_started.set();
        release.wait();
        return 3;
      },
      [&](JobOutcome<int> o) { running_answer.put(std::move(o)); });
  // The first job has to be running before shutdown starts, or it could be cancelled as a queued
  // one.
  ASSERT_TRUE(running_job_started.wait());
  const auto queued_id =
      runtime->run_blocking([] { return 4; },
                            [&](JobOutcome<int> o) {
                              queued_answer.put(o.ok() ? "ran" : o.error().description);
                              // A job asked for during shutdown is cancelled at once.
                              rt->run_blocking([] { return 5; },
                                               [&](JobOutcome<int> late) {
                                                 late_answer.put(late.ok() ? JobFailure{0, "ran"} : late.error());
                                               });
                            });

  // reset() can't return until the running job is released, and the test releases it only after
  // seeing both cancellations. It therefore needs a thread of its own, and the cancellations must
  // be answered while the first job is still running.
  std::thread closer([&] { runtime.reset(); });
  EXPECT_EQ(queued_answer.take(), "task " + std::to_string(queued_id) + " was cancelled");
  auto late = late_answer.take();
  ASSERT_TRUE(late.has_value());
  // A job refused during shutdown still takes a fresh id from the same rising sequence.
  EXPECT_GT(late->id, queued_id);
  EXPECT_EQ(late->description, "task " + std::to_string(late->id) + " was cancelled");
  release.set();
  closer.join();
  // The runtime is gone once closer has joined, so the answer must already be there and no waiting
  // is allowed.
  auto running = running_answer.take(0ms);
  ASSERT_TRUE(running.has_value());
  ASSERT_TRUE(running->ok());
  EXPECT_EQ(running->value(), 3);
}

TEST(SharedRuntime, OneInstanceForEveryThread) {
  std::vector<TaskRuntime*> seen(4, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // The threads may all be making the first call at the same moment, so creating the instance
    // must be thread-safe as well. Each writes only its own slot of seen.
    threads.emplace_back([&seen, i] { seen[i] = &shared_runtime(); });
  }
  for (auto& thread : threads) thread.join();
  for (auto* runtime : seen) EXPECT_EQ(runtime, seen[0]);

  TaskRuntime& runtime = shared_runtime();
  EXPECT_GE(runtime.worker_count(), 2u);
  EXPECT_LE(runtime.worker_count(), 4u);
  Mailbox<int> answer;
  // This runtime lives on after the test, so taking the answer is what keeps the local mailbox
  // alive until the continuation has used it.
  runtime.spawn([&] { runtime.run_blocking([] { return 9; }, [&](JobOutcome<int> o) { answer.put(*o); }); });
  EXPECT_EQ(answer.take(), 9);
}

}  // namespace
}  // namespace corvane_zozi_lib::runtime
