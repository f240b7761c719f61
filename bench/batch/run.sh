#!/bin/sh
# Batches end to end with the shipped CGI worker, a batch worker process per batch running a
# trivial shell program: throughput from append to "finished" with one node and with two nodes on
# one shared folder, with the processor time per batch of the nodes (servers, batch workers and
# their programs) and of the client, all on the same cores; and on an idle node the time from
# append to "running" and to the program's start, with an empty queue and with 1,000 finished
# batches in the queue file. Beside them the anchors of a job queue of the same model (a new
# process per job), RQ on Redis, measured on this machine.
#   bench/batch/run.sh [--storage files|postgres] [batches per throughput run] [latency samples]
# The queue file lives in the work folder (/tmp): give TMPDIR to measure another disk. With
# `--storage postgres` the nodes share a PostgreSQL server that the script starts in the work
# folder (as user 65534), a schema per cluster; on 4 or more processors four nodes run too.
# The throughput runs queue the batches of USERS users (default 8, two to a tenant, each with its
# own JWT bearer) in turn, so that the users' and tenants' running limits do not cap the cluster;
# USERS=1 queues them all as the one development user. The latency runs are one user's.
STORAGE=files
if [ "${1:-}" = "--storage" ]; then STORAGE="$2"; shift 2; fi
case "$STORAGE" in files|postgres) ;; *) echo "--storage: files or postgres"; exit 1 ;; esac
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

USERS="${USERS:-8}"
BEARERS=""
SESSION_SETTING='"devel_session": {"iss": "https://bench", "aud": "urn:palvows",
   "ses": {"tenantid": "t1", "userid": 1, "azieid": 1, "sessuuid": "s1"}},'
if [ "$USERS" -gt 1 ]; then
    b64url() { base64 -w0 | tr '+/' '-_' | tr -d '='; }
    openssl genrsa -out "$WORK/jwt.key" 2048 2>/dev/null
    openssl rsa -in "$WORK/jwt.key" -pubout -out "$WORK/jwt.pub" 2>/dev/null
    NOW=$(date +%s)
    H=$(printf '{"alg": "RS256", "typ": "JWT"}' | b64url)
    for u in $(seq 1 "$USERS"); do
        P=$(printf '{"iss": "https://bench", "iat": %s, "exp": %s, "aud": "urn:palvows", "ses": {"tenantid": "t%s", "userid": %s, "azieid": 1, "sessuuid": "s%s"}}' \
            "$NOW" "$((NOW + 86400))" "$(( (u + 1) / 2 ))" "$u" "$u" | b64url)
        S=$(printf '%s.%s' "$H" "$P" | openssl dgst -sha256 -sign "$WORK/jwt.key" -binary | b64url)
        BEARERS="$BEARERS $H.$P.$S"
    done
    PUB=$(python3 -c 'import json,sys; print(json.dumps(open(sys.argv[1]).read()))' "$WORK/jwt.pub")
    SESSION_SETTING="\"jwt_public_key_data\": $PUB, \"max_http_bearer_size\": 4096,"
fi
export KWS_BENCH_BEARERS="$BEARERS"

PGDIR="$WORK/pg"
if [ "$STORAGE" = postgres ]; then
    PGBIN=$(ls -d /usr/lib/postgresql/*/bin | tail -1)
    mkdir -p "$PGDIR"; chmod 777 "$PGDIR"
    as_user "$PGBIN/initdb" -D "$PGDIR/data" -A trust -U kws -E UTF8 --no-sync >/dev/null
    as_user "$PGBIN/pg_ctl" -D "$PGDIR/data" -l "$PGDIR/server.log" -w \
        -o "-k $PGDIR -c listen_addresses='' -c max_connections=300" start >/dev/null
    trap 'as_user "$PGBIN/pg_ctl" -D "$PGDIR/data" -m immediate stop >/dev/null 2>&1 || true; cleanup' EXIT
fi
# queue_of SHARED: the queue of the cluster on SHARED as drive.py reads it (a file, or a schema
# named after the folder)
queue_of() {
    if [ "$STORAGE" = postgres ]; then echo "pg:$PGDIR:$(basename "$1")"; else echo "$1/kws_shared.json"; fi
}
# storage_of SHARED: the nodes' shared_storage setting for the cluster on SHARED
storage_of() {
    if [ "$STORAGE" = postgres ]; then
        s=$(basename "$1")
        PGOPTIONS="-c client_min_messages=warning" psql -X -q -h "$PGDIR" -U kws -d postgres -c "CREATE SCHEMA IF NOT EXISTS $s" >/dev/null
        echo "{\"cls\": \"postgres\", \"dsn\": \"host=$PGDIR user=kws dbname=postgres options='-c search_path=$s'\"}"
    else
        echo "{\"cls\": \"files\", \"path\": \"$1\"}"
    fi
}

# node_config NAME SHARED [RUNNING]: a node of its own name, port and folder on the shared folder
# SHARED; sets PORT. Waiting batches are not limited; running ones have the default limits, or
# the "running" limits RUNNING (a JSON map).
node_config() {
    RUNNING_LIMITS=""
    [ -z "${3:-}" ] || RUNNING_LIMITS=", \"running\": $3"
    PORT=$(free_port)
    mkdir -p "$WORK/$1" "$2"
    STORAGE_SETTING=$(storage_of "$2")
    cat > "$WORK/$1/config.json" <<CFG
{"service_name": "kwsbench-$1", "listen_port": $PORT, "path_ssl_crt": "$WORK/crt.pem",
 "path_ssl_key": "$WORK/key.pem", "path_temp": "$WORK/$1/temp", "kws_debug": false,
 "node_url": "https://127.0.0.1:$PORT/",
 "shared_storage": $STORAGE_SETTING,
 "kws_workers": {"shell": {"debug": false, "enabled": true, "encoding": "utf-8", "pool_size": 1,
   "proc_threads": 1, "variables": {}, "environ": {}, "pooled_cmd": ["$CGI"], "batch_cmd": ["$CGI", "--batch"]}},
 "max_session_size": 100000, "max_request_size": 1048576, "max_response_size": 1048576,
 $SESSION_SETTING
 "resources_db": "$WORK/resources.json", "batch_latency": 0,
 "batch_limits": {"scheduled": {"server": 0, "tenant": 0, "user": 0}$RUNNING_LIMITS},
 "server_threads": 4, "config_autoreload": 0}
CFG
    chmod -R a+rwX "$WORK/$1" "$2"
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
echo "(one worker process per batch), appended over HTTPS by 4 client threads for $USERS user(s) in turn"
echo "($(( (USERS + 1) / 2 )) tenant(s)); running limits: the defaults"
echo
printf "%-12s %10s %10s %24s %10s %26s\n" "" "batches" "batches/s" "append->finished p50/p99" "nodes used" "CPU ms/batch nodes+client"
# run_nodes COUNT LABEL: COUNT nodes on a shared folder of their own; sets RATE
run_nodes() {
    shared="$WORK/shared_n$1"; urls=""; pids=""
    for i in $(seq 1 "$1"); do node_config "n$1_$i" "$shared"; done
    for i in $(seq 1 "$1"); do start_node "n$1_$i"; pids="$pids $NODE_PID"; urls="$urls $NODE_URL/trivial"; done
    settle
    NODES=$1; T0=$(node_ticks $pids)
    set -- $($DRIVE throughput "$(queue_of "$shared")" "$BATCHES" $urls) "$2"
    printf "%-12s %10s %10s %24s %10s %26s\n" "$7" "$BATCHES" "$1" "$2 / $3 ms" "$4" "$(cpu_per_batch "$T0" "$(node_ticks $pids)") + $6"
    [ "$5" = 0 ] || echo "  $5 batches did not finish"
    for p in $pids; do stop_node "$p"; done
    RATE=$1
}
run_nodes 1 "one node"; ONE=$RATE
run_nodes 2 "two nodes"; TWO=$RATE
FOUR=""
if [ "$STORAGE" = postgres ] && [ "$(nproc)" -ge 4 ]; then run_nodes 4 "four nodes"; FOUR=$RATE; fi
echo "storage class: $STORAGE"
python3 -c "print('two nodes %.2f x one node' % ($TWO / $ONE))"
[ -z "$FOUR" ] || python3 -c "print('four nodes %.2f x one node' % ($FOUR / $ONE))"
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
set -- $($DRIVE latency "$(queue_of "$WORK/shared3")" "$SAMPLES" "$U/stamp")
printf "%-32s %24s %28s\n" "empty queue" "$1 / $2 ms" "$3 / $4 ms"
E50=$1
stop_node "$P"
# The same node on a queue file of 1,000 finished batches like those.
if [ "$STORAGE" = postgres ]; then
    # The same schema, 1,000 finished batches more.
    $DRIVE fill "$(queue_of "$WORK/shared3")" "$(queue_of "$WORK/shared3")" 1000
    SIZE=$(psql -X -q -A -t -h "$PGDIR" -U kws -d postgres -c "SELECT sum(bytes) FROM shared3.kws_batches")
    FILLED="$WORK/shared3"
else
    $DRIVE fill "$WORK/shared3/kws_shared.json" "$WORK/shared4/kws_shared.json" 1000
    SIZE=$(wc -c < "$WORK/shared4/kws_shared.json")
    sed -i "s|$WORK/shared3|$WORK/shared4|" "$WORK/idle/config.json"
    FILLED="$WORK/shared4"
fi
start_node idle; P=$NODE_PID
settle
set -- $($DRIVE latency "$(queue_of "$FILLED")" "$SAMPLES" "$U/stamp")
printf "%-32s %24s %28s\n" "1,000 finished in the queue" "$1 / $2 ms" "$3 / $4 ms"
F50=$1
stop_node "$P"
echo "(a queue of $SIZE bytes at the start)"
# Appended on node A, which takes no batch (a running limit below any count), run by idle node B.
node_config cross_a "$WORK/shared5" '{"server": -1}'; node_config cross_b "$WORK/shared5"
start_node cross_a; PA=$NODE_PID; UA=$NODE_URL
start_node cross_b; PB=$NODE_PID
settle
set -- $($DRIVE latency "$(queue_of "$WORK/shared5")" "$SAMPLES" "$UA/stamp")
printf "%-32s %24s %28s\n" "appended on A, run by idle B" "$1 / $2 ms" "$3 / $4 ms"
X50=$1
stop_node "$PA"; stop_node "$PB"
python3 -c "print('anchor RQ on Redis: 10.9 ms (p99 13.6 ms) from enqueue to start; goal: median append->running <= 50 ms: %s and %s' % ('met' if $E50 <= 50 else 'MISSED', 'met' if $F50 <= 50 else 'MISSED'))"
python3 -c "print('across nodes: median append->running %s ms (goal <= 20 ms: %s)' % ('$X50', 'met' if $X50 <= 20 else 'MISSED'))"
