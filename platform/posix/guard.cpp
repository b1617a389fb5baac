// The catch-all guard on POSIX: C++ exceptions are caught; SIGSEGV, SIGBUS and
// SIGFPE raised inside a guarded body return to that body's sigsetjmp point.
// A fault outside every guard goes to whatever handler was installed before.
#include <setjmp.h>
#include <signal.h>

#include <mutex>

#include "platform/guard.h"

namespace platform {
namespace {

#ifndef ZKM_NO_FAULT_TRAP
constexpr int kTrappedSignals[] = {SIGSEGV, SIGBUS, SIGFPE};
struct sigaction g_previous[3];
std::once_flag g_installed;
thread_local sigjmp_buf* t_innermost = nullptr;

int IndexOf(int sig) {
  for (int i = 0; i < 3; ++i)
    if (kTrappedSignals[i] == sig) return i;
  return -1;
}

void OnFault(int sig, siginfo_t* info, void* context) {
  if (t_innermost != nullptr) siglongjmp(*t_innermost, sig);
  int i = IndexOf(sig);
  if (i < 0) return;
  const struct sigaction& prev = g_previous[i];
  if ((prev.sa_flags & SA_SIGINFO) && prev.sa_sigaction != nullptr) {
    prev.sa_sigaction(sig, info, context);
  } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN && prev.sa_handler != nullptr) {
    prev.sa_handler(sig);
  } else {
    // Restore the earlier disposition; the faulting instruction runs again
    // and the process ends as it would have without us.
    sigaction(sig, &prev, nullptr);
  }
}

void Install() {
  for (int i = 0; i < 3; ++i) {
    struct sigaction sa {};
    sa.sa_sigaction = OnFault;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    sigaction(kTrappedSignals[i], &sa, &g_previous[i]);
  }
}
#endif

}  // namespace

bool FaultTrapEnabled() {
#ifdef ZKM_NO_FAULT_TRAP
  return false;
#else
  return true;
#endif
}

int GuardedCall(int (*body)(void*), void* ctx, int onFault) noexcept {
#ifndef ZKM_NO_FAULT_TRAP
  std::call_once(g_installed, Install);
  sigjmp_buf here;
  sigjmp_buf* const outer = t_innermost;
  if (sigsetjmp(here, 1) != 0) {
    t_innermost = outer;
    return onFault;
  }
  t_innermost = &here;
#endif
  int result;
  try {
    result = body(ctx);
  } catch (...) {
    result = onFault;
  }
#ifndef ZKM_NO_FAULT_TRAP
  t_innermost = outer;
#endif
  return result;
}

}  // namespace platform
