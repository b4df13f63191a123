"""The job table: long work (copies, probes, renders, checks) runs on a few worker
threads per kind, never on a request thread. Pages poll the table; every job says
what it is doing and can be cancelled."""

import itertools
import threading
import time
import traceback
import sys
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field

# Workers per kind of job. Offloads are bound by the drives, media work by the two
# cores this kind of station usually has; one of each keeps the console responsive.
# Probes and thumbnails are short and have a worker each, so a new clip never waits
# behind the encoding of proxies. Reports wait for the previews of their clips, on a
# worker of their own.
WORKERS = {"offload": 2, "probe": 1, "thumbnail": 1, "media": 1, "deliver": 1, "verify": 1, "report": 1}
KEEP_FINISHED = 50


class Cancelled(Exception):
    """Raised inside a job when its cancel flag is seen."""


@dataclass
class Job:
    id: int
    kind: str
    title: str
    state: str = "queued"  # queued, running, done, failed, cancelled
    message: str = ""
    progress: dict = field(default_factory=dict)
    ref: dict = field(default_factory=dict)
    started: float = field(default_factory=time.time)
    finished: float | None = None
    cancel_event: threading.Event = field(default_factory=threading.Event)

    def check(self):
        if self.cancel_event.is_set():
            raise Cancelled()

    def say(self, message, **progress):
        self.message = message
        self.progress.update(progress)

    def public(self):
        return {
            "id": self.id, "kind": self.kind, "title": self.title, "state": self.state,
            "message": self.message, "progress": dict(self.progress), "ref": dict(self.ref),
            "started": self.started, "finished": self.finished,
        }


class JobTable:
    def __init__(self):
        self._lock = threading.Lock()
        self._jobs = {}
        self._ids = itertools.count(1)
        self._pools = {
            kind: ThreadPoolExecutor(max_workers=n, thread_name_prefix=f"job-{kind}")
            for kind, n in WORKERS.items()
        }

    def submit(self, kind, title, work, ref=None):
        """Queues `work(job)`; its return value (a short text) becomes the message.
        `work` raises Cancelled to stop, any other exception to fail."""
        with self._lock:
            job = Job(id=next(self._ids), kind=kind, title=title, ref=dict(ref or {}))
            self._jobs[job.id] = job
            self._prune()
        self._pools[kind].submit(self._run, job, work)
        return job

    def _run(self, job, work):
        # A job cancelled while queued still runs its body, which stops at its first
        # check and leaves its records consistent.
        job.state = "running"
        try:
            result = work(job)
        except Cancelled:
            job.state = "cancelled"
            job.message = job.message if job.message.startswith("Cancelled") else "Cancelled."
        except JobFailed as err:
            job.state, job.message = "failed", str(err)
        except Exception as err:  # a fault in the service: say so, keep the worker alive
            traceback.print_exc(file=sys.stderr)
            job.state, job.message = "failed", f"Internal error: {err}"
        else:
            job.state = "done"
            if result:
                job.message = result
        finally:
            job.finished = time.time()

    def get(self, job_id):
        with self._lock:
            return self._jobs.get(job_id)

    def cancel(self, job_id):
        job = self.get(job_id)
        if job is None or job.finished is not None:
            return False
        job.cancel_event.set()
        return True

    def active(self, kind=None):
        with self._lock:
            return [j for j in self._jobs.values() if j.finished is None and kind in (None, j.kind)]

    def listing(self):
        with self._lock:
            return [j.public() for j in sorted(self._jobs.values(), key=lambda j: -j.id)]

    def _prune(self):
        done = [j for j in self._jobs.values() if j.finished is not None]
        for job in sorted(done, key=lambda j: j.id)[:-KEEP_FINISHED]:
            del self._jobs[job.id]

    def shutdown(self):
        for job in self.active():
            job.cancel_event.set()
        for pool in self._pools.values():
            pool.shutdown(wait=False, cancel_futures=True)


class JobFailed(Exception):
    """A job that cannot finish; the text is shown to the operator as it is."""
