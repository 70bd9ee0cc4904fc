// A response's header lines: the status line, the fields, and which block of
// lines is the final response's.
#include "internal.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>

namespace ce::inet::detail {
namespace {

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// Blanks and tabs only: the optional white space around a field's value and
// around the elements of a list.
std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// One decimal length: digits only, leading zeros allowed, at most the
// largest signed 64-bit number (the largest a transfer can count).
std::optional<uint64_t> decimalLength(std::string_view text) {
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

bool ResponseHeaders::take(std::string_view received) {
  std::string_view line = trim(received);
  if (line.size() >= 5 && equalsNoCase(line.substr(0, 5), "HTTP/")) {
    // A new response: an interim one, or the next after a redirect.
    fields.clear();
    raw.assign(line).append("\r\n");
    status = 0;
    statusText.clear();
    complete = false;
    open = true;
    size_t space = line.find(' ');
    if (space == std::string_view::npos) return false;
    // Blanks before the code are passed over, as the transfer reads the
    // line: the status must be the one it frames and follows the answer by.
    std::string_view rest = line.substr(space + 1);
    while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front())))
      rest.remove_prefix(1);
    for (size_t i = 0;
         i < rest.size() && i < 3 && std::isdigit(static_cast<unsigned char>(rest[i])); ++i) {
      status = status * 10 + (rest[i] - '0');
    }
    if (rest.size() > 4) statusText = std::string(trim(rest.substr(4)));
    return false;
  }
  if (line.empty()) {
    raw.append("\r\n");
    if (!open) return false;  // the end of a body's trailer lines
    open = false;
    bool interim = status >= 100 && status < 200;
    bool redirected = follow && redirects() && find("Location", 0).has_value();
    if (!interim && !redirected) complete = true;
    return !interim;
  }
  raw.append(line).append("\r\n");
  if (!received.empty() && (received.front() == ' ' || received.front() == '\t')) {
    // A folded line: the value of the field before it goes on. (Before
    // the first field it belongs to none and is passed over.) A length
    // folded over two lines is thus read as the one value it is.
    if (open && !fields.empty()) fields.back().second.append(" ").append(line);
    return false;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    fields.emplace_back(std::string(trim(line.substr(0, colon))),
                        std::string(trim(line.substr(colon + 1))));
  }
  return false;
}

bool ResponseHeaders::redirects() const {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<std::string> ResponseHeaders::find(std::string_view name, DWORD occurrence) const {
  for (const auto& [key, value] : fields) {
    if (!equalsNoCase(key, name)) continue;
    if (occurrence-- == 0) return value;
  }
  return std::nullopt;
}

ResponseHeaders::BodyLength ResponseHeaders::bodyLength() const {
  using Kind = BodyLength::Kind;
  BodyLength result;
  bool coded = false;
  bool chunked = false;
  for (const auto& [key, value] : fields) {
    if (equalsNoCase(key, "Transfer-Encoding")) {
      coded = true;
      // Chunked frames the body only as the last coding, and only once; a
      // client that takes it from anywhere in the list would read a body
      // that goes on to the close as ending at its first empty chunk.
      std::string_view rest = value;
      while (true) {
        const size_t comma = rest.find(',');
        const std::string_view coding = trimBlanks(rest.substr(0, comma));
        if (!coding.empty()) {
          if (chunked) return {Kind::Malformed, 0};
          chunked = equalsNoCase(coding, "chunked");
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
      continue;
    }
    if (!equalsNoCase(key, "Content-Length")) continue;
    // A field may list the length more than once ("10, 10"); every element,
    // in every field, must give the same number.
    std::string_view rest = value;
    while (true) {
      const size_t comma = rest.find(',');
      std::optional<uint64_t> bytes = decimalLength(trimBlanks(rest.substr(0, comma)));
      if (!bytes.has_value() || (result.kind == Kind::Stated && *bytes != result.bytes))
        return {Kind::Malformed, 0};
      result = {Kind::Stated, *bytes};
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (coded && result.kind == Kind::Stated) return {Kind::Malformed, 0};
  return result;
}

}  // namespace ce::inet::detail
