#!/bin/sh
# Batches end to end with the shipped CGI worker, a batch worker process per batch running a
# trivial shell program: throughput from append to "finished" with one node and with two nodes on
# one shared folder, with the processor time per batch of the nodes (servers, batch workers and
# their programs) and of the client, all on the same cores; and on an idle node the time from
# append to "running" and to the program's start, with an empty queue and with 1,000 finished
# batches in the queue file. Beside them the anchors of a job queue of the same model (a new
# process per job), RQ on Redis, measured on this machine.
#   bench/batch/run.sh [batches per throughput run] [latency samples]
# The queue file lives in the work folder (/tmp): give TMPDIR to measure another disk.
. "$(dirname "$0")/../common.sh"
BATCHES="${1:-400}"
SAMPLES="${2:-200}"
DRIVE="python3 $ROOT/bench/batch/drive.py"
# KWS_CGI: another worker binary to measure with (with KWS_BIN, an older build)
CGI="${KWS_CGI:-$ROOT/build/bin/kws_cgi_worker}"
make_cert
mkdir -p "$WORK/env/bench"
printf '#!/bin/sh\nprintf %s\n' "'{\"ok\": 1}'" > "$WORK/env/bench/trivial.sh"
printf '#!/bin/sh\ndate +%%s.%%N\n' > "$WORK/env/bench/stamp.sh"
chmod 755 "$WORK/env/bench/trivial.sh" "$WORK/env/bench/stamp.sh"
for svc in trivial stamp; do
    cat > "$WORK/env/bench/$svc.json" <<SVC
{"program": "$svc.sh", "encoding": "utf-8", "lang": "shell", "wait": false,
 "content-type": "application/json", "worker-timeout": 30, "batch-maxvalue": 100}
SVC
done
cat > "$WORK/resources.json" <<RES
{"tid:https://bench": {"env:bench": {"start:*": {"urn:fsamb1": {"cls": "env",
  "data": {"PATH_AMBIENTE": "$WORK/env/bench"}}}, "start:main": {}}}}
RES

# node_config NAME SHARED: a node of its own name, port and folder on the shared folder SHARED;
# sets PORT. Waiting batches are not limited; running ones have the default limits.
node_config() {
    PORT=$(free_port)
    mkdir -p "$WORK/$1" "$2"
    cat > "$WORK/$1/config.json" <<CFG
{"service_name": "kwsbench-$1", "listen_port": $PORT, "path_ssl_crt": "$WORK/crt.pem",
 "path_ssl_key": "$WORK/key.pem", "path_temp": "$WORK/$1/temp", "kws_debug": false,
 "node_url": "https://127.0.0.1:$PORT/",
 "shared_storage": {"cls": "files", "path": "$2"},
 "kws_workers": {"shell": {"debug": false, "enabled": true, "encoding": "utf-8", "pool_size": 1,
   "proc_threads": 1, "variables": {}, "environ": {}, "pooled_cmd": ["$CGI"], "batch_cmd": ["$CGI", "--batch"]}},
 "max_session_size": 100000, "max_request_size": 1048576, "max_response_size": 1048576,
 "devel_session": {"iss": "https://bench", "aud": "urn:palvows",
   "ses": {"tenantid": "t1", "userid": 1, "azieid": 1, "sessuuid": "s1"}},
 "resources_db": "$WORK/resources.json", "batch_latency": 0,
 "batch_limits": {"scheduled": {"server": 0, "tenant": 0, "user": 0}},
 "server_threads": 4, "config_autoreload": 0}
CFG
    chmod -R a+rwX "$WORK"
}

# start_node NAME: starts the node NAME; sets NODE_PID and NODE_URL. Its batch fetcher starts 5 s
# after the server: `settle` waits for that.
start_node() {
    STARTED=$(date +%s.%N)
    start_server "$WORK/$1/config.json" "$WORK/$1/server.out"
    NODE_PID=$SERVER_PID
    NODE_URL="https://127.0.0.1:$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["listen_port"])' "$WORK/$1/config.json")/www/palvows/bench/main"
}
stop_node() { kill "$1"; wait "$1" 2>/dev/null || true; }
# node_ticks PID...: processor clock ticks of the nodes and of their ended children (the batch
# workers and their programs)
node_ticks() {
    total=0
    for p in "$@"; do total=$((total + $(awk '{print $14 + $15 + $16 + $17}' "/proc/$p/stat"))); done
    echo "$total"
}
# cpu_per_batch TICKS_BEFORE TICKS_AFTER: processor milliseconds per batch
cpu_per_batch() { python3 -c "print('%.1f' % (($2 - $1) * 1000.0 / $(getconf CLK_TCK) / ($BATCHES + $NODES)))"; }
settle() { sleep "$(python3 -c "import time; print(max(0, $STARTED + 5.5 - time.time()))")"; }

echo "korvelWS batches: a shell program printing a short JSON answer, run by kws_cgi_worker --batch"
echo "(one worker process per batch), appended over HTTPS by 4 client threads; running limits: the defaults"
echo
printf "%-12s %10s %10s %24s %10s %26s\n" "" "batches" "batches/s" "append->finished p50/p99" "nodes used" "CPU ms/batch nodes+client"
# One node, then two nodes, each on a shared folder of its own.
node_config one "$WORK/shared1"
start_node one; P1=$NODE_PID; U1=$NODE_URL
settle
NODES=1; T0=$(node_ticks "$P1")
set -- $($DRIVE throughput "$WORK/shared1/kws_shared.json" "$BATCHES" "$U1/trivial")
printf "%-12s %10s %10s %24s %10s %26s\n" "one node" "$BATCHES" "$1" "$2 / $3 ms" "$4" "$(cpu_per_batch "$T0" "$(node_ticks "$P1")") + $6"
[ "$5" = 0 ] || echo "  $5 batches did not finish"
stop_node "$P1"
ONE=$1
node_config two-a "$WORK/shared2"; node_config two-b "$WORK/shared2"
start_node two-a; PA=$NODE_PID; UA=$NODE_URL
start_node two-b; PB=$NODE_PID; UB=$NODE_URL
settle
NODES=2; T0=$(node_ticks "$PA" "$PB")
set -- $($DRIVE throughput "$WORK/shared2/kws_shared.json" "$BATCHES" "$UA/trivial" "$UB/trivial")
printf "%-12s %10s %10s %24s %10s %26s\n" "two nodes" "$BATCHES" "$1" "$2 / $3 ms" "$4" "$(cpu_per_batch "$T0" "$(node_ticks "$PA" "$PB")") + $6"
[ "$5" = 0 ] || echo "  $5 batches did not finish"
stop_node "$PA"; stop_node "$PB"
TWO=$1
python3 -c "print('anchor RQ on Redis as first measured: 57 jobs/s with one worker, 107 with two; one node %.2f x RQ, two nodes %.2f x RQ (goal >= 1)' % ($ONE / 57, $TWO / 107))"
# The anchor again, on this machine and in this run (Debian's python3-rq and redis-server).
if [ -x /usr/bin/redis-server ] && /usr/bin/python3 -c 'import rq' 2>/dev/null; then
    set -- $(/usr/bin/python3 "$ROOT/bench/batch/rq_anchor.py" "$WORK/rq" "$BATCHES" "$SAMPLES")
    python3 -c "print('anchor RQ on Redis in this run, the same trivial program per job: %s jobs/s with one worker, %s with two, enqueue->job start %s / %s ms; one node %.2f x RQ, two nodes %.2f x RQ (goal >= 1)' % ('$1', '$2', '$3', '$4', $ONE / $1, $TWO / $2))"
else
    echo "(RQ not installed: KWS_WITH_BENCH=1 scripts/install-deps installs it, to measure the anchor in the same run)"
fi

echo
printf "%-32s %24s %28s\n" "idle node, $SAMPLES batches one by one" "append->running p50/p99" "append->program start p50/p99"
node_config idle "$WORK/shared3"
start_node idle; P=$NODE_PID; U=$NODE_URL
settle
set -- $($DRIVE latency "$WORK/shared3/kws_shared.json" "$SAMPLES" "$U/stamp")
printf "%-32s %24s %28s\n" "empty queue" "$1 / $2 ms" "$3 / $4 ms"
E50=$1
stop_node "$P"
# The same node on a queue file of 1,000 finished batches like those.
$DRIVE fill "$WORK/shared3/kws_shared.json" "$WORK/shared4/kws_shared.json" 1000
SIZE=$(wc -c < "$WORK/shared4/kws_shared.json")
sed -i "s|$WORK/shared3|$WORK/shared4|" "$WORK/idle/config.json"
start_node idle; P=$NODE_PID
settle
set -- $($DRIVE latency "$WORK/shared4/kws_shared.json" "$SAMPLES" "$U/stamp")
printf "%-32s %24s %28s\n" "1,000 finished in the queue" "$1 / $2 ms" "$3 / $4 ms"
F50=$1
stop_node "$P"
echo "(a queue file of $SIZE bytes at the start)"
python3 -c "print('anchor RQ on Redis: 10.9 ms (p99 13.6 ms) from enqueue to start; goal: median append->running <= 50 ms: %s and %s' % ('met' if $E50 <= 50 else 'MISSED', 'met' if $F50 <= 50 else 'MISSED'))"
