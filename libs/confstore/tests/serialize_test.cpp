// The manager's serialized form: its bytes read field by field by Python's
// struct module, a round trip, and malformed blobs refused.
#include "libs/confstore/tests/manager_fixture.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

using namespace confstore_testing;
using ce::HKEY_CURRENT_USER;
using ce::HKEY_LOCAL_MACHINE;
using logging_testing::lastErrorText;

using Bytes = std::vector<uint8_t>;

// Least significant byte first, whatever the order of the host: 0x0102 becomes 02 01 00 00. This
// matches the "<I" fields that the Python reader unpacks.
void putWord(Bytes& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// UTF-16 with the low byte first and a two-byte NUL, so "H" becomes 48 00 00 00. No length is
// stored; a reader finds the end by the NUL.
void putText(Bytes& out, const std::u16string& text) {
  for (char16_t unit : text) {
    out.push_back(static_cast<uint8_t>(unit));
    out.push_back(static_cast<uint8_t>(unit >> 8));
  }
  out.push_back(0);
  out.push_back(0);
}

// The top byte is widened to unsigned before the shift, because shifting a value of 0x80 or more
// by 24 would reach the sign bit of an int. At least four bytes must follow the given offset.
uint32_t wordAt(const Bytes& bytes, size_t at) {
  return bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) |
         (static_cast<uint32_t>(bytes[at + 3]) << 24);
}

// Lower-case digits, two to a byte, the same form as Python's bytes.hex(), so the two outputs can
// be compared as text.
std::string hex(const uint8_t* bytes, size_t count) {
  std::string out;
  char pair[3];
  for (size_t i = 0; i < count; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
    out += pair;
  }
  return out;
}

// Reads a blob with struct and prints its fields, one a line.
constexpr char kReader[] = R"py(import struct, sys
blob = open(sys.argv[1], 'rb').read()
def text(at):
    end = at
    while blob[end:end + 2] != b'\0\0':
        end += 2
    return blob[at:end].decode('utf-16-le'), end + 2
print('magic=' + blob[0:26].decode('ascii').rstrip('\0'))
assert blob[25] == 0
(a,) = struct.unpack_from('<I', blob, 26)
print('file=' + blob[30:30 + a].hex())
(b,) = struct.unpack_from('<I', blob, 30 + a)
caller = blob[34 + a:34 + a + b]
units = caller.decode('utf-16-le').split('\0')
assert units[-1] == ''
units = units[:-1]
for i in range(0, len(units), 2):
    print('caller=' + units[i] + '|' + units[i + 1])
at = 34 + a + b
region, at = text(at)
print('region=' + region)
(count,) = struct.unpack_from('<I', blob, at)
at += 4
for _ in range(count):
    name, at = text(at)
    flags, reserved, integer, boolean = struct.unpack_from('<IIiI', blob, at)
    at += 16
    value = ''
    if flags & 1:
        value, at = text(at)
    print('evidence=%s|%d|%d|%d|%s' % (name, flags, integer, boolean, value))
print('tail=' + blob[at:].hex())
)py";

class SerializeTest : public ManagerFixture {
 protected:
  // A manager in the Untrusted region with caller values (an empty one
  // too) and evidence of every kind, serialized.
  Bytes serializedManager(ManagerPointer& manager) {
    // The profile's 4 differs from the 24 that the caller sets below. Reading 24 from a copy
    // therefore shows that the caller's own value travelled in the blob.
    for (ce::HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER})
      writeProfile(root, u"Untrusted Region", {}, {}, {{u"DesiredColor", u"4"}});
    EXPECT_EQ(build(connectionFile("EnableClientSelectiveTrust=true\r\nHttpBrowserAddress=!\r\n"
                                   "DesiredHRES=640\r\n"),
                    manager),
              0)
        << lastErrorText();
    EXPECT_EQ(ConfigurationManager_SetString(manager.get(), "Server", "DesiredColor", "24"), 0);
    // An empty caller value is still a value. It must be written as a name with an empty text and
    // not be dropped like one that was never set.
    EXPECT_EQ(ConfigurationManager_SetString(manager.get(), "Server", "InitialProgram", ""), 0);
    EXPECT_EQ(
        ConfigurationManager_SetTrustEvidence(manager.get(), u"InternetExplorerZone", "Internet"),
        0);
    EXPECT_EQ(region(manager.get()), "Untrusted Region");
    // The integer and the boolean go straight into the region's evidence table. Together with the
    // zone text above, the blob then holds records of all three kinds.
    KeyedTable* evidence = manager->regions->evidence;
    EXPECT_TRUE(EvidenceTable_put(evidence, EvidenceRecord_fromInteger(u"Hops", -3)));
    EXPECT_TRUE(EvidenceTable_put(evidence, EvidenceRecord_fromBoolean(u"Checked", 1)));
    return serialize(manager.get());
  }
  // The buffer belongs to the library, so its bytes are copied out before it is handed to
  // FreeSerializeData. The result stays valid after the manager is gone.
  static Bytes serialize(ConfigurationManager* manager) {
    ConfigurationManagerSerializeData* data = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(ConfigurationManager_Serialize(manager, &data, &length), 0);
    Bytes bytes(data, data + length);
    EXPECT_EQ(ConfigurationManager_FreeSerializeData(data), 0);
    return bytes;
  }
  // The output starts as a non-null dummy, so a refused blob must clear it. Only a manager from a
  // successful call is put under the owner; the dummy must never reach its deleter.
  int32_t deserialize(const Bytes& bytes, ManagerPointer& out) {
    ConfigurationManager* made = reinterpret_cast<ConfigurationManager*>(1);
    int32_t code =
        ConfigurationManager_Deserialize(&made, bytes.data(), static_cast<uint32_t>(bytes.size()));
    if (code != 0) {
      EXPECT_EQ(made, nullptr);
    }
    out.reset(code == 0 ? made : nullptr);
    return code;
  }
};

// The expected fields are built from the live tables and compared with what an independent reader
// finds. The blob has 26 bytes of magic with its NUL, the file length at 26, the file at 30, then
// the caller part with its length, the region name, the record count and the records.
TEST_F(SerializeTest, FieldsReadByPythonStruct) {
  ManagerPointer manager;
  Bytes blob = serializedManager(manager);
  // The process id in the name keeps test processes that run at the same time out of each other's
  // folder.
  auto folder =
      std::filesystem::temp_directory_path() / ("confstore-blob-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  {
    // Both streams are temporaries that close at the end of their statement, so the files are
    // complete on disk before the script is started.
    std::ofstream(folder / "blob.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(blob.data()),
               static_cast<std::streamsize>(blob.size()));
    std::ofstream(folder / "reader.py") << kReader;
  }
  std::string command = "python3 " + (folder / "reader.py").string() + " " +
                        (folder / "blob.bin").string() + " > " + (folder / "fields.txt").string();
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream fields(folder / "fields.txt");
  std::stringstream content;
  content << fields.rdbuf();
  std::filesystem::remove_all(folder);

  // The connection file is serialized on its own here. The blob must embed exactly these bytes
  // behind their length.
  VEXFileSerializeData* file = nullptr;
  uint32_t fileLength = 0;
  ASSERT_EQ(VEXFile_Serialize(file_.get(), &file, &fileLength), 0);
  std::string fileHex = hex(file, fileLength);
  VEXFile_FreeSerializeData(file);
  // Caller values in table order; evidence in table order with its kinds.
  std::string expected = "magic=ConfigurationManager(1.0)\nfile=" + fileHex + "\n";
  const KeyedTable* values = manager->store->values;
  for (int32_t i = 0; i < KeyedTable_count(values); ++i) {
    const KeyedTableEntry* entry = KeyedTable_item(values, i);
    // Layer 0 holds what the caller set. Values that have only other layers are left out of the
    // blob, so they are skipped here too.
    const LayerValue& caller = static_cast<const ValueRecord*>(entry->value)->layers[0];
    if (caller.present)
      expected += "caller=" + utf8(entry->name) + "|" + utf8(caller.value.text) + "\n";
  }
  expected += "region=Untrusted Region\n";
  const KeyedTable* evidence = manager->regions->evidence;
  // The flags are bits: 1 for a text, 2 for a boolean, 4 for an integer. Hops gives "4|-3|0", and
  // VEXFileAddress has all three, 1 + 2 + 4 = 7, with an empty text. The text follows the fixed
  // fields only when bit 1 is set.
  for (int32_t i = 0; i < KeyedTable_count(evidence); ++i) {
    const auto* record = static_cast<const EvidenceRecord*>(KeyedTable_item(evidence, i)->value);
    expected += "evidence=" + utf8(record->name) + "|" + std::to_string(record->value.flags) + "|" +
                std::to_string(record->value.integer) + "|" +
                std::to_string(record->value.boolean) + "|" +
                (record->text != nullptr ? utf8(record->text) : "") + "\n";
  }
  // Two zero words end the blob, 8 bytes or 16 hex digits.
  expected += "tail=0000000000000000\n";
  EXPECT_EQ(content.str(), expected);
  // The pieces the reader must have seen.
  for (const char* line :
       {"caller=DesiredColor|24\n", "caller=InitialProgram|\n", "evidence=Hops|4|-3|0|\n",
        "evidence=Checked|2|0|1|\n", "evidence=InternetExplorerZone|1|0|0|Internet\n",
        "evidence=VEXFileAddress|7|0|0|\n"})
    EXPECT_NE(content.str().find(line), std::string::npos) << line << content.str();
}

TEST_F(SerializeTest, RoundTripKeepsValuesRegionAndEvidence) {
  ManagerPointer manager;
  Bytes blob = serializedManager(manager);
  ManagerPointer copy;
  ASSERT_EQ(deserialize(blob, copy), 0) << lastErrorText();
  EXPECT_EQ(get(copy.get(), "Server", "DesiredColor"), "24");
  EXPECT_EQ(get(copy.get(), "Server", "InitialProgram"), "");
  EXPECT_EQ(get(copy.get(), "Server", "DesiredHRES"), "640");
  EXPECT_EQ(region(copy.get()), "Untrusted Region");
  // Serializing the copy must give the same bytes, which covers the order of values and evidence
  // as well as their contents.
  EXPECT_EQ(serialize(copy.get()), blob);
  char name[16];
  EXPECT_EQ(ConfigurationManager_ServerSectionName(copy.get(), name, sizeof name), 3);
  EXPECT_STREQ(name, "App");
  // "App" needs four bytes with its NUL. A buffer of three gives 0 and not a shortened name.
  EXPECT_EQ(ConfigurationManager_ServerSectionName(copy.get(), name, 3), 0);
  EXPECT_EQ(ConfigurationManager_AuthoriseConnection(copy.get(), u"again"), 1);

  // Without caller values the part is one NUL.
  ManagerPointer plain;
  ASSERT_EQ(build(connectionFile("Address=farm.example\r\n"), plain), 0);
  Bytes bare = serialize(plain.get());
  // The word at 26 is the length of the file part, which starts at 30. The caller length therefore
  // lies at 30 + fileLength and the caller part at 34 + fileLength.
  uint32_t fileLength = wordAt(bare, 26);
  EXPECT_EQ(wordAt(bare, 30 + fileLength), 2u);
  EXPECT_EQ(bare[34 + fileLength] | bare[35 + fileLength], 0);
  ManagerPointer plainCopy;
  ASSERT_EQ(deserialize(bare, plainCopy), 0);
  EXPECT_EQ(serialize(plainCopy.get()), bare);
}

TEST_F(SerializeTest, MalformedBlobsAreRefused) {
  ManagerPointer manager;
  ASSERT_EQ(build(connectionFile("Address=farm.example\r\n"), manager), 0);
  const Bytes valid = serialize(manager.get());
  const uint32_t fileLength = wordAt(valid, 26);
  const size_t callerAt = 30 + fileLength;
  const size_t regionAt = callerAt + 4 + wordAt(valid, callerAt);
  // Everything before the region name: magic, file part and caller part, all valid. A blob built
  // on it can fail only because of what is added behind.
  const Bytes head(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(regionAt));
  // A blob with the valid head and its own region part.
  auto withRegion = [&head](const std::u16string& name, uint32_t count, const Bytes& records) {
    Bytes blob = head;
    putText(blob, name);
    putWord(blob, count);
    blob.insert(blob.end(), records.begin(), records.end());
    putWord(blob, 0);
    putWord(blob, 0);
    return blob;
  };
  // Name, flags, a reserved word, integer 7 and boolean 1, then a text if one is given. The flags
  // are not derived from the text, so callers must keep the two in step.
  auto record = [](const std::u16string& name, uint32_t flags, const std::u16string* text) {
    Bytes bytes;
    putText(bytes, name);
    putWord(bytes, flags);
    putWord(bytes, 0);
    putWord(bytes, 7);
    putWord(bytes, 1);
    if (text != nullptr) putText(bytes, *text);
    return bytes;
  };
  const std::u16string zone = u"Unsupported";
  // Overwrites one length word in a copy and leaves the size of the blob as it was, so only the
  // claimed length is wrong.
  auto patched = [&valid](size_t at, uint32_t value) {
    Bytes blob = valid;
    for (int i = 0; i < 4; ++i) blob[at + i] = static_cast<uint8_t>(value >> (8 * i));
    return blob;
  };
  struct Case {
    const char* name;
    Bytes blob;
    int32_t code;
  };
  Bytes badMagic = valid;
  badMagic[0] = 'c';
  Bytes noMagicNul = valid;
  noMagicNul[25] = ' ';
  // 29 bytes are one short of the magic and the first length, 26 + 4. The length 0xffffffff
  // matters because 30 added to it in 32 bits wraps to 29 and would look like a small offset. The
  // region name is compared with case here, although the tables ignore it.
  const Case cases[] = {
      {"valid", valid, 0},
      {"29 bytes", Bytes(valid.begin(), valid.begin() + 29), 2319},
      {"bad magic", badMagic, 2319},
      {"magic without its NUL", noMagicNul, 2319},
      {"file part longer than the blob", patched(26, static_cast<uint32_t>(valid.size())), 2319},
      {"file part of 4 GB", patched(26, 0xffffffffu), 2319},
      {"caller part longer than the rest", patched(callerAt, 0x7fffffffu), 2319},
      {"no caller length",
       Bytes(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(callerAt)), 2319},
      {"no region part", head, 2319},
      {"region in other case", withRegion(u"untrusted region", 0, {}), 2319},
      {"unknown region", withRegion(u"Nowhere", 0, {}), 2319},
      {"known region", withRegion(u"Untrusted Region", 0, {}), 0},
      {"record without flags", withRegion(u"All Regions", 1, record(u"Odd", 0, nullptr)), 2319},
      {"integer record", withRegion(u"All Regions", 1, record(u"Hops", 4, nullptr)), 0},
      {"text record", withRegion(u"All Regions", 1, record(u"InternetExplorerZone", 1, &zone)), 0},
      {"more records than bytes", withRegion(u"All Regions", 1000000, record(u"Hops", 4, nullptr)),
       2319},
      {"record cut short",
       [&] {
         // The new bytes go in before the 8-byte tail: the name "H" with its NUL and the flags.
         // The fixed fields need 16 bytes, but only 4 + 8 = 12 remain even if the tail is read as
         // part of the record, so it must be refused.
         Bytes blob = withRegion(u"All Regions", 1, {});
         blob.insert(blob.end() - 8, {'H', 0, 0, 0, 4, 0, 0, 0});
         return blob;
       }(),
       2319},
  };
  for (const Case& c : cases) {
    ManagerPointer out;
    EXPECT_EQ(deserialize(c.blob, out), c.code) << c.name;
  }
  ConfigurationManager* untouched = reinterpret_cast<ConfigurationManager*>(1);
  // A null blob is refused in spite of its claimed 40 bytes, and the output is cleared. The call
  // after it has no output to write to and must return the same code.
  EXPECT_EQ(ConfigurationManager_Deserialize(&untouched, nullptr, 40), 2319);
  EXPECT_EQ(untouched, nullptr);
  EXPECT_EQ(ConfigurationManager_Deserialize(nullptr, valid.data(), 40), 2319);
}

TEST_F(SerializeTest, EveryCutOfABlobIsRefusedOrLoads) {
  ManagerPointer manager;
  Bytes blob = serializedManager(manager);
  for (size_t length = 0; length < blob.size(); ++length) {
    Bytes cut(blob.begin(), blob.begin() + static_cast<std::ptrdiff_t>(length));
    ManagerPointer out;
    // Up to the region part every cut is refused; beyond it the taken-as-zero
    // ends may make a shorter blob readable, which must then serialize.
    int32_t code = deserialize(cut, out);
    // The last 8 bytes are the two zero words. Cuts that fall inside them may load or not; shorter
    // ones must fail.
    if (length < blob.size() - 8) {
      EXPECT_NE(code, 0) << length;
    }
    if (code == 0) serialize(out.get());
  }
}

// One directory is enough, in either place, and two nulls give 2319. A path of 261 characters
// gives -1, also as the second argument beside a good first one.
TEST(ConfigurationDirectoryTest, NeedsOneDirectoryAndAConvertiblePath) {
  ce::testing::TempDevice device;
  EXPECT_EQ(ConfigurationManager_SetConfigurationDirectory(nullptr, nullptr), 2319);
  EXPECT_EQ(ConfigurationManager_SetConfigurationDirectory("\\Config\\", nullptr), 0);
  EXPECT_EQ(ConfigurationManager_SetConfigurationDirectory(nullptr, "\\Other\\"), 0);
  const std::string tooLong(261, 'd');
  EXPECT_EQ(ConfigurationManager_SetConfigurationDirectory(tooLong.c_str(), nullptr), -1);
  EXPECT_EQ(ConfigurationManager_SetConfigurationDirectory("\\Config\\", tooLong.c_str()), -1);
}

}  // namespace
