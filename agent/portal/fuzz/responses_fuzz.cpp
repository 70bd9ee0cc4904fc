// Fuzz target for the portal's application-set and reconnect answers and for
// a launch file's "AppData" element. Whatever the text, every reported record
// keeps its promises: NUL-terminated texts, at most ten client types, a file
// type list that closes on itself, and an element span inside the document.
#include "agent/portal/responses.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// The bounds of the text being walked, handed to inspect as its context. The end is one past the
// last byte, so an element may finish exactly on it.
struct Span {
  const char* begin;
  const char* end;
};

// The search is bounded by the array's size, so a text that lacks its NUL is caught without
// reading beyond the field.
bool terminated(const char* text, size_t size) { return std::memchr(text, 0, size) != nullptr; }

// A null descriptor means the walker reports an error, which must then carry a nonzero code.
// Otherwise the element's span is checked before its record.
int inspect(void* context, void* descriptor, kvl::PortalError* error) {
  const Span* document = static_cast<Span*>(context);
  if (descriptor == nullptr) {
    check(error != nullptr && error->code != 0 &&
          terminated(error->errorId, sizeof error->errorId));
    return 0;
  }
  const auto* d = static_cast<kvl::AppDataDescriptor*>(descriptor);
  check(d->elementStart >= document->begin && d->elementStart + d->elementLength <= document->end);
  check(d->elementLength >= 2 && d->elementStart[0] == '<' &&
        d->elementStart[d->elementLength - 1] == '>');
  // The record is untyped: its size is what tells a reconnect session from an application record,
  // so the cast depends on this test.
  if (d->recordSize == kvl::kReconnectSessionSize) {
    const auto* s = static_cast<kvl::ReconnectSession*>(d->record);
    check(terminated(s->inName, sizeof s->inName) && s->clientType == kvl::kClientTypeVex30);
    return 0;
  }
  const auto* r = static_cast<kvl::AppDataRecord*>(d->record);
  check(terminated(r->inName, sizeof r->inName) && terminated(r->fName, sizeof r->fName));
  check(terminated(r->icon, sizeof r->icon) &&
        terminated(r->publisherName, sizeof r->publisherName));
  check(r->clientTypeCount <= 10);
  int steps = 0;
  // The list is circular and its head sits in the record itself; an empty list points back to the
  // head and takes no step. The step limit turns a ring that never returns to the head into a
  // failure instead of a hang.
  for (const kvl::FileTypeLink* link = r->fileTypes.next; link != &r->fileTypes;
       link = link->next) {
    const auto* entry = reinterpret_cast<const kvl::FileTypeEntry*>(link);
    check(terminated(entry->extensions, sizeof entry->extensions) && link->next->previous == link);
    check(++steps < 100000);
  }
  return 0;
}

int cookie(uintptr_t, kvl::CookieSpans* spans, int) {
  check(spans->cookieStart != nullptr && spans->cookieLength > 0);
  // Nothing readable lives at address 7, so code that read through this pointer would normally
  // crash the run.
  spans->publisherStart = reinterpret_cast<const char*>(uintptr_t{7});
  return 0;
}

void walk(const uint8_t* data, size_t size, int (*walker)(kvl::XmlWalkContext*), const char* path,
          kvl::CookieCallback cookies) {
  std::string text(reinterpret_cast<const char*>(data), size);
  // The walkers take a C string, so the text is cut at its first NUL to make the span match it:
  // the five bytes "ab", NUL, "cd" leave a span of two.
  text.resize(std::strlen(text.c_str()));
  Span document{text.data(), text.data() + text.size()};
  kvl::AppDataWalkContext context{{text.data(), path, &document, inspect}, 0, cookies};
  walker(&context.walk);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  walk(data, size, kvl::WalkAppDataResponse, "TarnelProtocol'ResponseAppData'AppDataSet", cookie);
  walk(data, size, kvl::WalkReconnectResponse,
       "TarnelProtocol'ResponseReconnectSessionData'AppDataSet", nullptr);
  walk(data, size, kvl::WalkLaunchFileAppData, "AppData", cookie);
  return 0;
}
