/*
 * Starts a named pthread with a chosen stack size and joins it before returning. The new thread
 * borrows its job from the caller's stack frame, so the join is what keeps that pointer valid.
 */
#include "platform/threads.h"

#include <pthread.h>

#include <utility>

namespace corvane_zozi_lib::platform {

namespace {

struct ThreadJob {
  std::string name;
  std::function<void()> run;
};

void* thread_main(void* data) {
  auto* job = static_cast<ThreadJob*>(data);
  name_current_thread(job->name);
  job->run();
  return nullptr;
}

}  // namespace

void name_current_thread(std::string_view name) {
  // The copy supplies the terminating null that a string_view lacks.
  const std::string cut(name.substr(0, kMaxThreadNameBytes));
  pthread_setname_np(pthread_self(), cut.c_str());
}

Result<Unit, std::error_code> run_on_thread_and_wait(std::string name, std::size_t stack_bytes,
                                                     std::function<void()> job) {
  ThreadJob thread_job{std::move(name), std::move(job)};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  int rc = pthread_attr_setstacksize(&attributes, stack_bytes);
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attributes, thread_main, &thread_job);
  pthread_attr_destroy(&attributes);
  // Pthread calls return their error instead of setting errno, so rc is used directly.
  if (rc != 0) return make_err(std::error_code(rc, std::generic_category()));
  pthread_join(thread, nullptr);
  return Unit{};
}

}  // namespace corvane_zozi_lib::platform
