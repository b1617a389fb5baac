/* ZKM410 download plug-in: the interface a download host compiles against.
 *
 * The host calls PreviousLoad once with the firmware package path, sets the
 * transport mode with SetParameter(1, mode) (1 serial COM port, 2 TCP bridge,
 * the default), creates one job per port slot with NewDll and drives each job
 * through its virtual operations: Initialize, then phone after phone Connect
 * and Download; Stop (from another thread) ends a waiting Connect, and ends a
 * Boot ROM stage or Download in any wait or write within a fraction of a
 * second (the step ends with its code, the detail says "stopped by the
 * host"; a reset countdown ends early). DeleteDll destroys the job. Status
 * reaches the host through its callback object.
 */
#ifndef ZKM410_H
#define ZKM410_H

#if defined(_WIN32)
#  define ZKM_CALL __cdecl
#  if defined(ZKM410_BUILDING)
/* The module-definition file (plugin/win32/zkm410.def) names every
 * export, the class members under the host compiler's names. */
#    define ZKM_API
#  else
#    define ZKM_API __declspec(dllimport)
#  endif
#  if defined(_MSC_VER) || defined(__i386__) || defined(_M_IX86)
#    define ZKM_THISCALL __thiscall
#  else
#    define ZKM_THISCALL
#  endif
#else
#  define ZKM_CALL
#  define ZKM_API __attribute__((visibility("default")))
#  define ZKM_THISCALL
#endif

/* The host's status sink. Slot 0 is never called; the library calls slot 1,
 * OnStatus, for every report. The text is valid only during the call. */
class CHostCallback {
 public:
  virtual int ZKM_THISCALL Reserved() { return 0; }
  virtual int ZKM_THISCALL OnStatus(int code, int percent, const char* text) = 0;
  virtual int ZKM_THISCALL OnStatusEx(int code, int percent, const char* text) = 0;
};

/* Host codes passed to OnStatus. */
enum {
  ZKM_HOST_PROGRESS = 1,     /* percent of the current stage, empty text */
  ZKM_HOST_MESSAGE = 2,      /* stage message */
  ZKM_HOST_ERROR = 3,        /* "Error" */
  ZKM_HOST_RUN_FINISHED = 16 /* end of Connect */
};

/* Transport modes for SetParameter(1, mode). */
enum { ZKM_MODE_SERIAL = 1, ZKM_MODE_BRIDGE = 2 };

/* One download job per port slot. Every operation answers 1 or 0. */
#if defined(_WIN32) && !defined(_MSC_VER)
/* GCC and Clang lay out classes by the Itanium rules also for Windows, where
 * a virtual destructor takes two table slots; the host expects one. Here slot
 * 0 is therefore the scalar deleting destructor itself: it destroys the job
 * and, when bit 0 of flags is set, frees it. Jobs are destroyed only through
 * it (DeleteDll does), never with delete on this class. */
class ZKM_API CInterfaceTemplate {
 public:
  CInterfaceTemplate();
  CInterfaceTemplate(const CInterfaceTemplate& other);
  CInterfaceTemplate& operator=(const CInterfaceTemplate& other);

  virtual void* ZKM_THISCALL ScalarDeletingDestructor(unsigned int flags) = 0;
  virtual int ZKM_THISCALL Initialize(int reserved) = 0;
  virtual int ZKM_THISCALL Connect() = 0;
  virtual int ZKM_THISCALL IsSupported(int type, int reserved) = 0;
  virtual int ZKM_THISCALL Download() = 0;
  virtual int ZKM_THISCALL Stop() = 0;
  virtual int ZKM_THISCALL Timer(int action) = 0;

 protected:
  ~CInterfaceTemplate();
};
#else
class ZKM_API CInterfaceTemplate {
 public:
  CInterfaceTemplate();
  CInterfaceTemplate(const CInterfaceTemplate& other);
  virtual ~CInterfaceTemplate();
  CInterfaceTemplate& operator=(const CInterfaceTemplate& other);

  virtual int Initialize(int reserved) = 0;
  virtual int Connect() = 0;
  virtual int IsSupported(int type, int reserved) = 0;
  virtual int Download() = 0;
  virtual int Stop() = 0;
  virtual int Timer(int action) = 0;
};
#endif

extern "C" {

/* Creates the job of port slot portIndex (1..16) and stores it through job. */
ZKM_API int ZKM_CALL NewDll(CHostCallback* host, CInterfaceTemplate** job, int portIndex);
/* Destroys *job and sets it to null. */
ZKM_API int ZKM_CALL DeleteDll(CInterfaceTemplate** job);
/* Identity: type 0 model name "ZKM410", 1 "IM", 2..4 fixed values. */
ZKM_API int ZKM_CALL GetDefinedData(unsigned int type, int* value, char* text);
ZKM_API int ZKM_CALL GetParameter(void);
/* Type 1: transport mode; type 20: stored parameter; others ignored. */
ZKM_API int ZKM_CALL SetParameter(int type, int value);
/* The package path; 1 done, 3 sockets failed to start, 0 failed. */
ZKM_API int ZKM_CALL PreviousLoad(const char* packagePath);

/* Beyond the host interface: for test harnesses, the station and the demo. */
/* Scales every pause (100 real time, 0 none); previous value, -1 if refused. */
ZKM_API int ZKM_CALL ZkmSetPauseScale(int percent);
/* POSIX: device path pattern for serial mode, one %u (default /dev/ttyCOM%u). */
ZKM_API int ZKM_CALL ZkmSetSerialDevicePattern(const char* pattern);
/* Local IPv4 address the bridge listeners bind to (default 127.0.0.1). */
ZKM_API int ZKM_CALL ZkmSetBridgeListenAddress(const char* ipv4);
/* The code of the last Boot ROM stage or Download of the job of port index
 * 1..16 (0 success; codes in zkm410_results.h); -1 before any has run since
 * the job was made, or for an index outside 1..16. Any thread, any time. */
ZKM_API int ZKM_CALL ZkmLastResult(int portIndex);
/* A short English text for a result code: its step and meaning; an unknown
 * code gets a text naming the number. Never null. A known code's text is
 * static; an unknown one's stays valid until the calling thread asks again. */
ZKM_API const char* ZKM_CALL ZkmDescribeResult(int code);
/* The name of the table row (zkm410_results.h) that the last Boot ROM stage
 * or Download of the job of port index 1..16 raised ("FS_WRITE_FAILED"), so a
 * number that several rows share names its meaning; "PORT_OK" after a
 * success; "UNLISTED_AGENT_CODE" for an agent's own code the table lacks; ""
 * (never null) before any run since the job was made, or for an index outside
 * 1..16. Static text. Any thread, any time. */
ZKM_API const char* ZKM_CALL ZkmLastResultName(int portIndex);
/* One line of detail on that same outcome: the exchange that failed and what
 * was seen ("DA block write, block 67: no acknowledgement of the command (got
 * 0x69, wanted 0x5A)"); "" after a success. Copies it into text (cut to
 * size - 1 bytes, always NUL-terminated) and answers its full length (at most
 * 255); -1 for an index outside 1..16, before any run, or for a null text or
 * a size below 1. Any thread, any time. */
ZKM_API int ZKM_CALL ZkmLastResultDetail(int portIndex, char* text, int size);
/* Trace lines (the library's own commentary, at most 511 characters each)
 * go to proc instead of standard output, with the port index of the job
 * whose thread wrote the line (0 when none); the line is valid only during the
 * call. Calls come from the jobs' threads, several at the same time when
 * several jobs run. Null restores standard output. Once this returns, a
 * callback set before is never called again (calls under way have returned);
 * the callback must not call this function. Answers 1. */
typedef void(ZKM_CALL* ZkmTraceProc)(void* context, int portIndex, const char* line);
ZKM_API int ZKM_CALL ZkmSetTraceCallback(ZkmTraceProc proc, void* context);
/* Why the port of index 1..16 cannot work right now while Connect waits for
 * a phone: 0 when nothing is wrong (also for an index outside 1..16); 1 the
 * port is used by another program, 2 permission denied, 3 another open or
 * listen failure; with a one-line text ("bridge port 4003 is used by another
 * program", "/dev/ttyCOM43: permission denied") copied into text as for
 * ZkmLastResultDetail (text may be null). Cleared once the port opens or
 * listens again; Connect keeps trying. Any thread, any time. */
ZKM_API int ZKM_CALL ZkmPortProblem(int portIndex, char* text, int size);

} /* extern "C" */

#endif /* ZKM410_H */
