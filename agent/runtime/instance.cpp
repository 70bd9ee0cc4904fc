// The runtime instance service (KVLVP): start-up information, the exit code
// and the agent executable's module information.
#include "agent/runtime/internal.h"

#include <cstring>

namespace kvl {
namespace {

// Keeps the one runtime instance of the process and serves it through a table of functions that
// read and write its values by numeric id. The values live in three places: the pair and the exit
// code in the instance itself, the module information behind detail::moduleInformation, and the
// rest in the RuntimeInfo that target->info points to. Ids of that last group return RT_INVALID
// while the pointer is null. Nothing here takes a lock.
RuntimeInstance instance;

int Vp_getInstance(RuntimeInstance** out) {
  if (!out) return RT_INVALID;
  *out = &instance;
  return RT_OK;
}

// A 32-bit word from the caller's data.
uint32_t wordAt(const void* data, size_t index) {
  uint32_t word;
  // Copied with memcpy because the caller's data need not be aligned for a 32-bit read; index 1
  // takes bytes 4 to 7.
  std::memcpy(&word, static_cast<const char*>(data) + index * sizeof word, sizeof word);
  return word;
}

int Vp_setInfo(RuntimeInstance* target, uint32_t id, const void* data, size_t size) {
  if (!target) return RT_INVALID;
  if (id == kInfoPair) {
    if (!data) return RT_INVALID;
    target->pair[0] = wordAt(data, 0);
    target->pair[1] = wordAt(data, 1);
    return RT_OK;
  }
  if (id != kInfoInstances && id != kInfoCommandLine && id != kInfoShowCommand &&
      (id < kInfoSpareFirst || id > kInfoSpareLast)) {
    return RT_UNSUPPORTED;  // id 3 is read-only; 3001..3998 have no extension table
  }
  RuntimeInfo* info = target->info;
  if (!info) return RT_INVALID;
  // Handled before the null check below, so null is accepted as a command line. The text must
  // outlive its use, since it is not copied.
  if (id == kInfoCommandLine) {
    info->commandLine = static_cast<const char*>(data);  // the pointer itself
    return RT_OK;
  }
  if (!data) return RT_INVALID;
  if (id == kInfoInstances) {
    if (size < 2 * sizeof(void*)) return RT_NOT_FOUND;
    std::memcpy(&info->instance, data, sizeof(void*));
    std::memcpy(&info->previousInstance, static_cast<const char*>(data) + sizeof(void*),
                sizeof(void*));
    return RT_OK;
  }
  uint32_t word = wordAt(data, 0);
  if (id == kInfoShowCommand) {
    info->showCommand = word;
  } else {
    // The id check above keeps this subtraction from wrapping; kInfoSpareFirst itself gives slot
    // 0.
    info->spare[id - kInfoSpareFirst] = word;
  }
  return RT_OK;
}

int Vp_getInfo(RuntimeInstance* target, uint32_t id, void* buffer, size_t size) {
  if (!target || !buffer) return RT_INVALID;
  if (id == kInfoPair) {
    std::memcpy(buffer, target->pair, sizeof target->pair);
    return RT_OK;
  }
  // Answered before the info check, since the module information does not depend on target->info.
  if (id == kInfoModule) {
    if (size < sizeof(ModuleInformation)) return RT_NOT_FOUND;
    return detail::moduleInformation(*static_cast<ModuleInformation*>(buffer));
  }
  if (id != kInfoInstances && id != kInfoCommandLine && id != kInfoShowCommand &&
      (id < kInfoSpareFirst || id > kInfoSpareLast)) {
    return RT_UNSUPPORTED;
  }
  RuntimeInfo* info = target->info;
  if (!info) return RT_INVALID;
  auto* out = static_cast<char*>(buffer);
  if (id == kInfoInstances) {
    if (size < 2 * sizeof(void*)) return RT_NOT_FOUND;
    std::memcpy(out, &info->instance, sizeof(void*));
    std::memcpy(out + sizeof(void*), &info->previousInstance, sizeof(void*));
    return RT_OK;
  }
  if (id == kInfoCommandLine) {
    // The command line and the single words need an exact size, while the module and two-pointer
    // ids accept a larger buffer.
    if (size != sizeof(void*)) return RT_NOT_FOUND;
    std::memcpy(out, &info->commandLine, sizeof(void*));
    return RT_OK;
  }
  if (size != sizeof(uint32_t)) return RT_NOT_FOUND;
  uint32_t word = id == kInfoShowCommand ? info->showCommand : info->spare[id - kInfoSpareFirst];
  std::memcpy(out, &word, sizeof word);
  return RT_OK;
}

int Vp_setExitCode(RuntimeInstance* target, uint32_t code) {
  if (!target) return RT_INVALID;
  target->exitCode = code;
  return RT_OK;
}

int Vp_getExitCode(RuntimeInstance* target, uint32_t* code) {
  if (!target || !code) return RT_INVALID;
  *code = target->exitCode;
  return RT_OK;
}

// Entries follow the member order of InstanceService; the second slot is null and must not be
// called.
InstanceService table = {Vp_getInstance, nullptr,        Vp_setInfo,
                         Vp_getInfo,     Vp_setExitCode, Vp_getExitCode};

}  // namespace

InstanceService* detail::instanceTable() { return &table; }
RuntimeInstance* detail::theInstance() { return &instance; }

}  // namespace kvl
