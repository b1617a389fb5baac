// The built libzkm410.so as a host meets it: loaded with dlopen, its dynamic
// symbol table holding exactly the host interface, and a job driven only
// through the exported functions and the job's virtual table by slot.
#include <dlfcn.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "include/zkm410.h"
#include "plugin/recording_host.h"

namespace {

// Checks the built library from outside, first by listing its defined dynamic names with nm, then
// by loading it with dlopen and playing the host. The fixture owns the library handle for one
// test, Export turns exported names into function pointers, and SlotOf takes member functions out
// of the job's virtual table. NewDll must have made the job before a slot is called, and DeleteDll
// must run before TearDown unloads the code the job runs.
std::set<std::string> DefinedDynamicSymbols(const char* path) {
  std::set<std::string> names;
  const std::string command = std::string("nm -D --defined-only '") + path + "'";
  FILE* nm = popen(command.c_str(), "r");
  if (nm == nullptr) return names;
  char text[512];
  while (std::fgets(text, sizeof text, nm) != nullptr) {
    std::istringstream fields(text);
    std::string address, type, name;
    // A line holds three fields, so one such as "0000000000001139 T NewDll" yields NewDll; a line
    // with fewer fields is skipped.
    if (fields >> address >> type >> name) names.insert(name);
  }
  // A non-zero status means nm itself failed, for instance on a wrong path, which tells that case
  // from a library without symbols.
  EXPECT_EQ(pclose(nm), 0);
  return names;
}

TEST(LibrarySymbols, DynamicSymbolsAreExactlyTheHostInterface) {
  const std::set<std::string> expected = {
      "NewDll", "DeleteDll", "GetDefinedData", "GetParameter", "SetParameter", "PreviousLoad", "ZkmSetPauseScale",
      "ZkmSetSerialDevicePattern", "ZkmSetBridgeListenAddress", "ZkmLastResult", "ZkmDescribeResult",
      "ZkmLastResultName", "ZkmLastResultDetail", "ZkmSetTraceCallback", "ZkmPortProblem",
      // CInterfaceTemplate: constructors, copy constructors, destructors,
      // copy assignment and its virtual table.
      "_ZN18CInterfaceTemplateC1Ev", "_ZN18CInterfaceTemplateC2Ev", "_ZN18CInterfaceTemplateC1ERKS_",
      "_ZN18CInterfaceTemplateC2ERKS_", "_ZN18CInterfaceTemplateD0Ev", "_ZN18CInterfaceTemplateD1Ev",
      "_ZN18CInterfaceTemplateD2Ev", "_ZN18CInterfaceTemplateaSERKS_", "_ZTV18CInterfaceTemplate"};
  // Equality of the sets fails both ways: on an export that is gone and on an internal name that
  // has become visible.
  EXPECT_EQ(DefinedDynamicSymbols(ZKM410_PATH), expected);
}

// Slots of the job's virtual table (Itanium layout: two destructor slots).
enum Slot { kCompleteDtor, kDeletingDtor, kInitialize, kConnect, kIsSupported, kDownload, kStop, kTimer };
using SlotNoArg = int (*)(void* self);
using SlotOneArg = int (*)(void* self, int);
using SlotTwoArgs = int (*)(void* self, int, int);

// Nothing checks F against the slot: the caller must pick the alias with the right argument count
// and pass the object itself as the first argument.
template <class F>
F SlotOf(void* object, Slot slot) {
  // The object's first word points at its first virtual function, so kInitialize, which is 2, is
  // the entry after both destructors.
  void** table = *static_cast<void***>(object);
  return reinterpret_cast<F>(table[slot]);
}

class LoadedLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    library_ = dlopen(ZKM410_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library_, nullptr) << dlerror();
  }
  void TearDown() override {
    // TearDown also runs when the assertion in SetUp has failed, and the handle is null then.
    if (library_ != nullptr) dlclose(library_);
  }
  template <class F>
  F Export(const char* name) {
    void* p = dlsym(library_, name);
    // A missing name gives a null pointer here; the HasFailure check in the test stops it before
    // anything is called through that pointer.
    EXPECT_NE(p, nullptr) << name;
    return reinterpret_cast<F>(p);
  }

  void* library_ = nullptr;
};

TEST_F(LoadedLibrary, HostDrivesAJobThroughExportsAndSlots) {
  auto newDll = Export<int (*)(CHostCallback*, void**, int)>("NewDll");
  auto deleteDll = Export<int (*)(void**)>("DeleteDll");
  auto getDefinedData = Export<int (*)(unsigned, int*, char*)>("GetDefinedData");
  auto setParameter = Export<int (*)(int, int)>("SetParameter");
  auto previousLoad = Export<int (*)(const char*)>("PreviousLoad");
  auto setPauseScale = Export<int (*)(int)>("ZkmSetPauseScale");
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(dlsym(library_, "_Z8PortOpenPljj"), nullptr);  // internals stay hidden

  char model[8] = {};
  int value = 0;
  EXPECT_EQ(getDefinedData(0, &value, model), 1);
  EXPECT_STREQ(model, "ZKM410");
  EXPECT_EQ(getDefinedData(4, &value, nullptr), 1);
  EXPECT_EQ(value, 1);
  // The answer is the scale that was in force before the call, so 100 is the starting value.
  EXPECT_EQ(setPauseScale(0), 100);
  EXPECT_EQ(previousLoad(""), 1);
  EXPECT_EQ(setParameter(1, ZKM_MODE_BRIDGE), 1);

  zkmtest::RecordingHost host;
  void* job = nullptr;
  ASSERT_EQ(newDll(&host, &job, 2), 1);
  ASSERT_NE(job, nullptr);

  EXPECT_EQ(SlotOf<SlotOneArg>(job, kInitialize)(job, 0), 1);
  EXPECT_EQ(SlotOf<SlotTwoArgs>(job, kIsSupported)(job, 3, 0), 1);
  EXPECT_EQ(SlotOf<SlotTwoArgs>(job, kIsSupported)(job, 2, 0), 0);
  EXPECT_EQ(SlotOf<SlotOneArg>(job, kTimer)(job, 0), 1);
  EXPECT_EQ(SlotOf<SlotOneArg>(job, kTimer)(job, 1), 1);
  EXPECT_EQ(SlotOf<SlotOneArg>(job, kTimer)(job, 2), 0);
  EXPECT_EQ(SlotOf<SlotNoArg>(job, kDownload)(job), 0);  // no package loaded
  EXPECT_EQ(SlotOf<SlotNoArg>(job, kStop)(job), 1);
  EXPECT_EQ(SlotOf<SlotNoArg>(job, kConnect)(job), 1);  // stopped: straight to its report
  EXPECT_EQ(host.Reports(), std::vector<zkmtest::Report>{zkmtest::kRunFinished});

  EXPECT_EQ(deleteDll(&job), 1);
  EXPECT_EQ(job, nullptr);
  // The first DeleteDll set the pointer to null, so a second call is refused instead of deleting
  // the job twice.
  EXPECT_EQ(deleteDll(&job), 0);
}

}  // namespace
