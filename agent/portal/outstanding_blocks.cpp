// The table of blocks handed to the controller window for release.
#include "agent/portal/outstanding_blocks.h"

#include <ce/process.h>
#include <ce/user.h>

#include <mutex>
#include <unordered_set>

namespace kvl {
namespace {

std::mutex gLock;
std::unordered_set<const void*>* gBlocks = new std::unordered_set<const void*>;

}  // namespace

bool RegisterOutstandingBlock(const void* block) {
  if (block == nullptr) return false;
  std::lock_guard guard(gLock);
  return gBlocks->insert(block).second;
}

bool TakeOutstandingBlock(const void* block) {
  if (block == nullptr) return false;
  std::lock_guard guard(gLock);
  return gBlocks->erase(block) == 1;
}

bool MessageFromOwnProcess() {
  return ce::GetMessageSenderProcessId() == ce::GetCurrentProcessId();
}

}  // namespace kvl
