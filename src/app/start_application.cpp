/*
 * Puts the shell together with the link opener, the set-up hook and the command handler, then
 * builds the application context on a thread of its own and runs the shell with it on the calling
 * thread. The builder thread shares one ContextJob with its creator, which reads the result only
 * after joining.
 */
#include "app/start_application.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "app/application_context.h"
#include "app/fatal.h"
#include "app/setup_hook.h"
#include "commands/invoke_handler.h"
#include "core/log.h"
#include "shell/shell.h"

namespace velamor {

namespace {

// 8 × 1024 × 1024 bytes, which is 8 MiB.
constexpr size_t CONTEXT_THREAD_STACK = 8'388'608;

struct ContextJob {
  // Stays empty if the thread never stored a result; the caller then reports "unknown error".
  std::optional<Result<ApplicationContext>> result;
};

void* build_context(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  job->result = build_application_context();
  return nullptr;
}

// Builds the application context on a thread of its own with an 8 MiB stack and waits for it.
ApplicationContext context_on_big_stack() {
  ContextJob job;
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) rc = pthread_attr_setstacksize(&attr, CONTEXT_THREAD_STACK);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, build_context, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    fatal(std::string("failed to create a thread with an 8 MiB stack: ") + std::strerror(rc));
  }
  // The job lives on this stack, so the join must come before it is read or goes out of scope.
  pthread_join(thread, nullptr);
  if (!job.result || !job.result->ok()) {
    print_line(stderr, std::string("failed to create the generated application context: ") +
                           (job.result ? job.result->error() : std::string("unknown error")));
    // std::_Exit does not flush stdio buffers, so the error line is flushed here or it could be
    // lost.
    std::fflush(nullptr);
    std::_Exit(101);
  }
  return std::move(*job.result).value();
}

}  // namespace

void start_application() {
  ShellBuilder builder;
  builder.enable_link_opener();
  builder.setup(setup_hook);
  builder.invoke_handler(invoke_handler);
  ApplicationContext context = context_on_big_stack();
  if (auto ran = builder.run(context); !ran.ok()) {
    fatal("error while running the Velamor application: " + ran.error());
  }
}

}  // namespace velamor
