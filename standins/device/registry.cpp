// device reg: dump keys and values, read one value, write one value.
#include "tool.h"

#include <ce/registry.h>
#include <ce/utf16.h>

#include <charconv>
#include <cstdio>
#include <cstring>

namespace device_tool {
namespace {

// Turns the words after "reg" into registry calls and prints what comes back. runRegistry picks a
// handler by the first word and passes on the rest. The handlers look up root and type words in
// the constant tables, reach the key through a Key that closes it on return, and report failure
// through complain. parseData makes the stored bytes from words, while formatData and textOf make
// text from stored bytes, so both sides must keep one layout: UTF-16 units and 32-bit numbers, low
// byte first.
struct RootName {
  const char* shortName;
  const char* longName;
  ce::HKEY key;
};

// regDump takes the first two entries by index, so their places matter; a new root belongs after
// them.
const RootName kRoots[] = {
    {"HKLM", "HKEY_LOCAL_MACHINE", ce::HKEY_LOCAL_MACHINE},
    {"HKCU", "HKEY_CURRENT_USER", ce::HKEY_CURRENT_USER},
    {"HKCR", "HKEY_CLASSES_ROOT", ce::HKEY_CLASSES_ROOT},
};

struct TypeName {
  const char* name;
  ce::DWORD type;
};

// Read in both directions: by findType for the word given to "reg set", by typeName for the dump.
// A type added here without its own case in parseData and formatData is taken and shown as hex
// bytes.
constexpr TypeName kTypes[] = {
    {"REG_NONE", ce::REG_NONE},           {"REG_SZ", ce::REG_SZ},
    {"REG_EXPAND_SZ", ce::REG_EXPAND_SZ}, {"REG_BINARY", ce::REG_BINARY},
    {"REG_DWORD", ce::REG_DWORD},         {"REG_MULTI_SZ", ce::REG_MULTI_SZ},
};

// Accepts the short or the long spelling in either case, so "hklm" and "HKEY_LOCAL_MACHINE" lead
// to the same entry. The result points into kRoots; null means unknown, which callers must check
// before using it.
const RootName* findRoot(const std::string& name) {
  for (const auto& root : kRoots)
    if (strcasecmp(name.c_str(), root.shortName) == 0 ||
        strcasecmp(name.c_str(), root.longName) == 0)
      return &root;
  return nullptr;
}

const TypeName* findType(const std::string& name) {
  for (const auto& type : kTypes)
    if (strcasecmp(name.c_str(), type.name) == 0) return &type;
  return nullptr;
}

// A type outside kTypes still gets a label, so a dump can go on past it: 11 becomes "type 11".
// findType does not accept that label back.
std::string typeName(ce::DWORD type) {
  for (const auto& t : kTypes)
    if (t.type == type) return t.name;
  return "type " + std::to_string(type);
}

// "@" names the key's default value, as registry files write it.
std::u16string valueNameOf(const std::string& text) {
  // Registry calls know the default value by an empty name, so a value literally named "@" cannot
  // be addressed from the command line.
  return text == "@" ? std::u16string() : ce::utf8ToWide(text);
}

// Decodes from offset to the first zero unit or the end of the data, so a string stored without a
// terminator is still read; an odd last byte is dropped. *end receives the offset after the
// terminator. Without a terminator it lies past the data, so compare it with the size before
// reading there.
std::string textOf(const std::vector<ce::BYTE>& data, size_t offset, size_t* end) {
  std::u16string text;
  size_t i = offset;
  for (; i + 1 < data.size(); i += 2) {
    char16_t unit = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (unit == 0) break;
    text.push_back(unit);
  }
  if (end) *end = i + 2;
  return ce::wideToUtf8(text);
}

// The value's data as the dump prints it.
std::string formatData(ce::DWORD type, const std::vector<ce::BYTE>& data) {
  switch (type) {
    case ce::REG_SZ:
    case ce::REG_EXPAND_SZ:
      return "\"" + textOf(data, 0, nullptr) + "\"";
    case ce::REG_MULTI_SZ: {
      std::string out;
      // For "one" "two" the first item ends at offset 8 and the second at 16, where the list's
      // closing zero unit gives an empty item and stops the loop. A list cut short stops by the
      // size check instead.
      for (size_t at = 0; at + 1 < data.size();) {
        size_t end = 0;
        std::string item = textOf(data, at, &end);
        if (item.empty()) break;
        out += (out.empty() ? "\"" : " \"") + item + "\"";
        at = end;
      }
      return out;
    }
    case ce::REG_DWORD:
      if (data.size() == 4) {
        // The top byte is widened first: shifted as a plain int, a value of 0x80 or more would run
        // into the sign bit.
        uint32_t v = data[0] | (data[1] << 8) | (data[2] << 16) | (uint32_t{data[3]} << 24);
        char text[32];
        std::snprintf(text, sizeof text, "0x%08x (%u)", v, v);
        return text;
      }
      // A REG_DWORD that is not four bytes long has no number to show, so its bytes are printed as
      // they are.
      [[fallthrough]];
    default: {
      std::string out;
      char hex[4];
      for (ce::BYTE b : data) {
        std::snprintf(hex, sizeof hex, "%02x", b);
        out += hex;
      }
      return out;
    }
  }
}

// The data of a value as `reg set` takes it; false on text the type cannot hold.
bool parseData(ce::DWORD type, const std::vector<std::string>& words, std::vector<ce::BYTE>& out) {
  // Appends UTF-16 with its terminator: "x" becomes 78 00 00 00.
  auto appendText = [&out](const std::string& text) {
    for (char16_t unit : ce::utf8ToWide(text)) {
      out.push_back(static_cast<ce::BYTE>(unit & 0xFF));
      out.push_back(static_cast<ce::BYTE>(unit >> 8));
    }
    out.push_back(0);
    out.push_back(0);
  };
  switch (type) {
    case ce::REG_SZ:
    case ce::REG_EXPAND_SZ:
      if (words.size() != 1) return false;
      appendText(words[0]);
      return true;
    case ce::REG_MULTI_SZ:
      for (const auto& word : words) {
        if (word.empty()) return false;  // an empty string would end the list
        appendText(word);
      }
      // The extra zero unit closes the list after the last string's own terminator: "one" "two"
      // takes 8 + 8 + 2 = 18 bytes.
      out.push_back(0);
      out.push_back(0);
      return true;
    case ce::REG_DWORD: {
      if (words.size() != 1) return false;
      std::string_view text = words[0];
      int base = 10;
      // from_chars does not take a "0x" prefix, so it is cut off here. A bare "0x" is too short
      // for this branch and then fails as a decimal number with text left over.
      if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
      }
      uint32_t value = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
      // The whole word must be used up: "12x" stops at the x and 4294967296 is out of range, so
      // both are refused.
      if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return false;
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<ce::BYTE>(value >> (8 * i)));
      return true;
    }
    default: {
      // Bytes as hex digits, two per byte.
      std::string hex;
      // Words are joined before pairing, so "00 ff" may come as one argument per byte or as a
      // single run of digits without blanks.
      for (const auto& word : words) hex += word;
      if (hex.size() % 2) return false;
      for (size_t i = 0; i < hex.size(); i += 2) {
        ce::BYTE b = 0;
        // Both digits must be consumed; "0g" would otherwise pass as 0.
        auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, b, 16);
        if (ec != std::errc() || end != hex.data() + i + 2) return false;
        out.push_back(b);
      }
      return true;
    }
  }
}

// Owns one open registry handle and closes it when it goes out of scope, which covers the early
// returns of the handlers. Call open or create once per object: a second call would overwrite the
// handle without closing the first.
class Key {
 public:
  ~Key() {
    if (key_) ce::RegCloseKey(key_);
  }
  ce::LONG open(ce::HKEY root, const std::u16string& path) {
    return ce::RegOpenKeyExW(root, path.c_str(), 0, 0, &key_);
  }
  ce::LONG create(ce::HKEY root, const std::u16string& path) {
    return ce::RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, 0, nullptr, &key_, nullptr);
  }
  ce::HKEY get() const { return key_; }

 private:
  ce::HKEY key_ = nullptr;
};

// Prints a key's values, then its subkeys the same way.
ce::LONG dumpKey(ce::HKEY root, const std::string& rootName, const std::u16string& path) {
  Key key;
  if (ce::LONG status = key.open(root, path); status != ce::ERROR_SUCCESS) return status;
  std::printf("[%s%s%s]\n", rootName.c_str(), path.empty() ? "" : "\\",
              ce::wideToUtf8(path).c_str());
  for (ce::DWORD index = 0;; ++index) {
    std::u16string name(ce::REG_MAX_VALUE_NAME + 1, u'\0');
    // Both an input and an output: it gives the room in name and comes back as the name's length,
    // so it is set anew for each value.
    ce::DWORD nameLength = static_cast<ce::DWORD>(name.size());
    ce::DWORD type = 0, size = 0;
    ce::LONG status = ce::RegEnumValueW(key.get(), index, name.data(), &nameLength, nullptr, &type,
                                        nullptr, &size);
    if (status == static_cast<ce::LONG>(ce::ERROR_NO_MORE_ITEMS)) break;
    if (status != ce::ERROR_SUCCESS) return status;
    name.resize(nameLength);
    // The enumeration asked only for the size; the data is fetched by name into a buffer of that
    // size.
    std::vector<ce::BYTE> data(size);
    ce::DWORD got = size;
    status = ce::RegQueryValueExW(key.get(), name.c_str(), nullptr, &type, data.data(), &got);
    if (status != ce::ERROR_SUCCESS) return status;
    data.resize(got);
    std::string shown = name.empty() ? "@" : "\"" + ce::wideToUtf8(name) + "\"";
    std::printf("%s = %s %s\n", shown.c_str(), typeName(type).c_str(),
                formatData(type, data).c_str());
  }
  std::printf("\n");
  for (ce::DWORD index = 0;; ++index) {
    char16_t name[ce::REG_MAX_KEY_NAME + 1];
    ce::DWORD nameLength = ce::REG_MAX_KEY_NAME + 1;
    ce::LONG status =
        ce::RegEnumKeyExW(key.get(), index, name, &nameLength, nullptr, nullptr, nullptr, nullptr);
    if (status == static_cast<ce::LONG>(ce::ERROR_NO_MORE_ITEMS)) break;
    if (status != ce::ERROR_SUCCESS) return status;
    // The path stays relative to the root. Below the root itself there is no separator, giving
    // "Software", and one level down "Software\Classes".
    std::u16string child = path.empty() ? std::u16string(name, nameLength)
                                        : path + u"\\" + std::u16string(name, nameLength);
    // The first failure ends the whole dump and travels up to regDump; what was printed before it
    // stays printed.
    if (ce::LONG s = dumpKey(root, rootName, child); s != ce::ERROR_SUCCESS) return s;
  }
  return ce::ERROR_SUCCESS;
}

int regDump(const Args& args) {
  if (args.size() > 2) return complain(kWrongUse, "reg dump [root [key]]");
  std::vector<const RootName*> roots;
  if (args.empty()) {
    // HKCR is a view of HKLM "Software\Classes": shown there once.
    roots = {&kRoots[0], &kRoots[1]};
  } else if (const RootName* root = findRoot(args[0])) {
    roots = {root};
  } else {
    return complain(kWrongUse, "unknown registry root \"" + args[0] + "\"");
  }
  std::u16string path = args.size() == 2 ? ce::utf8ToWide(args[1]) : std::u16string();
  for (const RootName* root : roots) {
    if (ce::LONG status = dumpKey(root->key, root->shortName, path); status != ce::ERROR_SUCCESS)
      return complain(kFailed, std::string(root->shortName) + (path.empty() ? "" : "\\" + args[1]) +
                                   ": " + describeError(static_cast<ce::DWORD>(status)));
  }
  return kDone;
}

int regGet(const Args& args) {
  if (args.size() != 3) return complain(kWrongUse, "reg get <root> <key> <name>");
  const RootName* root = findRoot(args[0]);
  if (!root) return complain(kWrongUse, "unknown registry root \"" + args[0] + "\"");
  Key key;
  ce::LONG status = key.open(root->key, ce::utf8ToWide(args[1]));
  std::u16string name = valueNameOf(args[2]);
  ce::DWORD type = 0, size = 0;
  // Asks for the size alone first. Each later step runs only while status is still success, so one
  // check below reports a failure of any of them.
  if (status == ce::ERROR_SUCCESS)
    status = ce::RegQueryValueExW(key.get(), name.c_str(), nullptr, &type, nullptr, &size);
  std::vector<ce::BYTE> data(size);
  if (status == ce::ERROR_SUCCESS)
    status = ce::RegQueryValueExW(key.get(), name.c_str(), nullptr, &type, data.data(), &size);
  if (status != ce::ERROR_SUCCESS)
    return complain(kFailed,
                    args[1] + " " + args[2] + ": " + describeError(static_cast<ce::DWORD>(status)));
  data.resize(size);
  // Text plainly, so scripts can take it as it is.
  if (type == ce::REG_SZ || type == ce::REG_EXPAND_SZ)
    std::printf("%s\n", textOf(data, 0, nullptr).c_str());
  else
    std::printf("%s\n", formatData(type, data).c_str());
  return kDone;
}

int regSet(const Args& args) {
  if (args.size() < 5) return complain(kWrongUse, "reg set <root> <key> <name> <type> <value...>");
  const RootName* root = findRoot(args[0]);
  if (!root) return complain(kWrongUse, "unknown registry root \"" + args[0] + "\"");
  const TypeName* type = findType(args[3]);
  if (!type) return complain(kWrongUse, "unknown value type \"" + args[3] + "\"");
  std::vector<ce::BYTE> data;
  // Done before the key is created, so a value that is refused leaves no new key behind.
  if (!parseData(type->type, std::vector<std::string>(args.begin() + 4, args.end()), data))
    return complain(kWrongUse, "a " + std::string(type->name) + " cannot hold that value");
  Key key;
  // An existing key is opened as it is; a missing one is created.
  ce::LONG status = key.create(root->key, ce::utf8ToWide(args[1]));
  std::u16string name = valueNameOf(args[2]);
  if (status == ce::ERROR_SUCCESS)
    status = ce::RegSetValueExW(key.get(), name.c_str(), 0, type->type, data.data(),
                                static_cast<ce::DWORD>(data.size()));
  if (status != ce::ERROR_SUCCESS)
    return complain(kFailed,
                    args[1] + " " + args[2] + ": " + describeError(static_cast<ce::DWORD>(status)));
  return kDone;
}

struct RegistryCommand {
  const char* name;
  int (*run)(const Args&);
};

constexpr RegistryCommand kRegistryCommands[] = {
    {"dump", regDump},
    {"get", regGet},
    {"set", regSet},
};

}  // namespace

int runRegistry(const Args& args) {
  // The command word must match exactly, in lower case, and is removed, so each handler finds the
  // root at args[0]. No word and an unknown word get the same usage message.
  if (!args.empty())
    for (const auto& c : kRegistryCommands)
      if (args[0] == c.name) return c.run(Args(args.begin() + 1, args.end()));
  return complain(kWrongUse, "reg dump | reg get | reg set");
}

}  // namespace device_tool
