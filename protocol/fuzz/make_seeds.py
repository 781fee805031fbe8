#!/usr/bin/env python3
"""Writes a small seed corpus of valid command frames for the parser fuzz target."""
import os
import struct
import sys
import zlib


def crc16(data, crc=0x3AA3):
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def crc32(data):
    return ~zlib.crc32(data, ~0x3AA3 & 0xFFFFFFFF) & 0xFFFFFFFF


def frame(seq, cmd, payload, dev=11, ack=1):
    head = struct.pack('<BHBBBBH', 0xAA, 15 + len(payload), seq, ack | 2, dev, cmd, 0)
    head += struct.pack('<H', crc16(head))
    body = head + payload
    return body + struct.pack('<I', crc32(body))


def main(out):
    os.makedirs(out, exist_ok=True)
    seeds = {
        'heartbeat': frame(0, 208, b'\x01'),
        'baro': frame(1, 210, struct.pack('<fff', 95000.0, 95500.0, 31.5)),
        'two': frame(2, 212, bytes(72)) + frame(3, 226, b'\x00\x01\x0f\x00\x00'),
        'garbage_then_frame': b'\xaa\x00\xaa\x13' + frame(4, 0, b'\x00'),
        'long': frame(5, 33, bytes(range(200))),
        'media': bytes([0xAB, 1, 12, 0, 83, 0, 0, 0, 7, 0, 0, 0]),
    }
    for name, data in seeds.items():
        for ctl in (0x00, 0x03, 0x7F):
            with open(os.path.join(out, f'{name}_{ctl:02x}'), 'wb') as f:
                f.write(bytes([ctl]) + data)


if __name__ == '__main__':
    main(sys.argv[1] if len(sys.argv) > 1 else 'corpus')
