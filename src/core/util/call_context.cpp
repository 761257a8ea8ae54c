/*
 * Keeps one context pointer per thread; each binding saves the pointer it replaces, so nested
 * bindings must end in reverse order.
 */
#include "core/util/call_context.hpp"

namespace marrowfin {
namespace {

thread_local const CallContext* t_context = nullptr;

}  // namespace

const CallContext* bound_call_context() { return t_context; }

CallContextBinding::CallContextBinding(const CallContext* context) : before_(t_context) { t_context = context; }
CallContextBinding::~CallContextBinding() { t_context = before_; }

}  // namespace marrowfin
