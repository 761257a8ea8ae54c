#include "python/kit/use.hpp"

#include <pthread.h>

namespace marrowfin::py {

namespace detail {
namespace {
thread_local constinit HeldClaim* held_claims = nullptr;
}  // namespace

void list_claim(HeldClaim& c) {
  c.next = held_claims;
  held_claims = &c;
}

// Guards end in the reverse order of their making, which need not be the
// order of their claims: the claim is looked for, usually found first.
void unlist_claim(HeldClaim& c) {
  HeldClaim** at = &held_claims;
  while (*at != &c) at = &(*at)->next;
  *at = c.next;
}

}  // namespace detail

namespace {

// Runs in a forked child, on its only thread (the one that forked), before
// fork() returns there. Every use state starts again from no claim, and then
// the claims this thread holds count again.
void recount_claims_in_child() {
  ++detail::use_epoch;
  for (detail::HeldClaim* c = detail::held_claims; c; c = c->next) {
    int& n = c->use->claims();
    n = c->exclusive ? -1 : n + 1;
  }
}

// Registered when the module is loaded, before it can start any thread.
[[maybe_unused]] const int registered = pthread_atfork(nullptr, nullptr, &recount_claims_in_child);

}  // namespace
}  // namespace marrowfin::py
