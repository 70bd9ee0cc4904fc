// Blocks the agent hands to its controller window for release (the launch
// completion's block, freed on the controller's private message 1044). Only
// a block registered here may be released that way, so a message naming any
// other address, or the same block twice, frees nothing.
#pragma once

namespace kvl {

// Records a block as handed over; false when it is already recorded.
bool RegisterOutstandingBlock(const void* block);
// Takes a recorded block off the table: true only when it was recorded (the
// caller then owns it and releases it), false for anything else.
bool TakeOutstandingBlock(const void* block);

}  // namespace kvl
