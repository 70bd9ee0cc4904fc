// The registry calls in one process: opening and creating keys, values of
// every type, size queries, names without case, subtree deletes, the classes
// view, enumeration order, key information and bad input.
#include <ce/host/object.h>
#include <ce/registry.h>
#include <ce/testing/device.h>
#include <ce/utf16.h>

#include "snapshot.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace ce {
namespace {

// Runs the registry calls inside one process, each test against a device and store of its own. The
// helpers turn string views into terminated strings, make the raw calls and hand back keys, names
// or bytes, so that a test reads as writes followed by reads of the same store. Most tests loop
// over a table of cases and name the failing row in the message. Store state carries from one step
// to the next within a test, so the order of calls matters: later checks rely on what earlier
// calls wrote, deleted or refused.
class RegistryTest : public ::testing::Test {
 protected:
  // Copies the path because a string_view need not end in a zero and the call takes a C string.
  // The check is an EXPECT because ASSERT macros need a function that returns void. A failed
  // create is therefore recorded and the test goes on with the handle as it stands, which started
  // as null. The caller closes the handle.
  HKEY create(HKEY root, std::u16string_view path, DWORD* disposition = nullptr) {
    std::u16string text(path);
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExW(root, text.c_str(), 0, nullptr, 0, 0, nullptr, &key, disposition),
              ERROR_SUCCESS)
        << wideToUtf8(path);
    return key;
  }

  // The name is copied for its terminator, while the data goes through untouched with its size in
  // bytes. Returning the code instead of checking it lets tests use this for refused writes as
  // well.
  static LONG setBytes(HKEY key, std::u16string_view name, DWORD type, const void* data,
                       DWORD size) {
    std::u16string text(name);
    return RegSetValueExW(key, text.c_str(), 0, type, static_cast<const BYTE*>(data), size);
  }

  // The stored size is in bytes and counts the terminator: "abcdef" gives (6 + 1) * 2 = 14.
  static LONG setString(HKEY key, std::u16string_view name, std::u16string_view value) {
    std::u16string text(value);
    return setBytes(key, name, REG_SZ, text.c_str(), static_cast<DWORD>((text.size() + 1) * 2));
  }

  // Stores the four bytes as they lie in memory, so 7 reads back as 7, 0, 0, 0 on a little-endian
  // machine.
  static LONG setDword(HKEY key, std::u16string_view name, DWORD value) {
    return setBytes(key, name, REG_DWORD, &value, sizeof(value));
  }

  // The value's type and bytes, or the call's failure.
  static LONG query(HKEY key, std::u16string_view name, DWORD& type, std::vector<BYTE>& data) {
    std::u16string text(name);
    DWORD size = 0;
    // Null data makes this a size query, which also fills in the type. A missing value or a bad
    // handle returns here, with data left as the caller had it.
    LONG rc = RegQueryValueExW(key, text.c_str(), nullptr, &type, nullptr, &size);
    if (rc != ERROR_SUCCESS) return rc;
    // The filler 0xCD makes bytes that the second call failed to write show up in a comparison.
    // For an empty value the vector has size 0 and its pointer may be null, so the second call may
    // be one more size query.
    data.assign(size, 0xCD);
    return RegQueryValueExW(key, text.c_str(), nullptr, &type, data.data(), &size);
  }

  // Folds two outcomes into the text "<missing>": the query failed, or the value has a type other
  // than REG_SZ. A test that must tell these apart calls query itself.
  static std::u16string queryString(HKEY key, std::u16string_view name) {
    DWORD type = 0;
    std::vector<BYTE> data;
    if (query(key, name, type, data) != ERROR_SUCCESS || type != REG_SZ) return u"<missing>";
    // The bytes are copied into char16_t storage instead of being cast in place. The division
    // drops an odd last byte: 3 bytes give one character.
    std::u16string text(data.size() / 2, u'\0');
    std::memcpy(text.data(), data.data(), text.size() * 2);
    // One terminator is taken off if it is there, so strings stored with and without it compare
    // equal here.
    if (!text.empty() && text.back() == u'\0') text.pop_back();
    return text;
  }

  // Collects the names of the direct subkeys in the order the store enumerates them. The index has
  // no upper bound, so the loop depends on ERROR_NO_MORE_ITEMS or another failure to end.
  static std::vector<std::u16string> subkeys(HKEY key) {
    std::vector<std::u16string> names;
    for (DWORD i = 0;; ++i) {
      char16_t name[REG_MAX_KEY_NAME + 1];
      // Set again on each round because the call replaces the room, which counts the terminator,
      // with the length of the name, which does not. Declared outside the loop, a short name would
      // shrink the buffer offered for the next one.
      DWORD length = REG_MAX_KEY_NAME + 1;
      LONG rc = RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr);
      if (rc == ERROR_NO_MORE_ITEMS) break;
      EXPECT_EQ(rc, ERROR_SUCCESS);
      // The EXPECT above only records a failure. Without this break an error that repeats for
      // every index would keep the loop running.
      if (rc != ERROR_SUCCESS) break;
      names.emplace_back(name, length);
    }
    return names;
  }

  // Works like subkeys, for values. The buffer is a string sized by the value name limit plus a
  // terminator, and the name is cut out of it by the returned length. The default value appears as
  // an empty name.
  static std::vector<std::u16string> valueNames(HKEY key) {
    std::vector<std::u16string> names;
    for (DWORD i = 0;; ++i) {
      std::u16string name(REG_MAX_VALUE_NAME + 1, u'\0');
      DWORD length = REG_MAX_VALUE_NAME + 1;
      LONG rc = RegEnumValueW(key, i, name.data(), &length, nullptr, nullptr, nullptr, nullptr);
      if (rc == ERROR_NO_MORE_ITEMS) break;
      EXPECT_EQ(rc, ERROR_SUCCESS);
      if (rc != ERROR_SUCCESS) break;
      names.push_back(name.substr(0, length));
    }
    return names;
  }

  // Opens the path and closes it again at once, so no handle is left behind. False means that the
  // open failed for whatever reason, so tests that care about the exact code call RegOpenKeyExW
  // directly.
  static bool exists(HKEY root, std::u16string_view path) {
    std::u16string text(path);
    HKEY key = nullptr;
    LONG rc = RegOpenKeyExW(root, text.c_str(), 0, 0, &key);
    if (rc == ERROR_SUCCESS) RegCloseKey(key);
    return rc == ERROR_SUCCESS;
  }

  // The test framework builds a new fixture for each test, so this device is in place before the
  // body starts and goes away after it. Keys left by one test are not seen by the next.
  ce::testing::TempDevice device_;
};

// --- Opening and creating keys ---------------------------------------------------

TEST_F(RegistryTest, OpenFindsKeysWithoutCaseAndNeverCreates) {
  HKEY agent = create(HKEY_CURRENT_USER, u"Software\\Korvel\\Program Agent");
  RegCloseKey(agent);

  struct Case {
    const char* name;
    HKEY root;
    const char16_t* path;
    LONG expected;
  };
  // Three groups of paths: those that match without regard to case, those that are well formed but
  // lead nowhere, and those that are malformed. A single trailing separator is accepted, while a
  // leading or doubled one is ERROR_INVALID_PARAMETER and not a missing key. A null path stands
  // for the root itself.
  const Case kCases[] = {
      {"exact spelling", HKEY_CURRENT_USER, u"Software\\Korvel\\Program Agent", ERROR_SUCCESS},
      {"other case", HKEY_CURRENT_USER, u"SOFTWARE\\korvel\\PROGRAM agent", ERROR_SUCCESS},
      {"inner key", HKEY_CURRENT_USER, u"software\\KORVEL", ERROR_SUCCESS},
      {"one trailing separator", HKEY_CURRENT_USER, u"Software\\Korvel\\", ERROR_SUCCESS},
      {"access 0 on the root itself", HKEY_CURRENT_USER, nullptr, ERROR_SUCCESS},
      {"missing leaf", HKEY_CURRENT_USER, u"Software\\Korvel\\Nothing", ERROR_FILE_NOT_FOUND},
      {"missing middle", HKEY_CURRENT_USER, u"Software\\Nothing\\Program Agent",
       ERROR_FILE_NOT_FOUND},
      {"other root", HKEY_LOCAL_MACHINE, u"Software\\Korvel\\Program Agent", ERROR_FILE_NOT_FOUND},
      {"name with extra space", HKEY_CURRENT_USER, u"Software\\Korvel \\Program Agent",
       ERROR_FILE_NOT_FOUND},
      {"leading separator", HKEY_CURRENT_USER, u"\\Software\\Korvel", ERROR_INVALID_PARAMETER},
      {"empty name inside", HKEY_CURRENT_USER, u"Software\\\\Korvel", ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : kCases) {
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(c.root, c.path, 0, 0, &key), c.expected) << c.name;
    if (c.expected == ERROR_SUCCESS) {
      EXPECT_NE(key, nullptr) << c.name;
      // This holds for the row that opens the root too, because closing a root reports success.
      EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS) << c.name;
    }
  }
  // None of the failed opens made a key.
  HKEY korvel = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Korvel", 0, 0, &korvel), ERROR_SUCCESS);
  EXPECT_EQ(subkeys(korvel), std::vector<std::u16string>{u"Program Agent"});
  EXPECT_FALSE(exists(HKEY_CURRENT_USER, u"Software\\Nothing"));
  EXPECT_FALSE(exists(HKEY_LOCAL_MACHINE, u"Software\\Korvel"));
  RegCloseKey(korvel);
}

TEST_F(RegistryTest, CreateMakesTheWholePathAndReportsWhetherItWasNew) {
  DWORD disposition = 0;
  HKEY key = create(HKEY_LOCAL_MACHINE, u"Software\\Korvel\\Deep\\Leaf", &disposition);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  RegCloseKey(key);
  // The inner key was made on the way to the leaf, without a call of its own.
  EXPECT_TRUE(exists(HKEY_LOCAL_MACHINE, u"Software\\Korvel\\Deep"));

  // The variable still says REG_CREATED_NEW_KEY from the first call, so the check passes only if
  // this call writes to it.
  key = create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\KORVEL\\deep\\leaf", &disposition);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  RegCloseKey(key);

  // An existing parent with a new leaf is new; the stored spelling is the
  // first one given.
  key = create(HKEY_LOCAL_MACHINE, u"software\\korvel\\Other", &disposition);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  RegCloseKey(key);
  // No disposition is asked for, so this also covers a null pointer there. The key exists by now
  // and is simply opened.
  HKEY korvel = create(HKEY_LOCAL_MACHINE, u"Software\\Korvel");
  EXPECT_EQ(subkeys(korvel), (std::vector<std::u16string>{u"Deep", u"Other"}));
  RegCloseKey(korvel);
  // An empty path gives back the root handle itself and not a new handle, so there is nothing
  // extra to close.
  HKEY root = create(HKEY_LOCAL_MACHINE, u"");
  EXPECT_EQ(root, HKEY_LOCAL_MACHINE);
  // Software, SOFTWARE and software were all used above and still lead to one top-level key.
  std::vector<std::u16string> top = subkeys(HKEY_LOCAL_MACHINE);
  EXPECT_EQ(top, std::vector<std::u16string>{u"Software"});
}

TEST_F(RegistryTest, KeyNamesUpToTheDeviceLimit) {
  // The limit counts characters without the terminator, which is why the enumeration helpers add
  // one to it for their buffers.
  const std::u16string longest(REG_MAX_KEY_NAME, u'k');
  const std::u16string tooLong(REG_MAX_KEY_NAME + 1, u'k');
  HKEY key = nullptr;
  EXPECT_EQ(
      RegCreateKeyExW(HKEY_CURRENT_USER, longest.c_str(), 0, nullptr, 0, 0, nullptr, &key, nullptr),
      ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(
      RegCreateKeyExW(HKEY_CURRENT_USER, tooLong.c_str(), 0, nullptr, 0, 0, nullptr, &key, nullptr),
      ERROR_INVALID_PARAMETER);
  // The bad name sits in the middle, after a valid "a". The call has to refuse the whole path
  // before it makes anything, and the subkey list at the end would show a stray "a" otherwise.
  const std::u16string nested = u"a\\" + tooLong + u"\\b";
  EXPECT_EQ(
      RegCreateKeyExW(HKEY_CURRENT_USER, nested.c_str(), 0, nullptr, 0, 0, nullptr, &key, nullptr),
      ERROR_INVALID_PARAMETER);
  // An overlong name is a bad argument even for an open, and not ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, tooLong.c_str(), 0, 0, &key), ERROR_INVALID_PARAMETER);
  // Nothing was made by the refused calls.
  EXPECT_EQ(subkeys(HKEY_CURRENT_USER), std::vector<std::u16string>{longest});
}

// --- Values ---------------------------------------------------------------------------

TEST_F(RegistryTest, ValuesComeBackAsWrittenForEveryType) {
  struct Case {
    const char* name;
    const char16_t* valueName;
    DWORD type;
    std::vector<BYTE> bytes;
  };
  // Copies the raw bytes of the view, embedded zeros included. Rows with zeros give the length
  // themselves, since a view built from a plain literal would stop at the first zero:
  // "portal.example" is 14 characters and 15 with its terminator.
  auto utf16 = [](std::u16string_view text) {
    std::vector<BYTE> out(text.size() * 2);
    std::memcpy(out.data(), text.data(), out.size());
    return out;
  };
  // The store must keep bytes as given and not tidy them up: it adds no missing terminator,
  // accepts a string with an odd byte count, and keeps a type number it has no name for. The dword
  // row is 0x12345678 with its lowest byte first.
  const Case kCases[] = {
      {"string with terminator", u"Server", REG_SZ,
       utf16(std::u16string_view(u"portal.example\0", 15))},
      {"string without terminator", u"Bare", REG_SZ, utf16(u"no end")},
      {"empty string", u"Empty", REG_SZ, {}},
      {"expandable string", u"Path", REG_EXPAND_SZ, utf16(std::u16string_view(u"%TEMP%\\x\0", 9))},
      {"binary with zeros", u"Blob", REG_BINARY, {0, 1, 0, 0xFF, 0, 0x80}},
      {"dword", u"Enabled", REG_DWORD, {0x78, 0x56, 0x34, 0x12}},
      {"multi string", u"List", REG_MULTI_SZ, utf16(std::u16string_view(u"a\0bc\0\0", 6))},
      {"none, empty", u"Marker", REG_NONE, {}},
      {"default value", u"", REG_SZ, utf16(std::u16string_view(u"default\0", 8))},
      {"type the device does not name", u"Quad", 11, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"odd byte count", u"Odd", REG_SZ, {0x41, 0, 0x42}},
  };
  HKEY key = create(HKEY_CURRENT_USER, u"Values");
  // All values are written before any is read, so a write that disturbed another value of the same
  // key would show in the second loop.
  for (const Case& c : kCases)
    ASSERT_EQ(
        setBytes(key, c.valueName, c.type, c.bytes.data(), static_cast<DWORD>(c.bytes.size())),
        ERROR_SUCCESS)
        << c.name;
  for (const Case& c : kCases) {
    // A starting value that none of the rows uses proves that the query filled in the type.
    DWORD type = 0xDEAD;
    std::vector<BYTE> data;
    ASSERT_EQ(query(key, c.valueName, type, data), ERROR_SUCCESS) << c.name;
    EXPECT_EQ(type, c.type) << c.name;
    EXPECT_EQ(data, c.bytes) << c.name;
  }
  // A replaced value takes the new type and bytes.
  ASSERT_EQ(setDword(key, u"Server", 7), ERROR_SUCCESS);
  DWORD type = 0;
  std::vector<BYTE> data;
  ASSERT_EQ(query(key, u"server", type, data), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(data, (std::vector<BYTE>{7, 0, 0, 0}));
  RegCloseKey(key);
}

TEST_F(RegistryTest, QueryReportsSizesAndShortBuffers) {
  HKEY key = create(HKEY_CURRENT_USER, u"Sizes");
  ASSERT_EQ(setString(key, u"Name", u"abcdef"), ERROR_SUCCESS);  // 14 bytes with terminator

  // The three flags choose which pointers are passed and which are null. The size is bytes of room
  // on the way in and bytes of the value on the way out, and dataWritten marks the rows whose
  // buffer is compared.
  struct Case {
    const char* name;
    bool wantType;
    bool withData;
    bool withSize;
    DWORD sizeIn;
    LONG expected;
    DWORD sizeOut;
    bool dataWritten;
  };
  // The needed size comes back in success and in ERROR_MORE_DATA alike: 13 bytes of room for a
  // 14-byte value fails but still reports 14. Null data makes the incoming size irrelevant, so 3
  // succeeds there. Data without a size is refused, since the call could not know how much room it
  // has.
  constexpr Case kCases[] = {
      {"size query with null data", true, false, true, 0, ERROR_SUCCESS, 14, false},
      {"size query ignores the size given", false, false, true, 3, ERROR_SUCCESS, 14, false},
      {"type only", true, false, false, 0, ERROR_SUCCESS, 0, false},
      {"exact buffer", true, true, true, 14, ERROR_SUCCESS, 14, true},
      {"larger buffer", true, true, true, 64, ERROR_SUCCESS, 14, true},
      {"one byte short", true, true, true, 13, ERROR_MORE_DATA, 14, false},
      {"empty buffer", true, true, true, 0, ERROR_MORE_DATA, 14, false},
      {"data without a size", true, true, false, 0, ERROR_INVALID_PARAMETER, 0, false},
  };
  for (const Case& c : kCases) {
    DWORD type = 0xDEAD;
    BYTE buffer[64];
    // The filler is what the check behind the value looks for. The array holds 64 bytes even where
    // a row claims less, so reading index 14 stays inside it.
    std::memset(buffer, 0xCD, sizeof(buffer));
    DWORD size = c.sizeIn;
    LONG rc = RegQueryValueExW(key, u"name", nullptr, c.wantType ? &type : nullptr,
                               c.withData ? buffer : nullptr, c.withSize ? &size : nullptr);
    EXPECT_EQ(rc, c.expected) << c.name;
    // The outputs are compared unless the arguments were refused, because the table makes no
    // promise about them in that case.
    if (c.withSize && c.expected != ERROR_INVALID_PARAMETER) {
      EXPECT_EQ(size, c.sizeOut) << c.name;
    }
    if (c.wantType && c.expected != ERROR_INVALID_PARAMETER) {
      EXPECT_EQ(type, REG_SZ) << c.name;
    }
    if (c.dataWritten) {
      // Fourteen bytes cover the six characters and the terminator.
      EXPECT_EQ(std::memcmp(buffer, u"abcdef", 14), 0) << c.name;
      EXPECT_EQ(buffer[14], 0xCD) << c.name << ": wrote past the value";
    }
  }
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(key, u"Missing", nullptr, nullptr, nullptr, &size),
            ERROR_FILE_NOT_FOUND);
  // A null name means the default value, the same one that an empty name addresses.
  EXPECT_EQ(RegQueryValueExW(key, nullptr, nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND)
      << "no default value was set";
  RegCloseKey(key);
}

TEST_F(RegistryTest, ValueNamesKeepCaseAndCompareWithoutIt) {
  HKEY key = create(HKEY_CURRENT_USER, u"Names");
  ASSERT_EQ(setString(key, u"ServerAddress", u"first"), ERROR_SUCCESS);
  // Differs from the first name only in case, so it replaces the value instead of adding a second
  // one. Every lookup of it below expects "second".
  ASSERT_EQ(setString(key, u"SERVERADDRESS", u"second"), ERROR_SUCCESS);
  ASSERT_EQ(setString(key, u"\u00C4rger", u"latin"), ERROR_SUCCESS);             // Ärger
  ASSERT_EQ(setString(key, u"\u0414\u043E\u043C", u"cyrillic"), ERROR_SUCCESS);  // Дом

  struct Case {
    const char* name;
    const char16_t* lookup;
    const char16_t* expected;
  };
  // Case is ignored beyond ASCII too, in both directions. The last row is one letter short and
  // must miss, which rules out matching by prefix.
  constexpr Case kCases[] = {
      {"lower case", u"serveraddress", u"second"},
      {"mixed case", u"sErVeRaDdReSs", u"second"},
      {"latin-1 lower case", u"\u00E4rger", u"latin"},
      {"cyrillic upper case", u"\u0414\u041E\u041C", u"cyrillic"},
      {"cyrillic lower case", u"\u0434\u043E\u043C", u"cyrillic"},
      {"a different name", u"ServerAddres", u"<missing>"},
  };
  for (const Case& c : kCases) EXPECT_EQ(queryString(key, c.lookup), c.expected) << c.name;
  // One value, under its first spelling.
  EXPECT_EQ(valueNames(key),
            (std::vector<std::u16string>{u"ServerAddress", u"\u00C4rger", u"\u0414\u043E\u043C"}));
  // The delete matches without case as well. The next one uses the original spelling and finds
  // nothing, so there was a single value behind all spellings.
  EXPECT_EQ(RegDeleteValueW(key, u"serverADDRESS"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueW(key, u"ServerAddress"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(queryString(key, u"ServerAddress"), u"<missing>");
  RegCloseKey(key);
}

TEST_F(RegistryTest, ValueNamesUpToTheDeviceLimit) {
  HKEY key = create(HKEY_CURRENT_USER, u"Long");
  const std::u16string longest(REG_MAX_VALUE_NAME, u'v');
  const std::u16string tooLong(REG_MAX_VALUE_NAME + 1, u'v');
  EXPECT_EQ(setDword(key, longest, 1), ERROR_SUCCESS);
  // Set, query and delete each refuse the overlong name as a bad argument. For the query and the
  // delete that is a different code from the one for a value that is not there.
  EXPECT_EQ(setDword(key, tooLong, 1), ERROR_INVALID_PARAMETER);
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(key, tooLong.c_str(), nullptr, nullptr, nullptr, &size),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegDeleteValueW(key, tooLong.c_str()), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(valueNames(key), std::vector<std::u16string>{longest});
  RegCloseKey(key);
}

// --- Deleting keys --------------------------------------------------------------------

TEST_F(RegistryTest, DeleteKeyTakesTheWholeSubtree) {
  // The sibling first, so that the deleted keys are the newest: a store that
  // reused their ids would hand them to the keys made again below.
  HKEY sibling = create(HKEY_CURRENT_USER, u"Sibling");
  HKEY leaf = create(HKEY_CURRENT_USER, u"Tree\\Branch\\Leaf");
  // Opens the key made on the way to the leaf, so there are now open handles at two depths of the
  // tree about to be deleted.
  HKEY branch = create(HKEY_CURRENT_USER, u"Tree\\Branch");
  ASSERT_EQ(setDword(leaf, u"Depth", 3), ERROR_SUCCESS);
  ASSERT_EQ(setDword(branch, u"Depth", 2), ERROR_SUCCESS);
  ASSERT_EQ(setDword(sibling, u"Kept", 1), ERROR_SUCCESS);

  EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"TREE"), ERROR_SUCCESS);
  EXPECT_FALSE(exists(HKEY_CURRENT_USER, u"Tree"));
  EXPECT_FALSE(exists(HKEY_CURRENT_USER, u"Tree\\Branch\\Leaf"));
  EXPECT_EQ(subkeys(HKEY_CURRENT_USER), std::vector<std::u16string>{u"Sibling"});

  // Handles still open on deleted keys say so, even after the same path is
  // made again.
  HKEY again = create(HKEY_CURRENT_USER, u"Tree\\Branch");
  RegCloseKey(create(HKEY_CURRENT_USER, u"Tree\\Branch\\Leaf"));
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(branch, u"Depth", nullptr, nullptr, nullptr, &size),
            ERROR_KEY_DELETED);
  EXPECT_EQ(setDword(leaf, u"Depth", 4), ERROR_KEY_DELETED);
  HKEY child = nullptr;
  EXPECT_EQ(RegCreateKeyExW(leaf, u"x", 0, nullptr, 0, 0, nullptr, &child, nullptr),
            ERROR_KEY_DELETED);
  // The new Branch starts without values: the Depth of the deleted one does not come back.
  EXPECT_EQ(RegQueryValueExW(again, u"Depth", nullptr, nullptr, nullptr, &size),
            ERROR_FILE_NOT_FOUND);
  // A handle outlives its key and still has to be closed, which succeeds.
  EXPECT_EQ(RegCloseKey(branch), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(leaf), ERROR_SUCCESS);

  EXPECT_EQ(queryString(sibling, u"Kept"), u"<missing>") << "Kept is a DWORD";
  DWORD type = 0;
  std::vector<BYTE> data;
  EXPECT_EQ(query(sibling, u"Kept", type, data), ERROR_SUCCESS);

  // A key deleted through its own handle.
  EXPECT_EQ(RegDeleteKeyW(again, u""), ERROR_SUCCESS);
  EXPECT_FALSE(exists(HKEY_CURRENT_USER, u"Tree\\Branch"));
  EXPECT_FALSE(exists(HKEY_CURRENT_USER, u"Tree\\Branch\\Leaf"));
  EXPECT_TRUE(exists(HKEY_CURRENT_USER, u"Tree"));
  RegCloseKey(again);
  RegCloseKey(sibling);
}

TEST_F(RegistryTest, DeleteKeyRefusals) {
  HKEY key = create(HKEY_LOCAL_MACHINE, u"Software\\Korvel");
  struct Case {
    const char* name;
    HKEY root;
    const char16_t* path;
    LONG expected;
  };
  // Roots cannot be deleted, the classes view included, although it stands for an ordinary key
  // under the machine root. That key can still be deleted by its machine path.
  const Case kCases[] = {
      {"a root", HKEY_LOCAL_MACHINE, u"", ERROR_ACCESS_DENIED},
      {"the classes root", HKEY_CLASSES_ROOT, u"", ERROR_ACCESS_DENIED},
      {"a missing key", HKEY_LOCAL_MACHINE, u"Software\\Nothing", ERROR_FILE_NOT_FOUND},
      {"no subkey given", HKEY_LOCAL_MACHINE, nullptr, ERROR_INVALID_PARAMETER},
      {"an empty name inside", HKEY_LOCAL_MACHINE, u"Software\\\\Korvel", ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : kCases) EXPECT_EQ(RegDeleteKeyW(c.root, c.path), c.expected) << c.name;
  EXPECT_TRUE(exists(HKEY_LOCAL_MACHINE, u"Software\\Korvel"));
  RegCloseKey(key);
}

// --- The classes view -----------------------------------------------------------------

TEST_F(RegistryTest, ClassesRootIsAViewOfMachineSoftwareClasses) {
  HKEY type = create(HKEY_CLASSES_ROOT, u".qdagent");
  ASSERT_EQ(setString(type, u"", u"qdagentfile"), ERROR_SUCCESS);
  RegCloseKey(type);

  HKEY machine = nullptr;
  // Reads through the machine path, in another case, what was written through the classes root.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Classes\\.QDAGENT", 0, 0, &machine),
            ERROR_SUCCESS);
  EXPECT_EQ(queryString(machine, u""), u"qdagentfile");
  RegCloseKey(machine);

  // The opposite direction: written under the machine path and read through the view.
  HKEY command =
      create(HKEY_LOCAL_MACHINE, u"Software\\Classes\\qdagentfile\\Shell\\Open\\Command");
  ASSERT_EQ(setString(command, u"", u"\"\\Program Files\\Korvel\\hubagent.exe\" %1"),
            ERROR_SUCCESS);
  RegCloseKey(command);
  HKEY viaClasses = nullptr;
  ASSERT_EQ(
      RegOpenKeyExW(HKEY_CLASSES_ROOT, u"qdagentfile\\shell\\open\\command", 0, 0, &viaClasses),
      ERROR_SUCCESS);
  EXPECT_EQ(queryString(viaClasses, u""), u"\"\\Program Files\\Korvel\\hubagent.exe\" %1");
  RegCloseKey(viaClasses);

  EXPECT_EQ(subkeys(HKEY_CLASSES_ROOT), (std::vector<std::u16string>{u".qdagent", u"qdagentfile"}));
  // The view's root takes values of its own, like any other key.
  EXPECT_EQ(setDword(HKEY_CLASSES_ROOT, u"Top", 1), ERROR_SUCCESS);
  EXPECT_EQ(valueNames(HKEY_CLASSES_ROOT), std::vector<std::u16string>{u"Top"});

  EXPECT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, u".qdagent"), ERROR_SUCCESS);
  EXPECT_FALSE(exists(HKEY_LOCAL_MACHINE, u"Software\\Classes\\.qdagent"));
}

TEST_F(RegistryTest, ClassesRootWithoutItsMachineKey) {
  // The ASSERT needs the delete to succeed, so a new device must already hold this key.
  ASSERT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software\\Classes"), ERROR_SUCCESS);
  char16_t name[32];
  DWORD length = 32;
  // With its machine key gone the view behaves like an empty key: no subkeys, no values, counts of
  // zero. Callers do not get an error for the root itself.
  EXPECT_EQ(RegEnumKeyExW(HKEY_CLASSES_ROOT, 0, name, &length, nullptr, nullptr, nullptr, nullptr),
            ERROR_NO_MORE_ITEMS);
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(HKEY_CLASSES_ROOT, u"", nullptr, nullptr, nullptr, &size),
            ERROR_FILE_NOT_FOUND);
  // Starts at 99 so that the zero has to come from the call.
  DWORD count = 99;
  EXPECT_EQ(RegQueryInfoKeyW(HKEY_CLASSES_ROOT, nullptr, nullptr, nullptr, &count, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(count, 0u);
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u".qda", 0, 0, &key), ERROR_FILE_NOT_FOUND);
  // None of the reads above brought the key back. The create below is the first call that may.
  EXPECT_FALSE(exists(HKEY_LOCAL_MACHINE, u"Software\\Classes"));

  // A write through the view makes the machine key again.
  key = create(HKEY_CLASSES_ROOT, u".qda");
  RegCloseKey(key);
  EXPECT_TRUE(exists(HKEY_LOCAL_MACHINE, u"Software\\Classes\\.qda"));
}

// --- Enumeration ------------------------------------------------------------------------

TEST_F(RegistryTest, EnumerationOrderIsStableWhileTheKeyIsUnchanged) {
  HKEY key = create(HKEY_CURRENT_USER, u"Order");
  // Neither sorted nor in one case, and the test does not assume which order comes out. It takes
  // the first enumeration as the reference and compares later ones with that.
  const std::vector<std::u16string> names = {u"zeta", u"Alpha", u"mid", u"beta", u"Omega"};
  for (const auto& name : names) {
    // Each name becomes both a subkey and a value, which also shows that the two do not collide.
    RegCloseKey(create(key, name));
    ASSERT_EQ(setDword(key, name, 1), ERROR_SUCCESS);
  }
  const auto keysFirst = subkeys(key);
  const auto valuesFirst = valueNames(key);
  EXPECT_EQ(keysFirst.size(), names.size());
  EXPECT_EQ(valuesFirst.size(), names.size());
  EXPECT_EQ(subkeys(key), keysFirst);
  EXPECT_EQ(valueNames(key), valuesFirst);

  // Rewriting a value, or touching other keys, keeps the order.
  ASSERT_EQ(setString(key, u"MID", u"now a string"), ERROR_SUCCESS);
  RegCloseKey(create(key, u"zeta\\child"));
  RegCloseKey(create(HKEY_CURRENT_USER, u"Elsewhere"));
  EXPECT_EQ(valueNames(key), valuesFirst);
  EXPECT_EQ(subkeys(key), keysFirst);

  // Removing one keeps the others in their order.
  ASSERT_EQ(RegDeleteValueW(key, u"mid"), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteKeyW(key, u"mid"), ERROR_SUCCESS);
  auto keysAfter = keysFirst;
  auto valuesAfter = valuesFirst;
  std::erase(keysAfter, u"mid");
  std::erase(valuesAfter, u"mid");
  EXPECT_EQ(subkeys(key), keysAfter);
  EXPECT_EQ(valueNames(key), valuesAfter);
  RegCloseKey(key);
}

TEST_F(RegistryTest, EnumerationWithShortBuffers) {
  HKEY key = create(HKEY_CURRENT_USER, u"Short");
  RegCloseKey(create(key, u"Subkey"));                                            // 6 characters
  ASSERT_EQ(setBytes(key, u"Value", REG_BINARY, "123456789", 9), ERROR_SUCCESS);  // 5 characters

  // nameRoom is the room passed in, in characters with the terminator, and nameOut is what the
  // same variable must hold afterwards.
  struct Case {
    const char* name;
    DWORD index;
    DWORD nameRoom;
    LONG expected;
    DWORD nameOut;
  };
  // On success the length becomes that of the name without its terminator, 7 turning into 6. On
  // failure it stays as passed: room for 1 comes back as 1, so a caller cannot learn the needed
  // length this way.
  constexpr Case kKeyCases[] = {
      {"room for name and terminator", 0, 7, ERROR_SUCCESS, 6},
      {"no room for the terminator", 0, 6, ERROR_MORE_DATA, 6},
      {"far too short", 0, 1, ERROR_MORE_DATA, 1},
      {"past the end", 1, 64, ERROR_NO_MORE_ITEMS, 64},
  };
  for (const Case& c : kKeyCases) {
    char16_t name[64];
    DWORD length = c.nameRoom;
    EXPECT_EQ(RegEnumKeyExW(key, c.index, name, &length, nullptr, nullptr, nullptr, nullptr),
              c.expected)
        << c.name;
    EXPECT_EQ(length, c.nameOut) << c.name;
    if (c.expected == ERROR_SUCCESS) {
      EXPECT_EQ(std::u16string(name), u"Subkey") << c.name;
    }
  }

  struct ValueCase {
    const char* name;
    DWORD index;
    DWORD nameRoom;
    bool withData;
    DWORD dataRoom;
    LONG expected;
    DWORD nameOut;
    DWORD dataOut;
  };
  // Unlike the name length, the data size does report what is needed: 8 bytes of room for 9 bytes
  // of data comes back as 9. Past the end both variables keep their values.
  constexpr ValueCase kValueCases[] = {
      {"name and data fit", 0, 6, true, 9, ERROR_SUCCESS, 5, 9},
      {"size query for the data", 0, 6, false, 0, ERROR_SUCCESS, 5, 9},
      {"short data reports its size", 0, 6, true, 8, ERROR_MORE_DATA, 5, 9},
      {"short name", 0, 5, true, 9, ERROR_MORE_DATA, 5, 9},
      {"past the end", 1, 6, true, 9, ERROR_NO_MORE_ITEMS, 6, 9},
  };
  for (const ValueCase& c : kValueCases) {
    char16_t name[64];
    BYTE data[16];
    DWORD length = c.nameRoom;
    DWORD size = c.dataRoom;
    DWORD type = 0;
    EXPECT_EQ(RegEnumValueW(key, c.index, name, &length, nullptr, &type,
                            c.withData ? data : nullptr, &size),
              c.expected)
        << c.name;
    EXPECT_EQ(length, c.nameOut) << c.name;
    EXPECT_EQ(size, c.dataOut) << c.name;
    // The second condition picks the row with short data. That call fails, yet it has already
    // delivered the name and the type. The short name row has 9 bytes of room for 9 bytes of data
    // and is left out.
    if (c.expected == ERROR_SUCCESS || c.dataOut > c.dataRoom) {
      // The name is compared as a terminated string, so there must have been room for the
      // terminator.
      if (c.nameOut < c.nameRoom) {
        EXPECT_EQ(std::u16string(name), u"Value") << c.name;
      }
      EXPECT_EQ(type, REG_BINARY) << c.name;
    }
    if (c.expected == ERROR_SUCCESS && c.withData) {
      EXPECT_EQ(std::memcmp(data, "123456789", 9), 0) << c.name;
    }
  }
  RegCloseKey(key);
}

TEST_F(RegistryTest, QueryInfoKeyCountsAndMaxima) {
  HKEY key = create(HKEY_CURRENT_USER, u"Info");
  // The counters start at 99 and the class name holds junk, so every zero checked below must have
  // been written by the call.
  DWORD subkeyCount = 99, maxSubkey = 99, valueCount = 99, maxValueName = 99, maxData = 99,
        classLength = 5;
  char16_t className[8] = u"junk";
  ASSERT_EQ(RegQueryInfoKeyW(key, className, &classLength, nullptr, &subkeyCount, &maxSubkey,
                             nullptr, &valueCount, &maxValueName, &maxData, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subkeyCount, 0u);
  EXPECT_EQ(maxSubkey, 0u);
  EXPECT_EQ(valueCount, 0u);
  EXPECT_EQ(maxValueName, 0u);
  EXPECT_EQ(maxData, 0u);
  EXPECT_EQ(classLength, 0u);
  EXPECT_EQ(className[0], u'\0');

  RegCloseKey(create(key, u"ab"));
  // Only the first part counts for the maxima: abcdefgh has 8 characters, while the longer name
  // below it is not a direct subkey.
  RegCloseKey(create(key, u"abcdefgh\\deeper-and-longer-name"));
  ASSERT_EQ(setString(key, u"", u"default"), ERROR_SUCCESS);  // 16 bytes
  ASSERT_EQ(setDword(key, u"LongestValueName", 1), ERROR_SUCCESS);
  std::vector<BYTE> big(3000, 7);
  ASSERT_EQ(setBytes(key, u"b", REG_BINARY, big.data(), static_cast<DWORD>(big.size())),
            ERROR_SUCCESS);
  // The maxima come from different values: LongestValueName gives 16 characters with 4 bytes of
  // data, and b gives 3000 bytes with a name of one character. Name lengths count characters and
  // data sizes count bytes.
  ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeyCount, &maxSubkey, nullptr,
                             &valueCount, &maxValueName, &maxData, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subkeyCount, 2u) << "only direct subkeys count";
  EXPECT_EQ(maxSubkey, 8u) << "characters, without terminator, of direct subkeys";
  EXPECT_EQ(valueCount, 3u);
  EXPECT_EQ(maxValueName, 16u);
  EXPECT_EQ(maxData, 3000u);
  RegCloseKey(key);
}

// --- Handles and bad input --------------------------------------------------------------

struct OtherObject : Object {
  ObjectKind kind() const override { return ObjectKind::Other; }
};

TEST_F(RegistryTest, BadHandlesAndArgumentsGiveClearCodes) {
  HKEY valid = create(HKEY_CURRENT_USER, u"Valid");
  HKEY closed = create(HKEY_CURRENT_USER, u"Closed");
  ASSERT_EQ(RegCloseKey(closed), ERROR_SUCCESS);
  HANDLE otherHandle = registerHandle(std::make_shared<OtherObject>());
  HKEY other = reinterpret_cast<HKEY>(otherHandle);
  HKEY madeUp = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x12345678));

  struct Case {
    const char* name;
    HKEY key;
    LONG expected;
  };
  const Case kHandleCases[] = {
      {"null", nullptr, ERROR_INVALID_HANDLE},
      {"closed", closed, ERROR_INVALID_HANDLE},
      {"not a key", other, ERROR_INVALID_HANDLE},
      {"made up", madeUp, ERROR_INVALID_HANDLE},
  };
  // A marker that the registry calls must leave alone. It is compared after the loop, once every
  // call has failed for every bad handle.
  SetLastError(4242);
  for (const Case& c : kHandleCases) {
    HKEY out = nullptr;
    DWORD size = 0;
    char16_t name[8];
    DWORD length = 8;
    BYTE byte = 0;
    EXPECT_EQ(RegOpenKeyExW(c.key, u"x", 0, 0, &out), c.expected) << c.name;
    EXPECT_EQ(RegCreateKeyExW(c.key, u"x", 0, nullptr, 0, 0, nullptr, &out, nullptr), c.expected)
        << c.name;
    EXPECT_EQ(RegQueryValueExW(c.key, u"x", nullptr, nullptr, nullptr, &size), c.expected)
        << c.name;
    EXPECT_EQ(RegSetValueExW(c.key, u"x", 0, REG_BINARY, &byte, 1), c.expected) << c.name;
    EXPECT_EQ(RegDeleteValueW(c.key, u"x"), c.expected) << c.name;
    EXPECT_EQ(RegDeleteKeyW(c.key, u"x"), c.expected) << c.name;
    EXPECT_EQ(RegEnumKeyExW(c.key, 0, name, &length, nullptr, nullptr, nullptr, nullptr),
              c.expected)
        << c.name;
    EXPECT_EQ(RegEnumValueW(c.key, 0, name, &length, nullptr, nullptr, nullptr, nullptr),
              c.expected)
        << c.name;
    EXPECT_EQ(RegQueryInfoKeyW(c.key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr),
              c.expected)
        << c.name;
    EXPECT_EQ(RegFlushKey(c.key), c.expected) << c.name;
    // The close comes last in the round, after the other calls have had their turn with the same
    // handle.
    EXPECT_EQ(RegCloseKey(c.key), c.expected) << c.name;
  }
  EXPECT_EQ(GetLastError(), 4242u) << "registry calls report through their result";
  // RegCloseKey refused the other object's handle and left it open.
  EXPECT_NE(lookupHandle(otherHandle), nullptr);
  // The object is released through the general close, since the registry's own refused it.
  CloseHandle(otherHandle);

  // Lambdas without captures convert to plain function pointers, which keeps the table constexpr.
  // Each one passes exactly the bad argument its row names.
  struct ArgumentCase {
    const char* name;
    LONG (*call)(HKEY);
  };
  constexpr ArgumentCase kArgumentCases[] = {
      {"open without result", [](HKEY k) { return RegOpenKeyExW(k, u"x", 0, 0, nullptr); }},
      {"create without result",
       [](HKEY k) {
         return RegCreateKeyExW(k, u"x", 0, nullptr, 0, 0, nullptr, nullptr, nullptr);
       }},
      {"set with null data and a size",
       [](HKEY k) { return RegSetValueExW(k, u"x", 0, REG_BINARY, nullptr, 4); }},
      {"enum key without name",
       [](HKEY k) {
         DWORD n = 8;
         return RegEnumKeyExW(k, 0, nullptr, &n, nullptr, nullptr, nullptr, nullptr);
       }},
      {"enum key without length",
       [](HKEY k) {
         char16_t name[8];
         return RegEnumKeyExW(k, 0, name, nullptr, nullptr, nullptr, nullptr, nullptr);
       }},
      {"enum value without name",
       [](HKEY k) {
         DWORD n = 8;
         return RegEnumValueW(k, 0, nullptr, &n, nullptr, nullptr, nullptr, nullptr);
       }},
      {"enum value data without size",
       [](HKEY k) {
         char16_t name[8];
         DWORD n = 8;
         BYTE data[4];
         return RegEnumValueW(k, 0, name, &n, nullptr, nullptr, data, nullptr);
       }},
  };
  // The handle is a good one, so the argument is the only reason left for a refusal.
  for (const ArgumentCase& c : kArgumentCases)
    EXPECT_EQ(c.call(valid), ERROR_INVALID_PARAMETER) << c.name;
  // The set row used this same name x, so a partial write would be found here. The create row used
  // it for a key, which the next check covers.
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(valid, u"x", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND)
      << "the refused set wrote nothing";
  EXPECT_TRUE(subkeys(valid).empty()) << "the refused calls made nothing";
  RegCloseKey(valid);
}

TEST_F(RegistryTest, RootsCanBeClosedAndStayUsable) {
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER, HKEY_CLASSES_ROOT}) {
    // Closing a root succeeds without ending its use, as the open and the flush after it show. For
    // ordinary keys the second close below is an error.
    EXPECT_EQ(RegCloseKey(root), ERROR_SUCCESS);
    HKEY same = nullptr;
    EXPECT_EQ(RegOpenKeyExW(root, nullptr, 0, 0, &same), ERROR_SUCCESS);
    EXPECT_EQ(same, root);
    EXPECT_EQ(RegFlushKey(root), ERROR_SUCCESS);
  }
  HKEY key = create(HKEY_CURRENT_USER, u"Twice");
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
}

TEST_F(RegistryTest, HandlesOfAnotherDeviceAreRefused) {
  HKEY key = create(HKEY_CURRENT_USER, u"First");
  ASSERT_EQ(setDword(key, u"Device", 1), ERROR_SUCCESS);
  {
    // While this object lives it is the current device, and the registry calls follow it. The
    // handle from the first device is then refused, not looked up in the wrong store.
    ce::testing::TempDevice second;
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExW(key, u"Device", nullptr, nullptr, nullptr, &size),
              ERROR_INVALID_HANDLE);
    EXPECT_FALSE(exists(HKEY_CURRENT_USER, u"First")) << "each device has its own registry";
  }
}

// --- The store ----------------------------------------------------------------------------

TEST_F(RegistryTest, StoreIsPrivateToTheDeviceUser) {
  HKEY key = create(HKEY_CURRENT_USER, u"Private");
  ASSERT_EQ(setDword(key, u"x", 1), ERROR_SUCCESS);
  RegCloseKey(key);
  // The write-ahead log is checked along with the database, because recent writes can sit there
  // and need the same protection. The value set above makes sure that there is something to look
  // at.
  for (const char* file : {"registry.db", "registry.db-wal"}) {
    struct stat info {};
    ASSERT_EQ(::stat((device_.folder() / file).c_str(), &info), 0) << file;
    // The mask drops the file type bits, leaving owner read and write and nothing for group or
    // others.
    EXPECT_EQ(info.st_mode & 0777, 0600u) << file;
  }
}

TEST_F(RegistryTest, AStoreThatCannotBeUsedGivesAClearCode) {
  struct Case {
    const char* name;
    bool garbageFile;
    bool noDevice;
    LONG expected;
  };
  constexpr Case kCases[] = {
      {"the file is not a database", true, false, ERROR_BADDB},
      {"no device is named", false, true, ERROR_CANTOPEN},
  };
  for (const Case& c : kCases) {
    // A new device for each row, so the bad file or the missing root is in place before the first
    // registry call opens that store.
    ce::testing::TempDevice device;
    if (c.garbageFile) {
      FILE* file = std::fopen((device.folder() / "registry.db").c_str(), "wb");
      ASSERT_NE(file, nullptr);
      std::fputs(
          "this is not a database, it only has the right name and enough bytes to look at....",
          file);
      // Closing flushes the text to disk before the registry calls look at it.
      std::fclose(file);
    }
    if (c.noDevice) {
      ::unsetenv("KORVEL_DEVICE_ROOT");
      // Follows the change of the environment, so that a device root remembered from before does
      // not answer in its place.
      device::resetCache();
    }
    HKEY key = nullptr;
    DWORD size = 0;
    EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"x", 0, nullptr, 0, 0, nullptr, &key, nullptr),
              c.expected)
        << c.name;
    // A query, a create and an open must all report the store's own failure. For the reads this
    // keeps a broken store apart from a value or key that is not there.
    EXPECT_EQ(RegQueryValueExW(HKEY_CURRENT_USER, u"x", nullptr, nullptr, nullptr, &size),
              c.expected)
        << c.name;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software", 0, 0, &key), c.expected) << c.name;
  }
}

TEST_F(RegistryTest, ThreadsShareTheStore) {
  constexpr int kThreads = 4;
  constexpr int kValuesEach = 40;
  HKEY key = create(HKEY_CURRENT_USER, u"Threads");
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The handle is copied into each thread, so all four use the same open key at once. Thread
    // number and index make the names distinct, and values such as 2 * 1000 + 5 = 2005 are
    // distinct too since the index stays below 1000.
    threads.emplace_back([key, t] {
      for (int i = 0; i < kValuesEach; ++i) {
        std::u16string name = widen("t" + std::to_string(t) + "-" + std::to_string(i));
        DWORD value = static_cast<DWORD>(t * 1000 + i);
        EXPECT_EQ(
            RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&value), 4),
            ERROR_SUCCESS);
        // Each thread reads its value back right after writing it, while the others are still
        // writing. The size is set anew because the call overwrites it.
        DWORD back = 0, size = 4;
        EXPECT_EQ(RegQueryValueExW(key, name.c_str(), nullptr, nullptr,
                                   reinterpret_cast<BYTE*>(&back), &size),
                  ERROR_SUCCESS);
        EXPECT_EQ(back, value);
      }
    });
  }
  // The count is taken after all threads have ended: 4 * 40 = 160 values, so a lost write would
  // show even if its own read-back had passed.
  for (auto& thread : threads) thread.join();
  DWORD count = 0;
  ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count,
                             nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(count, static_cast<DWORD>(kThreads * kValuesEach));
  RegCloseKey(key);
}

// --- Writes stopped part-way -------------------------------------------------------

// A write call that fails after any one of its changes leaves the registry
// exactly as it was: the fault follows the first change of the call, then the
// second, and so on until the call completes.
TEST_F(RegistryTest, AWriteThatFailsPartWayLeavesNothingOfItself) {
  HKEY tree = create(HKEY_CURRENT_USER, u"Tree\\Branch\\Leaf");
  RegCloseKey(tree);
  // Gives each of the three levels two values, so that deleting Tree has keys and values to remove
  // at every depth.
  for (const char16_t* path : {u"Tree", u"Tree\\Branch", u"Tree\\Branch\\Leaf"}) {
    HKEY key = create(HKEY_CURRENT_USER, path);
    ASSERT_EQ(setString(key, u"Name", path), ERROR_SUCCESS);
    ASSERT_EQ(setDword(key, u"Number", 7), ERROR_SUCCESS);
    RegCloseKey(key);
  }
  // Stays open until the end of the test, because the lambdas below hold a copy of this handle.
  HKEY kept = create(HKEY_CURRENT_USER, u"Kept");
  ASSERT_EQ(setString(kept, u"Value", u"old"), ERROR_SUCCESS);

  struct Case {
    const char* name;
    std::function<void()> before;  // runs before the registry's state is taken
    std::function<LONG()> write;
    std::function<bool()> landed;  // the write's whole effect is there
  };
  const Case kCases[] = {
      {"a key path three levels deep",
       {},
       [] {
         HKEY key = nullptr;
         LONG rc = RegCreateKeyExW(HKEY_CURRENT_USER, u"New\\Middle\\Deep", 0, nullptr, 0, 0,
                                   nullptr, &key, nullptr);
         if (rc == ERROR_SUCCESS) RegCloseKey(key);
         return rc;
       },
       [] { return exists(HKEY_CURRENT_USER, u"New\\Middle\\Deep"); }},
      {"a subtree with values",
       {},
       [] { return RegDeleteKeyW(HKEY_CURRENT_USER, u"Tree"); },
       [] { return !exists(HKEY_CURRENT_USER, u"Tree"); }},
      {"a value replaced",
       {},
       [kept] { return setString(kept, u"Value", u"new"); },
       [kept] { return queryString(kept, u"Value") == u"new"; }},
      {"a value whose classes key is made first",
       [] { ASSERT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software\\Classes"), ERROR_SUCCESS); },
       [] { return setDword(HKEY_CLASSES_ROOT, u"Made", 1); },
       [] { return exists(HKEY_LOCAL_MACHINE, u"Software\\Classes"); }},
  };
  for (const Case& c : kCases) {
    if (c.before) c.before();
    // Taken after the case's preparation, so that only the write itself can cause a difference.
    const std::string before = registry::testing::snapshot();
    unsigned changes = 0;
    // Moves the fault one change further each round. A call that makes 3 changes fails at 1, 2 and
    // 3 and completes at 4, leaving changes at 3. Retrying works only because a failed round
    // leaves nothing behind: Tree must still be whole for the next delete. A write with 10 or more
    // changes would never complete here, so a larger case needs a higher limit.
    for (unsigned at = 1; at <= 10; ++at) {
      faults::setRegistryWriteFault(at, faults::RegistryFault::Fail);
      LONG rc = c.write();
      // Position 0 switches the fault off before the snapshot and before any other registry call,
      // so that it cannot strike outside the write under test.
      faults::setRegistryWriteFault(0, faults::RegistryFault::Fail);
      if (rc == ERROR_SUCCESS) {
        changes = at - 1;
        break;
      }
      EXPECT_EQ(rc, ERROR_CANTWRITE) << c.name << ", fault after change " << at;
      EXPECT_EQ(registry::testing::snapshot(), before) << c.name << ", fault after change " << at;
    }
    // Zero has two causes: no round succeeded, or the very first one did. The second would mean
    // that the fault after change 1 did not stop the write, so this also guards the test against a
    // fault that has no effect.
    EXPECT_GT(changes, 0u) << c.name << " never completed";
    // Checked after the round that succeeded, so a write that reported success without doing its
    // work would be caught.
    EXPECT_TRUE(c.landed()) << c.name;
  }
  RegCloseKey(kept);
}

}  // namespace
}  // namespace ce
