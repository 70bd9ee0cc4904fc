// The portal request documents and the "kvl1" password encoding. Each size
// function mirrors its write function step for step.
#include "agent/portal/requests.h"

#include "agent/portal/agent_state.h"
#include "agent/portal/config.h"
#include "agent/portal/session_options.h"

#include <ce/base.h>
#include <ce/text.h>

#include <cstring>
#include <iterator>

namespace kvl {
namespace {

// The position in the table is the passwordEncoding value itself, so the order has to match
// kPasswordCleartext to kPasswordRsa128: 1 gives "kvl1". A new encoding needs its constant and its
// text at the same index.
constexpr const char* kPasswordEncodings[] = {"cleartext", "kvl1", "rsa56", "rsa128"};
// Indexed by domainType in the order of kDomainNt, kDomainUnix, kDomainNds.
constexpr const char* kDomainTypes[] = {"NT", "UNIX", "NDS"};

// An index outside its table gives an empty attribute value rather than a
// read past the table.
template <size_t N>
const char* textOf(const char* const (&table)[N], uint32_t index) {
  return index < N ? table[index] : "";
}

// The option texts of the session-options element, by selection code; a
// code outside its column writes no element.
constexpr const char* kModeNames[] = {"", "seamless", "fullscreen"};
// Entry 0 is an empty text, not null, so code 0 still produces the element, with empty content.
// Code 4 gives "8"; code 5 lies outside the table and drops the element.
constexpr const char* kColourNames[] = {"", "1", "2", "4", "8"};
constexpr const char* kAudioNames[] = {"", "off", "low", "medium", "high"};
constexpr const char* kKeyPassthroughNames[] = {"", "Local", "Remote", "FullScreenOnly"};

// Differs from textOf in the out-of-range result: null tells the caller to leave the element out,
// where textOf keeps the attribute with an empty value.
template <size_t N>
const char* optionText(const char* const (&table)[N], uint32_t code) {
  return code < N ? table[code] : nullptr;
}

// The one-byte constant that the "kvl1" chaining mixes into every byte; the
// portal decodes with the same value.
constexpr uint8_t kKvl1Mask = 0x3C;
// UTF-16 units of the password, terminator included: the longest password
// the logon dialog takes is encoded whole.
constexpr int kKvl1MaxUnits = static_cast<int>(kLongestPasswordChars) + 1;

// The same range rule as optionText, with the count passed at run time because the tables differ
// in length. Null stands for three cases alike: no list, nothing selected, or a code past the
// table. Code 3 is "FullScreenOnly" for key passthrough, while code 4 there gives null.
const char* selectionText(const OptionList* list, const char* const* names, size_t count) {
  if (list == nullptr || list->selection == nullptr) return nullptr;
  const uint32_t code = *list->selection;
  return code < count ? names[code] : nullptr;
}

const OptionList* colourOf(const SessionOptions* o) { return o->colour; }
const OptionList* audioOf(const SessionOptions* o) { return o->audio; }
const OptionList* keyOf(const SessionOptions* o) { return o->keyPassthrough; }

// Ties one list of the session options to its text table and element name, so that sizing and
// writing can run the same loop over the three lists.
struct ListOption {
  const OptionList* (*list)(const SessionOptions*);
  const char* const* names;
  size_t count;
  const char* element;
};

// Row order is the order of the elements in the document. Both VexOptionsSize and WriteVexOptions
// walk this table, so a new row reaches both passes at once.
constexpr ListOption kListOptions[] = {
    {colourOf, kColourNames, std::size(kColourNames), "ColorDepth"},
    {audioOf, kAudioNames, std::size(kAudioNames), "Audio"},
    {keyOf, kKeyPassthroughNames, std::size(kKeyPassthroughNames), "TransparentKeyPassthrough"},
};

// The display selection's "Value" content; false when its code writes no element.
bool displayValue(const DisplaySelection& selection, const char** mode) {
  *mode = nullptr;
  // The other kinds carry numbers and need no text, so they succeed with a null mode. For
  // kDisplayMode, value 2 gives "fullscreen", while value 3 returns false and the whole
  // DisplaySize element is left out, not just its Mode.
  if (selection.kind != kDisplayMode) return true;
  *mode = optionText(kModeNames, selection.value);
  return *mode != nullptr;
}

// The cast to int matches the one in sizeNumberElement. Both passes must hand over the same signed
// number, or a value above the int range could be counted with a different number of characters
// than it is written with.
char* writeNumberElement(char* position, uint32_t value, const char* name) {
  return XmlWriteIntElement(position, static_cast<int>(value), name);
}

size_t sizeNumberElement(uint32_t value, const char* name) {
  return XmlSizeIntElement(static_cast<int>(value), name);
}

// Bytes of the tag punctuation around a name: two for an opening tag, three for a closing tag and
// three for an empty one. "Value" counts 7, 8 and 8. Attributes and the final NUL are added
// separately by the callers.
size_t startSize(const char* name) { return std::strlen(name) + 2; }
size_t endSize(const char* name) { return std::strlen(name) + 3; }
size_t emptySize(const char* name) { return std::strlen(name) + 3; }

}  // namespace

// --- Credentials ------------------------------------------------------------------

size_t CredentialsSize(const CredentialsBlock* c) {
  // For an anonymous user this gives 13 + 14 for the outer tags, 16 for the empty element and the
  // extra 1: 44 for 43 characters written.
  size_t total = startSize("Credentials") + endSize("Credentials");
  if (c->anonymous) {
    // The anonymous flag wins: user name, password and domain are ignored even when they are set.
    total += emptySize("AnonymousUser");
  } else {
    if (c->userName) total += XmlSizeElement(c->userName, "UserName");
    // The test is for null, not for empty text, so an empty password still gets its element.
    // WriteCredentials tests in the same way.
    if (c->password)
      total += XmlSizeElementAttr("encoding", textOf(kPasswordEncodings, c->passwordEncoding),
                                  c->password, "Password");
    if (c->domain)
      total += XmlSizeElementAttr("type", textOf(kDomainTypes, c->domainType), c->domain, "Domain");
  }
  // Counted one character longer than written, as the document sizes always were.
  return total + 1;
}

// The password goes in exactly as the block holds it; passwordEncoding merely labels it. The
// caller therefore has to run EncodePassword first and set the index that matches the mode used,
// since nothing here compares the two.
char* WriteCredentials(char* position, const CredentialsBlock* c) {
  position = XmlWriteStartTag(position, "Credentials", 0);
  if (c->anonymous) {
    position = XmlWriteEmptyTag(position, "AnonymousUser", 0);
    return XmlWriteEndTag(position, "Credentials", 0);
  }
  if (c->userName) position = XmlWriteElement(position, c->userName, "UserName");
  if (c->password)
    position =
        XmlWriteElementAttr(position, "encoding", textOf(kPasswordEncodings, c->passwordEncoding),
                            c->password, "Password");
  if (c->domain)
    position = XmlWriteElementAttr(position, "type", textOf(kDomainTypes, c->domainType), c->domain,
                                   "Domain");
  return XmlWriteEndTag(position, "Credentials", 0);
}

// --- Session options ------------------------------------------------------------

size_t VexOptionsSize(const SessionOptions* options) {
  // The two outer tags count even when nothing is selected, 27 bytes in all. No byte is added for
  // a NUL, because this is a fragment inside the resource request, whose own size function adds
  // it.
  size_t total = startSize("VEX_Options") + endSize("VEX_Options");
  if (options->display && options->display->selection) {
    const DisplaySelection& s = *options->display->selection;
    const char* mode;
    // The wrapper tags are counted after this check, so a mode code without a text leaves no empty
    // DisplaySize behind.
    if (displayValue(s, &mode)) {
      total +=
          startSize("DisplaySize") + endSize("DisplaySize") + startSize("Value") + endSize("Value");
      if (s.kind == kDisplayPercent) total += sizeNumberElement(s.value, "Percent");
      // The value field changes meaning with the kind: a percentage, a mode code, or here the
      // width. Height is read for dimensions alone, so 1024 by 768 is value 1024 and height 768.
      if (s.kind == kDisplayDimension)
        total += startSize("Dimension") + endSize("Dimension") +
                 sizeNumberElement(s.value, "Width") + sizeNumberElement(s.height, "Height");
      if (s.kind == kDisplayMode) total += XmlSizeElement(mode, "Mode");
    }
  }
  for (const ListOption& option : kListOptions) {
    const char* text = selectionText(option.list(options), option.names, option.count);
    if (text) total += XmlSizeNested(text, "Value", option.element);
  }
  if (options->templateFile) total += XmlSizeElement(options->templateFile, "VEX_TemplateFile");
  return total;
}

// Returns the position after the closing tag, where the caller goes on writing. No buffer length
// is passed in, so a condition changed here but not in VexOptionsSize would let the text run past
// the allocation.
char* WriteVexOptions(char* position, const SessionOptions* options) {
  position = XmlWriteStartTag(position, "VEX_Options", 0);
  if (options->display && options->display->selection) {
    const DisplaySelection& s = *options->display->selection;
    const char* mode;
    if (displayValue(s, &mode)) {
      position = XmlWriteStartTag(position, "DisplaySize", 0);
      position = XmlWriteStartTag(position, "Value", 0);
      if (s.kind == kDisplayPercent) position = writeNumberElement(position, s.value, "Percent");
      if (s.kind == kDisplayDimension) {
        position = XmlWriteStartTag(position, "Dimension", 0);
        position = writeNumberElement(position, s.value, "Width");
        position = writeNumberElement(position, s.height, "Height");
        position = XmlWriteEndTag(position, "Dimension", 0);
      }
      // The mode text is non-null at this point, because displayValue returns false for a
      // kDisplayMode selection without one.
      if (s.kind == kDisplayMode) position = XmlWriteElement(position, mode, "Mode");
      position = XmlWriteEndTag(position, "Value", 0);
      position = XmlWriteEndTag(position, "DisplaySize", 0);
    }
  }
  for (const ListOption& option : kListOptions) {
    const char* text = selectionText(option.list(options), option.names, option.count);
    if (text) position = XmlWriteNested(position, text, "Value", option.element);
  }
  if (options->templateFile)
    position = XmlWriteElement(position, options->templateFile, "VEX_TemplateFile");
  return XmlWriteEndTag(position, "VEX_Options", 0);
}

// --- Application set ------------------------------------------------------------

size_t AppDataRequestSize(const AppDataRequestParams* p, const XmlDocHeader* header) {
  size_t total = XmlSizeHeader(*header);
  total +=
      startSize("TarnelProtocol") + XmlSizeAttribute("version", "4.1") + endSize("TarnelProtocol");
  total += startSize("RequestAppData") + endSize("RequestAppData");
  // Scope has no content, so its size is the empty tag plus its two attributes.
  total += emptySize("Scope") + XmlSizeAttribute("traverse", "onelevel") +
           XmlSizeAttribute("type", "QDFolder");
  total += XmlSizeElementList(p->desiredDetails, "DesiredDetails");
  total += XmlSizeElementList(p->serverTypes, "ServerType");
  total += XmlSizeElementList(p->clientTypes, "ClientType");
  total += CredentialsSize(&p->credentials);
  if (p->clientName) total += XmlSizeElement(p->clientName, "ClientName");
  if (p->clientAddress) total += XmlSizeElement(p->clientAddress, "ClientAddress");
  // The added byte is the NUL. With the spare one from CredentialsSize, the result is two more
  // than the number of characters in the document.
  return total + 1;
}

char* WriteAppDataRequest(char* position, const AppDataRequestParams* p,
                          const XmlDocHeader* header) {
  position = XmlWriteHeader(position, *header);
  position = XmlWriteStartTag(position, "TarnelProtocol", 0);
  // The insertion gets nothing but the position just after the tag, so it has to follow
  // XmlWriteStartTag directly; once another tag is written, the position no longer belongs to
  // TarnelProtocol.
  position = XmlInsertAttribute(position, "version", "4.1");
  position = XmlWriteStartTag(position, "RequestAppData", 0);
  position = XmlWriteEmptyTag(position, "Scope", 0);
  // Scope is an empty tag, so its attributes go through a different insert function than those of
  // the start tag above. Both insertions must come before the next element is written.
  position = XmlInsertDeclAttribute(position, "traverse", "onelevel");
  position = XmlInsertDeclAttribute(position, "type", "QDFolder");
  if (p->desiredDetails)
    position = XmlWriteElementList(position, p->desiredDetails, "DesiredDetails");
  if (p->serverTypes) position = XmlWriteElementList(position, p->serverTypes, "ServerType");
  if (p->clientTypes) position = XmlWriteElementList(position, p->clientTypes, "ClientType");
  position = WriteCredentials(position, &p->credentials);
  if (p->clientName) position = XmlWriteElement(position, p->clientName, "ClientName");
  if (p->clientAddress) position = XmlWriteElement(position, p->clientAddress, "ClientAddress");
  position = XmlWriteEndTag(position, "RequestAppData", 0);
  return XmlWriteEndTag(position, "TarnelProtocol", 0);
}

// --- Resource -------------------------------------------------------------------

namespace {
// Folds a missing preference, a missing cookie and an empty cookie into null. Both passes ask this
// one helper, so they cannot disagree on whether the cookie is part of the document.
const char* cookieOf(const ResourceRequestParams* p) {
  return p->serverPreference && p->serverPreference->cookieText &&
                 p->serverPreference->cookieText[0]
             ? p->serverPreference->cookieText
             : nullptr;
}
}  // namespace

size_t ResourceRequestSize(const ResourceRequestParams* p, const XmlDocHeader* header) {
  size_t total = XmlSizeHeader(*header);
  total += startSize("QDAgentResourceRequest") + endSize("QDAgentResourceRequest");
  // The resource name and, below, the client name have no null test, unlike the optional fields
  // after them, so the caller has to supply both.
  total += XmlSizeElement(p->resourceName, "Resource");
  total += CredentialsSize(&p->credentials);
  total += XmlSizeElement(p->clientName, "ClientName");
  if (p->clientAddress) total += XmlSizeElement(p->clientAddress, "ClientAddress");
  if (p->logonMethod) total += XmlSizeElement(p->logonMethod, "LogonMethod");
  if (p->clientTypes) total += XmlSizeElementList(p->clientTypes, "ClientType");
  if (p->sessionOptions) total += VexOptionsSize(p->sessionOptions);
  if (p->hostId) total += XmlSizeElementAttr("type", "zel-host-id", p->hostId, "HostId");
  if (p->sessionId) total += XmlSizeElement(p->sessionId, "SessionId");
  if (const char* cookie = cookieOf(p)) total += XmlSizeRaw(cookie, 0);
  return total + 1;
}

// The order of the calls is the order of the elements in the document. The size function is a
// plain sum and would not reveal a swapped pair.
char* WriteResourceRequest(char* position, const ResourceRequestParams* p,
                           const XmlDocHeader* header) {
  position = XmlWriteHeader(position, *header);
  position = XmlWriteStartTag(position, "QDAgentResourceRequest", 0);
  position = XmlWriteElement(position, p->resourceName, "Resource");
  position = WriteCredentials(position, &p->credentials);
  position = XmlWriteElement(position, p->clientName, "ClientName");
  if (p->clientAddress) position = XmlWriteElement(position, p->clientAddress, "ClientAddress");
  if (p->logonMethod) position = XmlWriteElement(position, p->logonMethod, "LogonMethod");
  if (p->clientTypes) position = XmlWriteElementList(position, p->clientTypes, "ClientType");
  // WriteVexOptions reads through its argument without a test, so this check has to stay in front
  // of it.
  if (p->sessionOptions) position = WriteVexOptions(position, p->sessionOptions);
  if (p->hostId)
    position = XmlWriteElementAttr(position, "type", "zel-host-id", p->hostId, "HostId");
  if (p->sessionId) position = XmlWriteElement(position, p->sessionId, "SessionId");
  // The cookie is markup the portal handed over; it goes back exactly once,
  // as it came.
  if (const char* cookie = cookieOf(p)) position = XmlWriteRaw(position, cookie, 0);
  return XmlWriteEndTag(position, "QDAgentResourceRequest", 0);
}

// --- Reconnect ------------------------------------------------------------------

size_t ReconnectRequestSize(const ReconnectRequestParams* p, const XmlDocHeader* header) {
  size_t total = XmlSizeHeader(*header);
  total +=
      startSize("TarnelProtocol") + XmlSizeAttribute("version", "4.1") + endSize("TarnelProtocol");
  total += startSize("RequestReconnectSessionData") + endSize("RequestReconnectSessionData");
  total += CredentialsSize(&p->credentials);
  total += XmlSizeElement(p->clientName, "ClientName");
  total += XmlSizeElement(p->serverType, "ServerType");
  total += XmlSizeElement(p->clientType, "ClientType");
  // The two flags are independent: with both set the request carries two SessionType elements,
  // "disconnected" first, and with neither set it carries none.
  if (p->disconnected) total += XmlSizeElement("disconnected", "SessionType");
  if (p->active) total += XmlSizeElement("active", "SessionType");
  return total + 1;
}

char* WriteReconnectRequest(char* position, const ReconnectRequestParams* p,
                            const XmlDocHeader* header) {
  position = XmlWriteHeader(position, *header);
  position = XmlWriteStartTag(position, "TarnelProtocol", 0);
  position = XmlInsertAttribute(position, "version", "4.1");
  position = XmlWriteStartTag(position, "RequestReconnectSessionData", 0);
  // Credentials come ahead of the client name here, whereas the application set request puts its
  // lists first and the resource request its resource name.
  position = WriteCredentials(position, &p->credentials);
  position = XmlWriteElement(position, p->clientName, "ClientName");
  position = XmlWriteElement(position, p->serverType, "ServerType");
  position = XmlWriteElement(position, p->clientType, "ClientType");
  if (p->disconnected) position = XmlWriteElement(position, "disconnected", "SessionType");
  if (p->active) position = XmlWriteElement(position, "active", "SessionType");
  position = XmlWriteEndTag(position, "RequestReconnectSessionData", 0);
  return XmlWriteEndTag(position, "TarnelProtocol", 0);
}

// --- Password encodings -----------------------------------------------------------

int KvlEncodePassword(const char* text, uint32_t length, char* output, uint32_t* size) {
  // The conversion runs before the output buffer is looked at, because the size needed depends on
  // the number of UTF-16 units and not on the byte length of the text.
  char16_t wide[kKvl1MaxUnits];
  int units = 0;
  // An empty password skips the conversion, which would report a zero length as an error. It
  // encodes to a lone NUL, with a needed size of 1.
  if (length > 0) {
    // One unit stays free for the terminator.
    units = ce::MultiByteToWideChar(ce::CP_ACP, 0, text, static_cast<int>(length), wide,
                                    kKvl1MaxUnits - 1);
    // Zero also comes back when the text does not fit into the buffer, so a password that is too
    // long is refused rather than cut short.
    if (units <= 0) {
      if (output && *size > 0) output[0] = 0;
      *size = 0;
      return kEncodeConversion;
    }
  }
  // Two bytes per unit and two letters per byte, plus the NUL: a password of three units needs 13
  // bytes.
  const uint32_t needed = 4 * static_cast<uint32_t>(units) + 1;
  // A null output serves as the size query: call once to learn the size, allocate, then call again
  // with the same text.
  if (output == nullptr || *size < needed) {
    *size = needed;
    return kEncodeTooSmall;
  }
  // The chain carries over from byte to byte and starts at zero, so the same password gives the
  // same text each time.
  uint8_t chain = 0;
  char* out = output;
  for (int i = 0; i < units; ++i) {
    // The low byte goes first. Shifts are used instead of a memory copy, so the order does not
    // depend on the machine.
    const uint8_t bytes[2] = {static_cast<uint8_t>(wide[i] & 0xFF),
                              static_cast<uint8_t>(wide[i] >> 8)};
    for (uint8_t byte : bytes) {
      // The new chain value is itself the output, high half first, with 0 to 15 written as 'A' to
      // 'P'. For the password "A" the bytes 0x41 and 0x00 give chains 0x7D and 0x41, hence "HNEB".
      // A decoder gets a byte back by XORing two neighbouring chain values with the mask.
      chain = static_cast<uint8_t>(chain ^ byte ^ kKvl1Mask);
      *out++ = static_cast<char>('A' + (chain >> 4));
      *out++ = static_cast<char>('A' + (chain & 0x0F));
    }
  }
  *out = 0;
  // On success *size keeps the caller's capacity; the length of the text has to come from its NUL.
  return kEncodeDone;
}

int EncodePassword(const char* text, uint32_t length, uint32_t mode, char* output, uint32_t* size) {
  switch (mode) {
    case kEncodeModeCopy:
      // The copy has no terminator, and the size reported is the bare length. A caller that wants
      // a C string must reserve one more byte and end it itself.
      if (output == nullptr || *size < length) {
        *size = length;
        return kEncodeTooSmall;
      }
      // With a length of zero, text may be null, and memcpy must not be given a null pointer even
      // for zero bytes.
      if (length) std::memcpy(output, text, length);
      return kEncodeDone;
    case kEncodeModeKvl1:
      return KvlEncodePassword(text, length, output, size);
    // The RSA indexes have names in the attribute table but no encoder here, so modes 2 and 3 end
    // up in this branch, with output and *size left untouched.
    default:
      return kEncodeBadMode;
  }
}

}  // namespace kvl
