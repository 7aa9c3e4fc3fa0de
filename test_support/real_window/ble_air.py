#!/usr/bin/python3
"""The loopback Bluetooth air of a real-window walk: a relay on a Unix socket
that the instances' loopback radios (ulvoxen_app/platform/ble_loopback/)
join, since the machines the walks run on have no Bluetooth. It carries
each device's advertisement to the others and each message to the one peer
it names; the radios keep the GATT state of their own sides.

The socket is a file of the walk's session: nothing reaches a network.
Everything is bounded: the devices on the air, the length of a frame, the
services an advertisement names and the bytes waiting for a receiver that
does not read (its messages are refused while it lags).

Frames are JSON lines. From a radio: {"op":"hello","address":A} first, then
{"op":"advert","services":[...]} and {"op":"to","to":B,"m":{...}}. To a
radio: {"op":"welcome"} once it is on the air, {"op":"advert","from":X,"services":[...]}, {"op":"from","from":X,
"m":{...}}, {"op":"gone","from":X}, {"op":"refused","why":W[,"to":B,"id":N]}
and {"op":"closed","why":W} before the air closes a radio it will not take.

Usage: ble_air.py --socket PATH [--trace FILE] [--carry UUID]... [--repeat
SECONDS] Prints "ready" once it listens; stops on SIGTERM, and every radio
then sees its air go. With --carry only those services are heard between the
devices (their advertisements and what a discovery finds), as two phones in
range for one app's service only: two instances that are not contacts would
otherwise also meet over the own protocol, whose refused hello ends the
connection Bitchat shares with it. An advertisement is carried once when it
changes; with --repeat it is carried again every SECONDS as well, as a
phone's advertisement is heard at each of its intervals, for walks that read
a neighbour's signal strength (every repeat is a fresh sample to a scanning
radio).
"""

import argparse
import asyncio
import json
import os
import re
import signal
import sys

MAX_DEVICES = 16
MAX_LINE = 8192
MAX_SERVICES = 8
MAX_UUID = 64
# Bytes that may wait for one receiver before messages to it are refused.
MAX_WAITING = 256 * 1024
ADDRESS = re.compile(r"^[0-9A-F]{2}(:[0-9A-F]{2}){5}$")


class Device:
    def __init__(self, writer):
        self.writer = writer
        self.address = None
        self.services = []

    def waiting(self):
        transport = self.writer.transport
        return transport.get_write_buffer_size() if transport is not None else 0

    def send(self, frame):
        if self.writer.is_closing():
            return
        self.writer.write(json.dumps(frame, separators=(",", ":")).encode() + b"\n")


class Air:
    def __init__(self, trace, carried=None):
        self.devices = {}
        self.trace = trace
        self.carried = None if not carried else {uuid.lower() for uuid in carried}

    def carries(self, uuid):
        return self.carried is None or (isinstance(uuid, str) and uuid.lower() in self.carried)

    def heard(self, message):
        """A discovery's answer with only the services the air carries."""
        services = message.get("services")
        if self.carried is None or message.get("k") != "answer" or not isinstance(services, list):
            return message
        kept = [service for service in services if isinstance(service, dict) and self.carries(service.get("uuid"))]
        return dict(message, services=kept)

    def note(self, *words):
        if self.trace is not None:
            self.trace.write(" ".join(str(word) for word in words) + "\n")
            self.trace.flush()

    def others(self, device):
        return [other for other in self.devices.values() if other is not device]

    def refuse(self, device, why, frame=None):
        refusal = {"op": "refused", "why": why}
        if isinstance(frame, dict):
            if isinstance(frame.get("to"), str):
                refusal["to"] = frame["to"]
            message = frame.get("m")
            if isinstance(message, dict) and isinstance(message.get("id"), int):
                refusal["id"] = message["id"]
        self.note("refused", device.address, why)
        device.send(refusal)

    def hello(self, device, frame):
        address = frame.get("address") if isinstance(frame, dict) else None
        if frame.get("op") != "hello" or not isinstance(address, str) or not ADDRESS.match(address):
            device.send({"op": "closed", "why": "hello"})
            return False
        if address in self.devices:
            device.send({"op": "closed", "why": "taken"})
            return False
        if len(self.devices) >= MAX_DEVICES:
            device.send({"op": "closed", "why": "full"})
            return False
        device.address = address
        self.devices[address] = device
        self.note("joined", address)
        device.send({"op": "welcome"})
        for other in self.others(device):
            if other.services:
                device.send({"op": "advert", "from": other.address, "services": other.services})
        return True

    def advert(self, device, frame):
        services = frame.get("services")
        if (not isinstance(services, list) or len(services) > MAX_SERVICES
                or not all(isinstance(uuid, str) and len(uuid) <= MAX_UUID for uuid in services)):
            self.refuse(device, "malformed", frame)
            return
        services = [uuid for uuid in services if self.carries(uuid)]
        if services == device.services:
            return
        device.services = services
        self.note("advert", device.address, ",".join(services))
        for other in self.others(device):
            if other.waiting() <= MAX_WAITING:
                other.send({"op": "advert", "from": device.address, "services": services})

    async def repeat(self, seconds):
        """Carries every device's advertisement to the others again, every
        `seconds`, while the air runs."""
        while True:
            await asyncio.sleep(seconds)
            for device in list(self.devices.values()):
                if not device.services:
                    continue
                for other in self.others(device):
                    if other.waiting() <= MAX_WAITING:
                        other.send({"op": "advert", "from": device.address, "services": device.services})

    def relay(self, device, frame):
        target = self.devices.get(frame.get("to"))
        message = frame.get("m")
        if not isinstance(message, dict):
            self.refuse(device, "malformed", frame)
        elif target is None or target is device:
            self.refuse(device, "absent", frame)
        elif target.waiting() > MAX_WAITING:
            self.refuse(device, "busy", frame)
        else:
            self.note("to", device.address, target.address, message.get("k"), message.get("c", "-"),
                      len(json.dumps(message)))
            target.send({"op": "from", "from": device.address, "m": self.heard(message)})

    def frame(self, device, line):
        try:
            frame = json.loads(line)
        except ValueError:
            frame = None
        if not isinstance(frame, dict):
            if device.address is None:
                device.send({"op": "closed", "why": "hello"})
                return False
            self.refuse(device, "malformed")
            return True
        if device.address is None:
            return self.hello(device, frame)
        op = frame.get("op")
        if op == "advert":
            self.advert(device, frame)
        elif op == "to":
            self.relay(device, frame)
        else:
            self.refuse(device, "malformed", frame)
        return True

    def leave(self, device):
        if device.address is None or self.devices.get(device.address) is not device:
            return
        del self.devices[device.address]
        self.note("gone", device.address)
        for other in self.others(device):
            other.send({"op": "gone", "from": device.address})

    async def serve(self, reader, writer):
        device = Device(writer)
        pending = b""
        skipping = False
        try:
            while True:
                chunk = await reader.read(65536)
                if not chunk:
                    break
                pending += chunk
                keep = True
                while keep:
                    end = pending.find(b"\n")
                    if end < 0:
                        break
                    line, pending = pending[:end], pending[end + 1:]
                    if skipping:
                        skipping = False
                        continue
                    if len(line) > MAX_LINE:
                        self.refuse(device, "oversize")
                        continue
                    keep = self.frame(device, line)
                if not keep:
                    break
                if len(pending) > MAX_LINE:
                    # The rest of this frame is dropped up to its end.
                    if not skipping:
                        self.refuse(device, "oversize")
                    skipping = True
                    pending = b""
        except (ConnectionError, asyncio.IncompleteReadError):
            pass
        finally:
            self.leave(device)
            writer.close()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--socket", required=True)
    parser.add_argument("--trace")
    parser.add_argument("--carry", action="append")
    parser.add_argument("--repeat", type=float)
    arguments = parser.parse_args()
    if arguments.repeat is not None and not 0.1 <= arguments.repeat <= 60:
        parser.error("--repeat takes 0.1 to 60 seconds")
    trace = open(arguments.trace, "a", encoding="utf-8") if arguments.trace else None
    air = Air(trace, arguments.carry)
    if os.path.exists(arguments.socket):
        os.unlink(arguments.socket)
    server = await asyncio.start_unix_server(air.serve, path=arguments.socket, limit=MAX_LINE * 2)
    os.chmod(arguments.socket, 0o600)
    stopped = asyncio.get_running_loop().create_future()
    for number in (signal.SIGTERM, signal.SIGINT):
        asyncio.get_running_loop().add_signal_handler(number, lambda: stopped.done() or stopped.set_result(None))
    repeating = asyncio.create_task(air.repeat(arguments.repeat)) if arguments.repeat else None
    print("ready", flush=True)
    async with server:
        await stopped
    if repeating is not None:
        repeating.cancel()
    for device in list(air.devices.values()):
        device.writer.close()
    if os.path.exists(arguments.socket):
        os.unlink(arguments.socket)


if __name__ == "__main__":
    asyncio.run(main())
    sys.exit(0)
