// Capability blocks: the writers that append them to a BIND being built and
// the readers that check and decode received ones (internal to ZrpCore).
#pragma once

#include "libs/zrpcore/core.h"

namespace zrp {

// A BIND being built in one engine buffer: signature, length, command,
// extension byte, two reserved bytes, block count, blocks.
struct BindBuilder {
  ZrpBuffer* buffer = nullptr;
  Writer writer{nullptr, nullptr};
  uint8_t* lengthField = nullptr;
  uint8_t* commandStart = nullptr;
  uint8_t* countField = nullptr;
  uint16_t count = 0;
};

// Gets a buffer of `size` bytes and writes everything up to the blocks;
// starts the kept capability blocks unless told to leave them.
ZrpStatus bindStart(ZrpSession* session, uint8_t command, BindBuilder& bind,
                    uint32_t size = kBindBufferSize, bool startKept = true);
// Sends a finished BIND; the buffer is given back in every case.
ZrpStatus sendBind(ZrpSession* session, BindBuilder& bind);
// Gives back the buffer of a BIND that is not sent.
void dropBind(ZrpSession* session, BindBuilder& bind);
// Bytes a block of this shape (Security Ticket, Destination Endpoint) takes at most.
constexpr uint32_t typedBlockSize(uint32_t length) { return 2 + 6 + 1 + 2 + length; }
// Bytes a BIND takes before its blocks (signature included).
constexpr uint32_t kBindHeaderSize = 7 + 2 + 4 + 2;

// One block of a received BIND.
struct Block {
  uint16_t serviceId;
  uint16_t capabilityId;
  const uint8_t* data;
  const uint8_t* end;
};
// Reads the next block's header; false when it does not lie within the body.
bool nextBlock(Reader& reader, Block& block);
// Fills in the length and the count; false when the BIND did not fit.
bool bindFinish(BindBuilder& bind);
// Copies the block written from `start` into the kept capability blocks.
void keepBlock(ZrpSession* session, const uint8_t* start, const uint8_t* end);

void writeSecurityTicket(ZrpSession* session, BindBuilder& bind, const ZrpSecurityTicket& ticket);
void writeDestinationEndpoint(ZrpSession* session, BindBuilder& bind,
                              const ZrpDestinationEndpoint& endpoint);
void writeKeepAlive(ZrpSession* session, BindBuilder& bind,
                    const ZrpKeepAliveParameters& keepAlive);
struct ReliabilityBlock {
  uint8_t reconnect;
  bool withTicket;
  uint8_t ticketVersion;
  uint16_t ticketLength;
  const uint8_t* ticket;
  uint32_t nextExpected;
  uint16_t firstAck;
  uint16_t secondAck;
};
void writeReliability(ZrpSession* session, BindBuilder& bind, const ReliabilityBlock& block);
// Asks the service for its blocks and writes them with its service id.
ZrpStatus writeServiceBlocks(ZrpSession* session, BindBuilder& bind, SessionService* entry);

// Decoded Reliability block.
struct ReliabilityFields {
  uint8_t versionA;
  uint8_t versionB;
  uint16_t firstAck;
  uint16_t secondAck;
  uint32_t nextExpected;
  uint8_t reconnect;
  bool hasTicket;
  uint8_t ticketVersion;
  uint16_t ticketLength;
  const uint8_t* ticket;
};

// Readers take the block's data [data, end); every failure is traced and is a
// protocol violation.
ZrpStatus readReliability(ZrpSession* session, const uint8_t* data, const uint8_t* end,
                          ReliabilityFields& out);
ZrpStatus readSecurityTicket(ZrpSession* session, const uint8_t* data, const uint8_t* end,
                             ZrpSecurityTicket& out);
ZrpStatus readDestinationEndpoint(ZrpSession* session, const uint8_t* data, const uint8_t* end,
                                  ZrpDestinationEndpoint& out);
// Fills services (allocated with malloc; the caller frees) and count.
ZrpStatus readServiceBinding(ZrpSession* session, const uint8_t* data, const uint8_t* end,
                             ZrpLoadedService*** services, uint16_t* count);
// Keeps a service's block for it.
ZrpStatus storeServiceBlock(ZrpSession* session, uint16_t serviceId, uint16_t capabilityId,
                            const uint8_t* data, uint16_t length);
// Hands every involved service the blocks kept for it.
ZrpStatus deliverServiceBlocks(ZrpSession* session);
void clearServiceBlocks(ZrpSession* session);

}  // namespace zrp
