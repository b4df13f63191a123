"""Slow clients cost a socket, not the console: with 2,000 idle connections and 30 that send
a request one byte at a time, the console's own requests are answered; a connection that has
not sent a whole request for the idle limit is closed. (Latency goals: tests/bench.)"""

import shutil
import statistics
import sys
import tempfile
import time
import unittest
from pathlib import Path

import support
from station import server


class SlowClientTest(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="quenmar-slow-"))
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.svc = support.Service(self.tmp / "data").start()
        self.addCleanup(self.svc.kill)

    def test_the_console_is_answered_while_idle_and_trickling_clients_wait(self):
        with support.SlowClients(self.svc.port, idle=2000, trickling=30, interval=0.5) as load:
            time.sleep(1.0)
            times = support.timed_requests(self.svc, ["/", "/api/state", "/api/jobs", "/api/clips"], rounds=10)
            self.assertGreater(load.sent, 30, "the trickling clients sent nothing")
            self.assertEqual(load.closed_by_service(), 0, "clients within the idle limit were dropped")
        sys.stderr.write("\nconsole requests among 2,000 idle and 30 trickling connections: median %.1f ms, "
                         "max %.1f ms\n" % (statistics.median(times) * 1000, max(times) * 1000))
        self.assertEqual(self.svc.request("GET", "/api/health")[0], 200)

    def test_a_connection_without_a_whole_request_is_closed_after_the_idle_limit(self):
        with support.SlowClients(self.svc.port, idle=1, trickling=1, interval=1.0) as load:
            deadline = time.monotonic() + server.IDLE_LIMIT * 2 + 10  # only a guard against a hang
            while load.closed_by_service() < 2:
                self.assertLess(time.monotonic(), deadline, "held connections were never closed")
                time.sleep(0.5)
            self.assertGreater(load.sent, server.IDLE_LIMIT / 2)
        self.assertEqual(self.svc.request("GET", "/api/health")[0], 200)


if __name__ == "__main__":
    unittest.main()
