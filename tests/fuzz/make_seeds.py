#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpora into tests/fuzz/corpus/<target>/.

The seeds are the example programs and small programs like those of the
tests, built with veltrona-asm, and the link frames, HTTP requests, items and
stored files a session with them would carry. Run it again after changing the
image format or the assembler:  make_seeds.py <path to veltrona-asm>
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.normpath(os.path.join(HERE, "..", ".."))
OUT = os.path.join(HERE, "corpus")

SNIPPETS = [
    "SET O5 IF I3 AND M10 > 100 SIGNED",
    "SET O1 IF I1 AND (I2 OR I3 OR NOT U7) AND M4 > 10",
    "ASSIGN O2 IF (I1 OR I2) AND (I3 OR I4)",
    "INC M1\nJUMP @-1 IF M1 < 10\nASSIGN O0 IF (I1 OR I2)\nEND",
    "LOAD M10\nCALL limit\nSTORE M11\nJUMP done\nlimit:\nRET 100 IF M10 > 100 SIGNED\nRET M10\ndone:\nEND",
    "LOAD 2.5\nMUL F1\nSQRT FA\nSTORE F2",
    "LOAD 100000L\nADD L1\nSTORE L2\nSHL 3\nSAR 1",
    "LOAD M[M20]\nSTORE M[M21]\nASSIGN O[M3] IF I[M4]",
    "WORD_TO_BITS M5\nBITS_TO_WORD M6",
    "SET M100.15 IF WA.3\nRESET M100.0 IF RISE I0",
    "INVERT O0 IF RISE I0",
    "LOAD 3000L IF U0\nSTORE T0 IF U0\nASSIGN T0 IF I0\nASSIGN O0 IF T0",
    "INC C0 IF RISE I0\nDEC C0 IF RISE I1\nASSIGN O0 IF C0 > 5",
    "LOAD FLOAT(0x7FC00000)\nSTORE F9\nLOAD F9\nFLOAT_TO_WORD FA\nSTORE M9",
    "LOAD 1.0\nSIN FA\nCOS FA\nTAN FA\nASIN FA\nACOS FA\nATAN FA\nSTORE F3",
    "LOAD 7\nDIV 0\nSTORE M1",
    "LOAD 0x1F\nAND M1\nOR 0x100\nXOR M2\nTEST 1",
    "COPY_EQUAL M1 IF M1 = M2\nCOPY_LESS M3 IF M1 < M2",
    "EXT_CALL_1 M1\nEXT_CALL_2 5",
    "LOAD_MINUS_ONE 2\nWORD_TO_LONG WA\nLONG_TO_WORD LA\nABS WA",
    "top:\nINC M1\nJUMP top",
    "CALL deep\nJUMP out\ndeep:\nCALL deep\nout:\nNOP WA",
    "SET U1000\nRESET O99\nLOAD M999\nSTORE L99",
    "ASSIGN O0 IF F1 < 2.5\nASSIGN O1 IF L1 > 100000L\nASSIGN O2 IF M1 <> M2",
    "NOP WA\nNOP LA\nNOP FA\nRET LA",
    "LOAD 5 IF U0\nSTORE M200 IF U0\nINC C0 IF RISE I0 AND C0 < M200",
]


def frame(payload, address=1):
    body = bytes([0x5A, address]) + struct.pack("<H", len(payload)) + payload
    return body + bytes([(~sum(body)) & 0xFF])


def u16(v):
    return struct.pack("<H", v & 0xFFFF)


def u32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


def write(target, name, data):
    folder = os.path.join(OUT, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def build_images(asm):
    texts = []
    for name in sorted(os.listdir(os.path.join(TOP, "examples", "programs"))):
        with open(os.path.join(TOP, "examples", "programs", name)) as f:
            texts.append((name.split(".")[0], f.read()))
    for i, snippet in enumerate(SNIPPETS):
        texts.append(("snippet%02d" % i, "\n".join("    " + l if not l.endswith(":") else l
                                                   for l in snippet.split("\n")) + "\n"))
    images = []
    with tempfile.TemporaryDirectory() as tmp:
        for name, text in texts:
            src = os.path.join(tmp, name + ".vasm")
            out = os.path.join(tmp, name + ".bin")
            with open(src, "w") as f:
                f.write(text)
            r = subprocess.run([asm, "build", src, "-o", out], capture_output=True, text=True)
            if r.returncode != 0:
                sys.exit("seed %s does not assemble: %s" % (name, r.stderr))
            with open(out, "rb") as f:
                images.append((name, text, f.read()))
    return images


def download(image, tag=b"seed", block=896):
    frames = [frame(bytes([0x04]) + u32(len(image)) + tag)]
    for at in range(0, len(image), block):
        part = image[at:at + block]
        frames.append(frame(bytes([0x05]) + u32(at) + u32(len(part)) + part))
    frames.append(frame(bytes([0x06]) + u32(len(image)) + tag))
    return b"".join(frames)


def link_seeds(images):
    requests = {
        "identify": frame(b"\x00"),
        "identify_any": frame(b"\x00", 255),
        "status": frame(b"\x01\x80"),
        "stop_start": frame(b"\x01\x00") + frame(b"\x01\x01") + frame(b"\x01\x02"),
        "cold_start": frame(b"\x01\x03"),
        "read_m": frame(b"\x02\x05" + u16(0) + u16(16)),
        "read_i_forced": frame(b"\x02\x80" + u16(0) + u16(64)),
        "read_presets": frame(b"\x02\x08" + u16(0) + u16(10)),
        "read_f_l": frame(b"\x02\x06" + u16(3) + u16(2)) + frame(b"\x02\x07" + u16(1) + u16(4)),
        "write_m": frame(b"\x03\x05\x05\x00\x34\x12"),
        "write_t": frame(b"\x03\x03\x07\x00" + u32(5000)),
        "write_f": frame(b"\x03\x06\x03\x00" + struct.pack("<f", 2.5)),
        "force_release": frame(b"\x03\x00\x05\x00\x03") + frame(b"\x03\x00\x05\x00\x05"),
        "set_u": frame(b"\x03\x02\x64\x00\x01"),
        "identity": frame(b"\x07" + u32(4) + b"tag") + frame(b"\x09" + u32(4) + b"tag"),
        "read_block": frame(b"\x08" + u32(0) + u32(64)),
        "file_upload": frame(b"\x80" + u32(5) + b"page.htm") + frame(b"\x81" + u32(0) + u32(5)
                                                                     + b"hello")
                       + frame(b"\x82" + u32(5) + b"page.htm"),
        "nop_clear": frame(b"\x83") + frame(b"\x84"),
        "bad_checksum": frame(b"\x00")[:-1] + b"\x00",
        "noise_then_frame": b"\x00\x11\x22\xff" + frame(b"\x00"),
        "split_header": frame(b"\x02\x05" + u16(0) + u16(4))[:3],
        "download_short_end": frame(b"\x04" + u32(3) + b"a") + frame(b"\x05" + u32(0) + u32(3)
                                                                    + b"\x01\x02\x03")
                              + frame(b"\x06" + u32(3) + b"a"),
    }
    for name, data in requests.items():
        write("fuzz_link", name, data)
    for name, _, image in images[:14]:
        write("fuzz_link", "download_" + name, download(image) + frame(b"\x01\x01"))


def web_seeds():
    requests = [
        b"GET / HTTP/1.0\r\n\r\n",
        b"GET /index.html HTTP/1.0\r\n\r\n",
        b"GET /index.html?password=secret HTTP/1.0\r\n\r\n",
        b"GET /index.html?password=wrong HTTP/1.0\r\n\r\n",
        b"GET /img/logo.gif HTTP/1.1\r\nHost: x\r\n\r\n",
        b"GET /img\\logo.gif HTTP/1.0\r\n\r\n",
        b"GET /../etc/passwd HTTP/1.0\r\n\r\n",
        b"GET /c:x HTTP/1.0\r\n\r\n",
        b"GET /missing.htm HTTP/1.0\r\n\r\n",
        b"POST / HTTP/1.0\r\nContent-Length: 11\r\n\r\nM1;U2;M3=7",
        b"POST /index.html HTTP/1.0\r\nContent-Length: 30\r\n\r\nM12(%04X);F3(%.2f);M5(value %d)",
        b"POST / HTTP/1.0\r\n\r\nU100=1;U100=0;U101=F0;U102=0;M101=42",
        b"POST / HTTP/1.0\r\nContent-Length: 5\r\n",
        b"POST / HTTP/1.0\r\n\r\nT100;C1;L1=-2;F3=2.5;B5",
        b"HEAD / HTTP/1.0\r\n\r\n",
        b"GET /" + b"a" * 600 + b" HTTP/1.0\r\n\r\n",
    ]
    for i, r in enumerate(requests):
        for mode in (0, 1):
            write("fuzz_web", "request%02d_%d" % (i, mode), bytes([mode]) + r)
    items = [b"M12", b"M12(%04X)", b"F3(%.2f)", b"M5(value %d)", b"M5(%s)", b"T100", b"U5",
             b"B5", b"I", b"L1(%x)", b"C2(%+08d)", b"F1(%e)", b"M1(%511d)"]
    for i, item in enumerate(items):
        write("fuzz_web", "read_item%02d" % i, b"\x02" + item)
    writes = [b"M12=250", b"F3=2.5", b"L1=-2", b"U5=1", b"U5=0", b"U5=F0", b"U5=F1", b"U5=UF",
              b"U5=5", b"U5=/", b"U5=7", b"C1=9", b"T3=100"]
    for i, item in enumerate(writes):
        write("fuzz_web", "write_item%02d" % i, b"\x03" + item)


def asm_seeds(images):
    for name, text, image in images:
        write("fuzz_asm", "text_" + name, b"\x00" + text.encode())
        write("fuzz_asm", "image_" + name, b"\x01" + image)
    write("fuzz_asm", "text_errors", b"\x00    LOAD WA\n    SET F1\n    JUMP nowhere\n"
                                     b"    WORD_TO_BITS U9990\n    LOAD 70000\n")


def presets(records):
    return b"".join(bytes([a]) + u16(i) + u32(v) for a, i, v in records)


def files_seeds(images):
    preset_sets = [
        [],
        [(3, 7, 5000), (4, 1, 9), (5, 200, 5), (6, 3, 0x40200000), (7, 1, 0xFFFFFFFE)],
        [(5, 9999, 1), (5, 10000, 1), (3, 100, 1), (0, 1, 1), (2, 5, 1), (9, 0, 0)],
        [(3, 0, 3000), (3, 1, 2500), (3, 2, 1000)],
    ]
    for i, (name, _, image) in enumerate(images):
        records = preset_sets[i % len(preset_sets)]
        data = presets(records)
        count = len(records)
        write("fuzz_files", name, bytes([count * 2]) + data + image)
        if count:
            # an odd count byte cuts the last preset record short
            write("fuzz_files", name + "_cut", bytes([count * 2 + 1]) + data + image)
    write("fuzz_files", "empty_program", bytes([2]) + presets([(5, 1, 7)]))
    write("fuzz_files", "garbage_program", b"\x00" + bytes(range(256)))
    write("fuzz_files", "truncated_image", b"\x00" + images[0][2][:5])


def mbap(tid, pdu, unit=1):
    return u16be(tid) + b"\0\0" + u16be(len(pdu) + 1) + bytes([unit]) + pdu


def u16be(v):
    return struct.pack(">H", v)


def modbus_seeds():
    """Modbus/TCP frames, one per function code and address row, and a pipelined stream."""
    seeds = {
        "read_coils": mbap(1, bytes([1, 0, 0, 0, 16])),
        "read_discrete_timers": mbap(2, bytes([2, 0x27, 0x10, 0, 100])),
        "read_holding_pairs": mbap(3, bytes([3, 0x4E, 0x20, 0, 4])),
        "read_input_floats": mbap(4, bytes([4, 0x9C, 0x40, 0, 2])),
        "write_coil": mbap(5, bytes([5, 0, 3, 0xFF, 0])),
        "write_register": mbap(6, bytes([6, 0, 10, 0x12, 0x34])),
        "write_coils": mbap(7, bytes([15, 0x27, 0x10, 0, 10, 2, 0xFF, 3])),
        "write_registers": mbap(8, bytes([16, 0x4E, 0x20, 0, 2, 4, 1, 2, 3, 4])),
        "read_write": mbap(9, bytes([23, 0, 0, 0, 2, 0, 0, 0, 1, 2, 0xAA, 0xBB])),
        "pipelined": mbap(1, bytes([3, 0, 0, 0, 1])) + mbap(2, bytes([1, 0, 0, 0, 1]))
        + mbap(3, bytes([99])),
    }
    for name, data in seeds.items():
        write("fuzz_modbus", name, data)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_seeds.py <veltrona-asm>")
    shutil.rmtree(OUT, ignore_errors=True)
    images = build_images(sys.argv[1])
    for name, _, image in images:
        write("fuzz_pass", name, image)
    write("fuzz_pass", "empty", b"")
    write("fuzz_pass", "end_only", b"\xfe")
    link_seeds(images)
    web_seeds()
    asm_seeds(images)
    files_seeds(images)
    modbus_seeds()


if __name__ == "__main__":
    main()
