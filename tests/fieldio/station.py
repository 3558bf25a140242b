#!/usr/bin/python3
"""A remote I/O station for the field I/O tests.

  station.py tcp PORT [DI_BITS]      pymodbus over Modbus/TCP on 127.0.0.1
  station.py rtu DEVICE [DI_BITS]    pymodbus over RTU on a serial device, 19200 8N1
  station.py fault MODE PORT         a Modbus/TCP peer that misbehaves: MODE is
                                     silent, slow, wrong_unit, exception, garbage,
                                     twice (every reply sent twice), trickle (a
                                     byte every 50 ms), wrong_tid, wrong_protocol,
                                     wrong_length (the MBAP length one too long,
                                     with a byte more), late (every reply 30 ms
                                     late, right) or right

DI_BITS is a string of 0 and 1 for discrete inputs 0.. (the rest are 0).
Every table has 1000 entries from address 0; any unit id is answered.
"""
import socket
import sys
import threading
import time


def store(di_bits):
    from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                    ModbusSlaveContext)
    di = [int(c) for c in di_bits] + [0] * (1000 - len(di_bits))
    slave = ModbusSlaveContext(di=ModbusSequentialDataBlock(0, di),
                               co=ModbusSequentialDataBlock(0, [0] * 1000),
                               hr=ModbusSequentialDataBlock(0, [0] * 1000),
                               ir=ModbusSequentialDataBlock(0, list(range(1000))),
                               zero_mode=True)
    return ModbusServerContext(slaves=slave, single=True)


def serve_fault(mode, port):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(8)

    def client(conn):
        with conn:
            while True:
                head = conn.recv(7)
                if len(head) < 7:
                    return
                length = int.from_bytes(head[4:6], "big")
                pdu = conn.recv(length - 1)
                fc = pdu[0]
                if mode == "silent":
                    continue
                if mode == "garbage":
                    conn.sendall(b"\x13\x37garbage-not-modbus\xff\xff\x00")
                    continue
                if mode == "exception":
                    reply = bytes([fc | 0x80, 2])
                else:
                    count = int.from_bytes(pdu[3:5], "big")
                    if fc in (1, 2):
                        reply = bytes([fc, (count + 7) // 8]) + bytes((count + 7) // 8)
                    elif fc in (3, 4):
                        # register n holds n, so blocks read from different
                        # addresses can be told apart
                        first = int.from_bytes(pdu[1:3], "big")
                        reply = bytes([fc, 2 * count]) + b"".join(
                            ((first + i) & 0xFFFF).to_bytes(2, "big") for i in range(count))
                    else:
                        reply = pdu[:5]
                unit = head[6]
                if mode == "wrong_unit":
                    unit = (unit + 1) & 0xFF
                if mode == "slow":
                    time.sleep(1.5)
                if mode == "late":
                    time.sleep(0.03)
                tid = head[0:2]
                if mode == "wrong_tid":
                    tid = ((int.from_bytes(tid, "big") + 1) & 0xFFFF).to_bytes(2, "big")
                protocol = b"\x00\x01" if mode == "wrong_protocol" else b"\x00\x00"
                if mode == "wrong_length":
                    reply += b"\x00"
                frame = tid + protocol + (len(reply) + 1).to_bytes(2, "big") + bytes([unit]) + reply
                try:
                    if mode == "trickle":
                        for b in frame:
                            conn.sendall(bytes([b]))
                            time.sleep(0.05)
                    else:
                        conn.sendall(frame * (2 if mode == "twice" else 1))
                except OSError:
                    return

    while True:
        conn, _ = listener.accept()
        threading.Thread(target=client, args=(conn,), daemon=True).start()


def main():
    kind = sys.argv[1]
    if kind == "fault":
        serve_fault(sys.argv[2], int(sys.argv[3]))
        return
    di_bits = sys.argv[3] if len(sys.argv) > 3 else ""
    if kind == "tcp":
        from pymodbus.server import StartTcpServer
        # A station killed and started again binds at once.
        StartTcpServer(context=store(di_bits), address=("127.0.0.1", int(sys.argv[2])),
                       allow_reuse_address=True)
    else:
        from pymodbus.server import StartSerialServer
        from pymodbus.transaction import ModbusRtuFramer
        StartSerialServer(context=store(di_bits), framer=ModbusRtuFramer, port=sys.argv[2],
                          baudrate=19200, bytesize=8, parity="N", stopbits=1, timeout=0.05)


if __name__ == "__main__":
    main()
