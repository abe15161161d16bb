"""A serial device that cannot wait, for store-and-forward runs: numbered
lines written into a pseudo-terminal at a steady pace without blocking. A
line that does not fit whole is lost, as on a UART whose buffer overflowed
(its start may garble the next line)."""

import os
import threading
import time


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise AssertionError(f"timed out after {timeout} s waiting for {what}")


class LineDevice:
    """`name % n` then padding up to `size` bytes with the line feed; `written`
    lists the names written whole, `lost` counts the others."""

    def __init__(self, master, rate=50, size=1008, name=b"s-%05d"):
        self.master = master
        os.set_blocking(master, False)
        self.period = 1.0 / rate
        self.size = size
        self.name = name
        self.written = []
        self.lost = 0
        self._n = 0
        self._stop = threading.Event()
        self._paused = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        next_at = time.monotonic()
        while not self._stop.is_set():
            if not self._paused.is_set():
                name = self.name % self._n
                self._n += 1
                line = name + b"." * max(0, self.size - len(name) - 1) + b"\n"
                try:
                    n = os.write(self.master, line)
                except BlockingIOError:
                    n = 0
                if n == len(line):
                    self.written.append(name)
                else:
                    self.lost += 1
            next_at += self.period
            self._stop.wait(max(0.0, next_at - time.monotonic()))

    def count(self):
        return len(self.written) + self.lost

    def pause(self):
        self._paused.set()
        time.sleep(self.period * 2)

    def resume(self):
        self._paused.clear()

    def stop(self):
        self._stop.set()
        self._thread.join(10)
