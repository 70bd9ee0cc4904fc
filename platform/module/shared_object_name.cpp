// Reads a shared object's own name from its dynamic section, found through the
// program headers as the dynamic linker finds it (section headers may be
// stripped). Every offset comes from the file and is checked before use.
#include "shared_object_name.h"

#include <cstring>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ce::module::detail {
namespace {

using Header = ElfW(Ehdr);
using ProgramHeader = ElfW(Phdr);
using Dynamic = ElfW(Dyn);

#if __BYTE_ORDER == __LITTLE_ENDIAN
constexpr unsigned char kHostData = ELFDATA2LSB;
#else
constexpr unsigned char kHostData = ELFDATA2MSB;
#endif
// Records are copied straight into the host's own struct layouts, so an image of another word size
// or byte order could not be decoded.
constexpr unsigned char kHostClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;

// `count` records of T at `offset`, when they lie wholly inside the image.
template <typename T>
bool fits(std::span<const uint8_t> image, uint64_t offset, uint64_t count) {
  // Dividing the room instead of multiplying the count means a huge count cannot overflow. With
  // 100 bytes, offset 64 and 16-byte records, the room is 36 and 36 / 16 = 2, so two records fit
  // and three do not.
  if (offset > image.size()) return false;
  uint64_t room = image.size() - offset;
  return count <= room / sizeof(T);
}

template <typename T>
T recordAt(std::span<const uint8_t> image, uint64_t offset) {
  // Copied out because a file offset may leave the record misaligned for T. Bounds are not checked
  // here: the caller must have passed the range through fits first.
  T record;
  std::memcpy(&record, image.data() + offset, sizeof record);
  return record;
}

// The file offset of a loaded address, through the segment that holds it.
std::optional<uint64_t> fileOffsetOf(std::span<const uint8_t> image, const Header& header,
                                     uint64_t address) {
  for (uint64_t i = 0; i < header.e_phnum; ++i) {
    auto segment = recordAt<ProgramHeader>(image, header.e_phoff + i * sizeof(ProgramHeader));
    if (segment.p_type != PT_LOAD || address < segment.p_vaddr) continue;
    uint64_t into = address - segment.p_vaddr;
    // Bounded by the file size, since the zero-filled tail of a segment has no bytes in the file.
    // A segment at address 0x1000 and offset 0x400 turns address 0x1080 into 0x480. The result may
    // still lie past the image, so the caller checks it.
    if (into < segment.p_filesz && segment.p_offset <= UINT64_MAX - into)
      return segment.p_offset + into;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> sharedObjectName(std::span<const uint8_t> image) {
  if (!fits<Header>(image, 0, 1)) return std::nullopt;
  auto header = recordAt<Header>(image, 0);
  // The entry size must match because the loops step by sizeof(ProgramHeader). The table check
  // lets them and fileOffsetOf read entries without checking again.
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != kHostClass ||
      header.e_ident[EI_DATA] != kHostData || header.e_phentsize != sizeof(ProgramHeader) ||
      !fits<ProgramHeader>(image, header.e_phoff, header.e_phnum))
    return std::nullopt;

  std::optional<ProgramHeader> dynamic;
  for (uint64_t i = 0; i < header.e_phnum && !dynamic; ++i) {
    auto segment = recordAt<ProgramHeader>(image, header.e_phoff + i * sizeof(ProgramHeader));
    if (segment.p_type == PT_DYNAMIC) dynamic = segment;
  }
  if (!dynamic || !fits<Dynamic>(image, dynamic->p_offset, dynamic->p_filesz / sizeof(Dynamic)))
    return std::nullopt;

  // Gathered in one pass because the tags may come in any order. The string table is given as an
  // address but the name as an offset into that table.
  std::optional<uint64_t> strings, stringsSize, name;
  for (uint64_t i = 0; i < dynamic->p_filesz / sizeof(Dynamic); ++i) {
    auto entry = recordAt<Dynamic>(image, dynamic->p_offset + i * sizeof(Dynamic));
    if (entry.d_tag == DT_NULL) break;
    if (entry.d_tag == DT_STRTAB) strings = entry.d_un.d_ptr;
    if (entry.d_tag == DT_STRSZ) stringsSize = entry.d_un.d_val;
    if (entry.d_tag == DT_SONAME) name = entry.d_un.d_val;
  }
  // A name offset below the table size keeps the later subspan in range and non-empty.
  if (!strings || !stringsSize || !name || *name >= *stringsSize) return std::nullopt;
  std::optional<uint64_t> table = fileOffsetOf(image, header, *strings);
  if (!table || !fits<char>(image, *table, *stringsSize)) return std::nullopt;

  // The name ends at its NUL, inside the string table.
  auto text = image.subspan(*table + *name, *stringsSize - *name);
  const void* end = std::memchr(text.data(), 0, text.size());
  if (!end) return std::nullopt;
  std::string result(reinterpret_cast<const char*>(text.data()),
                     static_cast<const uint8_t*>(end) - text.data());
  if (result.empty() || result.find('/') != std::string::npos) return std::nullopt;
  return result;
}

std::optional<std::string> sharedObjectNameOf(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // A directory can also be opened for reading, and mmap refuses a zero length, so both are turned
  // away first.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
    ::close(fd);
    return std::nullopt;
  }
  size_t size = static_cast<size_t>(st.st_size);
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (mapped == MAP_FAILED) return std::nullopt;
  // The result owns its characters, so it outlives the mapping released next.
  std::optional<std::string> name =
      sharedObjectName(std::span(static_cast<const uint8_t*>(mapped), size));
  ::munmap(mapped, size);
  return name;
}

}  // namespace ce::module::detail
