#!/usr/bin/env python3
"""Writes the seed corpus (fuzz/corpus/<target>/) from the golden byte vectors
of the unit tests plus a few whole response packets. Rerun after changing it;
the output is committed."""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def h(text):
    return bytes.fromhex(text)


def head(tag, typ):
    return bytes([tag << 4 | typ]) if tag < 15 else bytes([0xF0 | typ, tag])


def integer(tag, v):
    if v == 0:
        return head(tag, 12)
    for typ, fmt, lo, hi in ((0, ">b", -128, 127), (1, ">h", -32768, 32767),
                             (2, ">i", -2**31, 2**31 - 1)):
        if lo <= v <= hi:
            return head(tag, typ) + struct.pack(fmt, v)
    return head(tag, 3) + struct.pack(">q", v)


def text(tag, s):
    b = s.encode()
    if len(b) > 255:
        return head(tag, 7) + struct.pack(">I", len(b)) + b
    return head(tag, 6) + bytes([len(b)]) + b


def blob(tag, b):
    return head(tag, 13) + b"\x00" + integer(0, len(b)) + b


def record(tag, body):
    return head(tag, 10) + body + b"\x0b"


def str_map(tag, m):
    out = head(tag, 8) + integer(0, len(m))
    for k, v in m.items():
        out += text(0, k) + text(1, v)
    return out


def bytes_map(tag, m):
    out = head(tag, 8) + integer(0, len(m))
    for k, v in m.items():
        out += text(0, k) + blob(1, v)
    return out


def record_list(tag, bodies):
    out = head(tag, 9) + integer(0, len(bodies))
    for b in bodies:
        out += record(0, b)
    return out


def packet(func, key, body, request_id=2):
    data = bytes_map(0, {key: record(0, body)})
    fields = (integer(1, 3) + integer(2, 0) + integer(3, 0) + integer(4, request_id) +
              text(5, "webActUI") + text(6, func) + blob(7, data) + integer(8, 3000) +
              str_map(9, {}) + str_map(10, {}))
    return struct.pack(">I", len(fields) + 4) + fields


def prize(i):
    return (integer(0, 1000 + i) + integer(1, 77) + text(2, "奖品%d" % i) + integer(3, 500) +
            integer(4, 1) + text(5, "https://img/x.png") + integer(6, i) + integer(7, 0) +
            integer(8, 1) + integer(9, 1700000000) + integer(10, 100) + integer(11, 1) +
            text(12, "37.5") + integer(13, 450) + text(14, "") + integer(15, 0) + integer(16, 1))


PRIZE_LIST = (integer(0, 200) + text(1, "ok") + record_list(2, [prize(1), prize(2)]) +
              integer(3, 9) + record_list(4, [integer(0, 1) + text(1, "tag") + integer(2, 3)]))
SCORE = (integer(0, 200) + text(1, "") + integer(2, 10) + integer(3, 4) + integer(4, 1000) +
         integer(5, 250) + integer(6, 5) + integer(7, 1))
RECORDS = (integer(0, 200) + text(1, "") + record_list(2, [
    integer(0, 9) + text(1, "券") + integer(2, 100) + integer(3, 1700000000) + integer(4, 1) +
    integer(5, 2) + integer(6, 0) + integer(7, 90) + text(8, "acc") + text(9, "code") +
    integer(10, 3)]))
EXCHANGE = (integer(0, 200) + text(1, "兑换成功") + text(2, "order-1") + integer(2, 0) +
            record(3, integer(1, 1001) + integer(2, 450) + text(3, "desc")) +
            record(4, integer(0, 1) + str_map(1, {"k": "v"}) + text(2, "tip") + text(3, "url") +
                   text(4, "btn")))

TAF = {
    "nested": h("0A 00 05 16 03 61 62 63 0B"),
    "whole": h("00 05 16 03 61 62 63"),
    "ints": h("0C 10 01 20 FF 31 00 80 41 FF 7F 52 00 00 80 00 63 00 00 00 00 80 00 00 00"),
    "text_long_tag": h("F6 14 03 61 62 63 26 00"),
    "text256": h("27 00 00 01 00") + b"x" * 256,
    "bytes": h("1D 00 00 03 01 02 03 3D 00 0C"),
    "map": h("98 00 01 06 01 6B 16 01 76 98 0C"),
    "list": h("29 00 01 0A 00 05 0B"),
    "floats": h("14 3F C0 00 00 15 3F F8 00 00 00 00 00 00"),
    "skip_struct": h("0A 00 05 16 03 61 62 63 20 09 0B 10 07"),
    "long_head": h("F0 05 07"),
}
WUP = {
    "worked": h("00 00 00 3E 10 03 2C 3C 40 02 56 08 77 65 62 41 63 74 55 49 66 0C 67 65 74 55 "
                "73 65 72 53 63 6F 72 65 7D 00 00 11 08 00 01 06 04 74 52 65 71 1D 00 00 04 "
                "0A 00 05 0B 81 0B B8 98 0C A8 0C"),
    "prize_list": packet("getActPrizeList", "tRsp", PRIZE_LIST),
    "score": packet("getUserScore", "tRsp", SCORE),
    "records": packet("getUserPrizeRecords", "tResp", RECORDS),
    "exchange": packet("scoreExchangePrize", "tRsp", EXCHANGE),
}
WSS = {
    "heartbeat": h("00 14 1D 00 0C 2C 36 00 4C 5C 66 00"),
    "register_group": h("00 10 1D 00 00 0D 09 00 01 06 06 6C 69 76 65 3A 30 16 00 "
                        "2C 36 00 4C 5C 66 00"),
    "update_exps": h("00 17 1D 00 00 02 08 0C 2C 36 00 4C 5C 66 00"),
    "wup_rsp": integer(0, 4) + blob(1, WUP["prize_list"]) + integer(2, 0) + text(3, "") +
               integer(4, 0) + integer(5, 0) + text(6, ""),
}



def server_frame(first, payload):
    """One unmasked frame as a server sends it; first is FIN/RSV/opcode."""
    n = len(payload)
    if n < 126:
        head = bytes([first, n])
    elif n <= 0xFFFF:
        head = bytes([first, 126]) + struct.pack(">H", n)
    else:
        head = bytes([first, 127]) + struct.pack(">Q", n)
    return head + payload


def deflated_messages(*messages):
    """Message bodies from one raw deflate stream (referring back across
    messages, as a server may), each flushed and its 00 00 FF FF left off."""
    z = zlib.compressobj(6, zlib.DEFLATED, -15)
    return [(z.compress(m) + z.flush(zlib.Z_SYNC_FLUSH))[:-4] for m in messages]


ANSWERS = deflated_messages(WSS["wup_rsp"], WSS["wup_rsp"] + WSS["heartbeat"])
# The first byte of each seed picks the size of the reads the input is cut into.
FRAMES = {
    "messages": b"\x07" + server_frame(0x82, WSS["heartbeat"]) + server_frame(0x89, b"p") +
                server_frame(0x01, b"Hel") + server_frame(0x80, b"lo") +
                server_frame(0x88, b"\x03\xe8bye"),
    "compressed": b"\x3f" + b"".join(server_frame(0xC2, a) for a in ANSWERS),
    "long": b"\x00" + server_frame(0x82, bytes(300)),
}

for target, seeds in (("taf_reader", {**TAF, **WUP}), ("wup_response", WUP), ("wss_command", WSS),
                      ("wss_frame", FRAMES)):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
