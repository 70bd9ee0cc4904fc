// A handle that closes itself, for the kernel tests.
#pragma once

#include <ce/base.h>

namespace ce::kernel::testing {

struct Owned {
  HANDLE h = nullptr;
  explicit Owned(HANDLE handle) : h(handle) {}
  ~Owned() {
    if (h) CloseHandle(h);
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
};

}  // namespace ce::kernel::testing
