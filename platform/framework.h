// The application-framework roles the plug-in's object model rests on: a
// root object class with a run-time class query, a virtual destructor and a
// serialisation hook. Strings, the hash map and the critical section of that
// framework are served by std::string, std::unordered_map and lock.h.
#pragma once

namespace platform {

struct RuntimeClass {
  const char* className;
};

class CObject {
 public:
  virtual const RuntimeClass* GetRuntimeClass() const { return &kRootClass; }
  virtual ~CObject() = default;
  virtual void Serialize(void* /*archive*/) {}

 protected:
  static constexpr RuntimeClass kRootClass{"CObject"};
};

}  // namespace platform

using platform::CObject;
