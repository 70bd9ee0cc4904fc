// Whole URLs: canonical form, a GET in one call, and the connection check.
#include "internal.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

namespace ce {
namespace inet::detail {
namespace {

// Takes URL text apart and turns it into WinINet and libcurl calls. The canonicalizer works on its
// own copy, rewrites what follows the authority and writes the result to the caller's buffer.
// Opening a URL and checking a connection instead go through splitUrl, which decides which URLs
// they accept; the first then makes a connection, a request on it and sends a GET, while the
// second only connects. Nothing is shared between calls.
struct UrlParts {
  bool secure = false;
  std::string host;
  INTERNET_PORT port = 0;
  std::string object;  // path and query
};

// Only http and https URLs, scheme in any case.
bool splitUrl(std::string_view url, UrlParts& parts) {
  if (hasControlCharacter(url)) return false;
  size_t marker = url.find("://");
  if (marker == std::string_view::npos) return false;
  std::string scheme(url.substr(0, marker));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (scheme != "http" && scheme != "https") return false;
  parts.secure = scheme == "https";
  std::string_view rest = url.substr(marker + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  parts.object = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
  if (!parts.object.empty() && parts.object[0] != '/') parts.object.insert(0, "/");
  // A user name or password is refused, not stripped. Testing before the port search keeps the
  // colon in user:pass@host from being read as a port's.
  if (authority.find('@') != std::string_view::npos) return false;
  size_t colon = authority.rfind(':');
  // A colon with a ] after it is part of an IPv6 address: [::1] has no port and gets the default
  // one, while in [::1]:8080 the last colon follows the bracket and 8080 is split off. The
  // brackets stay in the host.
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    std::string_view digits = authority.substr(colon + 1);
    // Five digits at most, so std::stoul cannot overflow and throw; 65536 to 99999 still pass here
    // and fail the range check below.
    if (digits.empty() || digits.size() > 5 ||
        !std::all_of(digits.begin(), digits.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
      return false;
    }
    unsigned long port = std::stoul(std::string(digits));
    if (port == 0 || port > 65535) return false;
    parts.port = static_cast<INTERNET_PORT>(port);
    authority = authority.substr(0, colon);
  }
  parts.host = std::string(authority);
  // Zero can only mean that no port was given, since a written 0 was refused above.
  if (parts.port == 0)
    parts.port = parts.secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
  return !parts.host.empty();
}

// RFC 3986's removal of "." and ".." segments.
std::string removeDotSegments(std::string_view input) {
  // Every pass shortens input, so the loop ends. For /a/b/../c the output grows to /a/b, is cut
  // back to /a while input becomes /c, and ends as /a/c.
  std::string output;
  while (!input.empty()) {
    if (input.substr(0, 3) == "../") {
      input.remove_prefix(3);
    } else if (input.substr(0, 2) == "./") {
      input.remove_prefix(2);
    } else if (input.substr(0, 3) == "/./") {
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.substr(0, 4) == "/../" || input == "/..") {
      // The slash after the dots stays in input, as it starts the next segment. When output is
      // empty there is nothing to cut, so /../x gives /x and cannot climb above the root.
      input = input.size() == 3 ? std::string_view("/") : input.substr(3);
      size_t last = output.rfind('/');
      output.erase(last == std::string::npos ? 0 : last);
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      size_t next = input.find('/', input[0] == '/' ? 1 : 0);
      output.append(input.substr(0, next));
      input = next == std::string_view::npos ? std::string_view() : input.substr(next);
    }
  }
  return output;
}

// The percent sign is not in the set, so escapes already in the text survive: %20 does not become
// %2520.
bool isUnsafe(unsigned char c) {
  return c <= 0x20 || c >= 0x7F || std::strchr("<>\"{}|\\^`", c) != nullptr;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace
}  // namespace inet::detail

using namespace inet::detail;

BOOL InternetCanonicalizeUrlA(LPCSTR lpszUrl, LPSTR lpszBuffer, DWORD* lpdwBufferLength,
                              DWORD dwFlags) {
  if (lpszUrl == nullptr || lpdwBufferLength == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // A private copy first: the target may be the source.
  std::string url(lpszUrl);
  size_t marker = url.find("://");
  if (marker == std::string::npos || marker == 0) {
    SetLastError(ERROR_INTERNET_UNRECOGNIZED_SCHEME);
    return FALSE;
  }
  std::string scheme = url.substr(0, marker);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  // The search starts past the :// so that its slashes do not count. With no path or query this is
  // npos, and the count on the next line is then far too large, which substr cuts down to the end
  // of the text.
  size_t authorityEnd = url.find_first_of("/?#", marker + 3);
  std::string authority = url.substr(marker + 3, authorityEnd - (marker + 3));
  std::string rest = authorityEnd == std::string::npos ? std::string() : url.substr(authorityEnd);
  size_t pathEnd = rest.find_first_of("?#");
  std::string path = removeDotSegments(std::string_view(rest).substr(0, pathEnd));
  if (path.empty()) path = "/";
  std::string tail = path + (pathEnd == std::string::npos ? std::string() : rest.substr(pathEnd));
  // Decoding runs before encoding: with both active, %41 ends as A, while %20 becomes a space and
  // then %20 again.
  if ((dwFlags & ICU_DECODE) != 0) {
    std::string decoded;
    for (size_t i = 0; i < tail.size(); ++i) {
      if (tail[i] == '%' && i + 2 < tail.size() + 0 && hexValue(tail[i + 1]) >= 0 &&
          hexValue(tail[i + 2]) >= 0) {
        decoded += static_cast<char>(hexValue(tail[i + 1]) * 16 + hexValue(tail[i + 2]));
        i += 2;
      } else {
        decoded += tail[i];
      }
    }
    tail = decoded;
  }
  if ((dwFlags & ICU_NO_ENCODE) == 0) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    for (unsigned char c : tail) {
      if (isUnsafe(c)) {
        encoded += '%';
        encoded += kHex[c >> 4];
        encoded += kHex[c & 15];
      } else {
        encoded += static_cast<char>(c);
      }
    }
    tail = encoded;
  }
  std::string result = scheme + "://" + authority + tail;
  if (lpszBuffer == nullptr || *lpdwBufferLength < result.size() + 1) {
    *lpdwBufferLength = static_cast<DWORD>(result.size() + 1);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(lpszBuffer, result.c_str(), result.size() + 1);
  *lpdwBufferLength = static_cast<DWORD>(result.size());
  return TRUE;
}

HINTERNET InternetOpenUrlA(HINTERNET hInternet, LPCSTR lpszUrl, LPCSTR lpszHeaders,
                           DWORD dwHeadersLength, DWORD dwFlags, DWORD_PTR dwContext) {
  UrlParts parts;
  if (lpszUrl == nullptr || !splitUrl(lpszUrl, parts)) {
    SetLastError(ERROR_INTERNET_INVALID_URL);
    return nullptr;
  }
  HINTERNET connection = InternetConnectA(hInternet, parts.host.c_str(), parts.port, nullptr,
                                          nullptr, INTERNET_SERVICE_HTTP, 0, dwContext);
  if (connection == nullptr) return nullptr;
  DWORD flags = dwFlags | (parts.secure ? INTERNET_FLAG_SECURE : 0);
  HINTERNET request = HttpOpenRequestA(connection, "GET", parts.object.c_str(), nullptr, nullptr,
                                       nullptr, flags, dwContext);
  // The request keeps its connection; only the request's handle is handed out.
  CloseHandle(static_cast<HANDLE>(connection));
  if (request == nullptr) return nullptr;
  if (!HttpSendRequestA(request, lpszHeaders, dwHeadersLength, nullptr, 0)) {
    // Closing the request may change the last error, so the one from the failed send is kept and
    // put back.
    DWORD error = GetLastError();
    InternetCloseHandle(request);
    SetLastError(error);
    return nullptr;
  }
  return request;
}

BOOL InternetCheckConnectionA(LPCSTR lpszUrl, DWORD, DWORD) {
  UrlParts parts;
  if (lpszUrl == nullptr || !splitUrl(lpszUrl, parts)) {
    SetLastError(ERROR_INTERNET_INVALID_URL);
    return FALSE;
  }
  CURL* easy = curl_easy_init();
  CURLU* url = curl_url();
  // The scheme is http even for an https URL, so only the TCP connection is tried, without a TLS
  // handshake; the port still comes from the URL. The && chain stops before a null handle is used,
  // and both cleanup calls accept null.
  bool ok = easy != nullptr && url != nullptr &&
            curl_url_set(url, CURLUPART_SCHEME, "http", 0) == CURLUE_OK &&
            curl_url_set(url, CURLUPART_HOST, parts.host.c_str(), 0) == CURLUE_OK &&
            curl_url_set(url, CURLUPART_PORT, std::to_string(parts.port).c_str(), 0) == CURLUE_OK;
  if (ok) {
    curl_easy_setopt(easy, CURLOPT_CURLU, url);
    curl_easy_setopt(easy, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(inet::kDefaultConnectTimeout));
    ok = curl_easy_perform(easy) == CURLE_OK;
  }
  curl_easy_cleanup(easy);
  curl_url_cleanup(url);
  if (!ok) SetLastError(ERROR_INTERNET_CANNOT_CONNECT);
  return ok ? TRUE : FALSE;
}

}  // namespace ce
