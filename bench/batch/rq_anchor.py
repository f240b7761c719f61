#!/usr/bin/python3
"""The anchor of bench/batch measured on the machine at hand: RQ on a private Redis, a job queue
of the same model as the batches (a new process per job: RQ's worker forks a work horse for
every job), with the same trivial job as the batch service (a shell program printing a short
JSON answer, its output kept as the job's result).

  rq_anchor.py WORK JOBS SAMPLES    throughput with one and two workers, then the time from
                                    enqueue to start on an idle worker

Prints one line: jobs/s with one worker, jobs/s with two, enqueue->start p50 and p99 in ms.
Run with Debian's python3 (python3-rq) and redis-server.
"""
import os
import shutil
import socket
import subprocess
import sys
import time
from datetime import timezone

from redis import Redis
from rq import Queue, Worker

import rq_job


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100.0 * (len(values) - 1))))]


def start_workers(port, count, work):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(__file__)))
    return [subprocess.Popen([sys.executable, "-c",
                              "from redis import Redis; from rq import Queue, Worker;"
                              "Worker([Queue(connection=Redis(port=%d))], connection=Redis(port=%d))"
                              ".work(burst=False, logging_level='WARNING')" % (port, port)],
                             env=env, cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for _ in range(count)]


def wait_workers(conn, count):
    deadline = time.time() + 20
    while len(Worker.all(connection=conn)) < count:
        if time.time() > deadline:
            raise SystemExit("rq workers did not start")
        time.sleep(0.05)


def stop(procs):
    for p in procs:
        p.terminate()
    for p in procs:
        p.wait()


def throughput(conn, port, work, jobs, workers):
    q = Queue(connection=conn)
    q.empty()
    procs = start_workers(port, workers, work)
    try:
        wait_workers(conn, workers)
        # Warm-up: the workers' first fork and imports are not measured.
        warm = [q.enqueue(rq_job.trivial, work) for _ in range(workers * 2)]
        while any(j.get_status(refresh=True) != "finished" for j in warm):
            time.sleep(0.01)
        # Two counters looked at, not every job: the polling takes as little as it can from the
        # workers being measured (the registries keep the earlier runs' jobs too).
        def ended():
            return q.finished_job_registry.count, q.failed_job_registry.count
        done0, failed0 = ended()
        start = time.time()
        queued = [q.enqueue(rq_job.trivial, work) for _ in range(jobs)]
        while True:
            time.sleep(0.05)
            done, failed = ended()
            if done - done0 + failed - failed0 >= jobs:
                break
        if failed > failed0:
            raise SystemExit("%d rq jobs failed" % (failed - failed0))
        for j in queued:
            j.refresh()
        end = max(j.ended_at for j in queued).replace(tzinfo=timezone.utc).timestamp()
        # The job stamps in Redis use the same clock; the last one's end closes the run.
        return jobs / (end - start)
    finally:
        stop(procs)


def latency(conn, port, work, samples):
    q = Queue(connection=conn)
    procs = start_workers(port, 1, work)
    try:
        wait_workers(conn, 1)
        out = []
        for i in range(samples + 2):
            t = time.time()
            j = q.enqueue(rq_job.stamp, work)
            while j.get_status(refresh=True) != "finished":
                time.sleep(0.002)
            if i >= 2:
                out.append((float(j.result) - t) * 1000)
            time.sleep(0.05)
        return pct(out, 50), pct(out, 99)
    finally:
        stop(procs)


def main():
    work, jobs, samples = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    os.makedirs(work, exist_ok=True)
    with open(os.path.join(work, "trivial.sh"), "w") as f:
        f.write("#!/bin/sh\nprintf '{\"ok\": 1}'\n")
    port = free_port()
    redis = subprocess.Popen([shutil.which("redis-server") or "/usr/bin/redis-server", "--port", str(port),
                              "--bind", "127.0.0.1", "--save", "", "--appendonly", "no"],
                             stdout=subprocess.DEVNULL, cwd=work)
    try:
        conn = Redis(port=port)
        deadline = time.time() + 10
        while True:
            try:
                conn.ping()
                break
            except Exception:
                if time.time() > deadline:
                    raise
                time.sleep(0.05)
        one = throughput(conn, port, work, jobs, 1)
        two = throughput(conn, port, work, jobs, 2)
        p50, p99 = latency(conn, port, work, samples)
        print("%.1f %.1f %.1f %.1f" % (one, two, p50, p99))
    finally:
        redis.terminate()
        redis.wait()


if __name__ == "__main__":
    main()
