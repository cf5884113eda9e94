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
# Byte 0: the chip (0 KV3301, 1 KV3302, 2 KV3303), bit 7 an unload at the end.
write("oid_requests", bytes([1]) + oid(0, 0, 600) + oid(0, 1, 3) + oid(0, 2, 0))
write("oid_requests", bytes([1]) + oid(1, 5, 4, b"\x01\x00\x00\x00") + oid(2, 9, 40, bytes(40)))
write("oid_requests", bytes([1]) + oid(3, 0, 0) + oid(0, 7, 100) + oid(4, 0, 0) + oid(5, 0, 0))
write("oid_requests", bytes([1]) + oid(6, 0, 0) + oid(0, 0, 0, raw=0xFF220000) + oid(2, 0, 40, raw=0x0D010217))
write("oid_requests", bytes([0xFF]) + oid(0, 12, 20) + oid(1, 12, 20, bytes(20)))
for chip in (0, 2):
    write("oid_requests", bytes([chip]) + oid(0, 0, 600) + oid(1, 5, 4, b"\x01\x00\x00\x00") + oid(5, 0, 0))
    write("oid_requests", bytes([chip | 0x80]) + oid(6, 0, 0) + oid(0, 7, 100) + oid(2, 9, 40, bytes(40)))

# Registry records {key index, type, value}: in range, out of range, text, binary, addresses.
def reg(index, kind, value):
    return bytes([index, kind]) + struct.pack("<I", value)
# Byte 0: the chip (0 KV3301, 1 KV3302, 2 KV3303).
write("registry", bytes([1]) + reg(0, 0, 512) + reg(1, 0, 10) + reg(2, 1, 100))
write("registry", bytes([1]) + reg(10, 0, 0xFFFFFFFF) + reg(20, 2, 0) + reg(30, 3, 7))
# NetworkAddress (key 136) of 5, 6 and 7 bytes: byte 2 of the value picks 1 + n % 8 bytes.
write("registry", bytes([1]) + reg(136, 4, 0x44332204) + reg(50, 0, 1))
write("registry", bytes([1]) + reg(136, 4, 0x44332205) + reg(120, 1, 3))
write("registry", bytes([1]) + reg(136, 4, 0x44332206) + reg(100, 0, 2))
for chip in (0, 2):
    write("registry", bytes([chip]) + reg(0, 0, 512) + reg(136, 4, 0x44332206) + reg(30, 3, 7))

# Device reports: {chip} + records {op, id, six value bytes}: EEPROM words (0), the station
# address (1), KV3301 capabilities / the register chips' regulatory code (2), KV3301 modes / the
# register chips' RF type (3).
def dev(op, ident, value=0, raw=None):
    return bytes([op, ident]) + (raw if raw is not None else struct.pack("<IH", value, 0))
mac = dev(1, 0, raw=b"\x02\x11\x22\x33\x44\x55")
write("device_reports", bytes([0]))
write("device_reports", bytes([0]) + dev(3, 0, 0x08) + mac)
write("device_reports", bytes([0]) + dev(3, 0, 0x0D) + dev(2, 10, 0x3A) + dev(0, 1, 0x1234) + dev(0, 64, 0x5678))
write("device_reports", bytes([0]) + dev(3, 0, 0x01))
for chip in (1, 2):
    write("device_reports", bytes([chip]))
    for rf in range(5):
        write("device_reports", bytes([chip]) + dev(3, rf) + mac + dev(0, 10, 0x0303))
    write("device_reports", bytes([chip]) + dev(2, 0, 0x95) + dev(0, 20, 0xFFFF))
    write("device_reports", bytes([chip]) + dev(2, 0, 0x9B))

# Connected USB: {chip} + records {op | argument << 3, ...}: receive (0) and message-in (1)
# transfers, pipe faults (2), KV3301 frame transfers (3), sends (4), runs (5), message faults (6),
# hang checks and resets (7).
def xfer(kind, body):
    return bytes([kind]) + struct.pack("<H", len(body)) + body
data_frame = bytes([0x08, 0x02, 0, 0]) + bytes(6) + b"\x02\x00\x00\x00\x0c\x01" * 2 + b"\x10\x00" \
    + bytes([0xAA, 0xAA, 3, 0, 0, 0, 8, 0]) + bytes(40)
for chip in range(3):
    write("connected_usb", bytes([chip]) + xfer(0, bytes([0, 1, 0, 0x60]) + bytes(92)) + xfer(1, bytes(40))
          + bytes([4 | 3 << 3, 5 | 4 << 3]))
    write("connected_usb", bytes([chip]) + bytes([3, 0, 0, 0x0B, len(data_frame)]) + data_frame
          + bytes([4 | 1 << 3, 5 | 2 << 3]) + xfer(0, bytes(4000)))
    write("connected_usb", bytes([chip]) + bytes([2 | 2 << 3, 0, 1]) + bytes([4 | 2 << 3, 5 | 10 << 3]))
    write("connected_usb", bytes([chip]) + bytes([2 | 3 << 3, 3, 8]) + bytes([2 | 0 << 3, 4, 20, 4 | 5 << 3, 5 | 20 << 3]))
    write("connected_usb", bytes([chip]) + bytes([6 | 0 << 3, 1, 7 | 1 << 3, 5 | 10 << 3]))
    write("connected_usb", bytes([chip]) + bytes([6 | 1 << 3, 5, 4, 7, 5 | 31 << 3]))
    # A STALL on the transmit pipe under sends, an error on message-out before a reset.
    write("connected_usb", bytes([chip]) + bytes([2 | 3 << 3, 0, 0, 4 | 3 << 3, 4 | 3 << 3, 5 | 20 << 3]))
    write("connected_usb", bytes([chip]) + bytes([2 | 1 << 3, 2, 0, 7 | 1 << 3, 5 | 20 << 3]))

# Send frames: {chip | mode << 2} + records {options, priority | backfill / 4 << 3, LE length,
# frame}: data frames to the access point with an LLC/SNAP header, chains, split and unmapped
# buffers, cancelled lists, management frames.
def send(opts, more, frame):
    return bytes([opts, more]) + struct.pack("<H", len(frame)) + frame
to_ap = bytes([0x08, 0x01, 0, 0]) + b"\x02\x00\x00\x00\x0c\x01" + bytes(6) + b"\xff" * 6 + b"\x00\x00" \
    + bytes([0xAA, 0xAA, 3, 0, 0, 0, 8, 6]) + bytes(28)
qos = bytes([0x88, 0x01, 0, 0]) + b"\x02\x00\x00\x00\x0c\x01" + bytes(6) + b"\xff" * 6 + b"\x00\x00\x05\x00" \
    + bytes([0xAA, 0xAA, 3, 0, 0, 0, 0x88, 0x8E]) + bytes(99)
probe = bytes([0x40, 0, 0, 0]) + b"\xff" * 6 + bytes(6) + b"\xff" * 6 + b"\x00\x00" + bytes([0, 0, 1, 1, 0x82])
for chip in range(3):
    for mode in range(4):
        write("send_frames", bytes([chip | mode << 2]) + send(0, 0, to_ap) + send(0xC0 | 1, 5 | 8 << 3, qos)
              + send(0x04 | 0x08 | 0x10, 2, to_ap + bytes(1400)))
    write("send_frames", bytes([chip]) + send(0x20, 0, to_ap) + send(0x60, 0, qos) + send(0, 0, probe) + send(0, 0, bytes(10)))
    write("send_frames", bytes([chip | 1 << 2]) + send(2, 7, to_ap + bytes(2000)) + send(0x40, 0, bytes(30)))
    write("send_frames", bytes([chip | 0x10 | 0x20]) + send(0x20, 0, to_ap) + send(0x20, 0, qos) + send(0, 0, to_ap))
    write("send_frames", bytes([chip]) + send(0xE0, 0, to_ap) + send(0x20, 0, to_ap))

# Tunnel buffers {request, share, words} (the tunnel target's own format).
def tunnel(request, share, words, length):
    b = bytes([request, share]) + b"".join(struct.pack("<I", w) for w in words)
    return b + bytes(max(0, 2 + length - len(b)))
for t in [(0, 255, [0xFF000003], 4), (0, 255, [0xFF500005, 1], 8), (0, 128, [2, 0x0E010179], 40),
          (0, 40, [0xFF500002], 40), (1, 0, [0, 0xFF000052], 40), (1, 0, [2, 0x0D01035C], 32), (1, 0, [], 0),
          (1, 0, [1], 4), (0, 255, [0, 0xFF500004], 30)]:
    write("tunnel", tunnel(*t))

# KV3301 hooks: {pick} + receive transfer {0, flags, BE L} with the frame and the 64-byte status
# block (word 6 the length), for each buffer size; a message-in message.
def kv3301_transfer(pick, flags, frame, l_delta, word6):
    block = bytearray(64)
    block[24:28] = struct.pack(">I", word6)
    block[39] = 60
    body = bytes([0x80]) * frame
    parts = bytes(block) + body if flags & 2 else body + bytes(block)
    return bytes([pick, 0, flags]) + struct.pack(">H", (frame + 64 + l_delta) & 0xFFFF) + parts
for pick in (0x00, 0x02, 0x04, 0x06):
    write("kv3301_hooks", kv3301_transfer(pick, 1, 40, 0, 40))
    write("kv3301_hooks", kv3301_transfer(pick, 3, 40, 0, 40))
write("kv3301_hooks", kv3301_transfer(0x06, 1, 40, -60, 40))
write("kv3301_hooks", kv3301_transfer(0x06, 1, 1500, 0, 1500))
write("kv3301_hooks", bytes([0x01] + [0] * 7 + [1]) + bytes(31))

# Register chips' message-in: {chip | READ in flight, low address} + message.
for head in (bytes([0, 0, 0]), bytes([2, 0x10, 0]), bytes([3, 0x20, 0x01])):
    write("regchip_msgin", head + bytes([0x01, 0x00, 0x10, 0x00]) + bytes(12))
    write("regchip_msgin", head + bytes([0x02, 0x00, 0x40, 0x00]) + bytes(64))

# Register chips' receive: {chip and modes} + transfers {LE length, bytes}, some ending in the
# tag 0x7E 0x69 after three LE lengths (a record split over transfers).
def regchip_transfer(body, lens=None):
    body = bytearray(body)
    if lens is not None:
        body[-8:] = struct.pack("<HHH", *lens) + b"\x7e\x69"
    return struct.pack("<H", len(body)) + bytes(body)
for mode in (0x00, 0x01, 0x09, 0x0F):
    write("regchip_receive", bytes([mode]) + regchip_transfer(bytes(range(100))))
    write("regchip_receive", bytes([mode]) + regchip_transfer(bytes(200), (180, 60, 0)))
write("regchip_receive", bytes([0x09]) + regchip_transfer(bytes(509), (1000, 60, 0)) + regchip_transfer(bytes(8), (1000, 60, 0)))

# Scan requests: the fixed part (56 bytes) then SSID entries, elements and one PHY-type entry.
def scan_request(scan_type=1, restricted=0, ssids=(b"",), ies=b"", phy=None):
    var = b"".join(struct.pack("<I", len(s)) + s.ljust(32, b"\0") for s in ssids)
    ie_off = len(var)
    var += ies
    var += bytes(-len(var) % 4)
    phy_off = len(var)
    if phy is not None:
        delay, tmin, tmax, desc, chans = phy
        var += struct.pack("<IBxxxIIIII", 6, 1, delay, tmin, tmax, desc, 4 * len(chans))
        var += b"".join(struct.pack("<I", c) for c in chans)
    fixed = struct.pack("<I6sxxIBxxxIIBxxxIIIIII", 3, b"\xff" * 6, scan_type, restricted, 0, len(ssids), 0, 0, 0,
                        phy_off, 1 if phy is not None else 0, ie_off, len(ies))
    return (fixed + var).ljust(60, b"\0")
write("scan_request", scan_request())
write("scan_request", scan_request(scan_type=2))
write("scan_request", scan_request(restricted=1))
write("scan_request", scan_request(ssids=(b"a", b"bb", b"c" * 32), ies=bytes([221, 3, 1, 2, 3])))
write("scan_request", scan_request(phy=(10, 20, 60, 1, [1, 6, 11])))
write("scan_request", scan_request(phy=(0, 20, 60, 0, [2412, 5180])))

# Frame input {setting} + frame, and management input {mode} + frame: frames of the captures.
n = 0
for cap in ["wpa2-psk-linksys.cap", "wpa-psk-linksys.cap", "wep.shared.key.authentication.cap", "n-02.cap"]:
    kinds = set()
    for fr in capture(cap):
        kind = fr[0] & 0xFC if len(fr) >= 24 else None
        if kind is None or kind in kinds or len(fr) > 1500:
            continue
        kinds.add(kind)
        write("frame_input", bytes([n % 64]) + fr)
        if (fr[0] & 0x0C) == 0:
            write("mgmt_input", bytes([n % 32]) + fr)
        n += 1

# Reordering: {window} + records {op, LE argument}: frames near the last (0-2), anywhere (3), cut
# short (4), BARs (5), pauses (6), agreements and their end (7).
def ro(op, arg):
    return bytes([op]) + struct.pack("<H", arg)
write("kyr_reorder", bytes([64]) + ro(3, 100) + ro(0, 65) + ro(0, 66) + ro(0, 70) + ro(6, 50) + ro(0, 64))
write("kyr_reorder", bytes([16]) + ro(3, 4090) + ro(0, 70) + ro(5, 4094) + ro(0, 63) + ro(4, 0x3003))
write("kyr_reorder", bytes([32]) + ro(3, 10) + ro(0x0F, 0x1000 | 20) + ro(0, 66) + ro(7, 0) + ro(0x85, 11))
write("kyr_reorder", bytes([8]) + ro(3, 0) + ro(0, 72) + ro(0, 68) + ro(0, 66) + ro(6, 127) + ro(0x08, 65))

# Driver-core receive: {mode} + records {LE status 0, LE status 1, LE count, bytes}.
def rxrec(s0, s1, body):
    return struct.pack("<IIH", s0, s1, len(body)) + body
hdr = bytes([0x08, 0x02, 0, 0]) + b"\x00\x11\x22\x33\x44\x55" + b"\x00\x1a\x2b\x00\x00\x01" * 2 + b"\x10\x00"
for mode in range(3):
    write("kyr_receive", bytes([mode]) + rxrec(len(hdr) + 12, 0, hdr + bytes(12)) + rxrec(4000, 0x10, bytes(30)))
