// The engine's first steps on a connection file, with the engine libraries
// loaded as the engine loads them (by their device names): VEXFile parses the
// file, confstore builds the connection's manager and authorises it. Each
// outcome goes to the record.
#pragma once

#include <vector>

namespace gvvexce {

// True when the connection was authorised.
bool openConnection(const std::vector<char>& bytes);

}  // namespace gvvexce
