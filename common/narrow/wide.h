// The wrappers' UTF-16 copy of a narrow argument, shared by their sources.
#pragma once

#include "common/narrow/narrow.h"

namespace korvel::narrow::detail {

// A UTF-16 copy that goes back by itself; `ok()` tells a failed conversion
// of a non-null text.
class Wide {
 public:
  explicit Wide(const char* text) : text_(text), wide_(ToWideTemp(text)) {}
  ~Wide() { ReleaseWideTemp(wide_); }
  Wide(const Wide&) = delete;
  Wide& operator=(const Wide&) = delete;
  bool ok() const { return text_ == nullptr || wide_ != nullptr; }
  const char16_t* get() const { return wide_; }
  char16_t* mutableText() { return wide_; }

 private:
  const char* text_;
  char16_t* wide_;
};

}  // namespace korvel::narrow::detail
