// Sealing and opening records in place, and the provider's dispatch table.
#include "internal.h"

#include <openssl/err.h>

#include <cstring>

namespace ce {

using namespace ce::security;

namespace {

SecBuffer* bufferOfType(SecBufferDesc* desc, ULONG type) {
  if (desc == nullptr || desc->pBuffers == nullptr) return nullptr;
  for (ULONG i = 0; i < desc->cBuffers; ++i) {
    if (desc->pBuffers[i].BufferType == type) return &desc->pBuffers[i];
  }
  return nullptr;
}

}  // namespace

SECURITY_STATUS EncryptMessage(CtxtHandle* phContext, ULONG, SecBufferDesc* pMessage, ULONG) {
  Context* context = contextOf(phContext);
  if (context == nullptr || !context->established) return SEC_E_INVALID_HANDLE;
  SecBuffer* header = bufferOfType(pMessage, SECBUFFER_STREAM_HEADER);
  SecBuffer* data = bufferOfType(pMessage, SECBUFFER_DATA);
  SecBuffer* trailer = bufferOfType(pMessage, SECBUFFER_STREAM_TRAILER);
  if (header == nullptr || data == nullptr || trailer == nullptr) return SEC_E_INVALID_TOKEN;
  if (data->cbBuffer > 16384) return SEC_E_BUFFER_TOO_SMALL;
  RecordIo& io = context->io;
  auto* start = static_cast<BYTE*>(header->pvBuffer);
  size_t plain = data->cbBuffer;
  // Records the connection already owes its peer (a key-update reply, an
  // alert written while a record was opened) go out ahead of this one, in
  // the room the trailer keeps for them. When they do not fit with the data,
  // nothing is sealed and nothing is lost.
  size_t owed = io.output.size();
  if (owed > 0 && owed + plain + kSealedRecordRoom > header->cbBuffer + plain + trailer->cbBuffer) {
    return SEC_E_BUFFER_TOO_SMALL;
  }
  // Header, data and trailer side by side (as the layer lays them out): the
  // record is written straight into them, unless another record goes first
  // (owed, or a key update that is due), which would land on the plaintext
  // before it is sealed.
  bool contiguous = static_cast<BYTE*>(data->pvBuffer) == start + header->cbBuffer &&
                    static_cast<BYTE*>(trailer->pvBuffer) == start + header->cbBuffer + plain;
  bool alone = owed == 0 && SSL_get_key_update_type(context->ssl) == SSL_KEY_UPDATE_NONE;
  if (contiguous && alone) {
    io.direct = start;
    io.directCapacity = header->cbBuffer + plain + trailer->cbBuffer;
    io.directUsed = 0;
  }
  if (plain > 0) {
    int written = SSL_write(context->ssl, data->pvBuffer, static_cast<int>(plain));
    if (written <= 0) {
      io.direct = nullptr;
      io.output.resize(owed);
      return statusOfError(context->ssl, written);
    }
  }
  size_t total = io.direct != nullptr ? io.directUsed : 0;
  bool inPlace = io.direct != nullptr && io.output.empty();
  io.direct = nullptr;
  if (!inPlace) {
    // Spread the queued record over the three buffers.
    if (total > 0) {
      io.output.insert(io.output.begin(), start, start + total);
      total = 0;
    }
    total = io.output.size();
  }
  size_t headerBytes = std::min<size_t>(header->cbBuffer, total);
  size_t dataBytes = std::min<size_t>(plain, total - headerBytes);
  size_t trailerBytes = total - headerBytes - dataBytes;
  if (trailerBytes > trailer->cbBuffer) {
    io.output.clear();
    return SEC_E_BUFFER_TOO_SMALL;
  }
  if (!inPlace) {
    const BYTE* queued = io.output.data();
    std::memcpy(header->pvBuffer, queued, headerBytes);
    if (dataBytes > 0) std::memcpy(data->pvBuffer, queued + headerBytes, dataBytes);
    if (trailerBytes > 0)
      std::memcpy(trailer->pvBuffer, queued + headerBytes + dataBytes, trailerBytes);
    io.output.clear();
  }
  header->cbBuffer = static_cast<ULONG>(headerBytes);
  data->cbBuffer = static_cast<ULONG>(dataBytes);
  trailer->cbBuffer = static_cast<ULONG>(trailerBytes);
  return SEC_E_OK;
}

SECURITY_STATUS DecryptMessage(CtxtHandle* phContext, SecBufferDesc* pMessage, ULONG,
                               ULONG* pfQOP) {
  Context* context = contextOf(phContext);
  if (context == nullptr || !context->established) return SEC_E_INVALID_HANDLE;
  if (pfQOP != nullptr) *pfQOP = 0;
  if (pMessage == nullptr || pMessage->cBuffers < 4 || pMessage->pBuffers == nullptr)
    return SEC_E_INVALID_TOKEN;
  SecBuffer* buffers = pMessage->pBuffers;
  SecBuffer* data = bufferOfType(pMessage, SECBUFFER_DATA);
  if (data == nullptr || data->pvBuffer == nullptr) return SEC_E_INVALID_TOKEN;
  auto* bytes = static_cast<BYTE*>(data->pvBuffer);
  size_t held = data->cbBuffer;
  size_t record = firstRecordSize(bytes, held);
  if (record > kRecordHeader + kMaxRecordBody) return SEC_E_ILLEGAL_MESSAGE;
  if (record == 0 || record > held) {
    buffers[1].BufferType = SECBUFFER_MISSING;
    buffers[1].cbBuffer = static_cast<ULONG>(record == 0 ? kRecordHeader - held : record - held);
    return SEC_E_INCOMPLETE_MESSAGE;
  }
  context->io.feed(bytes, record);
  // The plaintext is shorter than the record and goes where its body was.
  int n = SSL_read(context->ssl, bytes + kRecordHeader, static_cast<int>(record - kRecordHeader));
  SECURITY_STATUS status = SEC_E_OK;
  size_t plain = 0;
  if (n > 0) {
    plain = static_cast<size_t>(n);
  } else {
    int error = SSL_get_error(context->ssl, n);
    // A record without data (a session ticket, a key update) is consumed quietly.
    if (error != SSL_ERROR_WANT_READ) status = statusOfError(context->ssl, n);
    ERR_clear_error();
  }
  context->io.dropInput();
  if (status != SEC_E_OK) return status;
  size_t extra = held - record;
  buffers[0] = {static_cast<ULONG>(kRecordHeader), SECBUFFER_STREAM_HEADER, bytes};
  buffers[1] = {static_cast<ULONG>(plain), SECBUFFER_DATA, bytes + kRecordHeader};
  buffers[2] = {static_cast<ULONG>(record - kRecordHeader - plain), SECBUFFER_STREAM_TRAILER,
                bytes + kRecordHeader + plain};
  buffers[3] = {static_cast<ULONG>(extra), extra > 0 ? SECBUFFER_EXTRA : SECBUFFER_EMPTY,
                extra > 0 ? bytes + record : nullptr};
  // Anything OpenSSL answers by itself (a key update, an alert) stays queued
  // and goes out ahead of the next sealed record.
  return SEC_E_OK;
}

SecurityFunctionTableW* InitSecurityInterfaceW() {
  static SecurityFunctionTableW table = [] {
    SecurityFunctionTableW t{};
    t.dwVersion = 1;
    t.AcquireCredentialsHandleW = AcquireCredentialsHandleW;
    t.FreeCredentialsHandle = FreeCredentialsHandle;
    t.InitializeSecurityContextW = InitializeSecurityContextW;
    t.AcceptSecurityContext = AcceptSecurityContext;
    t.DeleteSecurityContext = DeleteSecurityContext;
    t.ApplyControlToken = ApplyControlToken;
    t.QueryContextAttributesW = QueryContextAttributesW;
    t.FreeContextBuffer = FreeContextBuffer;
    t.Reserved3 = EncryptMessage;
    t.Reserved4 = DecryptMessage;
    t.EncryptMessage = EncryptMessage;
    t.DecryptMessage = DecryptMessage;
    return t;
  }();
  return &table;
}

}  // namespace ce
