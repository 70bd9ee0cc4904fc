// Fuzz target for the XML reader, which reads the portal's answers: look-ups,
// element ends, inner texts, removals and the walk over arbitrary text.
#include "agent/runtime/xml_reader.h"

#include "fuzz/fuzz_device.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Each path is tried on every input, whatever the document holds. Some end in an unfinished step,
// such as "A'B[" and "A'B[#", so the path parser meets its own end of text too.
constexpr const char* kPaths[] = {
    "A",
    "A'B",
    "A'B[",
    "A'B['C",
    "A'B[#x",
    "A#x",
    "A'B'C#y",
    "A'B[#",
    "TarnelProtocol'ResponseAppData'AppDataSet'AppData'InName",
    "TarnelProtocol'ResponseAppData'AppDataSet'AppData['Details'FileType[#name",
    "TarnelProtocol#version",
    "Options'Location[",
    "Options'Dimension['Height",
};

int noteStart(kvl::XmlWalkContext*, const char*, kvl::PortalError* error) {
  error->code = 0;
  return 0;
}

// The tables are declared innermost first because each entry points to its children's table,
// followed by that table's entry count.
constexpr kvl::ElementHandler kLeaf[] = {
    {"C", kvl::XmlNoStart, kvl::XmlNoEnd, nullptr, 0, "A'B'C"}};
constexpr kvl::ElementHandler kMiddle[] = {{"B", noteStart, kvl::XmlNoEnd, kLeaf, 1, "A'B"}};
constexpr kvl::ElementHandler kTop[] = {{"A", noteStart, kvl::XmlNoEnd, kMiddle, 1, "A"}};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  useFuzzDevice();  // the ANSI code page comes from a device profile
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An empty input has no selector byte, and data + 1 would lie past its end.
  if (size == 0) return 0;
  // The first byte picks the occurrence, 0 to 3, and the rest is the document: a first byte of 6
  // asks for index 2.
  const int index = data[0] % 4;
  std::vector<char> text(data + 1, data + size);
  // The reader is given no length, so the text must end in a NUL.
  text.push_back(0);
  char* document = text.data();

  char buffer[512];
  for (const char* path : kPaths) {
    kvl::XmlGetValue(document, path, index, buffer, sizeof buffer);
    kvl::XmlGetValue(document, path, index, buffer, 3);
    // Set again for each path because the call receives its address; 16 is far below the buffer's
    // real 512 bytes.
    size_t capacity = 16;
    int found = 0, number = 0, flag = 0;
    kvl::XmlGetString(document, path, index, buffer, &capacity, &found);
    kvl::XmlGetInt(document, path, index, &number, &found);
    kvl::XmlGetBool(document, path, index, &flag);
    if (const char* element = kvl::XmlFind(document, path, index)) {
      kvl::XmlEndOfElement(element);
      kvl::XmlGetInnerText(element, buffer, sizeof buffer);
      kvl::XmlFindChild(element, "C", index);
    }
  }
  // The walk runs before the removals below, while the document is still whole.
  kvl::XmlWalkContext walk{document, "A'B'C", nullptr, nullptr};
  kvl::XmlDispatch(&walk, kTop, 1);

  // Remove elements one by one, then look again.
  for (int i = 0; i < 64; ++i) {
    // A is tried only when no A'B could be removed; the loop ends once neither is, or after 64
    // rounds.
    if (kvl::XmlRemoveElement(document, "A'B", 0) == 0 &&
        kvl::XmlRemoveElement(document, "A", 0) == 0)
      break;
    kvl::XmlGetValue(document, "A'B'C", 0, buffer, sizeof buffer);
  }

  // A fresh copy of the input, since the removals have changed the first one.
  std::vector<char> copy(data + 1, data + size);
  copy.push_back(0);
  const size_t length = kvl::XmlDecodeEntities(copy.data(), copy.size() - 1);
  if (length > copy.size() - 1) __builtin_trap();  // decoding never lengthens
  return 0;
}
