// The server's Certificate message, judged by the layer's own rules: a path
// from the server's certificate through what the server sent and the
// policy's trusted certificates (depth first, at most 10 certificates and a
// bounded number of signature checks), trust, dates, signatures and
// suitability, then the decision on the server's name.
#include "internal.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <tuple>

namespace seclink::toolkit {

namespace {

using ce::TkCertificate;

const ce::TkCertificateInfo& info(const TkCertificate* certificate) {
  return *ce::TkCertificateGetInfo(certificate);
}

bool namesEqual(const ce::TkName& a, const ce::TkName& b) {
  return a.derLength == b.derLength && std::memcmp(a.der, b.der, a.derLength) == 0;
}

bool sameBytes(const TkCertificate* a, const TkCertificate* b) {
  const auto& x = info(a);
  const auto& y = info(b);
  return x.derLength == y.derLength && std::memcmp(x.der, y.der, x.derLength) == 0;
}

bool selfNamed(const TkCertificate* certificate) {
  return namesEqual(info(certificate).subject, info(certificate).issuer);
}

// The subject's (or issuer's) common name, else its attributes spelled out.
TlsInsertValue* displayName(const TkCertificate* certificate, bool issuer) {
  const ce::TkName& name = issuer ? info(certificate).issuer : info(certificate).subject;
  const char* commonName = name.attributes[ce::TK_NAME_CN];
  std::string text;
  if (commonName != nullptr && commonName[0] != '\0') {
    text = commonName;
  } else {
    static constexpr const char* kLabels[] = {"/C=", "/ST=", "/L=", "/O=", "/OU="};
    for (size_t i = 0; i < std::size(kLabels); ++i) {
      text += kLabels[i];
      if (name.attributes[i] != nullptr) text += name.attributes[i];
    }
    text += "/CN=";
  }
  if (text.size() >= 1024) return nullptr;
  return insertText(text.c_str());
}

// "day/month/year" of a certificate time, or no argument for one not in UTC.
TlsInsertValue* dateText(const ce::TkTime& time) {
  size_t length = strnlen(time.text, sizeof time.text);
  if (length == 0 || time.text[length - 1] != 'Z') return nullptr;
  int year = 0, month = 0, day = 0;
  if (time.kind == ce::TK_TIME_UTC) {
    if (std::sscanf(time.text, "%2d%2d%2d", &year, &month, &day) != 3) return nullptr;
    year += year < 50 ? 2000 : 1900;
  } else if (std::sscanf(time.text, "%4d%2d%2d", &year, &month, &day) != 3) {
    return nullptr;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%i/%i/%i", day, month, year);
  return insertText(text);
}

constexpr int kPurposeServer = 0;
constexpr int kPurposeRoot = 1;
constexpr int kPurposeAuthority = 4;

// The toolkit's refusals of an extension check, their messages and codes.
struct ExtensionRow {
  int answer;
  uint32_t message;
  int code;
};
constexpr ExtensionRow kExtensionRows[] = {
    {ce::TK_EXT_KEY_USAGE, kMsgBadKeyUsage, 27},
    {ce::TK_EXT_BASIC_CONSTRAINTS, kMsgBadBasicConstraints, 26},
    {ce::TK_EXT_EXTENDED_KEY_USAGE, kMsgBadEnhancedKeyUsage, 27},
    {ce::TK_EXT_NETSCAPE_TYPE, kMsgBadNetscapeType, 26},
};

// RSA keys of 2048 bits and EC keys of 256 bits or more serve.
bool keyLongEnough(const ce::TkCertificateInfo& certificate) {
  if (certificate.keyType == ce::TK_KEY_RSA) return certificate.keyBits >= ce::TK_MIN_RSA_BITS;
  if (certificate.keyType == ce::TK_KEY_EC) return certificate.keyBits >= ce::TK_MIN_EC_BITS;
  return false;
}

}  // namespace

// Whether `certificate` may serve `purpose` with `depth` certificates below
// it: 0, or the refusal's code after its message.
int checkCertificateSuitability(TlsConnection* connection, const TkCertificate* certificate,
                                int purpose, int depth) {
  const ce::TkCertificateInfo& details = info(certificate);
  if (!keyLongEnough(details)) {
    uint32_t bits = details.keyType == ce::TK_KEY_OTHER ? 0 : details.keyBits;
    reportConnectionMessage(connection, kMsgShortKey, TLS_UNTRUSTED,
                            displayName(certificate, false), insertInteger(bits));
    return ce::TK_ERR_BAD_CERTIFICATE;
  }
  int serverPurpose = ce::TkKeyTransport(connection->context) != 0
                          ? ce::TK_PURPOSE_SERVER_KEY_TRANSPORT
                          : ce::TK_PURPOSE_SERVER;
  int toolkitPurpose = purpose == kPurposeServer ? serverPurpose
                       : purpose == kPurposeRoot ? ce::TK_PURPOSE_SELF_SIGNED_AUTHORITY
                                                 : ce::TK_PURPOSE_AUTHORITY;
  const uint8_t* oid = nullptr;
  uint32_t oidLength = 0;
  int answer =
      ce::TkCertificateCheckExtensions(certificate, toolkitPurpose, depth, &oid, &oidLength);
  if (answer == ce::TK_OK) return ce::TK_OK;
  for (const ExtensionRow& row : kExtensionRows) {
    if (row.answer == answer) {
      reportConnectionMessage(connection, row.message, TLS_UNTRUSTED,
                              displayName(certificate, false));
      return row.code;
    }
  }
  if (answer == ce::TK_EXT_PATH_LENGTH) {
    int limit = depth;
    while (limit > 0 && ce::TkCertificateCheckExtensions(certificate, toolkitPurpose, limit,
                                                         nullptr, nullptr) == answer) {
      --limit;
    }
    reportConnectionMessage(connection, kMsgPathLength, TLS_UNTRUSTED,
                            displayName(certificate, false),
                            insertInteger(static_cast<uint32_t>(limit)));
    return 26;
  }
  if (answer == ce::TK_EXT_UNKNOWN_CRITICAL) {
    char text[4096] = {};
    uint32_t needed = 0;
    bool named =
        oid != nullptr && ce::TkOidText(oid, oidLength, text, sizeof text, &needed) == ce::TK_OK;
    reportConnectionMessage(connection, kMsgCriticalExtension, TLS_UNTRUSTED,
                            displayName(certificate, false), named ? insertText(text) : nullptr);
    return 28;
  }
  // Extensions that do not decode leave a certificate that cannot be read
  // whole: invalid, as one that does not parse.
  if (answer == ce::TK_EXT_UNREADABLE) {
    reportConnectionMessage(connection, kMsgInvalidCertificate, TLS_TK_CERTIFICATE_REFUSED,
                            insertInteger(static_cast<uint32_t>(answer)));
    return ce::TK_ERR_BAD_CERTIFICATE;
  }
  reportConnectionMessage(connection, kMsgNameCheckRefused, TLS_UNTRUSTED,
                          displayName(certificate, false),
                          insertInteger(static_cast<uint32_t>(answer)));
  return ce::TK_ERR_BAD_CERTIFICATE;
}

namespace {

struct PathSearch {
  TlsConnection* connection;
  const std::vector<TkCertificate*>& received;
  int signatureChecks = 0;
  bool exhausted = false;

  // Whether `issuer`'s key verifies `subject`, within the bound of checks:
  // TK_OK, TK_ERR_WEAK_KEY for an issuer key the toolkit does not check
  // signatures with, or another code.
  int verify(const TkCertificate* issuer, const TkCertificate* subject) {
    if (signatureChecks >= kMaxSignatureChecks) {
      exhausted = true;
      return ce::TK_ERR_UNTRUSTED;
    }
    ++signatureChecks;
    return ce::TkCertificateVerifySignature(subject, issuer);
  }
  // Whether `issuer` may stand above `subject` in a path. An issuer whose
  // key is too short to check with takes its place, so that the path is
  // refused for its key length (suitability) and not as untrusted.
  bool signs(const TkCertificate* issuer, const TkCertificate* subject) {
    int code = verify(issuer, subject);
    return code == ce::TK_OK || code == ce::TK_ERR_WEAK_KEY;
  }
  bool trusted(const TkCertificate* certificate) const {
    for (const TkCertificate* anchor : connection->trusted) {
      if (sameBytes(anchor, certificate)) return true;
    }
    return false;
  }
  // The name constraints of `authority` over `certificate`, judged once per
  // message: every path the search completes judges its pairs again, and one
  // pair may weigh thousands of names against thousands of subtrees.
  std::map<std::tuple<const TkCertificate*, const TkCertificate*, bool>, int> constraintAnswers{};
  int nameConstraints(const TkCertificate* certificate, const TkCertificate* authority,
                      bool server) {
    auto key = std::make_tuple(certificate, authority, server);
    auto found = constraintAnswers.find(key);
    if (found != constraintAnswers.end()) return found->second;
    int answer = ce::TkCertificateCheckNameConstraints(certificate, authority, server ? 1 : 0);
    constraintAnswers.emplace(key, answer);
    return answer;
  }
};

int validateCertificateChain(PathSearch& search, const std::vector<const TkCertificate*>& path) {
  TlsConnection* connection = search.connection;
  if (path.empty()) return ce::TK_ERR_BAD_CERTIFICATE;
  size_t anchor = 0;
  while (anchor < path.size() && !search.trusted(path[anchor])) ++anchor;
  // Each issuer not trusted is told only when nothing in the path is: a
  // path that is accepted leaves no such message behind.
  if (anchor == path.size()) {
    for (const TkCertificate* certificate : path) {
      reportConnectionMessage(connection, kMsgUntrustedIssuer, TLS_UNTRUSTED,
                              displayName(certificate, true));
    }
    return ce::TK_ERR_UNTRUSTED;
  }
  for (const TkCertificate* certificate : path) {
    int validity = ce::TkCertificateCheckValidity(certificate);
    if (validity == ce::TK_OK) continue;
    const ce::TkCertificateInfo& details = info(certificate);
    bool early = validity == ce::TK_ERR_NOT_YET_VALID;
    reportConnectionMessage(
        connection, early ? kMsgNotYetValid : kMsgExpired, early ? TLS_NOT_YET_VALID : TLS_EXPIRED,
        displayName(certificate, false), dateText(details.notBefore), dateText(details.notAfter));
    return early ? ce::TK_ERR_NOT_YET_VALID : ce::TK_ERR_EXPIRED;
  }
  for (size_t depth = 0; depth + 1 < path.size(); ++depth) {
    const TkCertificate* subject = path[depth];
    const TkCertificate* issuer = path[depth + 1];
    int signature = namesEqual(info(issuer).subject, info(subject).issuer)
                        ? search.verify(issuer, subject)
                        : ce::TK_ERR_BAD_SIGNATURE;
    if (signature != ce::TK_OK && signature != ce::TK_ERR_WEAK_KEY)
      return search.exhausted ? ce::TK_ERR_UNTRUSTED : ce::TK_ERR_BAD_SIGNATURE;
    int purpose = depth == 0 ? kPurposeServer : kPurposeAuthority;
    bool root = selfNamed(issuer);
    if (checkCertificateSuitability(connection, subject, purpose, static_cast<int>(depth)) !=
            ce::TK_OK ||
        checkCertificateSuitability(connection, issuer, root ? kPurposeRoot : kPurposeAuthority,
                                    static_cast<int>(depth + 1)) != ce::TK_OK) {
      return ce::TK_ERR_BAD_CERTIFICATE;
    }
    // The suitability step refuses every key too short to check with; a
    // signature left unchecked is never accepted.
    if (signature != ce::TK_OK) return ce::TK_ERR_BAD_SIGNATURE;
  }
  // The name constraints of each authority bind every certificate below it
  // (but an authority that only renews its own key, named as its issuer).
  for (size_t above = 1; above < path.size(); ++above) {
    for (size_t below = 0; below < above; ++below) {
      if (below > 0 && selfNamed(path[below])) continue;
      int answer = search.nameConstraints(path[below], path[above], below == 0);
      if (answer == ce::TK_OK) continue;
      reportConnectionMessage(connection, kMsgNameCheckRefused, TLS_UNTRUSTED,
                              displayName(path[below], false),
                              insertInteger(static_cast<uint32_t>(answer)));
      return ce::TK_ERR_BAD_CERTIFICATE;
    }
  }
  return ce::TK_OK;
}

int buildCertificateChain(PathSearch& search, std::vector<const TkCertificate*>& path) {
  const TkCertificate* last = path.back();
  if (selfNamed(last) && search.signs(last, last)) return validateCertificateChain(search, path);
  if (search.exhausted) return ce::TK_ERR_UNTRUSTED;
  bool tried = false;
  int remembered = ce::TK_ERR_UNTRUSTED;
  const std::vector<TkCertificate*>* sources[] = {&search.received, &search.connection->trusted};
  for (const std::vector<TkCertificate*>* candidates : sources) {
    for (const TkCertificate* candidate : *candidates) {
      if (!namesEqual(info(candidate).subject, info(last).issuer)) continue;
      if (!search.signs(candidate, last)) {
        if (search.exhausted) return ce::TK_ERR_UNTRUSTED;
        continue;
      }
      if (path.size() == kMaxPath) {
        reportConnectionMessage(search.connection, kMsgChainTooLong, TLS_UNTRUSTED,
                                displayName(candidate, false), insertInteger(kMaxPath));
        return ce::TK_ERR_BAD_CERTIFICATE;
      }
      bool inPath = false;
      for (const TkCertificate* held : path) inPath = inPath || sameBytes(held, candidate);
      if (inPath) continue;  // a cross-signed loop ends here
      tried = true;
      path.push_back(candidate);
      int code = buildCertificateChain(search, path);
      path.pop_back();
      if (code == ce::TK_OK || search.exhausted) return code;
      remembered = code;
    }
  }
  return tried ? remembered : validateCertificateChain(search, path);
}

struct ParsedList {
  std::vector<TkCertificate*> certificates;
  ~ParsedList() {
    for (TkCertificate* certificate : certificates) ce::TkCertificateDestroy(certificate);
  }
};

}  // namespace

int certificateMessage(void* argument, ce::TkContext* context, const ce::TkDerCertificate* list,
                       uint32_t count) {
  auto* connection = static_cast<TlsConnection*>(argument);
  ParsedList parsed;
  try {
    parsed.certificates.reserve(std::min<uint32_t>(count, kMaxPath));
    for (uint32_t i = 0; i < count; ++i) {
      if (i == kMaxPath) {
        reportConnectionMessage(connection, kMsgChainTooLong, TLS_UNTRUSTED,
                                displayName(parsed.certificates[0], false),
                                insertInteger(kMaxPath));
        return ce::TK_ERR_BAD_CERTIFICATE;
      }
      TkCertificate* certificate = nullptr;
      int code = ce::TkCertificateParse(list[i].der, list[i].length, &certificate);
      if (code == ce::TK_ERR_NO_MEMORY) return code;
      if (code != ce::TK_OK) {
        reportConnectionMessage(connection, kMsgInvalidCertificate, TLS_TK_CERTIFICATE_REFUSED,
                                insertInteger(static_cast<uint32_t>(code)));
        return ce::TK_ERR_BAD_CERTIFICATE;
      }
      parsed.certificates.push_back(certificate);
    }
    if (parsed.certificates.empty()) return ce::TK_ERR_BAD_CERTIFICATE_LIST;
    // A root sent in the middle of the list goes to its end.
    std::vector<TkCertificate*>& received = parsed.certificates;
    for (size_t i = received.size() - 1; i-- > 1;) {
      if (selfNamed(received[i])) {
        TkCertificate* root = received[i];
        received.erase(received.begin() + static_cast<std::ptrdiff_t>(i));
        received.push_back(root);
        break;
      }
    }
    PathSearch search{connection, received};
    std::vector<const TkCertificate*> path{received[0]};
    path.reserve(kMaxPath);
    int code = buildCertificateChain(search, path);
    if (code != ce::TK_OK) return code;
    // The dead ends met on the way to the accepted path are no failure.
    connection->message = LastMessage{};
    connection->judging = received[0];
    code = ce::TkCertificateDecision(context, ce::TK_OK, 1);
    connection->judging = nullptr;
    return code;
  } catch (const std::bad_alloc&) {
    connection->judging = nullptr;
    return ce::TK_ERR_NO_MEMORY;
  }
}

int certificateDecision(void* argument, int verdict, int trusted) {
  auto* connection = static_cast<TlsConnection*>(argument);
  if (verdict != ce::TK_OK) return verdict;
  if (trusted == 0) return ce::TK_ERR_UNTRUSTED;
  // Names that read as another name (a NUL inside), or alternative names that
  // cannot be read (the check would fall back to the common name), are
  // refused before any name check.
  if (connection->judging != nullptr) {
    if (int code = ce::TkCertificateCheckAltNames(connection->judging); code != ce::TK_OK) {
      reportConnectionMessage(connection, kMsgInvalidCertificate, TLS_TK_CERTIFICATE_REFUSED,
                              insertInteger(static_cast<uint32_t>(code)));
      return ce::TK_ERR_BAD_CERTIFICATE;
    }
  }
  std::string name;
  try {
    std::vector<char> buffer(4096);
    int code;
    for (;;) {
      uint32_t length = static_cast<uint32_t>(buffer.size());
      code = ce::TkPeerCommonName(connection->context, buffer.data(), &length);
      if (code != ce::TK_ERR_BUFFER_TOO_SMALL) break;
      buffer.resize(buffer.size() + 4096);
    }
    // A name with a zero byte inside reads as a shorter one: refused.
    if (code == ce::TK_ERR_BAD_CERTIFICATE) return ce::TK_ERR_BAD_CERTIFICATE;
    if (code == ce::TK_OK) name = buffer.data();
  } catch (const std::bad_alloc&) {
    return ce::TK_ERR_NO_MEMORY;
  }
  if (connection->nameCheck != nullptr) {
    const char* expected =
        connection->haveExpectedName ? connection->expectedName.c_str() : nullptr;
    return connection->nameCheck(name.c_str(), expected) != 0 ? ce::TK_ERR_BAD_CERTIFICATE
                                                              : ce::TK_OK;
  }
  bool matched = false;
  if (connection->haveExpectedName) {
    const char* host = connection->expectedName.c_str();
    matched = connection->judging != nullptr
                  ? ce::TkCertificateMatchHost(connection->judging, host) == ce::TK_OK
                  : matchHostName(name.c_str(), host) == TLS_OK;
  }
  if (matched) return ce::TK_OK;
  reportConnectionMessage(
      connection, kMsgWrongName, TLS_NAME_MISMATCH, insertText(name.c_str()),
      connection->haveExpectedName ? insertText(connection->expectedName.c_str()) : nullptr);
  return ce::TK_ERR_BAD_CERTIFICATE;
}

TlsStatus matchHostName(const char* certificateName, const char* host) {
  return matchCertificateName(bytesAsUnits(certificateName), bytesAsUnits(host));
}

}  // namespace seclink::toolkit
