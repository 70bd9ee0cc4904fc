// Canonical names of (section, key) pairs from the built-in map and from the
// registry's map, and the string arena that holds the names built.
#include "libs/confstore/tests/registry_fixture.h"

#include <cstring>

namespace {

using namespace confstore_testing;
using ce::HKEY_LOCAL_MACHINE;

struct MapDeleter {
  void operator()(Canonicalizer* map) const { Canonicalizer_release(map); }
};
using MapPointer = std::unique_ptr<Canonicalizer, MapDeleter>;

TEST(StringArenaTest, BlocksAndLargeAllocations) {
  StringArena* arena = StringArena_create();
  ASSERT_NE(arena, nullptr);
  EXPECT_EQ(arena->newest, nullptr);
  // Taken from the end of the newest block's free area, downwards.
  auto* first = static_cast<unsigned char*>(StringArena_alloc(arena, 10));
  auto* second = static_cast<unsigned char*>(StringArena_alloc(arena, 20));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(second + 20, first);
  StringArenaBlock* small = arena->newest;
  // 5000 bytes get a block of their own; the next 10 bytes a new 2048-byte
  // block, even though the first block still has room.
  auto* large = static_cast<unsigned char*>(StringArena_alloc(arena, 5000));
  ASSERT_NE(large, nullptr);
  std::memset(large, 0xAB, 5000);
  StringArenaBlock* largeBlock = arena->newest;
  EXPECT_NE(largeBlock, small);
  auto* after = static_cast<unsigned char*>(StringArena_alloc(arena, 10));
  ASSERT_NE(after, nullptr);
  EXPECT_NE(arena->newest, largeBlock);
  EXPECT_NE(arena->newest, small);
  // A block fills exactly, then moves on.
  StringArenaBlock* current = arena->newest;
  EXPECT_NE(StringArena_alloc(arena, 2048 - 10), nullptr);
  EXPECT_EQ(arena->newest, current);
  EXPECT_NE(StringArena_alloc(arena, 2), nullptr);
  EXPECT_NE(arena->newest, current);
  // Far too large: none, and the arena still works.
  EXPECT_EQ(StringArena_alloc(arena, SIZE_MAX - 8), nullptr);
  char16_t* copy = StringArena_copy(arena, u"text");
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::u16string(copy), u"text");
  StringArena_release(arena);
  StringArena_release(nullptr);
}

TEST(CanonicalizerTest, BuiltinMap) {
  MapPointer map(Canonicalizer_loadBuiltin(nullptr));
  ASSERT_TRUE(map);
  struct Case {
    const char16_t* section;
    const char16_t* key;
    const char* lookup;
    const char* name;
  };
  constexpr Case kCases[] = {
      {u"TCP/IP", u"Address", "Address", "Address"},
      {u"tcp/ip", u"address", "Address", "Address"},
      {u"Server", u"Address", "Address", "Address"},
      {u"SERVER", u"AnyKeyAtAll", "AnyKeyAtAll", "AnyKeyAtAll"},
      {u"GvClient", u"Width", "Width", "Width"},
      {u"TCP/IP", u"HttpBrowserAddress5", "HttpBrowserAddress5", "HttpBrowserAddress5"},
      {u"TCP/IP", u"HttpBrowserAddress6", "", "Unknown/TCP/IP/HttpBrowserAddress6"},
      {u"TCP/IP", u"TCPBrowserAddress3", "TCPBrowserAddress3", "TCPBrowserAddress3"},
      {u"TCP/IP", u"Foo", "", "Unknown/TCP/IP/Foo"},
      {u"Drovan3.0", u"DesiredColor", "DesiredColor", "DesiredColor"},
      {u"Drovan3.0", u"DesiredDepth", "", "Unknown/Drovan3.0/DesiredDepth"},
      {u"ClientDrive", u"cdmreadonly", "CDMReadOnly", "CDMReadOnly"},
      {u"Elsewhere", u"Key", "", "Unknown/Elsewhere/Key"},
      {u"", u"", "", "Unknown//"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(utf8(c.section) + "/" + utf8(c.key));
    EXPECT_EQ(utf8(Canonicalizer_lookup(map.get(), c.section, c.key)), c.lookup);
    EXPECT_EQ(utf8(Canonicalizer_name(map.get(), c.section, c.key)), c.name);
  }
}

class RegistryMapTest : public RegistryFixture {};

TEST_F(RegistryMapTest, ExclusionsAndTheEveryKeyRule) {
  const std::u16string map = std::u16string(kEngineConfiguration) + u"\\Advanced\\Canonicalization";
  setString(HKEY_LOCAL_MACHINE, map + u"\\Server", u"*", u"*");
  setString(HKEY_LOCAL_MACHINE, map + u"\\Server", u"Foo", u"");
  setString(HKEY_LOCAL_MACHINE, map + u"\\Server", u"Renamed", u"CanonicalName");
  setString(HKEY_LOCAL_MACHINE, map + u"\\Loose", u"*", u"everything");
  setString(HKEY_LOCAL_MACHINE, map + u"\\Loose", u"Kept", u"Kept");
  setString(HKEY_LOCAL_MACHINE, map + u"\\Cased", u"*", u"*");
  HandleWatch watch;
  StaticConfiguration* configuration = nullptr;
  ASSERT_EQ(StaticConfiguration_create(&configuration), 0);
  MapPointer read(Canonicalizer_load(configuration));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->text, nullptr);  // from the registry
  struct Case {
    const char16_t* section;
    const char16_t* key;
    const char* lookup;
  };
  constexpr Case kCases[] = {
      {u"Server", u"Foo", ""},  // excluded despite "*=*"
      {u"Server", u"Bar", "Bar"},  {u"Server", u"renamed", "CanonicalName"},
      {u"Loose", u"Other", ""},  // "*" with another value maps nothing
      {u"Loose", u"Kept", "Kept"}, {u"cased", u"Any", "Any"},
      {u"TCP/IP", u"Address", ""},  // the built-in map is not consulted
  };
  for (const auto& c : kCases)
    EXPECT_EQ(utf8(Canonicalizer_lookup(read.get(), c.section, c.key)), c.lookup)
        << utf8(c.section) << "/" << utf8(c.key);
  // Unknown names keep the case they were asked with.
  EXPECT_EQ(utf8(Canonicalizer_name(read.get(), u"Server", u"Foo")), "Unknown/Server/Foo");
  // Many names built: the arena grows and every name stays readable.
  std::vector<const char16_t*> names;
  for (int i = 0; i < 500; ++i) {
    std::u16string key = u"Key" + ce::widen(std::to_string(i));
    names.push_back(Canonicalizer_name(read.get(), u"Elsewhere", key.c_str()));
  }
  for (int i = 0; i < 500; ++i)
    ASSERT_EQ(utf8(names[i]), "Unknown/Elsewhere/Key" + std::to_string(i));
  read.reset();
  StaticConfiguration_destroy(configuration);
  EXPECT_TRUE(watch.allClosed());
}

}  // namespace
