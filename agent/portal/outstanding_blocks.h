// Blocks the agent hands to its own windows with a private message (the
// launch completion's block, freed on the controller's message 1044; the
// answer a property page fills; the status popup's texts). Only a block
// registered here may be used that way, so a message naming any other
// address, or the same block twice, touches nothing. Such a message is taken
// only from this process: another program can post any number.
#pragma once

namespace kvl {

// Records a block as handed over; false when it is already recorded.
bool RegisterOutstandingBlock(const void* block);
// Takes a recorded block off the table: true only when it was recorded (the
// caller then owns it and releases it), false for anything else.
bool TakeOutstandingBlock(const void* block);
// Whether the message the calling thread handles now came from this process.
bool MessageFromOwnProcess();

}  // namespace kvl
