// This build's messages: templates with "{0}".."{3}" for their arguments,
// formatted when reported; the last report of a connection always wins and
// its argument texts stay readable (slots 49 and 50).
#include "internal.h"

#include <cstdio>
#include <iterator>
#include <new>
#include <optional>

namespace seclink::toolkit {

namespace {

// Bounds one argument and the whole formatted message alike, not counting the terminator.
constexpr size_t kMaxText = 1023;

struct Template {
  uint32_t id;
  const char* text;
};

// The templates of this build's own; the others are the front's, with
// "{0}".."{3}" in place of "%1".."%4".
constexpr Template kOwnTemplates[] = {
    {1, "The command completed successfully"},
    {20, "The security certificate \"{0}\" (serial number {1}) was revoked by \"{2}\"."},
    {33, "The proxy denied access to {0} port {1}."},
    {34,
     "The security certificate \"{0}\" is not suitable for use in SSL connections (Unsuitable "
     "Enhanced Key Usage field)."},
    {35,
     "The security certificate \"{0}\" is not suitable for use in SSL connections (Unsuitable Key "
     "Usage field)."},
    {36,
     "The security certificate \"{0}\" is not suitable for use in SSL connections (Unsuitable "
     "Basic constraints field)."},
    {37,
     "The security certificate \"{0}\" is not suitable for use in SSL connections (Path length "
     "field limits chain length to {1} certificates)."},
    {38,
     "The security certificate \"{0}\" is not suitable for use in SSL connections (certificate "
     "key length is longer than issuer certificate key length)."},
    {39,
     "The security certificate \"{0}\" is not suitable for use in SSL connections (certificate "
     "date range is outside issuer certificate date range)."},
    {40,
     "The security certificate \"{0}\" is not suitable for use in SSL connections (Unsuitable "
     "Netscape Usage Extension field)."},
    {41,
     "The security certificate \"{0}\" is not suitable for use in SSL connections (Certificate "
     "chain exceeds {1} certificates)."},
    {42,
     "The security certificate \"{0}\" is not suitable for use in SSL connections (Unrecognised "
     "critical extension \"{1}\")."},
    {43,
     "The server certificate could not be checked for revocation.  No corresponding CRL is "
     "available."},
    {44,
     "The security certificate \"{0}\" is not suitable for use in SSL connections (public key "
     "length {1} is too short)."},
};

// The template of `id`, or empty when there is none.
std::string templateText(uint32_t id) {
  // The own table is searched first, so an id that both tables know, such as 20, takes its wording
  // from here.
  for (const Template& own : kOwnTemplates) {
    if (own.id == id) return own.text;
  }
  // The shared table is asked only for ids 2 to 32; an id above that with no own row gives an
  // empty template, which is still reported as a present but empty message.
  const char* shared = id >= 2 && id <= 32 ? messageTemplate(id) : nullptr;
  if (shared == nullptr) return {};
  std::string text;
  for (const char* p = shared; *p != '\0'; ++p) {
    // "%1" becomes "{0}": the digit is lowered by one, and the extra step of p passes over it. A
    // '%' at the very end is compared with the terminator and copied as it is.
    if (p[0] == '%' && p[1] >= '1' && p[1] <= '4') {
      text += '{';
      text += static_cast<char>(p[1] - 1);
      text += '}';
      ++p;
    } else {
      text += *p;
    }
  }
  return text;
}

// An argument as this build keeps it: an integer as "%i", a text of at most
// 1023 characters (a longer one is no argument).
std::optional<std::string> render(const TlsInsertValue* value) {
  if (value == nullptr) return std::nullopt;
  switch (value->kind) {
    case 0: {
      if (value->data.text == nullptr) return std::nullopt;
      std::string text;
      for (const char16_t* p = value->data.text; *p != u'\0'; ++p) {
        // Tested before appending, so 1023 characters pass and a 1024th discards the whole text
        // rather than cutting it.
        if (text.size() == kMaxText) return std::nullopt;
        // Each UTF-16 unit gives exactly one byte; units above 0xFF become '?'.
        text.push_back(*p <= 0xFF ? static_cast<char>(*p) : '?');
      }
      return text;
    }
    case 1:
    case 3: {
      char buffer[16];
      // Printed as signed, so a value with the top bit set shows a minus sign; the longest result,
      // "-2147483648", fits the buffer.
      std::snprintf(buffer, sizeof buffer, "%i", static_cast<int>(value->data.value));
      return std::string(buffer);
    }
    default:
      return std::nullopt;
  }
}

// Makes a single pass over the pattern; inserted text is not scanned again, so braces inside a
// certificate name stay literal.
std::string format(const std::string& pattern, const std::optional<std::string> (&arguments)[4]) {
  std::string text;
  for (size_t at = 0; at < pattern.size(); ++at) {
    if (pattern[at] != '{') {
      text += pattern[at];
      continue;
    }
    char number = at + 1 < pattern.size() ? pattern[at + 1] : '\0';
    // An absent argument leaves nothing in its place.
    if (number >= '0' && number <= '3' && arguments[number - '0']) text += *arguments[number - '0'];
    // Resumes after the closing brace; without one, the rest of the pattern is dropped.
    size_t close = pattern.find('}', at + 1);
    if (close == std::string::npos) break;
    at = close;
  }
  return text;
}

}  // namespace

// Takes over the four values: they are freed and nulled even when there is no front to report to.
// It hands back `status`, so a caller can report and return in one step, unless memory runs out
// while the message is built.
TlsStatus reportMessage(ConnectionFront* front, uint32_t id, TlsStatus status,
                        TlsInsertValue* (&values)[4]) {
  std::optional<std::string> arguments[4];
  for (int i = 0; i < 4; ++i) {
    // Must come before the free, as rendering reads the text the value points to.
    arguments[i] = render(values[i]);
    freeInsertValue(values[i]);
    values[i] = nullptr;
  }
  if (front == nullptr) return status;
  auto* connection = static_cast<TlsConnection*>(front);
  LastMessage& message = connection->message;
  try {
    // These two statuses override the caller's message: the number of the status becomes the only
    // argument.
    if (status == TLS_OUT_OF_MEMORY || status == TLS_BUFFER_OVERRUN) {
      id = kMsgUnclassified;
      arguments[0] = std::to_string(status);
      for (int i = 1; i < 4; ++i) arguments[i].reset();
    }
    std::string pattern = templateText(id);
    size_t length = pattern.size();
    for (const auto& argument : arguments) length += argument ? argument->size() : 0;
    // All arguments go together, not just the longest. Template 33 has 40 characters, so a
    // 1000-character host with port 443 makes 1043, and the message reads without host or port.
    // The dropped arguments can't be fetched later either.
    if (length > kMaxText) {
      for (auto& argument : arguments) argument.reset();
    }
    LastMessage next;
    next.present = true;
    next.text = format(pattern, arguments);
    // Still needed after the check above, which counts each argument once however often the
    // pattern repeats it.
    if (next.text.size() > kMaxText) next.text.resize(kMaxText);
    for (int i = 0; i < 4; ++i) {
      next.hasArgument[i] = arguments[i].has_value();
      // Moved only after formatting has used the text.
      if (arguments[i]) next.arguments[i] = std::move(*arguments[i]);
    }
    // Replaces the previous report whole, so none of its arguments linger beside the new text.
    message = std::move(next);
  } catch (const std::bad_alloc&) {
    // Clears the earlier report so that it isn't taken for this one.
    message = LastMessage{};
    return TLS_OUT_OF_MEMORY;
  }
  return status;
}

// The pointer belongs to the connection and holds only until its message is next replaced or
// cleared.
const char* lastMessage(TlsConnection* connection) {
  if (connection == nullptr || !connection->message.present) return "";
  return connection->message.text.c_str();
}

// `n` counts from 1, so 1 fetches what "{0}" stood for. Null also answers an argument that was
// absent or dropped for length, while an empty text comes back as "".
const char* lastMessageArgument(TlsConnection* connection, uint32_t n) {
  if (connection == nullptr || !connection->message.present || n < 1 || n > 4) return nullptr;
  if (!connection->message.hasArgument[n - 1]) return nullptr;
  return connection->message.arguments[n - 1].c_str();
}

}  // namespace seclink::toolkit
