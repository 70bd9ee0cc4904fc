// Trust evidence: named facts about where the connection file came from and
// where the connection goes, the facts derived from them before every region
// identification, and their block in the serialized form.
#include "libs/confstore/internal.h"

#include <ce/utf16.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace {

constexpr char16_t kSourceUrl[] = u"VEXFileSourceURL";
constexpr char16_t kTrue[] = u"true";
constexpr char16_t kUnsupportedZone[] = u"Unsupported";
// The part of a source address looked at: its host must end within it.
constexpr size_t kUrlCharacters = 260;

constexpr const char16_t* kSourcePrefixes[] = {u"VEXFileSource", u"Launcher", u"VEXFile",
                                               u"MasterBrowser", u"Browser",  u"Server"};
// The sources the unprefixed names are copied from, most specific first.
constexpr const char16_t* kIndependentSources[] = {u"Server", u"Browser", u"MasterBrowser",
                                                   u"VEXFile"};
constexpr const char16_t* kAttributes[] = {u"Address",          u"IPAddress",
                                           u"SSLCommonname",    u"SSLAuthenticated",
                                           u"EffectiveAddress", u"InternetExplorerZone"};

struct Scheme {
  const char16_t* prefix;
  bool authenticated;
};
constexpr Scheme kSchemes[] = {{u"https://", true}, {u"http://", false}};

size_t lengthOf(const char16_t* text) { return std::char_traits<char16_t>::length(text); }

char16_t* copyText(const char16_t* text) {
  size_t bytes = (lengthOf(text) + 1) * sizeof(char16_t);
  auto* copy = static_cast<char16_t*>(std::malloc(bytes));
  if (copy != nullptr) std::memcpy(copy, text, bytes);
  return copy;
}

EvidenceRecord* newRecord(const char16_t* name) {
  auto* record = static_cast<EvidenceRecord*>(std::calloc(1, sizeof(EvidenceRecord)));
  if (record == nullptr) return nullptr;
  record->name = copyText(name);
  if (record->name == nullptr) {
    std::free(record);
    return nullptr;
  }
  return record;
}

std::u16string named(const char16_t* prefix, const char16_t* attribute) {
  return std::u16string(prefix) + attribute;
}

bool putEvidence(KeyedTable* table, const std::u16string& name, const std::u16string& text) {
  EvidenceRecord* record = EvidenceRecord_fromText(name.c_str(), text.c_str());
  return record != nullptr && EvidenceTable_put(table, record);
}

// A copy of a record under another name, of the same kind.
EvidenceRecord* copyRecord(const EvidenceRecord* record, const char16_t* name) {
  if (record->value.flags & kTypedValueText) return EvidenceRecord_fromText(name, record->text);
  if (record->value.flags & kTypedValueInteger)
    return EvidenceRecord_fromInteger(name, record->value.integer);
  return EvidenceRecord_fromBoolean(name, record->value.boolean);
}

// Characters no host name holds: blanks and controls, the delimiters of an
// address, and '%' (an escape means the name is not what it seems).
bool forbiddenInHost(char16_t unit) {
  if (unit < 0x20 || unit == 0x7F) return true;
  return std::u16string_view(u" #%/<>?@\\^|").find(unit) != std::u16string_view::npos;
}

// A host name, an IPv4 address or a bracketed IPv6 address, with an optional
// port of digits after a colon.
bool isHost(std::u16string_view host) {
  if (host.empty()) return false;
  for (char16_t unit : host)
    if (forbiddenInHost(unit)) return false;
  std::u16string_view name = host;
  std::u16string_view port;
  if (host.front() == u'[') {
    size_t close = host.find(u']');
    if (close == std::u16string_view::npos) return false;
    name = host.substr(1, close - 1);
    port = host.substr(close + 1);
    if (!port.empty() && port.front() != u':') return false;
  } else if (size_t colon = host.find(u':'); colon != std::u16string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon);
  }
  if (name.empty()) return false;
  if (host.front() != u'[' && name.find_first_of(u"[]") != std::u16string_view::npos) return false;
  if (host.front() == u'[' &&
      name.find_first_not_of(u"0123456789abcdefABCDEF:.") != std::u16string_view::npos)
    return false;
  if (port.empty()) return true;
  port.remove_prefix(1);
  return port.find_first_not_of(u"0123456789") == std::u16string_view::npos;
}

// The host of an address after its scheme, or nothing. The authority runs to
// the first '/', '?' or '#'; the user information before its first '@' is
// dropped; a lower-case "%2f" ends the host. The port stays. An authority
// that parsers read differently (a backslash, a second '@', a character no
// host name holds), or a host that ends beyond the part of the address looked
// at, gives nothing.
std::optional<std::u16string> hostOf(std::u16string_view rest, size_t limit) {
  std::u16string_view authority = rest.substr(0, rest.find_first_of(u"/?#"));
  if (authority.find(u'\\') != std::u16string_view::npos) return std::nullopt;
  size_t start = 0;
  if (size_t at = authority.find(u'@'); at != std::u16string_view::npos) start = at + 1;
  std::u16string_view host = authority.substr(start);
  host = host.substr(0, host.find(u"%2f"));
  if (start + host.size() > limit || !isHost(host)) return std::nullopt;
  return std::u16string(host);
}

// The source address's host, as the connection file's source.
bool deriveFromUrl(KeyedTable* table) {
  const EvidenceRecord* url = EvidenceTable_find(table, kSourceUrl);
  if (url == nullptr || url->text == nullptr || url->text[0] == 0) return true;
  std::u16string_view text(url->text);
  for (const Scheme& scheme : kSchemes) {
    std::u16string_view prefix(scheme.prefix);
    if (text.substr(0, prefix.size()) != prefix) continue;
    std::optional<std::u16string> host =
        hostOf(text.substr(prefix.size()), kUrlCharacters - prefix.size());
    if (!host) return true;
    if (scheme.authenticated && (!putEvidence(table, u"VEXFileSourceSSLAuthenticated", kTrue) ||
                                 !putEvidence(table, u"VEXFileSourceSSLCommonname", *host)))
      return false;
    return putEvidence(table, u"VEXFileSourceAddress", *host);
  }
  return true;
}

bool isTrue(const EvidenceRecord* record) {
  return (record->value.flags & kTypedValueBoolean) && record->value.boolean == 1;
}

// The effective address and zone of one source.
bool deriveSource(KeyedTable* table, const char16_t* prefix) {
  std::u16string effective = named(prefix, u"EffectiveAddress");
  std::u16string zone = named(prefix, u"InternetExplorerZone");
  EvidenceTable_remove(table, effective.c_str());
  EvidenceTable_remove(table, zone.c_str());
  const EvidenceRecord* source = nullptr;
  const EvidenceRecord* authenticated =
      EvidenceTable_find(table, named(prefix, u"SSLAuthenticated").c_str());
  if (authenticated != nullptr && isTrue(authenticated)) {
    source = EvidenceTable_find(table, named(prefix, u"SSLCommonname").c_str());
  } else {
    source = EvidenceTable_find(table, named(prefix, u"Address").c_str());
    if (source == nullptr) source = EvidenceTable_find(table, named(prefix, u"IPAddress").c_str());
  }
  if (source == nullptr || source->text == nullptr || source->text[0] == 0) return true;
  std::u16string address = source->text;
  return putEvidence(table, effective, address) && putEvidence(table, zone, kUnsupportedZone);
}

// The unprefixed names, from the most specific source that has a zone.
bool deriveIndependent(KeyedTable* table) {
  for (const char16_t* prefix : kIndependentSources) {
    if (EvidenceTable_find(table, named(prefix, u"InternetExplorerZone").c_str()) == nullptr)
      continue;
    for (const char16_t* attribute : kAttributes) {
      EvidenceTable_remove(table, attribute);
      const EvidenceRecord* found = EvidenceTable_find(table, named(prefix, attribute).c_str());
      if (found == nullptr) continue;
      EvidenceRecord* copy = copyRecord(found, attribute);
      if (copy == nullptr || !EvidenceTable_put(table, copy)) return false;
    }
    return true;
  }
  return true;
}

// A table of the records, as putting them one after another would leave it:
// a later record of a name replaces the earlier one and stands where it was
// put. Sorted once, not after every record, so that a block of many records
// costs n log n. The records taken are removed from `records`; null when out
// of memory.
KeyedTable* putAll(std::vector<EvidenceRecord*>* records) {
  KeyedTable* table = KeyedTable_create();
  KeyedTable* seen = KeyedTable_create();
  bool ok = table != nullptr && seen != nullptr;
  // From the last record back, the first of each name is the one that stays.
  std::vector<bool> stays(records->size());
  for (size_t i = records->size(); ok && i-- > 0;) {
    const char16_t* name = (*records)[i]->name;
    KeyedTableEntry entry{KeyedTable_hash(name), name, nullptr};
    if (KeyedTable_find(seen, entry.hash, name) != nullptr) continue;
    stays[i] = true;
    ok = KeyedTable_add(seen, &entry) == 1;
  }
  KeyedTable_free(seen);
  for (size_t i = 0; ok && i < records->size(); ++i) {
    EvidenceRecord* record = (*records)[i];
    if (!stays[i]) continue;
    KeyedTableEntry entry{KeyedTable_hash(record->name), record->name, record};
    ok = KeyedTable_add(table, &entry) == 1;
    if (ok) (*records)[i] = nullptr;
  }
  if (!ok) {
    EvidenceTable_release(table);
    return nullptr;
  }
  KeyedTable_sort(table);
  return table;
}

}  // namespace

void Serialized_putWord(std::vector<uint8_t>* out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out->push_back(static_cast<uint8_t>(value >> shift));
}

void Serialized_putText(std::vector<uint8_t>* out, const char16_t* text) {
  for (const char16_t* at = text;; ++at) {
    out->push_back(static_cast<uint8_t>(*at));
    out->push_back(static_cast<uint8_t>(*at >> 8));
    if (*at == 0) break;
  }
}

uint32_t Serialized_word(const uint8_t* at) {
  return at[0] | (at[1] << 8) | (at[2] << 16) | (static_cast<uint32_t>(at[3]) << 24);
}

bool Serialized_readText(const uint8_t* at, const uint8_t* end, std::u16string* text,
                         const uint8_t** after) {
  text->clear();
  while (end - at >= 2) {
    char16_t unit = static_cast<char16_t>(at[0] | (at[1] << 8));
    at += 2;
    if (unit == 0) {
      *after = at;
      return true;
    }
    text->push_back(unit);
  }
  return false;
}

EvidenceRecord* EvidenceRecord_fromText(const char16_t* name, const char16_t* text) {
  EvidenceRecord* record = newRecord(name);
  if (record == nullptr) return nullptr;
  record->text = copyText(text);
  if (record->text == nullptr) {
    EvidenceRecord_release(record);
    return nullptr;
  }
  TypedValue_fromText(record->text, &record->value);
  return record;
}

EvidenceRecord* EvidenceRecord_fromInteger(const char16_t* name, int32_t integer) {
  EvidenceRecord* record = newRecord(name);
  if (record != nullptr) record->value = TypedValue{kTypedValueInteger, nullptr, integer, 0};
  return record;
}

EvidenceRecord* EvidenceRecord_fromBoolean(const char16_t* name, int32_t boolean) {
  EvidenceRecord* record = newRecord(name);
  if (record != nullptr)
    record->value = TypedValue{kTypedValueBoolean, nullptr, 0, boolean != 0 ? 1 : 0};
  return record;
}

void EvidenceRecord_release(EvidenceRecord* record) {
  if (record == nullptr) return;
  std::free(record->name);
  std::free(record->text);
  std::free(record);
}

int EvidenceTable_put(KeyedTable* table, EvidenceRecord* record) {
  EvidenceTable_remove(table, record->name);
  KeyedTableEntry entry{KeyedTable_hash(record->name), record->name, record};
  if (!KeyedTable_add(table, &entry)) {
    EvidenceRecord_release(record);
    return 0;
  }
  KeyedTable_sort(table);
  return 1;
}

const EvidenceRecord* EvidenceTable_find(const KeyedTable* table, const char16_t* name) {
  const KeyedTableEntry* entry = KeyedTable_find(table, KeyedTable_hash(name), name);
  return entry != nullptr ? static_cast<const EvidenceRecord*>(entry->value) : nullptr;
}

void EvidenceTable_remove(KeyedTable* table, const char16_t* name) {
  uint32_t hash = KeyedTable_hash(name);
  const KeyedTableEntry* entry = KeyedTable_find(table, hash, name);
  if (entry == nullptr) return;
  auto* record = static_cast<EvidenceRecord*>(entry->value);
  KeyedTable_remove(table, hash, name);
  EvidenceRecord_release(record);
}

int EvidenceTable_matches(const EvidenceRecord* record, const ValueConstraint* constraint) {
  return ValueConstraint_match(constraint, &record->value);
}

void EvidenceTable_release(KeyedTable* table) {
  if (table == nullptr) return;
  for (int32_t i = 0; i < KeyedTable_count(table); ++i)
    EvidenceRecord_release(static_cast<EvidenceRecord*>(KeyedTable_item(table, i)->value));
  KeyedTable_free(table);
}

int32_t Evidence_derive(KeyedTable* table) {
  if (!deriveFromUrl(table)) return kConfstoreOutOfMemory;
  for (const char16_t* prefix : kSourcePrefixes)
    if (!deriveSource(table, prefix)) return kConfstoreOutOfMemory;
  return deriveIndependent(table) ? kConfstoreOk : kConfstoreOutOfMemory;
}

int32_t EvidenceTable_write(const KeyedTable* table, std::vector<uint8_t>* out) {
  Serialized_putWord(out, static_cast<uint32_t>(KeyedTable_count(table)));
  for (int32_t i = 0; i < KeyedTable_count(table); ++i) {
    const auto* record = static_cast<const EvidenceRecord*>(KeyedTable_item(table, i)->value);
    Serialized_putText(out, record->name);
    Serialized_putWord(out, record->value.flags);
    Serialized_putWord(out, 0);
    Serialized_putWord(out, static_cast<uint32_t>(record->value.integer));
    Serialized_putWord(out, static_cast<uint32_t>(record->value.boolean));
    if (record->value.flags & kTypedValueText) Serialized_putText(out, record->text);
  }
  Serialized_putWord(out, 0);
  return kConfstoreOk;
}

int32_t EvidenceTable_read(KeyedTable** out, const uint8_t* block, uint32_t length) {
  *out = nullptr;
  constexpr uint32_t kImageBytes = 16;
  constexpr uint32_t kRecordMinimum = kImageBytes + 4;
  if (length < 8) return kConfstoreBadArgument;
  // The block's last four bytes are taken as zero, whatever they hold.
  std::vector<uint8_t> copy(block, block + length);
  std::memset(copy.data() + length - 4, 0, 4);
  const uint8_t* end = copy.data() + copy.size();
  uint32_t count = Serialized_word(copy.data());
  const uint8_t* at = copy.data() + 4;
  int32_t status = kConfstoreOk;
  std::u16string name;
  std::u16string text;
  std::vector<EvidenceRecord*> records;
  for (uint32_t i = 0; i < count && status == kConfstoreOk; ++i) {
    if (!Serialized_readText(at, end, &name, &at) || end - at < kRecordMinimum) {
      status = kConfstoreBadArgument;
      break;
    }
    uint32_t flags = Serialized_word(at);
    auto integer = static_cast<int32_t>(Serialized_word(at + 8));
    auto boolean = static_cast<int32_t>(Serialized_word(at + 12));
    at += kImageBytes;
    EvidenceRecord* record = nullptr;
    if (flags & kTypedValueText) {
      if (!Serialized_readText(at, end, &text, &at)) {
        status = kConfstoreBadArgument;
        break;
      }
      record = EvidenceRecord_fromText(name.c_str(), text.c_str());
    } else if (flags & kTypedValueInteger) {
      record = EvidenceRecord_fromInteger(name.c_str(), integer);
    } else if (flags & kTypedValueBoolean) {
      record = EvidenceRecord_fromBoolean(name.c_str(), boolean);
    } else {
      status = kConfstoreBadArgument;
      break;
    }
    if (record == nullptr)
      status = kConfstoreOutOfMemory;
    else
      records.push_back(record);
    if (end - at < 4) status = kConfstoreOutOfMemory;
  }
  KeyedTable* table = status == kConfstoreOk ? putAll(&records) : nullptr;
  for (EvidenceRecord* record : records) EvidenceRecord_release(record);
  if (status != kConfstoreOk) return status;
  if (table == nullptr) return kConfstoreOutOfMemory;
  *out = table;
  return kConfstoreOk;
}
