// "Not available" bodies of the functions other areas provide (see pending.h).
#include "agent/shell/pending.h"

#include "common/narrow/narrow.h"

namespace kvl {

// --- Application entries ------------------------------------------------------------

// No entry is made on the device for the application.
void CreateMenuEntries(AgentState*, AppDataRecord*, const AppDataDescriptor*) {
  DebugTrace("CreateMenuEntries: not available");
}
void CreateDesktopEntries(AgentState*, AppDataRecord*, const AppDataDescriptor*) {
  DebugTrace("CreateDesktopEntries: not available");
}
void CreateWbtAppEntry(AgentState*, AppDataRecord*, const AppDataDescriptor*) {
  DebugTrace("CreateWbtAppEntry: not available");
}

}  // namespace kvl
