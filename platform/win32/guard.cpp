// The catch-all guard on Windows.
//
// C++ exceptions are caught with try/catch. Structured exceptions raised by
// the processor (access violation, integer division by zero, illegal
// instruction, ...) are trapped by a vectored exception handler: it runs
// first, before any frame-based handler, and when the faulting thread is
// inside a guard it resumes that guard's innermost frame with
// __builtin_longjmp. The frame-based exception chain (fs:[0] on x86) is put
// back as it was at guard entry, so handlers registered inside the abandoned
// body are forgotten. Every other exception code (C++ throws of other
// runtimes, debugger notices, a fault outside every guard) is left to the
// handlers that come after.
//
// Not trapped: stack overflow (the guard page would have to be re-armed on a
// stack that is already exhausted).
#include <windows.h>

#include "platform/guard.h"

namespace platform {
namespace {

#ifndef ZKM_NO_FAULT_TRAP
struct GuardFrame {
  void* jump[5];  // __builtin_setjmp buffer: frame, resume address, stack
  void* exceptionChain;
  GuardFrame* outer;
};

INIT_ONCE g_installOnce = INIT_ONCE_STATIC_INIT;
DWORD g_tlsSlot = TLS_OUT_OF_INDEXES;
PVOID g_handler = nullptr;

bool IsProcessorFault(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_IN_PAGE_ERROR:
    case EXCEPTION_DATATYPE_MISALIGNMENT:
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_PRIV_INSTRUCTION:
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_INT_OVERFLOW:
    case EXCEPTION_FLT_DENORMAL_OPERAND:
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
    case EXCEPTION_FLT_INEXACT_RESULT:
    case EXCEPTION_FLT_INVALID_OPERATION:
    case EXCEPTION_FLT_OVERFLOW:
    case EXCEPTION_FLT_STACK_CHECK:
    case EXCEPTION_FLT_UNDERFLOW:
      return true;
    default:
      return false;
  }
}

void* ExceptionChain() {
#  if defined(__i386__)
  void* head;
  __asm__ volatile("movl %%fs:0, %0" : "=r"(head));
  return head;
#  else
  return nullptr;  // table-based unwinding: no chain in the thread block
#  endif
}

void RestoreExceptionChain(void* head) {
#  if defined(__i386__)
  __asm__ volatile("movl %0, %%fs:0" : : "r"(head) : "memory");
#  else
  (void)head;
#  endif
}

LONG CALLBACK OnException(EXCEPTION_POINTERS* info) {
  if (info == nullptr || info->ExceptionRecord == nullptr) return EXCEPTION_CONTINUE_SEARCH;
  if (!IsProcessorFault(info->ExceptionRecord->ExceptionCode)) return EXCEPTION_CONTINUE_SEARCH;
  const DWORD lastError = ::GetLastError();
  auto* frame = static_cast<GuardFrame*>(::TlsGetValue(g_tlsSlot));
  ::SetLastError(lastError);
  if (frame == nullptr) return EXCEPTION_CONTINUE_SEARCH;
  RestoreExceptionChain(frame->exceptionChain);
  __builtin_longjmp(frame->jump, 1);
}

BOOL CALLBACK Install(PINIT_ONCE, PVOID, PVOID*) {
  g_tlsSlot = ::TlsAlloc();
  if (g_tlsSlot != TLS_OUT_OF_INDEXES) g_handler = ::AddVectoredExceptionHandler(1, OnException);
  return TRUE;
}

bool Installed() {
  ::InitOnceExecuteOnce(&g_installOnce, Install, nullptr, nullptr);
  return g_handler != nullptr;
}

// The handler lives in this module: it must be gone before the module is
// unloaded, or the next fault anywhere in the process would jump into freed
// code.
struct Uninstaller {
  ~Uninstaller() {
    if (g_handler != nullptr) ::RemoveVectoredExceptionHandler(g_handler);
    g_handler = nullptr;
  }
} g_uninstaller;

// Kept out of line so that the resume point of __builtin_setjmp belongs to a
// frame of its own.
__attribute__((noinline)) int TrappedCall(int (*body)(void*), void* ctx, int onFault) noexcept {
  volatile int faultResult = onFault;
  GuardFrame frame;
  frame.outer = static_cast<GuardFrame*>(::TlsGetValue(g_tlsSlot));
  frame.exceptionChain = ExceptionChain();
  if (__builtin_setjmp(frame.jump) != 0) {
    // Resumed by the handler after a fault in the body.
    ::TlsSetValue(g_tlsSlot, frame.outer);
    return faultResult;
  }
  ::TlsSetValue(g_tlsSlot, &frame);
  int result;
  try {
    result = body(ctx);
  } catch (...) {
    result = onFault;
  }
  ::TlsSetValue(g_tlsSlot, frame.outer);
  return result;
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
  if (Installed()) return TrappedCall(body, ctx, onFault);
#endif
  try {
    return body(ctx);
  } catch (...) {
    return onFault;
  }
}

}  // namespace platform
