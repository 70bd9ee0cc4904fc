// The private proxy sub-negotiation that follows the selection of method 0x80
// (the proxy sends forms that the user and the layer answer) or 0x81 (the
// client first presents the ticket an earlier dialogue left for this proxy).
// Every length from the wire is checked before anything is read into memory.
#include "socks.h"

#include <cstdlib>
#include <cstring>

namespace seclink {

namespace {

constexpr uint8_t kFormMessage = 0x01;
constexpr uint32_t kLastItemType = 8;

// The form being answered; wipes and frees what it holds.
struct Form {
  char16_t* title = nullptr;
  ProxyFormItem* items = nullptr;
  uint32_t count = 0;

  ~Form() {
    freeCountedBuffer(title);
    for (uint32_t i = 0; i < count && items != nullptr; ++i) clearItem(items[i]);
    std::free(items);
  }
  static void clearItem(ProxyFormItem& item) {
    freeCountedBuffer(item.text);
    freeCountedBuffer(item.answer);
    item = {};
  }
};

uint32_t bigEndian32(const uint8_t* bytes) {
  return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

void putBigEndian32(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// A text of `units` UTF-16 units, big-endian on the wire, as a terminated
// counted text in host order.
TlsStatus readText(const Transport& transport, uint32_t units, char16_t*& text) {
  uint8_t bytes[255 * 2];
  if (TlsStatus status = readExact(transport, bytes, units * 2); status != TLS_OK) return status;
  text = allocCountedBuffer(units + 1);
  if (text == nullptr) return TLS_OUT_OF_MEMORY;
  for (uint32_t i = 0; i < units; ++i)
    text[i] = static_cast<char16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  return TLS_OK;
}

TlsStatus readLengthAndText(const Transport& transport, char16_t*& text) {
  uint8_t units = 0;
  if (TlsStatus status = readExact(transport, &units, 1); status != TLS_OK) return status;
  return readText(transport, units, text);
}

// A blob with a four-byte length. A length beyond the cap ends the exchange:
// the proxy's stream cannot be followed past it.
TlsStatus readBlob(const Transport& transport, char16_t*& blob) {
  uint8_t lengthBytes[4];
  if (TlsStatus status = readExact(transport, lengthBytes, 4); status != TLS_OK) return status;
  uint32_t length = bigEndian32(lengthBytes);
  if (length > kMaxTicketBytes) return TLS_PROXY_MALFORMED_REPLY;
  std::vector<uint8_t> bytes(length);
  if (TlsStatus status = readExact(transport, bytes.data(), length); status != TLS_OK) {
    wipe(bytes.data(), bytes.size());
    return status;
  }
  blob = allocBlob(bytes.data(), length);
  wipe(bytes.data(), bytes.size());
  return blob != nullptr ? TLS_OK : TLS_OUT_OF_MEMORY;
}

// The outcome of reading one item: the exchange goes on, the reading of
// items stops (the form is offered as far as it was read), or the exchange
// ends with a status.
enum class ItemOutcome { Read, StopItems, End };

struct ItemResult {
  ItemOutcome outcome;
  TlsStatus status = TLS_OK;
};

ItemResult endWith(TlsStatus status) { return {ItemOutcome::End, status}; }
constexpr ItemResult kStop{ItemOutcome::StopItems};
constexpr ItemResult kRead{ItemOutcome::Read};

// A type-8 item: a CONNECT-shaped address, a port and a ticket for it.
ItemResult readAddressTicket(const Transport& transport, ProxyFormItem& item) {
  uint8_t head[4];
  if (TlsStatus status = readExact(transport, head, 4); status != TLS_OK) return endWith(status);
  if (head[0] != 0x05 || head[1] != 0x01 || head[2] != 0x00) return kStop;
  uint8_t address[4] = {};
  char host[kMaxSocksHost + 1] = {};
  if (head[3] == 1) {
    if (TlsStatus status = readExact(transport, address, 4); status != TLS_OK)
      return endWith(status);
  } else if (head[3] == 3) {
    uint8_t length = 0;
    if (TlsStatus status = readExact(transport, &length, 1); status != TLS_OK)
      return endWith(status);
    if (TlsStatus status = readExact(transport, host, length); status != TLS_OK)
      return endWith(status);
    // A name cut short by a NUL is as unusable as an empty one.
    if (length == 0 || std::memchr(host, 0, length) != nullptr) return kStop;
    if (frontState().hostResolver == nullptr) return kStop;
  } else {
    return kStop;
  }
  uint8_t portBytes[2];
  if (TlsStatus status = readExact(transport, portBytes, 2); status != TLS_OK)
    return endWith(status);
  uint16_t port = static_cast<uint16_t>(portBytes[0] << 8 | portBytes[1]);
  char16_t* ticket = nullptr;
  if (TlsStatus status = readBlob(transport, ticket); status != TLS_OK) return endWith(status);
  const uint8_t* bytes = nullptr;
  uint32_t length = 0;
  blobBytes(ticket, bytes, length);
  TlsStatus stored = TLS_OK;
  if (head[3] == 1) {
    stored = storeTicketForAddress(address, port, bytes, length);
  } else {
    const uint8_t* const* list = frontState().hostResolver(host);
    for (size_t i = 0; list != nullptr && list[i] != nullptr && list[i][0] != 0; ++i) {
      stored = storeTicketForAddress(list[i], port, bytes, length);
      if (stored != TLS_OK) break;
    }
  }
  freeCountedBuffer(ticket);
  if (stored != TLS_OK) return kStop;
  item.answer = allocBlob(nullptr, 0);
  return item.answer != nullptr ? kRead : kStop;
}

ItemResult readItem(const Transport& transport, ConnectionFront* connection, const char* host,
                    uint16_t port, ProxyFormItem& item) {
  uint8_t type = 0;
  if (TlsStatus status = readExact(transport, &type, 1); status != TLS_OK) return endWith(status);
  if (type == 0 || type > kLastItemType) return kStop;
  item.type = type;
  switch (type) {
    case 3: {
      char16_t* discarded = nullptr;
      TlsStatus status = readLengthAndText(transport, discarded);
      freeCountedBuffer(discarded);
      if (status == TLS_OUT_OF_MEMORY) return kStop;
      if (status != TLS_OK) return endWith(status);
      std::vector<uint8_t> request = connectRequest(host, std::strlen(host), port);
      // Raw bytes, padded with a zero to whole UTF-16 units.
      item.answer = allocCountedBuffer(static_cast<uint32_t>((request.size() + 1) / 2));
      if (item.answer == nullptr) return kStop;
      std::memcpy(item.answer, request.data(), request.size());
      return kRead;
    }
    case 6:
    case 7: {
      TlsStatus status = readBlob(transport, item.text);
      if (status == TLS_OUT_OF_MEMORY) return kStop;
      if (status != TLS_OK) return endWith(status);
      if (type == 6) {
        const uint8_t* bytes = nullptr;
        uint32_t length = 0;
        blobBytes(item.text, bytes, length);
        if (storeTicketForPeer(connection, bytes, length) != TLS_OK) return kStop;
        item.answer = allocBlob(nullptr, 0);
      } else {
        item.answer = copyTicketForPeer(connection);
      }
      return item.answer != nullptr ? kRead : kStop;
    }
    case 8:
      return readAddressTicket(transport, item);
    default: {
      TlsStatus status = readLengthAndText(transport, item.text);
      if (status == TLS_OUT_OF_MEMORY) return kStop;
      if (status != TLS_OK) return endWith(status);
      return kRead;
    }
  }
}

bool isBlobType(uint32_t type) { return type >= 6 && type <= 8; }

// The answer message: 0x01, 0x00, N and each item's answer in order.
TlsStatus encodeAnswers(const Form& form, std::vector<uint8_t>& out) {
  out = {kFormMessage, 0x00, static_cast<uint8_t>(form.count)};
  for (uint32_t i = 0; i < form.count; ++i) {
    const ProxyFormItem& item = form.items[i];
    out.push_back(static_cast<uint8_t>(item.type));
    if (isBlobType(item.type)) {
      const uint8_t* bytes = nullptr;
      uint32_t length = 0;
      if (item.answer == nullptr || !blobBytes(item.answer, bytes, length)) length = 0;
      putBigEndian32(out, length);
      out.insert(out.end(), bytes, bytes + length);
      continue;
    }
    if (item.answer == nullptr) {
      out.push_back(0);
      continue;
    }
    uint32_t units = countedUnits(item.answer);
    if (item.type == 3) {
      // The CONNECT request travels as the raw bytes it is.
      if (units > 255) return TLS_PROXY_NO_METHOD;
      out.push_back(static_cast<uint8_t>(units));
      auto* raw = reinterpret_cast<const uint8_t*>(item.answer);
      out.insert(out.end(), raw, raw + units * 2);
      continue;
    }
    uint32_t length = 0;
    while (length < units && item.answer[length] != 0) ++length;
    // The length travels in one byte; a longer answer is refused, never cut.
    if (length > 255) return TLS_PROXY_NO_METHOD;
    out.push_back(static_cast<uint8_t>(length));
    for (uint32_t u = 0; u < length; ++u) {
      out.push_back(static_cast<uint8_t>(item.answer[u] >> 8));
      out.push_back(static_cast<uint8_t>(item.answer[u]));
    }
  }
  return TLS_OK;
}

// Asks the callback until it answers the whole form, cancels or gives up.
TlsStatus promptUser(Form& form) {
  for (int round = 0; round < kMaxPromptRounds; ++round) {
    TlsProxyPromptCallback prompt = frontState().proxyPrompt;
    if (prompt == nullptr) return TLS_PROXY_NO_METHOD;
    int32_t answered = prompt(form.title, form.count, form.items, allocCountedBuffer);
    if (answered == 0) return TLS_PROXY_PROMPT_CANCELLED;
    if (answered == -1) return TLS_OUT_OF_MEMORY;
    if (answered < 0 || static_cast<uint32_t>(answered) == form.count) return TLS_OK;
  }
  return TLS_PROXY_NO_METHOD;
}

TlsStatus answerForm(ConnectionFront* connection, const Transport& transport, const char* host,
                     uint16_t port) {
  Form form;
  if (TlsStatus status = readLengthAndText(transport, form.title); status != TLS_OK) return status;
  uint8_t count = 0;
  if (TlsStatus status = readExact(transport, &count, 1); status != TLS_OK) return status;
  form.items =
      static_cast<ProxyFormItem*>(std::calloc(count == 0 ? 1 : count, sizeof(ProxyFormItem)));
  if (form.items == nullptr) return TLS_OUT_OF_MEMORY;
  form.count = count;
  for (uint32_t i = 0; i < form.count; ++i) {
    ItemResult result = readItem(transport, connection, host, port, form.items[i]);
    if (result.outcome == ItemOutcome::End) return result.status;
    if (result.outcome == ItemOutcome::StopItems) {
      Form::clearItem(form.items[i]);
      break;
    }
  }
  if (TlsStatus status = promptUser(form); status != TLS_OK) return status;
  std::vector<uint8_t> answers;
  TlsStatus status = encodeAnswers(form, answers);
  if (status == TLS_OK) status = writeAll(transport, answers.data(), answers.size());
  wipe(answers.data(), answers.size());
  return status;
}

// The proxy's last word: a message and a status byte (0 success).
TlsStatus readResult(const Transport& transport) {
  char16_t* message = nullptr;
  TlsStatus status = readLengthAndText(transport, message);
  uint8_t result = 0;
  if (status == TLS_OK) status = readExact(transport, &result, 1);
  if (status == TLS_OK && result != 0) status = TLS_PROXY_NO_METHOD;
  TlsProxyPromptCallback prompt = frontState().proxyPrompt;
  if (status == TLS_OK && message[0] != 0 && prompt != nullptr)
    prompt(message, 0, nullptr, allocCountedBuffer);
  freeCountedBuffer(message);
  return status;
}

}  // namespace

TlsStatus proxyPromptExchange(uint8_t method, ConnectionFront* connection,
                              const Transport& transport, const char* host, uint16_t port) {
  if (method == kProxyPromptMethod && frontState().proxyPrompt == nullptr)
    return TLS_PROXY_NO_METHOD;
  if (method == kProxyTicketMethod) {
    char16_t* ticket = copyTicketForPeer(connection);
    if (ticket == nullptr) return TLS_OUT_OF_MEMORY;
    const uint8_t* bytes = nullptr;
    uint32_t length = 0;
    blobBytes(ticket, bytes, length);
    std::vector<uint8_t> opening = {kFormMessage, 0x00, 0x01, 0x07};
    putBigEndian32(opening, length);
    opening.insert(opening.end(), bytes, bytes + length);
    freeCountedBuffer(ticket);
    TlsStatus status = writeAll(transport, opening.data(), opening.size());
    wipe(opening.data(), opening.size());
    if (status != TLS_OK) return status;
  }
  for (size_t forms = 0;; ++forms) {
    uint8_t kind = 0;
    if (TlsStatus status = readExact(transport, &kind, 1); status != TLS_OK) return status;
    if (kind != kFormMessage) return readResult(transport);
    if (forms == kMaxProxyForms) return TLS_PROXY_NO_METHOD;
    if (TlsStatus status = answerForm(connection, transport, host, port); status != TLS_OK)
      return status;
  }
}

}  // namespace seclink
