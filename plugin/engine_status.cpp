// The engine's status side lives with the port registry: everything that
// reaches an engine through the registry (its virtual table included) links
// with the status road alone.
#include "plugin/engine.h"
#include "plugin/status.h"

CMTKClass::~CMTKClass() { Unregister(); }

void CMTKClass::NotifyStatus(int32_t, int32_t, std::string) {}
void CMTKClass::NotifyStatusEx(int32_t, int32_t, std::string) {}

void CMTKClass::Unregister() {
  if (portNumber_ != 0) UnregisterEngine(static_cast<uint32_t>(portNumber_), this);
}
