// The host-name match both builds apply to a certificate name: the name as
// the certificate gives it against the host the connection was made to.
#include "front.h"

#include <ce/utf16.h>

#include <arpa/inet.h>

#include <algorithm>

namespace seclink {

namespace {

std::u16string foldWhiteSpace(const std::u16string& text) {
  std::u16string out;
  bool pending = false;
  for (char16_t unit : text) {
    if (unit == u' ' || unit == u'\t') {
      pending = !out.empty();
      continue;
    }
    if (pending) out.push_back(u' ');
    pending = false;
    out.push_back(unit);
  }
  return out;
}

bool isIpLiteral(const std::u16string& host) {
  std::string ascii;
  for (char16_t unit : host) {
    if (unit > 0x7f) return false;
    ascii.push_back(static_cast<char>(unit));
  }
  unsigned char address[16];
  return inet_pton(AF_INET, ascii.c_str(), address) == 1 ||
         inet_pton(AF_INET6, ascii.c_str(), address) == 1;
}

}  // namespace

TlsStatus matchCertificateName(const std::u16string& certificateName, const std::u16string& host) {
  std::u16string pattern = foldWhiteSpace(certificateName);
  std::u16string name = foldWhiteSpace(host);
  if (!pattern.empty() && ce::equalsNoCase(pattern, name)) return TLS_OK;
  // A wildcard stands for one whole left-most label ("*.example.com"), never
  // part of a label, never for an IP literal, and needs two labels after it.
  if (pattern.size() < 3 || pattern[0] != u'*' || pattern[1] != u'.') return TLS_NAME_MISMATCH;
  std::u16string suffix = pattern.substr(1);  // ".example.com"
  if (suffix.find(u'*') != std::u16string::npos) return TLS_NAME_MISMATCH;
  if (std::count(suffix.begin(), suffix.end(), u'.') < 2) return TLS_NAME_MISMATCH;
  if (isIpLiteral(name)) return TLS_NAME_MISMATCH;
  size_t dot = name.find(u'.');
  if (dot == 0 || dot == std::u16string::npos) return TLS_NAME_MISMATCH;
  return ce::equalsNoCase(name.substr(dot), suffix) ? TLS_OK : TLS_NAME_MISMATCH;
}

}  // namespace seclink
