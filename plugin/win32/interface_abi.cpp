// The host's view of CInterfaceTemplate on 32-bit Windows.
//
// The host, built with Microsoft's compiler, may construct, copy, assign and
// destroy a CInterfaceTemplate through the exported members and read the
// exported virtual table. Those names are not what GCC produces, so the
// members are plain thiscall functions here (this in ECX, the callee pops the
// stack arguments; constructors and assignment return this in EAX), mapped to
// the decorated names by zkm410.def. The exported table is the abstract
// class's own: slot 0 its scalar deleting destructor, slots 1..6 the pure
// operations, which answer 0 instead of ending the process.
//
// The jobs themselves are CBizDownload objects with GCC's table, whose slot 0
// is CBizDownload::ScalarDeletingDestructor below.
#include <new>

#include "include/zkm410.h"
#include "platform/guard.h"
#include "plugin/download_job.h"

#define ZKM_HOST_THISCALL __attribute__((thiscall))

namespace {

constexpr unsigned kFreeObject = 0x1;  // bit 0 of the deleting destructor's flags
constexpr int kSlotCount = 7;

using Slot = void (*)();

}  // namespace

extern "C" {
extern const Slot ZkmInterfaceVftable[kSlotCount];
}

namespace {

void* InterfaceTable() { return const_cast<Slot*>(&ZkmInterfaceVftable[0]); }

// Every member the host can call runs under the catch-all guard.
template <class F>
void* GuardedPointer(F&& body) {
  void* result = nullptr;
  platform::Guarded([&] {
    result = body();
    return 1;
  });
  return result;
}

void* ZKM_HOST_THISCALL InterfaceScalarDeletingDestructor(void* self, unsigned flags);
int ZKM_HOST_THISCALL PureOperation0(void*) { return 0; }
int ZKM_HOST_THISCALL PureOperation1(void*, int) { return 0; }
int ZKM_HOST_THISCALL PureOperation2(void*, int, int) { return 0; }

}  // namespace

extern "C" {

// ??0CInterfaceTemplate@@QAE@XZ
void* ZKM_HOST_THISCALL ZkmInterfaceConstruct(void* self) {
  return GuardedPointer([&] {
    *static_cast<void**>(self) = InterfaceTable();
    return self;
  });
}

// ??0CInterfaceTemplate@@QAE@ABV0@@Z: the class has no data; only the table pointer is set.
void* ZKM_HOST_THISCALL ZkmInterfaceCopyConstruct(void* self, const void* /*other*/) {
  return ZkmInterfaceConstruct(self);
}

// ??1CInterfaceTemplate@@UAE@XZ: the non-deleting destructor; leaves the
// object as a bare CInterfaceTemplate, as the host compiler's would.
void ZKM_HOST_THISCALL ZkmInterfaceDestruct(void* self) {
  GuardedPointer([&] {
    *static_cast<void**>(self) = InterfaceTable();
    return self;
  });
}

// ??4CInterfaceTemplate@@QAEAAV0@ABV0@@Z: copies nothing, returns *this.
void* ZKM_HOST_THISCALL ZkmInterfaceAssign(void* self, const void* /*other*/) { return self; }

// ??_7CInterfaceTemplate@@6B@
extern const Slot ZkmInterfaceVftable[kSlotCount] = {
    reinterpret_cast<Slot>(&InterfaceScalarDeletingDestructor),  // 0 scalar deleting destructor
    reinterpret_cast<Slot>(&PureOperation1),                     // 1 Initialize(int)
    reinterpret_cast<Slot>(&PureOperation0),                     // 2 Connect()
    reinterpret_cast<Slot>(&PureOperation2),                     // 3 IsSupported(int, int)
    reinterpret_cast<Slot>(&PureOperation0),                     // 4 Download()
    reinterpret_cast<Slot>(&PureOperation0),                     // 5 Stop()
    reinterpret_cast<Slot>(&PureOperation1),                     // 6 Timer(int)
};

}  // extern "C"

namespace {

void* ZKM_HOST_THISCALL InterfaceScalarDeletingDestructor(void* self, unsigned flags) {
  ZkmInterfaceDestruct(self);
  if (flags & kFreeObject)
    platform::Guarded([&] {
      ::operator delete(self);
      return 1;
    });
  return self;
}

}  // namespace

void* CBizDownload::ScalarDeletingDestructor(unsigned int flags) {
  void* const self = this;
  platform::Guarded([&] {
    this->~CBizDownload();
    return 1;
  });
  if (flags & kFreeObject)
    platform::Guarded([&] {
      ::operator delete(self);
      return 1;
    });
  return self;
}
