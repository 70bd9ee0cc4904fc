#!/usr/bin/env python3
"""Second, independent encoder of the gateway protocol's bytes, written only
for the tests. It builds every golden vector that the ZrpCore tests compare
against and writes them to golden.txt (--write) or checks that golden.txt
holds exactly what it builds (--check, the default).

golden.txt has one vector a line: a name, a space and the bytes in hex.
"""
import struct
import sys
from pathlib import Path

GOLDEN = Path(__file__).with_name("golden.txt")


def varint(value):
    assert 0 <= value <= 32767
    if value < 128:
        return bytes([value])
    return varint_long(value)


def varint_long(value):
    assert 0 <= value <= 32767
    return bytes([(value & 0x7F) | 0x80, value >> 7])


def u16(value):
    return struct.pack("<H", value)


def u32(value):
    return struct.pack("<I", value)


SIGNATURE = b"\x1aZRP/01"

# Commands
BIND_REQUEST, BIND_RESPONSE, FINISH_REQUEST, FINISH_RESPONSE, NOP = 1, 2, 3, 4, 5
OPEN_REQUEST, OPEN_RESPONSE, CHANNEL_CLOSE, DATA, DATA_REALTIME, DATA_REALTIME_WITH_ACK = 6, 7, 8, 9, 10, 11


def message(command, body, extension=b"\x00"):
    inner = bytes([command]) + extension + body
    return varint(len(inner)) + inner


def reliability_extension(counted, ack=None):
    """The header extension of a message on a reliable session."""
    if ack is None:
        return b"\x09\x01" + bytes([0x01 if counted else 0x00])
    content = bytes([0x03 if counted else 0x02]) + varint(ack)
    return b"\x09" + bytes([len(content)]) + content


def open_request(service_id, channel, framing, priority, parameters, extension=b"\x00"):
    body = u16(service_id) + varint(channel) + bytes([framing, priority, 0, 0]) + varint(len(parameters)) + parameters
    return message(OPEN_REQUEST, body, extension)


def open_response(channel, status, service_status, data=b"", extension=b"\x00"):
    body = varint(channel) + u16(status) + u16(service_status) + b"\x00\x00" + varint(len(data)) + data
    return message(OPEN_RESPONSE, body, extension)


def channel_close(channel, close_type, service_status, extension=b"\x00"):
    return message(CHANNEL_CLOSE, varint(channel) + b"\x00\x00" + u16(close_type) + u16(service_status), extension)


def data_flags(priority, flag):
    return bytes([(priority << 1) | (0x08 if flag else 0x00)])


def data(channel, priority, flag, payload, extension=b"\x00"):
    return message(DATA, data_flags(priority, flag) + varint(channel) + payload, extension)


def data_realtime(payload, ack=None):
    if ack is None:
        inner = bytes([DATA_REALTIME]) + payload
    else:
        inner = bytes([DATA_REALTIME_WITH_ACK]) + varint(ack) + payload
    return varint(len(inner)) + inner


def block(service_id, capability_id, data, long_length=False):
    rest = u16(service_id) + u16(capability_id) + b"\x00\x00" + data
    length = varint_long(len(rest)) if long_length else varint(len(rest))
    return length + rest


def security_ticket(ticket_type, ticket):
    return block(0, 6, bytes([ticket_type]) + varint(len(ticket)) + ticket)


def destination_endpoint(address_type, address):
    return block(0, 2, bytes([address_type]) + varint(len(address)) + address)


def keep_alive(client_interval, server_interval):
    return block(0, 7, u32(client_interval) + u32(server_interval))


def reliability(first_ack, second_ack, next_expected=0, reconnect=0, ticket_version=None, ticket=b"", kept=()):
    data = b"\x01\x01"
    data += b"\x01" + varint(2) + u16(first_ack)
    data += b"\x01" + varint(2) + u16(second_ack)
    data += u32(next_expected) + bytes([reconnect])
    if ticket:
        data += bytes([ticket_version]) + varint(len(ticket)) + ticket
    else:
        data += b"\x02" + varint(0)
    data += varint(len(kept)) + b"".join(varint(len(k)) + k for k in kept)
    return block(0, 5, data, long_length=True)


def service_binding(entries):
    """entries: (service id, name) pairs."""
    data = varint(len(entries))
    for service_id, name in entries:
        entry = u16(service_id) + b"\x01\x00\x00" + varint(len(name)) + name
        data += varint(len(entry)) + entry
    return block(0, 1, data, long_length=True)


def service_block(service_id, capability_id, data):
    return block(service_id, capability_id, data)


def bind(command, blocks):
    body = bytes([command, 0x00, 0x00, 0x00]) + varint_long(len(blocks)) + b"".join(blocks)
    return SIGNATURE + varint_long(len(body)) + body


ALPHA, BETA = b"Test.Alpha", b"Test.Beta"
ALPHA_RECORDS = [(0x10, b"\xaa"), (0x11, b"\xbb")]
TICKET_16 = bytes(range(0x40, 0x50))
TICKET_8 = bytes(range(1, 9))


def vectors():
    v = {}
    for value in (0, 127, 128, 200, 32767):
        v[f"varint_{value}"] = varint(value)
    v["varint_long_5"] = varint_long(5)
    v["u16_0x1234"] = u16(0x1234)
    v["u32_0xa1b2c3d4"] = u32(0xA1B2C3D4)
    v["signature"] = SIGNATURE

    v["finish_request_type1_status7"] = message(FINISH_REQUEST, b"\x01\x07")
    v["finish_request_type0_status0"] = message(FINISH_REQUEST, b"\x00\x00")
    v["finish_request_type1_status0"] = message(FINISH_REQUEST, b"\x01\x00")
    v["finish_response_type1"] = message(FINISH_RESPONSE, b"\x01\x00")
    v["finish_response_type0"] = message(FINISH_RESPONSE, b"\x00\x00")
    v["nop_plain"] = message(NOP, b"")
    v["nop_ack_5"] = message(NOP, b"", reliability_extension(False, 5))
    v["nop_ack_127"] = message(NOP, b"", reliability_extension(False, 127))
    v["nop_ack_128"] = message(NOP, b"", reliability_extension(False, 128))
    v["counted_nop_in"] = message(NOP, b"", reliability_extension(True, None))

    v["block_keep_alive_30000_60000"] = keep_alive(30000, 60000)
    v["block_security_ticket"] = security_ticket(0, b"TICKET")
    v["block_destination_endpoint"] = destination_endpoint(1, b"gateway.test:443")
    v["block_reliability_5_5"] = reliability(5, 5)
    v["block_reliability_v2_ticket"] = reliability(7, 9, ticket_version=2, ticket=TICKET_16)
    v["block_reliability_v1_ticket"] = reliability(5, 5, ticket_version=1, ticket=TICKET_8)
    v["block_binding_alpha_beta"] = service_binding([(1, ALPHA), (2, BETA)])
    v["block_binding_alpha"] = service_binding([(1, ALPHA)])
    v["block_alpha_0x10"] = service_block(1, 0x10, b"\xaa")

    alpha_blocks = [service_block(1, cid, data) for cid, data in ALPHA_RECORDS]
    v["bind_request_empty"] = bind(BIND_REQUEST, [])
    v["bind_request_full"] = bind(BIND_REQUEST, [
        security_ticket(0, b"TICKET"),
        destination_endpoint(1, b"gateway.test:443"),
        reliability(5, 5),
        keep_alive(30000, 60000),
        service_binding([(1, ALPHA), (2, BETA)]),
        *alpha_blocks,
    ])
    v["bind_request_services"] = bind(BIND_REQUEST, [
        reliability(5, 5),
        keep_alive(30000, 60000),
        service_binding([(1, ALPHA), (2, BETA)]),
        *alpha_blocks,
    ])
    v["bind_response_full"] = bind(BIND_RESPONSE, [
        security_ticket(0, b"TICKET"),
        reliability(7, 9, ticket_version=2, ticket=TICKET_16),
        keep_alive(30000, 60000),
        service_binding([(1, ALPHA)]),
        *alpha_blocks,
    ])
    v["bind_response_v1"] = bind(BIND_RESPONSE, [
        reliability(5, 5, ticket_version=1, ticket=TICKET_8),
        service_binding([(1, ALPHA), (2, BETA)]),
    ])
    v["bind_response_plain"] = bind(BIND_RESPONSE, [service_binding([(1, ALPHA)])])

    # Channels and channel data.
    v["open_request_alpha_0"] = open_request(1, 0, 0, 2, b"PARAM")
    v["open_request_alpha_1_framed"] = open_request(1, 1, 1, 0, b"")
    v["open_request_reliable_ack_3"] = open_request(1, 0, 0, 2, b"PARAM", reliability_extension(True, 3))
    v["open_response_accept_0"] = open_response(0, 0, 0)
    v["open_response_refused_1_7_abc"] = open_response(0, 1, 7, b"abc")
    v["open_response_status_2"] = open_response(0, 2, 0)
    v["open_response_status_3"] = open_response(0, 3, 0)
    v["channel_close_0_status_9"] = channel_close(0, 0, 9)
    v["data_realtime_hello"] = data_realtime(b"hello")
    v["data_realtime_ack_2_hello"] = data_realtime(b"hello", ack=2)
    v["data_channel_2_priority_2_flag"] = data(2, 2, True, b"hello")
    v["data_channel_0_priority_2"] = data(0, 2, False, b"hello")
    v["data_channel_200"] = data(200, 0, False, b"x")
    v["data_reliable_channel_0"] = data(0, 2, False, b"hello", reliability_extension(True, None))
    v["data_reliable_channel_0_ack_3"] = data(0, 2, False, b"hello", reliability_extension(True, 3))
    v["data_realtime_300"] = data_realtime(bytes(range(256)) + bytes(44))

    # A client's reconnect BIND: its ticket, the next sequence number it
    # expects, the open request kept for its channel, then the blocks kept
    # from its first BIND.
    kept_open = open_request(1, 0, 0, 2, b"PARAM", reliability_extension(True, None))
    v["bind_request_reconnect"] = bind(BIND_REQUEST, [
        reliability(5, 5, next_expected=3, reconnect=1, ticket_version=1, ticket=TICKET_8, kept=[kept_open]),
        service_binding([(1, ALPHA)]),
    ])
    v["bind_response_reconnect"] = bind(BIND_RESPONSE, [
        reliability(5, 5, next_expected=2, reconnect=1, ticket_version=1, ticket=TICKET_8),
        service_binding([(1, ALPHA)]),
    ])
    # What a gateway forwards: its own ticket and endpoint, then the client's
    # other blocks unchanged.
    v["bind_request_forwarded"] = bind(BIND_REQUEST, [
        security_ticket(0, b"GW"),
        destination_endpoint(1, b"dest.test:1"),
        keep_alive(30000, 60000),
        service_binding([(1, ALPHA)]),
    ])
    v["bind_response_empty_relay"] = bind(BIND_RESPONSE, [])
    # Retransmitted messages carry their ACK counts cleared in place.
    v["data_realtime_ack_cleared_hello"] = data_realtime(b"hello", ack=0)
    # To the final destination a gateway sends no endpoint (it would forward again).
    v["bind_request_forwarded_to_destination"] = bind(BIND_REQUEST, [
        security_ticket(0, b"GW"),
        keep_alive(30000, 60000),
        service_binding([(1, ALPHA)]),
    ])
    return v


def render(v):
    return "".join(f"{name} {data.hex()}\n" for name, data in v.items())


def main(argv):
    text = render(vectors())
    if "--write" in argv:
        GOLDEN.write_text(text)
        return 0
    current = GOLDEN.read_text() if GOLDEN.exists() else ""
    if current != text:
        sys.stderr.write(f"{GOLDEN} differs from what the test encoder builds; run golden.py --write and review\n")
        return 1
    print(f"{len(vectors())} golden vectors match")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
