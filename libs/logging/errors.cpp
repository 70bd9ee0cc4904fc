// Error objects and their typed arguments, deep copies, and the process-wide
// slot that keeps the last reported error.
#include "libs/logging/internal.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// Builds error objects out of single malloc blocks, copies them deeply and keeps one copy as the
// last error of the process. Arguments are made first and handed to VEXClientError_create, which
// takes ownership even when it fails. Storing and fetching both go through logging::deepCopy, so
// the slot shares no memory with its callers. The slot's lock covers the exchange of the pointer
// and the copying done while fetching.
ErrorArgument* newArgument(int32_t type, const void* data, size_t size) {
  auto* argument = static_cast<ErrorArgument*>(std::malloc(sizeof(ErrorArgument) + size));
  if (argument == nullptr) return nullptr;
  argument->type = type;
  argument->size = static_cast<int32_t>(size);
  std::memcpy(argument->data, data, size);
  return argument;
}

VEXClientError* newError(int32_t code, int32_t count) {
  size_t bytes = sizeof(VEXClientError) + sizeof(ErrorArgument*) * static_cast<size_t>(count);
  // Zeroed memory makes each argument pointer null, so an error that is only partly filled can be
  // passed to VEXClientError_destroy.
  auto* error = static_cast<VEXClientError*>(std::calloc(1, bytes));
  if (error == nullptr) return nullptr;
  error->code = code;
  error->argumentCount = count;
  return error;
}

// Re-creates an argument by its type; any other type, and null, copy as null.
ErrorArgument* copyArgument(const ErrorArgument* argument) {
  if (argument == nullptr || argument->size < 0) return nullptr;
  switch (argument->type) {
    case ERROR_ARGUMENT_WIDE_TEXT:
    case ERROR_ARGUMENT_TEXT:
    case ERROR_ARGUMENT_INTEGER:
      return newArgument(argument->type, argument->data, static_cast<size_t>(argument->size));
    default:
      return nullptr;
  }
}

// The last stored error. Despite the name of its setter it is one slot for
// the whole process; the lock keeps two reporters from tearing it.
struct Slot {
  std::mutex lock;
  VEXClientError* error = nullptr;
  // Unloading the library empties the slot.
  ~Slot() {
    VEXClientError_destroy(error);
    error = nullptr;
  }
};

Slot& slot() {
  // Built on first use; the language makes this initialization run once even when threads race to
  // it.
  static Slot instance;
  return instance;
}

}  // namespace

namespace logging {

VEXClientError* deepCopy(const VEXClientError* error) {
  if (error == nullptr || error->argumentCount < 0) return nullptr;
  VEXClientError* copy = newError(error->code, error->argumentCount);
  if (copy == nullptr) return nullptr;
  copy->reserved1 = error->reserved1;
  copy->reserved2 = error->reserved2;
  for (int32_t i = 0; i < error->argumentCount; ++i) {
    copy->arguments[i] = copyArgument(error->arguments[i]);
    // A null copy has two meanings: an unknown type, which is accepted, or a known type that could
    // not be copied, which gives up the whole copy. The type range tells them apart.
    if (error->arguments[i] != nullptr && copy->arguments[i] == nullptr &&
        error->arguments[i]->type >= ERROR_ARGUMENT_WIDE_TEXT &&
        error->arguments[i]->type <= ERROR_ARGUMENT_INTEGER) {
      VEXClientError_destroy(copy);  // out of memory
      return nullptr;
    }
  }
  return copy;
}

}  // namespace logging

extern "C" {

ErrorArgument* ERROR_STRING(const char* text) {
  if (text == nullptr) return nullptr;
  return newArgument(ERROR_ARGUMENT_TEXT, text, std::strlen(text) + 1);
}

ErrorArgument* ERROR_WCSTRING(const char16_t* text) {
  if (text == nullptr) return nullptr;
  size_t length = 0;
  while (text[length] != 0) ++length;
  // The size is in bytes with the terminator: u"xy" gives (2 + 1) * 2 = 6.
  return newArgument(ERROR_ARGUMENT_WIDE_TEXT, text, (length + 1) * sizeof(char16_t));
}

ErrorArgument* ERROR_INT(int32_t value) {
  return newArgument(ERROR_ARGUMENT_INTEGER, &value, sizeof value);
}

VEXClientError* VEXClientError_create(int32_t code, int32_t argumentCount, ...) {
  if (argumentCount < 0) return nullptr;
  va_list list;
  va_start(list, argumentCount);
  VEXClientError* error = newError(code, argumentCount);
  for (int32_t i = 0; i < argumentCount; ++i) {
    ErrorArgument* argument = va_arg(list, ErrorArgument*);
    // The loop runs even without an error object, because each argument already belongs to this
    // call and has to be freed.
    if (error != nullptr) {
      error->arguments[i] = argument;
    } else {
      std::free(argument);
    }
  }
  va_end(list);
  return error;
}

void VEXClientError_destroy(VEXClientError* error) {
  if (error == nullptr) return;
  for (int32_t i = 0; i < error->argumentCount; ++i) std::free(error->arguments[i]);
  std::free(error);
}

void VEXClientError_setThreadErrorMessage(const VEXClientError* error) {
  VEXClientError* copy = logging::deepCopy(error);
  Slot& s = slot();
  VEXClientError* old;
  {
    // The copy is made before the lock and the old error is freed after it, so allocation never
    // holds up another reporter here.
    std::lock_guard guard(s.lock);
    old = s.error;
    s.error = copy;
  }
  VEXClientError_destroy(old);
}

VEXClientError* VEXClientError_getThreadErrorMessage(void) {
  Slot& s = slot();
  // The lock is held through the copy; otherwise a concurrent setter could free the stored error
  // while it is being read.
  std::lock_guard guard(s.lock);
  return logging::deepCopy(s.error);
}

}  // extern "C"
