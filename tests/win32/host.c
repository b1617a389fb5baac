/* A download host in C, standing in for the factory host.
 *
 * It sees the plug-in only as the factory host does: it loads the library at
 * run time, finds the exports by name, gives each job a host callback object
 * with a hand-made virtual table and drives the job by slot number alone,
 * never through a C++ class. Built with the 32-bit MinGW-w64 compiler it runs
 * under Wine against zkm410.dll; built natively it drives libzkm410.so the same
 * way, so the reports of both builds can be compared line by line.
 *
 *   zkm410-host LIBRARY abi
 *   zkm410-host LIBRARY stop bridge|serial PORT_INDEX
 *   zkm410-host LIBRARY peer PORT_INDEX                 (Windows: scripted bridge peer)
 *   zkm410-host LIBRARY download bridge|serial PORT_INDEX PACKAGE PHONES PAUSE_SCALE LOG
 *
 * download writes every report to LOG as "code<TAB>percent<TAB>text" lines.
 * Natively, serial mode opens the device pattern in ZKM_HOST_SERIAL_PATTERN.
 *
 * Exit status 0 when every check passed. Every scenario is bounded by a
 * watchdog: a hung operation ends the process with status 3.
 */
#if defined(_WIN32)
#  include <winsock2.h>
#  include <windows.h>
#else
#  include <dlfcn.h>
#  include <pthread.h>
#  include <time.h>
#  include <unistd.h>
#endif
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* ---- calling conventions and slots ------------------------------------- */

#if defined(_WIN32) && defined(__i386__)
#  define HOST_THISCALL __attribute__((thiscall))
#  define HOST_CDECL __attribute__((cdecl))
/* Windows host ABI: one slot for the scalar deleting destructor. */
enum { kFirstOperationSlot = 1 };
#else
#  define HOST_THISCALL
#  define HOST_CDECL
/* Itanium ABI (Linux): the virtual destructor takes slots 0 and 1. */
enum { kFirstOperationSlot = 2 };
#endif

/* Operations by their number in the host interface (slot order on Windows). */
enum Operation { OP_INITIALIZE = 1, OP_CONNECT, OP_IS_SUPPORTED, OP_DOWNLOAD, OP_STOP, OP_TIMER };

typedef void*(HOST_THISCALL* DeletingDestructorSlot)(void* self, unsigned flags);
typedef int(HOST_THISCALL* Operation0)(void* self);
typedef int(HOST_THISCALL* Operation1)(void* self, int a);
typedef int(HOST_THISCALL* Operation2)(void* self, int a, int b);

typedef int(HOST_CDECL* NewDllFn)(void* host, void** job, int portIndex);
typedef int(HOST_CDECL* DeleteDllFn)(void** job);
typedef int(HOST_CDECL* GetDefinedDataFn)(unsigned type, int* value, char* text);
typedef int(HOST_CDECL* GetParameterFn)(void);
typedef int(HOST_CDECL* SetParameterFn)(int type, int value);
typedef int(HOST_CDECL* PreviousLoadFn)(const char* path);
typedef int(HOST_CDECL* SetIntFn)(int value);
typedef int(HOST_CDECL* SetTextFn)(const char* text);
typedef const char*(HOST_CDECL* DescribeFn)(int code);
typedef int(HOST_CDECL* TextOfPortFn)(int portIndex, char* text, int size);
typedef void(HOST_CDECL* TraceProc)(void* context, int portIndex, const char* line);
typedef int(HOST_CDECL* SetTraceCallbackFn)(TraceProc proc, void* context);

static NewDllFn pNewDll;
static DeleteDllFn pDeleteDll;
static GetDefinedDataFn pGetDefinedData;
static GetParameterFn pGetParameter;
static SetParameterFn pSetParameter;
static PreviousLoadFn pPreviousLoad;
static SetIntFn pZkmSetPauseScale;
static SetTextFn pZkmSetSerialDevicePattern;
static SetTextFn pZkmSetBridgeListenAddress;
static SetIntFn pZkmLastResult;
static DescribeFn pZkmDescribeResult;
static DescribeFn pZkmLastResultName;
static TextOfPortFn pZkmLastResultDetail;
static SetTraceCallbackFn pZkmSetTraceCallback;
static TextOfPortFn pZkmPortProblem;

static int g_failures;

#define CHECK(cond, ...)                          \
  do {                                            \
    if (!(cond)) {                                \
      ++g_failures;                               \
      printf("FAIL %s:%d: ", __FILE__, __LINE__); \
      printf(__VA_ARGS__);                        \
      printf("\n");                               \
      fflush(stdout);                             \
    }                                             \
  } while (0)

static void* SlotOf(void* object, int slot) { return (*(void***)object)[slot]; }
static void* OperationSlot(void* job, enum Operation op) { return SlotOf(job, kFirstOperationSlot + (int)op - 1); }

#if defined(_WIN32) && defined(__i386__)
/* Calls fn as thiscall (self in ECX, args pushed right to left) and stores in
 * *leftover the bytes the callee left on the stack: 0 when it popped exactly
 * its own arguments, as a thiscall callee must. The stack is restored either
 * way. */
int ZkmCallThiscall(void* fn, void* self, int argCount, const int* args, int* leftover);
__asm__(
    ".text\n"
    ".globl _ZkmCallThiscall\n"
    "_ZkmCallThiscall:\n"
    "  pushl %ebp\n"
    "  movl %esp, %ebp\n"
    "  pushl %ebx\n"
    "  pushl %esi\n"
    "  pushl %edi\n"
    "  movl 16(%ebp), %ebx\n" /* argCount */
    "  movl 20(%ebp), %edi\n" /* args */
    "  movl %esp, %esi\n"
    "1:\n"
    "  testl %ebx, %ebx\n"
    "  jz 2f\n"
    "  decl %ebx\n"
    "  pushl (%edi,%ebx,4)\n"
    "  jmp 1b\n"
    "2:\n"
    "  movl 12(%ebp), %ecx\n" /* self */
    "  call *8(%ebp)\n"
    "  movl %esi, %edx\n"
    "  subl %esp, %edx\n"
    "  movl %esi, %esp\n"
    "  movl 24(%ebp), %ecx\n"
    "  movl %edx, (%ecx)\n"
    "  popl %edi\n"
    "  popl %esi\n"
    "  popl %ebx\n"
    "  popl %ebp\n"
    "  ret\n");
#endif

/* A slot call whose stack discipline is checked where it can be. */
static int CallChecked(void* fn, void* self, int argCount, const int* args, const char* what) {
#if defined(_WIN32) && defined(__i386__)
  int leftover = -1;
  int r = ZkmCallThiscall(fn, self, argCount, args, &leftover);
  CHECK(leftover == 0, "%s: callee left %d bytes on the stack (not thiscall)", what, leftover);
  return r;
#else
  (void)what;
  switch (argCount) {
    case 0:
      return ((Operation0)fn)(self);
    case 1:
      return ((Operation1)fn)(self, args[0]);
    default:
      return ((Operation2)fn)(self, args[0], args[1]);
  }
#endif
}

/* ---- threads, time, watchdog ------------------------------------------- */

static void SleepMs(unsigned ms) {
#if defined(_WIN32)
  Sleep(ms);
#else
  usleep(ms * 1000u);
#endif
}

static unsigned long NowMs(void) {
#if defined(_WIN32)
  return GetTickCount();
#else
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (unsigned long)ts.tv_sec * 1000ul + (unsigned long)(ts.tv_nsec / 1000000);
#endif
}

typedef void (*ThreadBody)(void* arg);
typedef struct {
  ThreadBody body;
  void* arg;
#if defined(_WIN32)
  HANDLE handle;
#else
  pthread_t thread;
#endif
} Thread;

#if defined(_WIN32)
static DWORD WINAPI ThreadMain(LPVOID p) {
  Thread* t = (Thread*)p;
  t->body(t->arg);
  return 0;
}
#else
static void* ThreadMain(void* p) {
  Thread* t = (Thread*)p;
  t->body(t->arg);
  return NULL;
}
#endif

static void StartThread(Thread* t, ThreadBody body, void* arg) {
  t->body = body;
  t->arg = arg;
#if defined(_WIN32)
  t->handle = CreateThread(NULL, 0, ThreadMain, t, 0, NULL);
#else
  pthread_create(&t->thread, NULL, ThreadMain, t);
#endif
}

static void JoinThread(Thread* t) {
#if defined(_WIN32)
  WaitForSingleObject(t->handle, INFINITE);
  CloseHandle(t->handle);
#else
  pthread_join(t->thread, NULL);
#endif
}

static unsigned g_watchdogSeconds;
static volatile int g_watchdogArmed;
static Thread g_watchdog; /* outlives main's frame: the thread may read it late */

static void Watchdog(void* arg) {
  (void)arg;
  g_watchdogArmed = 1;
  SleepMs(g_watchdogSeconds * 1000u);
  printf("FAIL watchdog: scenario still running after %u s\n", g_watchdogSeconds);
  fflush(stdout);
  _Exit(3);
}

/* ---- the host callback object ------------------------------------------ */

enum { kMaxReports = 32768, kTextBytes = 128, kCallbackMagic = 0x484F5354 /* "HOST" */ };

typedef struct {
  int code;
  int percent;
  char text[kTextBytes];
} Report;

typedef struct HostCallback {
  const void* const* vtable; /* first word: the table, as the library expects */
  int magic;
  int faultOnStatus; /* the host's OnStatus itself faults */
  int wrongSelf;     /* calls that did not arrive with this object in ECX */
  int exCalls;       /* OnStatusEx calls (never expected) */
  int count;
  Report reports[kMaxReports];
  FILE* log;
} HostCallback;

static int HOST_THISCALL OnReserved(HostCallback* self) {
  (void)self;
  return 0;
}

static int HOST_THISCALL OnStatus(HostCallback* self, int code, int percent, const char* text) {
  if (self == NULL || self->magic != kCallbackMagic) {
    /* Without the right object there is nowhere to record it. */
    printf("FAIL OnStatus called with a foreign object %p\n", (void*)self);
    fflush(stdout);
    ++g_failures;
    return 0;
  }
  if (self->faultOnStatus) {
    volatile int* nowhere = NULL;
    *nowhere = code; /* an access violation inside the host's callback */
  }
  if (self->count < kMaxReports) {
    Report* r = &self->reports[self->count];
    r->code = code;
    r->percent = percent;
    snprintf(r->text, sizeof r->text, "%s", text != NULL ? text : "(null)");
  }
  ++self->count;
  if (self->log != NULL) {
    fprintf(self->log, "%d\t%d\t%s\n", code, percent, text != NULL ? text : "(null)");
    fflush(self->log);
  }
  return 1;
}

static int HOST_THISCALL OnStatusEx(HostCallback* self, int code, int percent, const char* text) {
  (void)code;
  (void)percent;
  (void)text;
  if (self != NULL && self->magic == kCallbackMagic) ++self->exCalls;
  return 1;
}

static const void* const kCallbackTable[3] = {(const void*)OnReserved, (const void*)OnStatus, (const void*)OnStatusEx};

static HostCallback* NewCallback(void) {
  HostCallback* cb = (HostCallback*)calloc(1, sizeof(HostCallback));
  if (cb == NULL) {
    printf("FAIL out of memory\n");
    exit(2);
  }
  cb->vtable = kCallbackTable;
  cb->magic = kCallbackMagic;
  return cb;
}

/* ---- loading ------------------------------------------------------------ */

#if defined(_WIN32)
static HMODULE g_library;
static void* Find(const char* name) { return (void*)GetProcAddress(g_library, name); }
#else
static void* g_library;
static void* Find(const char* name) { return dlsym(g_library, name); }
#endif

static int Load(const char* path) {
#if defined(_WIN32)
  g_library = LoadLibraryA(path);
#else
  g_library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
#endif
  if (g_library == NULL) {
    printf("FAIL cannot load %s\n", path);
    return 0;
  }
  pNewDll = (NewDllFn)Find("NewDll");
  pDeleteDll = (DeleteDllFn)Find("DeleteDll");
  pGetDefinedData = (GetDefinedDataFn)Find("GetDefinedData");
  pGetParameter = (GetParameterFn)Find("GetParameter");
  pSetParameter = (SetParameterFn)Find("SetParameter");
  pPreviousLoad = (PreviousLoadFn)Find("PreviousLoad");
  pZkmSetPauseScale = (SetIntFn)Find("ZkmSetPauseScale");
  pZkmSetSerialDevicePattern = (SetTextFn)Find("ZkmSetSerialDevicePattern");
  pZkmSetBridgeListenAddress = (SetTextFn)Find("ZkmSetBridgeListenAddress");
  pZkmLastResult = (SetIntFn)Find("ZkmLastResult");
  pZkmDescribeResult = (DescribeFn)Find("ZkmDescribeResult");
  pZkmLastResultName = (DescribeFn)Find("ZkmLastResultName");
  pZkmLastResultDetail = (TextOfPortFn)Find("ZkmLastResultDetail");
  pZkmSetTraceCallback = (SetTraceCallbackFn)Find("ZkmSetTraceCallback");
  pZkmPortProblem = (TextOfPortFn)Find("ZkmPortProblem");
  if (!pNewDll || !pDeleteDll || !pGetDefinedData || !pGetParameter || !pSetParameter || !pPreviousLoad ||
      !pZkmSetPauseScale || !pZkmSetSerialDevicePattern || !pZkmSetBridgeListenAddress || !pZkmLastResult ||
      !pZkmDescribeResult || !pZkmLastResultName || !pZkmLastResultDetail || !pZkmSetTraceCallback ||
      !pZkmPortProblem) {
    printf("FAIL an export is missing\n");
    return 0;
  }
  return 1;
}

/* ---- job helpers -------------------------------------------------------- */

static int Op0(void* job, enum Operation op) { return ((Operation0)OperationSlot(job, op))(job); }
static int Op1(void* job, enum Operation op, int a) { return ((Operation1)OperationSlot(job, op))(job, a); }

static void* NewJob(HostCallback* cb, int portIndex) {
  void* job = NULL;
  int r = pNewDll(cb, &job, portIndex);
  CHECK(r == 1 && job != NULL, "NewDll(port %d) = %d", portIndex, r);
  return job;
}

static void DeleteJob(void** job) {
  int r = pDeleteDll(job);
  CHECK(r == 1 && *job == NULL, "DeleteDll = %d, job %p", r, *job);
}

typedef struct {
  void* job;
  int result;
  unsigned long endMs;
} ConnectRun;

static void ConnectBody(void* p) {
  ConnectRun* run = (ConnectRun*)p;
  run->result = Op0(run->job, OP_CONNECT);
  run->endMs = NowMs();
}

static int LastReportIsRunFinished(const HostCallback* cb) {
  if (cb->count == 0 || cb->count > kMaxReports) return 0;
  const Report* r = &cb->reports[cb->count - 1];
  return r->code == 16 && r->percent == 0 && r->text[0] == '\0';
}

/* ---- scenario: the binary interface without a phone ------------------- */

static void CheckIdentity(void) {
  char text[16];
  int value = 77;
  memset(text, 'x', sizeof text);
  CHECK(pGetDefinedData(0, &value, text) == 1 && strcmp(text, "ZKM410") == 0 && value == 77, "type 0");
  CHECK(pGetDefinedData(0, &value, NULL) == 0, "type 0 with a null text");
  CHECK(pGetDefinedData(1, &value, text) == 1 && strcmp(text, "IM") == 0 && value == 77, "type 1");
  strcpy(text, "keep");
  CHECK(pGetDefinedData(2, &value, text) == 1 && value == 0 && strcmp(text, "keep") == 0, "type 2");
  value = 5;
  CHECK(pGetDefinedData(3, &value, NULL) == 1 && value == 0, "type 3");
  CHECK(pGetDefinedData(4, &value, NULL) == 1 && value == 1, "type 4");
  CHECK(pGetDefinedData(4, NULL, text) == 0, "type 4 with a null value");
  CHECK(pGetDefinedData(5, &value, text) == 0, "type 5");
  CHECK(pGetParameter() == 1, "GetParameter");
  CHECK(pSetParameter(5, 9) == 1 && pSetParameter(20, 7) == 1, "SetParameter 5 and 20");
  /* A hardware fault inside an export: the text pointer is no memory. */
  CHECK(pGetDefinedData(0, &value, (char*)16) == 0, "fault inside GetDefinedData is trapped");
  CHECK(pZkmSetPauseScale(-1) == -1, "negative pause scale refused");
  CHECK(pZkmSetPauseScale(0) == 100 && pZkmSetPauseScale(100) == 0, "pause scale round trip");
#if defined(_WIN32)
  CHECK(pZkmSetSerialDevicePattern("/dev/ttyS%u") == 0, "Windows ignores the device pattern");
#endif
  CHECK(pZkmSetBridgeListenAddress("localhost") == 0 && pZkmSetBridgeListenAddress("127.0.0.1") == 1, "listen address");
  CHECK(pZkmLastResult(0) == -1 && pZkmLastResult(17) == -1, "last result outside 1..16");
  {
    char text[64] = "x";
    CHECK(pZkmLastResultName(0) != NULL && pZkmLastResultName(0)[0] == 0 && pZkmLastResultName(17)[0] == 0,
          "no row name outside 1..16");
    CHECK(pZkmLastResultDetail(17, text, sizeof text) == -1 && pZkmLastResultDetail(1, NULL, 8) == -1,
          "no detail outside 1..16 or without a buffer");
    CHECK(pZkmPortProblem(0, text, sizeof text) == 0 && text[0] == 0, "no port problem outside 1..16");
  }
  CHECK(pZkmDescribeResult(3055) != NULL && strstr(pZkmDescribeResult(3055), "reserved") != NULL,
        "3055 names the reserve");
  CHECK(pZkmDescribeResult(123456) != NULL && strstr(pZkmDescribeResult(123456), "123456") != NULL,
        "an unknown code names its number");
  CHECK(pPreviousLoad("C:\\Station\\Firmware\\NoSuch.BIN") == 1, "PreviousLoad");
}

#if defined(_WIN32) && defined(__i386__)
/* The exported members of CInterfaceTemplate under the host compiler's names. */
static void CheckExportedClass(void) {
  void* table = Find("??_7CInterfaceTemplate@@6B@");
  void* ctor = Find("??0CInterfaceTemplate@@QAE@XZ");
  void* copy = Find("??0CInterfaceTemplate@@QAE@ABV0@@Z");
  void* dtor = Find("??1CInterfaceTemplate@@UAE@XZ");
  void* assign = Find("??4CInterfaceTemplate@@QAEAAV0@ABV0@@Z");
  CHECK(table && ctor && copy && dtor && assign, "decorated class exports");
  if (!(table && ctor && copy && dtor && assign)) return;

  void* a[2] = {NULL, NULL};
  void* b[2] = {NULL, NULL};
  int arg = (int)(intptr_t)a;
  CHECK(CallChecked(ctor, a, 0, NULL, "default constructor") == (int)(intptr_t)a, "constructor returns this");
  CHECK(a[0] == table, "constructor sets the exported table");
  CHECK(CallChecked(copy, b, 1, &arg, "copy constructor") == (int)(intptr_t)b && b[0] == table, "copy constructor");
  b[0] = (void*)0x1234;
  CHECK(CallChecked(assign, b, 1, &arg, "assignment") == (int)(intptr_t)b && b[0] == (void*)0x1234,
        "assignment returns this and copies nothing");
  CallChecked(dtor, a, 0, NULL, "destructor");
  CHECK(a[0] == table, "destructor leaves a bare interface");

  /* The abstract table: pure operations answer 0 with the right stack discipline. */
  void** slots = (void**)table;
  int args[2] = {3, 0};
  CHECK(CallChecked(slots[1], a, 1, args, "pure Initialize") == 0, "pure Initialize answers 0");
  CHECK(CallChecked(slots[2], a, 0, args, "pure Connect") == 0, "pure Connect answers 0");
  CHECK(CallChecked(slots[3], a, 2, args, "pure IsSupported") == 0, "pure IsSupported answers 0");
  CHECK(CallChecked(slots[6], a, 1, args, "pure Timer") == 0, "pure Timer answers 0");
  /* Slot 0 without the free bit: destroys, keeps the memory, returns this. */
  args[0] = 0;
  CHECK(CallChecked(slots[0], a, 1, args, "interface destructor slot") == (int)(intptr_t)a,
        "interface slot 0 returns this");
}
#endif

static int RunAbi(void) {
  CheckIdentity();
#if defined(_WIN32) && defined(__i386__)
  CheckExportedClass();
#endif

  HostCallback* cb = NewCallback();
  void* sentinel = (void*)0x5A5A;
  void* job = sentinel;
  CHECK(pNewDll(NULL, &job, 1) == 0 && job == sentinel, "NewDll with a null host object");

  job = NewJob(cb, 1);
  if (job == NULL) return 1;
  int args[2];
  args[0] = 3;
  args[1] = 99;
  CHECK(CallChecked(OperationSlot(job, OP_IS_SUPPORTED), job, 2, args, "IsSupported") == 1, "IsSupported(3)");
  args[0] = 2;
  CHECK(CallChecked(OperationSlot(job, OP_IS_SUPPORTED), job, 2, args, "IsSupported") == 0, "IsSupported(2)");
  args[0] = 0;
  CHECK(CallChecked(OperationSlot(job, OP_TIMER), job, 1, args, "Timer") == 1, "Timer(0)");
  args[0] = 1;
  CHECK(CallChecked(OperationSlot(job, OP_TIMER), job, 1, args, "Timer") == 1, "Timer(1)");
  args[0] = 2;
  CHECK(CallChecked(OperationSlot(job, OP_TIMER), job, 1, args, "Timer") == 0, "Timer(2)");
  CHECK(CallChecked(OperationSlot(job, OP_STOP), job, 0, args, "Stop") == 1, "Stop");

  /* Never initialised: Connect answers at once with the one report 16. */
  unsigned long start = NowMs();
  CHECK(CallChecked(OperationSlot(job, OP_CONNECT), job, 0, args, "Connect") == 1, "Connect");
  CHECK(NowMs() - start < 2000, "uninitialised Connect returns at once");
  CHECK(cb->count == 1 && LastReportIsRunFinished(cb), "one report (16, 0, \"\"), got %d", cb->count);
  CHECK(cb->exCalls == 0, "OnStatusEx is never called");

  DeleteJob(&job);
  CHECK(pDeleteDll(&job) == 0, "DeleteDll of a null job pointer");

#if defined(_WIN32)
  /* The host's own delete: slot 0 with bit 0 set destroys and frees the job. */
  job = NewJob(cb, 2);
  if (job != NULL) {
    args[0] = 1;
    CHECK(CallChecked(SlotOf(job, 0), job, 1, args, "deleting destructor") == (int)(intptr_t)job,
          "slot 0 returns the object");
  }
#endif

  /* A host whose OnStatus faults: the library traps it and goes on. */
  HostCallback* faulty = NewCallback();
  faulty->faultOnStatus = 1;
  job = NewJob(faulty, 3);
  if (job != NULL) {
    CHECK(Op0(job, OP_CONNECT) == 1, "Connect with a faulting host callback");
    DeleteJob(&job);
  }
  printf("abi: %d failure(s)\n", g_failures);
  return g_failures == 0 ? 0 : 1;
}

/* ---- scenario: Stop ends a waiting Connect ----------------------------- */

static int ModeOf(const char* text) {
  if (strcmp(text, "serial") == 0) return 1;
  if (strcmp(text, "bridge") == 0) return 2;
  printf("FAIL unknown mode %s\n", text);
  exit(2);
}

static int RunStop(int mode, int portIndex) {
  CHECK(pPreviousLoad("no-such-package.bin") == 1, "PreviousLoad");
  pSetParameter(1, mode);
  pZkmSetPauseScale(100);
  HostCallback* cb = NewCallback();
  void* job = NewJob(cb, portIndex);
  if (job == NULL) return 1;
  CHECK(Op1(job, OP_INITIALIZE, 0) == 1, "Initialize");

  ConnectRun run = {job, -1, 0};
  Thread t;
  StartThread(&t, ConnectBody, &run);
  SleepMs(1500);
  CHECK(run.endMs == 0, "Connect still waiting for the phone");
  unsigned long stopAt = NowMs();
  CHECK(Op0(job, OP_STOP) == 1, "Stop");
  JoinThread(&t);
  unsigned long took = run.endMs - stopAt;
  CHECK(run.result == 1, "Connect after Stop answers 1, got %d", run.result);
  CHECK(took < 2500, "Connect ended %lu ms after Stop", took);
  CHECK(cb->count == 1 && LastReportIsRunFinished(cb), "one report (16, 0, \"\"), got %d", cb->count);
  /* Stopped: the next Connect answers at once. */
  CHECK(Op0(job, OP_CONNECT) == 1 && cb->count == 2, "Connect of a stopped job");
  DeleteJob(&job);
  printf("stop (%s): %d failure(s), Connect ended %lu ms after Stop\n", mode == 1 ? "serial" : "bridge", g_failures,
         took);
  return g_failures == 0 ? 0 : 1;
}

/* ---- scenario: a scripted bridge peer (Windows Sockets) ---------------- */

#if defined(_WIN32)
typedef struct {
  int tcpPort;
  int gotOpen;  /* received exactly 0B 0A 00 00 00 */
  int gotFrame; /* then a frame of the library (type 0x00 or 0x01) */
  unsigned char firstFrame[6];
} PeerRun;

static int RecvAll(SOCKET s, unsigned char* p, int n) {
  while (n > 0) {
    int r = recv(s, (char*)p, n, 0);
    if (r <= 0) return 0;
    p += r;
    n -= r;
  }
  return 1;
}

static void PeerBody(void* p) {
  PeerRun* run = (PeerRun*)p;
  SleepMs(1500); /* the job first sees no bridge (the port has "gone") */
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons((u_short)run->tcpPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  SOCKET s = INVALID_SOCKET;
  for (int attempt = 0; attempt < 100; ++attempt) {
    s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (connect(s, (struct sockaddr*)&addr, sizeof addr) == 0) break;
    closesocket(s);
    s = INVALID_SOCKET;
    SleepMs(100);
  }
  if (s == INVALID_SOCKET) return;
  DWORD bound = 5000;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, (const char*)&bound, sizeof bound);
  unsigned char open[5];
  static const unsigned char kOpen[5] = {0x0B, 0x0A, 0x00, 0x00, 0x00};
  if (RecvAll(s, open, 5) && memcmp(open, kOpen, 5) == 0) {
    run->gotOpen = 1;
    static const unsigned char kAnswer[4] = {0x0B, 0x00, 0x00, 0x00};
    send(s, (const char*)kAnswer, 4, 0);
    /* The Boot ROM stage starts talking: a write or a read request. */
    if (RecvAll(s, run->firstFrame, 5) && (run->firstFrame[0] == 0x00 || run->firstFrame[0] == 0x01)) run->gotFrame = 1;
  }
  /* The phone goes away in the middle of the handshake. */
  closesocket(s);
}

static int RunPeer(int portIndex) {
  CHECK(pPreviousLoad("no-such-package.bin") == 1, "PreviousLoad (starts Windows Sockets)");
  pSetParameter(1, 2);
  pZkmSetPauseScale(1);
  HostCallback* cb = NewCallback();
  void* job = NewJob(cb, portIndex);
  if (job == NULL) return 1;
  CHECK(Op1(job, OP_INITIALIZE, 0) == 1, "Initialize");

  PeerRun peer;
  memset(&peer, 0, sizeof peer);
  peer.tcpPort = portIndex + 40 + 3960;
  Thread t;
  StartThread(&t, PeerBody, &peer);
  CHECK(Op0(job, OP_CONNECT) == 1, "Connect with the scripted bridge");
  JoinThread(&t);
  CHECK(peer.gotOpen, "the bridge received the open message 0B 0A 00 00 00");
  CHECK(peer.gotFrame, "the Boot ROM stage sent a frame (first byte %02X)", peer.firstFrame[0]);
  CHECK(LastReportIsRunFinished(cb), "Connect ends with report 16");
  int before = cb->count;
  CHECK(Op0(job, OP_DOWNLOAD) == 0, "Download after a lost phone fails");
  for (int i = before; i < cb->count && i < kMaxReports; ++i)
    CHECK(strncmp(cb->reports[i].text, "Waiting for Reset", 17) != 0, "no countdown after a failed download");
  DeleteJob(&job);

  /* The slot's listener was released: a new job on the port can listen again. */
  job = NewJob(cb, portIndex);
  if (job != NULL) {
    memset(&peer, 0, sizeof peer);
    peer.tcpPort = portIndex + 40 + 3960;
    CHECK(Op1(job, OP_INITIALIZE, 0) == 1, "Initialize (second job)");
    StartThread(&t, PeerBody, &peer);
    CHECK(Op0(job, OP_CONNECT) == 1, "Connect (second job)");
    JoinThread(&t);
    CHECK(peer.gotOpen, "second job accepted the bridge");
    DeleteJob(&job);
  }
  printf("peer: %d failure(s)\n", g_failures);
  return g_failures == 0 ? 0 : 1;
}
#endif

/* ---- scenario: phones downloaded against the simulated phone ---------- */

/* Trace lines through the callback: counted per port index. */
typedef struct {
  int lines;
  int wrongPort;
  int portIndex;
  int sawBootRom;
} TraceCount;

static void HOST_CDECL CountTrace(void* context, int portIndex, const char* line) {
  TraceCount* t = (TraceCount*)context;
  ++t->lines;
  if (portIndex != t->portIndex) ++t->wrongPort;
  if (strcmp(line, "Connecting to BootROM...\n") == 0) t->sawBootRom = 1;
}

static int RunDownload(int mode, int portIndex, const char* package, int phones, int pauseScale, const char* logPath) {
  CHECK(pPreviousLoad(package) == 1, "PreviousLoad");
  pSetParameter(1, mode);
  pZkmSetPauseScale(pauseScale);
#if !defined(_WIN32)
  /* POSIX serial mode: where the simulated phone publishes its line. */
  const char* pattern = getenv("ZKM_HOST_SERIAL_PATTERN");
  if (mode == 1 && pattern != NULL) CHECK(pZkmSetSerialDevicePattern(pattern) == 1, "serial device pattern");
#endif
  HostCallback* cb = NewCallback();
  cb->log = fopen(logPath, "wb"); /* LF only, as on Linux */
  if (cb->log == NULL) {
    printf("FAIL cannot write %s\n", logPath);
    return 1;
  }
  void* job = NewJob(cb, portIndex);
  if (job == NULL) return 1;
  CHECK(Op1(job, OP_INITIALIZE, 0) == 1, "Initialize");
  TraceCount trace = {0, 0, portIndex, 0};
  CHECK(pZkmSetTraceCallback(CountTrace, &trace) == 1, "trace callback set");
  int downloaded = 0;
  for (int phone = 1; phone <= phones; ++phone) {
    fprintf(cb->log, "# phone %d: Connect\n", phone);
    CHECK(Op0(job, OP_CONNECT) == 1, "phone %d: Connect", phone);
    CHECK(LastReportIsRunFinished(cb), "phone %d: Connect ends with report 16", phone);
    fprintf(cb->log, "# phone %d: Download\n", phone);
    int first = cb->count;
    int r = Op0(job, OP_DOWNLOAD);
    CHECK(r == 1, "phone %d: Download answered %d", phone, r);
    int last = pZkmLastResult(portIndex);
    CHECK(r == 1 ? last == 0 : last > 0, "phone %d: last result %d after Download %d", phone, last, r);
    {
      char detail[256] = "x";
      const char* name = pZkmLastResultName(portIndex);
      int length = pZkmLastResultDetail(portIndex, detail, sizeof detail);
      CHECK(r == 1 ? strcmp(name, "PORT_OK") == 0 && length == 0 && detail[0] == 0 : name[0] != 0 && length > 0,
            "phone %d: row %s, detail \"%s\" after Download %d", phone, name, detail, r);
    }
    if (r != 1) continue;
    ++downloaded;
    /* The countdown: 80 reports (2, 100, "Waiting for Reset n sec..") n = 80..1. */
    int countdown = 0, expected = 80, ordered = 1;
    for (int i = first; i < cb->count && i < kMaxReports; ++i) {
      const Report* rep = &cb->reports[i];
      int n = 0;
      if (sscanf(rep->text, "Waiting for Reset %d sec..", &n) == 1) {
        if (n != expected || rep->code != 2 || rep->percent != 100) ordered = 0;
        --expected;
        ++countdown;
      }
    }
    CHECK(countdown == 80 && ordered, "phone %d: countdown of %d reports, in order: %d", phone, countdown, ordered);
  }
  CHECK(pZkmSetTraceCallback(NULL, NULL) == 1, "trace callback removed");
  CHECK(trace.lines > 0 && trace.sawBootRom && trace.wrongPort == 0,
        "trace lines through the callback: %d, the Boot ROM's seen %d, with another port index %d", trace.lines,
        trace.sawBootRom, trace.wrongPort);
  fprintf(cb->log, "# end\n");
  fclose(cb->log);
  cb->log = NULL;
  CHECK(cb->exCalls == 0, "OnStatusEx is never called");
  DeleteJob(&job);
  printf("download (%s): %d of %d phone(s) downloaded, %d report(s), %d failure(s)\n", mode == 1 ? "serial" : "bridge",
         downloaded, phones, cb->count, g_failures);
  return g_failures == 0 ? 0 : 1;
}

/* ---- main --------------------------------------------------------------- */

static void Usage(void) {
  printf(
      "usage: zkm410-host LIBRARY abi\n"
      "       zkm410-host LIBRARY stop bridge|serial PORT_INDEX\n"
      "       zkm410-host LIBRARY peer PORT_INDEX\n"
      "       zkm410-host LIBRARY download bridge|serial PORT_INDEX PACKAGE PHONES PAUSE_SCALE LOG\n");
}

int main(int argc, char** argv) {
  setvbuf(stdout, NULL, _IONBF, 0);
  if (argc < 3) {
    Usage();
    return 2;
  }
  const char* scenario = argv[2];
  g_watchdogSeconds = 60;
  if (strcmp(scenario, "download") == 0 && argc >= 8) {
    /* Two minutes a phone, and a second more a phone for every 2 MB of the
     * package: a large one takes minutes on a busy machine. */
    unsigned perPhone = 120u;
    FILE* package = fopen(argv[5], "rb");
    if (package != NULL) {
      if (fseek(package, 0, SEEK_END) == 0) {
        const long bytes = ftell(package);
        if (bytes > 0) perPhone += (unsigned)(bytes / 2000000L);
      }
      fclose(package);
    }
    g_watchdogSeconds = 60u + perPhone * (unsigned)atoi(argv[6]);
  }
  /* A thread can take a while to start under Wine; a scenario begins only once
   * its watchdog runs, and the process never ends while the thread is still
   * being set up. */
  StartThread(&g_watchdog, Watchdog, NULL);
  for (int waited = 0; !g_watchdogArmed; ++waited) {
    if (waited == 10000) {
      printf("FAIL the watchdog thread did not start\n");
      return 3;
    }
    SleepMs(1);
  }

  if (!Load(argv[1])) return 1;
  if (strcmp(scenario, "abi") == 0) return RunAbi();
  if (strcmp(scenario, "stop") == 0 && argc == 5) return RunStop(ModeOf(argv[3]), atoi(argv[4]));
#if defined(_WIN32)
  if (strcmp(scenario, "peer") == 0 && argc == 4) return RunPeer(atoi(argv[3]));
#endif
  if (strcmp(scenario, "download") == 0 && argc == 9)
    return RunDownload(ModeOf(argv[3]), atoi(argv[4]), argv[5], atoi(argv[6]), atoi(argv[7]), argv[8]);
  Usage();
  return 2;
}
