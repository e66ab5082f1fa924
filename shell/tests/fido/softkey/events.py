"""What every key saw, in order: kept in memory for the control socket and
written as JSON lines to the log file."""

import asyncio
import json
import time


class Events:
    def __init__(self, log_path=None):
        self.items = []
        self.changed = asyncio.Event()
        self.log_file = open(log_path, "a", encoding="utf-8") if log_path else None
        # wait hands each event out once: the next wait for the same kind gets a later one.
        self.taken = {}

    def add(self, key, event, **fields):
        item = {"seq": len(self.items) + 1, "time": round(time.time(), 3), "key": key, "event": event, **fields}
        self.items.append(item)
        if self.log_file:
            self.log_file.write(json.dumps(item) + "\n")
            self.log_file.flush()
        self.changed.set()
        self.changed = asyncio.Event()

    def of(self, key, after=0):
        return [item for item in self.items if item["key"] == key and item["seq"] > after]

    async def wait(self, key, event, timeout):
        deadline = asyncio.get_running_loop().time() + timeout
        while True:
            after = self.taken.get((key, event), 0)
            for item in self.of(key, after):
                if item["event"] == event:
                    self.taken[(key, event)] = item["seq"]
                    return item
            remaining = deadline - asyncio.get_running_loop().time()
            if remaining <= 0:
                return None
            try:
                await asyncio.wait_for(self.changed.wait(), remaining)
            except asyncio.TimeoutError:
                return None
