// A response's header lines: the status line, the fields, and which block of
// lines is the final response's.
#include "internal.h"

#include <algorithm>
#include <cctype>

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

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

void ResponseHeaders::take(std::string_view received) {
  std::string_view line = trim(received);
  if (line.size() >= 5 && equalsNoCase(line.substr(0, 5), "HTTP/")) {
    // A new response: an interim one, or the next after a redirect.
    fields.clear();
    raw.assign(line).append("\r\n");
    status = 0;
    statusText.clear();
    complete = false;
    size_t space = line.find(' ');
    if (space == std::string_view::npos) return;
    std::string_view rest = line.substr(space + 1);
    for (size_t i = 0;
         i < rest.size() && i < 3 && std::isdigit(static_cast<unsigned char>(rest[i])); ++i) {
      status = status * 10 + (rest[i] - '0');
    }
    if (rest.size() > 4) statusText = std::string(trim(rest.substr(4)));
    return;
  }
  if (line.empty()) {
    raw.append("\r\n");
    bool interim = status >= 100 && status < 200;
    bool redirected = follow && isRedirect(status) && find("Location", 0).has_value();
    if (!interim && !redirected) complete = true;
    return;
  }
  raw.append(line).append("\r\n");
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    fields.emplace_back(std::string(trim(line.substr(0, colon))),
                        std::string(trim(line.substr(colon + 1))));
  }
}

std::optional<std::string> ResponseHeaders::find(std::string_view name, DWORD occurrence) const {
  for (const auto& [key, value] : fields) {
    if (!equalsNoCase(key, name)) continue;
    if (occurrence-- == 0) return value;
  }
  return std::nullopt;
}

}  // namespace ce::inet::detail
