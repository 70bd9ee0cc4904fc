// The shared object name read from ELF images: the built libraries, and small
// images made here with one fault each, as a damaged or hostile file on the
// device would carry.
#include "shared_object_name.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <link.h>
#include <vector>

namespace ce::module::detail {
namespace {

// A minimal image: header, a loaded segment over the whole file at 0x1000, the
// dynamic segment, then the string table "\0libProbe.so\0".
struct Image {
  // The struct's own bytes serve as the file, so member order is file order and offsetof gives
  // file offsets. The header has to stay first, because an ELF file starts with it.
  ElfW(Ehdr) header{};
  ElfW(Phdr) segments[2]{};
  ElfW(Dyn) dynamic[4]{};
  // Offset 0 holds the empty string, the 11 characters of the name take offsets 1 to 11, and the
  // rest of the 16 bytes are zero, which ends the name.
  char strings[16] = "\0libProbe.so";

  // Differs from the file offset 0 of the same bytes, so a reader that took an address for an
  // offset would miss the string table.
  static constexpr uint64_t kBase = 0x1000;

  Image() {
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    // ElfW picks its 32-bit or 64-bit structures by the pointer size of the build, so the class
    // byte has to follow the same choice.
    header.e_ident[EI_CLASS] = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = ET_DYN;
    header.e_phoff = offsetof(Image, segments);
    header.e_phentsize = sizeof(ElfW(Phdr));
    header.e_phnum = 2;
    segments[0] = {};
    // p_offset stays 0, so address kBase + n lies at file offset n.
    segments[0].p_type = PT_LOAD;
    segments[0].p_vaddr = kBase;
    segments[0].p_filesz = sizeof(Image);
    segments[1] = {};
    segments[1].p_type = PT_DYNAMIC;
    segments[1].p_offset = offsetof(Image, dynamic);
    segments[1].p_filesz = sizeof dynamic;
    dynamic[0].d_tag = DT_STRTAB;
    // The string table is given by its loaded address, while the dynamic segment above is given by
    // file offset. Finding the name therefore takes a translation through the PT_LOAD segment.
    dynamic[0].d_un.d_ptr = kBase + offsetof(Image, strings);
    dynamic[1].d_tag = DT_STRSZ;
    dynamic[1].d_un.d_val = sizeof strings;
    dynamic[2].d_tag = DT_SONAME;
    // An offset into the string table: 1 skips the leading zero byte and lands on the "l" of the
    // name.
    dynamic[2].d_un.d_val = 1;
    dynamic[3].d_tag = DT_NULL;
  }

  // A view of this object, not a copy: it is valid only while the image lives and shows later
  // changes to it.
  std::span<const uint8_t> bytes() const {
    return {reinterpret_cast<const uint8_t*>(this), sizeof(Image)};
  }
};

TEST(SharedObjectNameTest, ReadsTheNameOfAWellFormedImage) {
  Image image;
  EXPECT_EQ(sharedObjectName(image.bytes()), "libProbe.so");
  // Cut short anywhere, the image gives no name rather than a wrong one.
  for (size_t size = 0; size < sizeof(Image); ++size) {
    // Either outcome is accepted, because a cut that removes only the zero bytes after the name's
    // terminator leaves the name itself whole.
    std::optional<std::string> name = sharedObjectName(image.bytes().first(size));
    EXPECT_TRUE(!name || *name == "libProbe.so") << size;
  }
}

TEST(SharedObjectNameTest, DamagedImagesGiveNoName) {
  struct Case {
    const char* name;
    std::function<void(Image&)> damage;
  };
  // The wrapping cases aim at bounds checks that add before they compare. With 64-bit structures,
  // e_phoff is 2^64 - 9 and the two program headers take 112 bytes, so the sum wraps to 103, which
  // looks as if it fitted in the 256-byte image. The case without a terminator fills strings[1] to
  // strings[15], leaving no zero byte up to the table's end. The last case writes DT_NULL, which
  // also ends the dynamic array ahead of the name entry.
  const Case cases[] = {
      {"not ELF", [](Image& i) { i.header.e_ident[0] = 'X'; }},
      {"other class",
       [](Image& i) { i.header.e_ident[EI_CLASS] = sizeof(void*) == 8 ? ELFCLASS32 : ELFCLASS64; }},
      {"other byte order", [](Image& i) { i.header.e_ident[EI_DATA] = ELFDATA2MSB; }},
      {"odd program header size", [](Image& i) { i.header.e_phentsize = 8; }},
      {"program headers past the end", [](Image& i) { i.header.e_phoff = ~uint64_t{0} - 8; }},
      {"huge program header count", [](Image& i) { i.header.e_phnum = 0xFFFF; }},
      {"no dynamic segment", [](Image& i) { i.segments[1].p_type = PT_NOTE; }},
      {"dynamic segment past the end", [](Image& i) { i.segments[1].p_offset = sizeof(Image); }},
      {"dynamic size wraps", [](Image& i) { i.segments[1].p_filesz = ~uint64_t{0}; }},
      {"no name", [](Image& i) { i.dynamic[2].d_tag = DT_NEEDED; }},
      {"no string table", [](Image& i) { i.dynamic[0].d_tag = DT_DEBUG; }},
      {"name after the table", [](Image& i) { i.dynamic[2].d_un.d_val = sizeof i.strings; }},
      {"name offset wraps", [](Image& i) { i.dynamic[2].d_un.d_val = ~uint64_t{0}; }},
      {"table outside every segment", [](Image& i) { i.dynamic[0].d_un.d_ptr = 0x10; }},
      {"table runs past the end", [](Image& i) { i.dynamic[1].d_un.d_val = 4096; }},
      {"table beyond the loaded bytes",
       [](Image& i) { i.segments[0].p_filesz = offsetof(Image, strings); }},
      {"segment offset wraps", [](Image& i) { i.segments[0].p_offset = ~uint64_t{0} - 4; }},
      {"name without its end", [](Image& i) { std::memset(i.strings + 1, 'x', 15); }},
      {"empty name", [](Image& i) { i.dynamic[2].d_un.d_val = 0; }},
      {"name is a path", [](Image& i) { std::memcpy(i.strings + 1, "/tmp/x.so", 10); }},
      {"no table size", [](Image& i) { i.dynamic[1].d_tag = DT_NULL; }},
  };
  for (const Case& c : cases) {
    // A new valid image for each case, so that a refusal can come only from that case's change.
    Image image;
    c.damage(image);
    EXPECT_EQ(sharedObjectName(image.bytes()), std::nullopt) << c.name;
  }
}

TEST(SharedObjectNameTest, ReadsBuiltLibrariesAndRefusesOtherFiles) {
  EXPECT_EQ(sharedObjectNameOf(CE_TEST_PROBE_LIBRARY), "AttachProbe.dll");
  EXPECT_EQ(sharedObjectNameOf(CE_TEST_PLAIN_LIBRARY), "libce_module_test_plain.so");
  // A program has no name of its own.
  EXPECT_EQ(sharedObjectNameOf("/proc/self/exe"), std::nullopt);
  // Three ways to have nothing to parse: a path that does not exist, a directory, and a device
  // that reads as empty. Each has to end in no name.
  EXPECT_EQ(sharedObjectNameOf("/nonexistent/lib.so"), std::nullopt);
  EXPECT_EQ(sharedObjectNameOf("/"), std::nullopt);
  EXPECT_EQ(sharedObjectNameOf("/dev/null"), std::nullopt);
}

}  // namespace
}  // namespace ce::module::detail
