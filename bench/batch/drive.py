#!/usr/bin/env python3
"""The client side of bench/batch/run.sh: queues batches over HTTPS and reads their times from
the shared queue file, which every write replaces whole (a read sees one state or the next).

The append time of a batch is the time in its UUID (a time-based UUID made by the service-call
handler just before the append); "start_time" and "end_time" of its record are written by the
node that runs it, on the same clock.

  drive.py throughput QUEUE BATCHES URL...   batches queued through the URLs in turn
  drive.py latency QUEUE SAMPLES URL         one batch at a time on an idle node
  drive.py fill FROM QUEUE COUNT             writes QUEUE holding COUNT finished batches like the
                                             last finished one of the queue file FROM

QUEUE is a queue file, or "pg:FOLDER:SCHEMA" for the table of a PostgreSQL server listening in
FOLDER (the benchmark's own), in SCHEMA.
"""
import base64
import http.client
import json
import os
import resource
import ssl
import statistics
import subprocess
import sys
import threading
import time
import urllib.parse
import uuid

UUID_EPOCH = 0x01B21DD213814000  # 100 ns steps from 1582-10-15 to 1970-01-01
CLIENTS = 4
# The users' bearers (run.sh makes them), taken in turn; none: the nodes' development session.
BEARERS = os.environ.get("KWS_BENCH_BEARERS", "").split() or [None]


def appended_at(batch_uuid):
    return (uuid.UUID(batch_uuid).time - UUID_EPOCH) / 1e7


class Client:
    def __init__(self, url):
        u = urllib.parse.urlsplit(url)
        self.path = u.path
        self.conn = http.client.HTTPSConnection(u.hostname, u.port, context=ssl._create_unverified_context())

    def queue(self, body="{}", bearer=None):
        headers = {"Content-Type": "application/json"}
        if bearer:
            headers["Authorization"] = "Bearer " + bearer
        self.conn.request("POST", self.path, body, headers)
        r = self.conn.getresponse()
        text = r.read()
        if r.status != 200:
            raise SystemExit("queueing failed: %d %s" % (r.status, text[:200]))
        return json.loads(text)["UUID"]


def psql(spec, sql, stdin=None):
    """Runs SQL on the queue of a "pg:FOLDER:SCHEMA" spec (the benchmark's own server)."""
    _, folder, schema = spec.split(":", 2)
    out = subprocess.run(["psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", folder, "-U", "kws",
                          "-d", "postgres", "-c", "SET search_path = %s; %s" % (schema, sql)],
                         input=stdin, capture_output=True, text=True, check=True)
    return [line for line in out.stdout.splitlines() if line]


def read_queue(path):
    if path.startswith("pg:"):
        return {b["uuid"]: b for b in (json.loads(r) for r in psql(path, "SELECT record FROM kws_batches"))}
    while True:
        try:
            with open(path) as f:
                return {b["uuid"]: b for b in json.load(f)["batch_queue"]}
        except (ValueError, FileNotFoundError):
            time.sleep(0.005)


def wait_final(path, uuids, deadline, first=0.05, step=0.05):
    # Looked at seldom: parsing the file takes processor time from the nodes being measured (a
    # queue of a few hundred batches is a few hundred kB of JSON), and the times are in the
    # records anyway, so how soon the end is seen changes no figure.
    time.sleep(first)
    while True:
        q = read_queue(path)
        if all(q.get(u, {}).get("status") not in (None, "scheduled", "running") for u in uuids):
            return q
        if time.time() > deadline:
            raise SystemExit("batches still unfinished after the deadline")
        time.sleep(step)


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100.0 * (len(values) - 1))))]


def warm_up(path, urls):
    """One batch through each node first: connections, caches and the first worker start are
    not measured."""
    for url in urls:
        wait_final(path, [Client(url).queue(bearer=BEARERS[0])], time.time() + 30)


def throughput(path, count, urls):
    warm_up(path, urls)
    uuids = []
    lock = threading.Lock()

    def client(k):
        c = Client(urls[k % len(urls)])
        for i in range(k, count, CLIENTS):
            u = c.queue(bearer=BEARERS[i % len(BEARERS)])
            with lock:
                uuids.append(u)

    threads = [threading.Thread(target=client, args=(k,)) for k in range(CLIENTS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    q = wait_final(path, uuids, time.time() + 60 + count, first=0.5, step=0.5)
    bad = [q[u]["status"] for u in uuids if q[u]["status"] != "finished"]
    first = min(appended_at(u) for u in uuids)
    last = max(q[u]["end_time"] for u in uuids)
    spans = [q[u]["end_time"] - appended_at(u) for u in uuids]
    nodes = len({q[u]["node_uuid"] for u in uuids})
    ru = resource.getrusage(resource.RUSAGE_SELF)
    print("%.1f %.1f %.1f %d %d %.1f" % (count / (last - first), pct(spans, 50) * 1e3, pct(spans, 99) * 1e3,
                                        nodes, len(bad), (ru.ru_utime + ru.ru_stime) * 1e3 / count))


def latency(path, samples, url):
    warm_up(path, [url])
    c = Client(url)
    running, program = [], []
    for _ in range(samples):
        u = c.queue(bearer=BEARERS[0])
        # A batch of the idle node ends within about 0.1 s: the file is not read while it starts.
        q = wait_final(path, [u], time.time() + 30, first=0.2)
        b = q[u]
        if b["status"] != "finished":
            raise SystemExit("batch ended %s: %s" % (b["status"], b.get("traceback")))
        at = appended_at(u)
        running.append(b["start_time"] - at)
        program.append(float(base64.b64decode(b["response"]["bytes"])) - at)
    print("%.1f %.1f %.1f %.1f" % tuple(v * 1e3 for v in (pct(running, 50), pct(running, 99),
                                                          pct(program, 50), pct(program, 99))))


def id_key(v):
    # As the storage keys identifiers: a text as '"', its length, ':' and itself.
    if isinstance(v, str):
        return '"%d:%s' % (len(v), v)
    return json.dumps(v)


def fill_pg(source, path, count):
    model = [b for b in read_queue(source).values() if b["status"] == "finished"][-1]
    now = time.time()
    ses = model["session"]["ses"]
    rows = []
    for _ in range(count):
        b = dict(model)
        b["uuid"] = str(uuid.uuid1())
        b["end_time"] = now
        text = json.dumps(b, ensure_ascii=True)
        rows.append("\t".join([b["uuid"], "finished", id_key(ses["tenantid"]), id_key(ses["userid"]),
                                b["node_uuid"], b["node_life"], repr(now), str(len(text)),
                                text.replace("\\", "\\\\")]))
    psql(path, "COPY kws_batches (uuid, status, tenant_key, user_key, node_uuid, node_life, aging, bytes, record)"
               " FROM STDIN", "\n".join(rows) + "\n")


def fill(source, path, count):
    if path.startswith("pg:"):
        return fill_pg(source, path, count)
    with open(source) as f:
        model = [b for b in json.load(f)["batch_queue"] if b["status"] == "finished"][-1]
    now = time.time()
    doc = {"batch_queue": []}
    for _ in range(count):
        b = dict(model)
        b["uuid"] = str(uuid.uuid1())
        b["end_time"] = now
        doc["batch_queue"].append(b)
    st = os.stat(source)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    os.chmod(os.path.dirname(path), 0o777)
    with open(path, "w") as f:
        json.dump(doc, f, ensure_ascii=True)  # the nodes' own one-line form
    os.chmod(path, st.st_mode & 0o777)
    os.chown(path, st.st_uid, st.st_gid)


if __name__ == "__main__":
    what = sys.argv[1]
    if what == "throughput":
        throughput(sys.argv[2], int(sys.argv[3]), sys.argv[4:])
    elif what == "latency":
        latency(sys.argv[2], int(sys.argv[3]), sys.argv[4])
    elif what == "fill":
        fill(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    else:
        raise SystemExit(__doc__)
