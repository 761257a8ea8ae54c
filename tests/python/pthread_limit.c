/* Preloaded into a test's child process: pthread_create refuses with EAGAIN,
 * as the kernel does under RLIMIT_NPROC, once the process has as many
 * threads as MARROWFIN_TEST_MAX_THREADS says. A thread counts until the
 * kernel has released it (its /proc/self/task entry is gone), as it does
 * against the kernel's limit. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>

typedef int (*create_fn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

static pthread_mutex_t creating = PTHREAD_MUTEX_INITIALIZER;

static long threads_now(void) {
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return 0;
  long n = 0;
  struct dirent* entry;
  while ((entry = readdir(dir)) != NULL)
    if (entry->d_name[0] != '.') ++n;
  closedir(dir);
  return n;
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  static create_fn real = NULL;
  if (!real) real = (create_fn)dlsym(RTLD_NEXT, "pthread_create");
  const char* limit = getenv("MARROWFIN_TEST_MAX_THREADS");
  if (!limit) return real(thread, attr, start, arg);
  /* One at a time, so that two threads starting at once cannot both pass. */
  pthread_mutex_lock(&creating);
  int rc = threads_now() >= atol(limit) ? EAGAIN : real(thread, attr, start, arg);
  pthread_mutex_unlock(&creating);
  return rc;
}
