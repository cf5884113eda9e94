#!/usr/bin/env python3
"""Writes the seed corpora in fuzz/corpus/<target>/: frames and element runs from the shared
captures (../shared/captures, when present) and hand-made inputs in each target's format.
Run from the repository root: python3 fuzz/make_seeds.py [captures dir]"""
import hashlib
import os
import struct
import sys

ROOT = os.path.dirname(os.path.abspath(__file__))
CAPTURES = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "..", "..", "shared", "captures")


def frames(path):
    """802.11 frames of a pcap file (raw 802.11, radiotap or Prism link types)."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 24:
        return
    endian = "<" if data[:4] in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1") else ">"
    link = struct.unpack(endian + "I", data[20:24])[0]
    at = 24
    while at + 16 <= len(data):
        _, _, incl, _ = struct.unpack(endian + "IIII", data[at:at + 16])
        pkt = data[at + 16:at + 16 + incl]
        at += 16 + incl
        if link == 127 and len(pkt) >= 4:
            pkt = pkt[struct.unpack("<H", pkt[2:4])[0]:]
        elif link == 119 and len(pkt) >= 144:
            pkt = pkt[144:]
        elif link != 105:
            continue
        yield pkt


def write(target, payload):
    d = os.path.join(ROOT, "corpus", target)
    os.makedirs(d, exist_ok=True)
    name = hashlib.sha1(payload).hexdigest()[:16]
    with open(os.path.join(d, name), "wb") as f:
        f.write(payload)


def capture(name):
    p = os.path.join(CAPTURES, name)
    return list(frames(p)) if os.path.exists(p) else []


# Element runs of beacons and probe responses (bytes 36 on), with the HT flag set on some.
runs = []
for cap in ["n-02.cap", "wps2.0.pcap", "Chinese-SSID-Name.pcap", "wpa-psk-linksys.cap", "wpa2-psk-linksys.cap",
            "wpa3-psk.pcap", "floatingpoint_exception.pcap"]:
    for fr in capture(cap):
        if len(fr) > 36 and fr[0] in (0x80, 0x50):
            runs.append(fr[36:])
            break
for i, r in enumerate(runs):
    write("elements", bytes([i & 1, 0]) + r)
write("elements", bytes([1, 0]) + bytes([45, 2, 0x2C, 0x01, 221, 8, 0x00, 0x90, 0x4C, 0x33, 1, 2, 3, 4]))
write("elements", bytes([0, 2]) + bytes([0, 3, 0x61, 0x62, 0x63, 3, 1, 6, 221, 6, 0x00, 0x50, 0xF2, 0x01, 1, 0]))

# Receive frames: protected data frames of the WEP, TKIP and CCMP captures as received (not sealed),
# and sealed frames of each cipher in 1 to 5 buffers.
for cap, sel in [("wep.shared.key.authentication.cap", 0), ("wpa-psk-linksys.cap", 1), ("wpa2-psk-linksys.cap", 2)]:
    n = 0
    for fr in capture(cap):
        if len(fr) > 40 and (fr[0] & 0x0C) == 0x08 and (fr[1] & 0x40):
            qos = 0x80 if fr[0] & 0x80 else 0
            write("crypto_decap", bytes([sel | 0x04 | qos, n, 30, 40, 50, 60]) + fr)
            n += 1
            if n == 2:
                break
for sel in range(3):
    for pieces in range(5):
        write("crypto_decap", bytes([sel | 0x04 | 0x08 | (0x10 if pieces & 1 else 0), pieces, 3, 20, 40, 60, 1, 0, 0, 0])
              + bytes(range(48)))
write("crypto_decap", bytes([0x01, 0x03, 0, 0, 0, 0]) + bytes(40))

# USB transfers: each chip, message-in and receive records of fitting, empty and oversize lengths.
def rec(rx, length, pause=1):
    return bytes([(0x80 if rx else 0) | pause, length & 0xFF, (length >> 8) & 0x1F])
for chip in range(3):
    write("usb_transfers", bytes([chip, 0]) + rec(0, 32) + rec(1, 100) + rec(1, 0) + rec(0, 0) + rec(1, 4200))
    write("usb_transfers", bytes([chip, 1 | 4 | (1 << 3)]) + rec(1, 60) + rec(1, 61) + rec(1, 62) + rec(0, 600) + rec(0, 8))
    write("usb_transfers", bytes([chip, 2]) + rec(0, 10) + rec(0, 11) + rec(1, 5000) + rec(1, 70))

# OID requests: records {op, OID index or 0xFF + OID, length} through the supported list.
def oid(op, index, length, body=b"", raw=None):
    head = bytes([op, 0xFF]) + struct.pack("<I", raw) if raw is not None else bytes([op, index])
    return head + struct.pack("<H", length) + body
write("oid_requests", bytes([0]) + oid(0, 0, 600) + oid(0, 1, 3) + oid(0, 2, 0))
write("oid_requests", bytes([0]) + oid(1, 5, 4, b"\x01\x00\x00\x00") + oid(2, 9, 40, bytes(40)))
write("oid_requests", bytes([0]) + oid(3, 0, 0) + oid(0, 7, 100) + oid(4, 0, 0) + oid(5, 0, 0))
write("oid_requests", bytes([0]) + oid(6, 0, 0) + oid(0, 0, 0, raw=0xFF220000) + oid(2, 0, 40, raw=0x0D010217))
write("oid_requests", bytes([0xFF]) + oid(0, 12, 20) + oid(1, 12, 20, bytes(20)))

# Registry records {key index, type, value}: in range, out of range, text, binary, addresses.
def reg(index, kind, value):
    return bytes([index, kind]) + struct.pack("<I", value)
write("registry", reg(0, 0, 512) + reg(1, 0, 10) + reg(2, 1, 100))
write("registry", reg(10, 0, 0xFFFFFFFF) + reg(20, 2, 0) + reg(30, 3, 7))
# NetworkAddress (key 136) of 5, 6 and 7 bytes: byte 2 of the value picks 1 + n % 8 bytes.
write("registry", reg(136, 4, 0x44332204) + reg(50, 0, 1))
write("registry", reg(136, 4, 0x44332205) + reg(120, 1, 3))
write("registry", reg(136, 4, 0x44332206) + reg(100, 0, 2))

# Tunnel buffers {request, share, words} (the tunnel target's own format).
def tunnel(request, share, words, length):
    b = bytes([request, share]) + b"".join(struct.pack("<I", w) for w in words)
    return b + bytes(max(0, 2 + length - len(b)))
for t in [(0, 255, [0xFF000003], 4), (0, 255, [0xFF500005, 1], 8), (0, 128, [2, 0x0E010179], 40),
          (0, 40, [0xFF500002], 40), (1, 0, [0, 0xFF000052], 40), (1, 0, [2, 0x0D01035C], 32), (1, 0, [], 0),
          (1, 0, [1], 4), (0, 255, [0, 0xFF500004], 30)]:
    write("tunnel", tunnel(*t))
