/* Loaded by a test's child process through ctypes: a thread that keeps
 * starting threads that end soon after, as a thread pool growing and
 * shrinking does, so that whatever room a limit on threads leaves is taken
 * within moments of coming free. It runs without the interpreter's lock,
 * through the library's calls that hold it. */
#include <pthread.h>
#include <stdatomic.h>
#include <time.h>

static atomic_int stopping;
static pthread_t taker;

static void* brief(void* arg) {
  (void)arg;
  struct timespec pause = {0, 50 * 1000};
  nanosleep(&pause, NULL);
  return NULL;
}

static void* take_room(void* arg) {
  (void)arg;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, 64 * 1024);
  while (!atomic_load(&stopping)) {
    pthread_t t;
    (void)pthread_create(&t, &attr, brief, NULL);  /* refused while there is no room */
  }
  pthread_attr_destroy(&attr);
  return NULL;
}

int start_taking_room(void) {
  atomic_store(&stopping, 0);
  return pthread_create(&taker, NULL, take_room, NULL);
}

void stop_taking_room(void) {
  atomic_store(&stopping, 1);
  pthread_join(taker, NULL);
}
