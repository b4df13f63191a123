"""The offload queue the operator controls: cards waiting with their destinations,
started one at a time in the order the operator sets, paused and resumed as a whole.
The queue is kept in the station's records, so a restart finds it as it was (paused,
when an offload of it was running: the operator says when to go on)."""

import itertools
import json
import threading
import time

from .context import Refused

QUEUE_KEY = "offload_queue"
PAUSED_KEY = "offload_queue_paused"
MAX_WAITING = 50


class OffloadQueue:
    def __init__(self, store, start):
        """`start(source, destinations)` starts an offload and returns its job, or
        raises with the reason it cannot start."""
        self._store = store
        self._start = start
        self._lock = threading.RLock()
        self._running = None  # the job of the offload the queue started, while it runs
        self._ids = itertools.count(int(time.time() * 1000))

    def _entries(self):
        try:
            entries = json.loads(self._store.setting(QUEUE_KEY, "[]") or "[]")
        except ValueError:
            return []
        return [e for e in entries if isinstance(e, dict) and "key" in e] if isinstance(entries, list) else []

    def _save(self, entries):
        self._store.set_settings({QUEUE_KEY: json.dumps(entries)})

    @property
    def paused(self):
        return self._store.setting(PAUSED_KEY, "0") == "1"

    def listing(self):
        with self._lock:
            running = self._running if self._running is not None and self._running.finished is None else None
            return {"paused": self.paused, "waiting": self._entries(),
                    "running": running.ref.get("offload") if running else None}

    def add(self, source, destinations):
        if not isinstance(source, str) or not source.strip():
            raise Refused(400, "Choose a card or folder to queue.")
        if not isinstance(destinations, list) or not destinations or \
                not all(isinstance(d, str) and d.strip() for d in destinations):
            raise Refused(400, "Choose at least one destination.")
        with self._lock:
            entries = self._entries()
            if len(entries) >= MAX_WAITING:
                raise Refused(409, f"At most {MAX_WAITING} cards wait in the queue.")
            entry = {"key": str(next(self._ids)), "source": source.strip(),
                     "destinations": [d.strip() for d in destinations], "message": ""}
            entries.append(entry)
            self._save(entries)
        self.advance()
        return entry

    def remove(self, key):
        with self._lock:
            entries = self._entries()
            kept = [e for e in entries if e["key"] != key]
            if len(kept) == len(entries):
                raise Refused(404, "That card is not in the queue.")
            self._save(kept)

    def reorder(self, keys):
        """Puts the waiting cards in the order of `keys` (every key, once)."""
        with self._lock:
            entries = {e["key"]: e for e in self._entries()}
            if not isinstance(keys, list) or sorted(map(str, keys)) != sorted(entries):
                raise Refused(400, "keys lists every waiting card once, in the new order.")
            self._save([entries[str(k)] for k in keys])

    def pause(self, paused):
        self._store.set_settings({PAUSED_KEY: "1" if paused else "0"})
        if not paused:
            self.advance()

    def recover(self):
        """After a restart the queue waits for the operator to go on."""
        if self._entries():
            self._store.set_settings({PAUSED_KEY: "1"})

    def advance(self, ended=None):
        """Starts the first waiting card unless paused or an offload of the queue is
        running (`ended`: the job of one that is ending now). A card that cannot
        start stays, with the reason, and is passed over."""
        with self._lock:
            if ended is not None and self._running is ended:
                self._running = None
            if self.paused or (self._running is not None and self._running.finished is None):
                return
            entries = self._entries()
            for entry in entries:
                if entry.get("message"):
                    continue
                try:
                    job = self._start(entry["source"], entry["destinations"])
                except Exception as err:  # a refusal, or the offload's own (no such card, no room)
                    entry["message"] = str(err)
                    continue
                self._running = job
                entries.remove(entry)
                break
            self._save(entries)
