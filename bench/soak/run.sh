#!/bin/sh
# A soak run: mixed load on one server for a number of minutes, printing every minute what a leak
# would show: the server's resident memory and its slope, its open descriptors, the zombies below
# it, and the size of the queue file.
#   bench/soak/run.sh [minutes]    (default 20)
# The load: waiting service calls on a pool of 2 test workers under wrk at a bounded rate
# (SOAK_CONNS connections, each pausing SOAK_DELAY_MS between calls), a batch submitted every
# 2 s whose status and response are fetched once it has run, and a configuration reload every
# 60 s (the file is touched; the change watcher reloads it and restarts the workers gracefully),
# the resource file touched likewise at the half minute. Finished batches leave the queue after
# 120 s (`batch_trashold`), so the queue file reaches a steady size; descriptor and resource
# caches expire every 30 s and are swept every 10 s. Figures are about leaks, not speed.
. "$(dirname "$0")/../common.sh"
need wrk
need curl
MINUTES="${1:-20}"
CONNS="${SOAK_CONNS:-4}"
DELAY_MS="${SOAK_DELAY_MS:-5}"
make_cert
PORT=$(free_port)
WORKER="$ROOT/build/bin/kws_test_worker"
mkdir -p "$WORK/env/soak" "$WORK/shared" "$WORK/temp"
cat > "$WORK/env/soak/echo.json" <<SVC
{"program": "body", "encoding": "utf-8", "lang": "test", "wait": true,
 "content-type": "application/json", "worker-timeout": 10}
SVC
cat > "$WORK/env/soak/report.json" <<SVC
{"program": "progress:1;sleep:0.2;progress:2;reply:{\"done\": true}", "encoding": "utf-8",
 "lang": "test", "wait": false, "batch-maxvalue": 2, "content-type": "application/json",
 "worker-timeout": 30}
SVC
cat > "$WORK/resources.json" <<RES
{"tid:https://soak": {"env:soak": {"start:*": {"urn:fsamb1": {"cls": "env",
  "data": {"PATH_AMBIENTE": "$WORK/env/soak"}}}, "start:main": {}}}}
RES
cat > "$WORK/config.json" <<CFG
{"service_name": "kwssoak", "listen_port": $PORT, "path_ssl_crt": "$WORK/crt.pem",
 "path_ssl_key": "$WORK/key.pem", "path_temp": "$WORK/temp", "kws_debug": false,
 "kws_workers": {"test": {"debug": false, "enabled": true, "encoding": "utf-8", "pool_size": 2,
   "proc_threads": 1, "variables": {}, "environ": {}, "pooled_cmd": ["$WORKER"], "batch_cmd": ["$WORKER"]}},
 "max_session_size": 100000, "max_request_size": 1048576, "max_response_size": 1048576,
 "devel_session": {"iss": "https://soak", "aud": "urn:palvows",
   "ses": {"tenantid": "t1", "userid": 7, "azieid": 1, "sessuuid": "soak"}},
 "resources_db": "$WORK/resources.json",
 "shared_storage": {"cls": "files", "path": "$WORK/shared"},
 "batch_latency": 0, "batch_trashold": 120, "res_timeout": 30, "cache_cleanup_interval": 10,
 "server_threads": 4, "config_autoreload": 1}
CFG
chmod -R a+rwX "$WORK"
start_server "$WORK/config.json"
PID=$(server_pid)
QUEUE="$WORK/shared/kws_shared.json"
BASE="https://127.0.0.1:$PORT/www"
POST="curl -sk -m 10 -X POST -H Content-Type:application/json"

# Service calls, for the whole run, at a bounded rate.
cat > "$WORK/soak.lua" <<LUA
wrk.method = "POST"
wrk.body = '{"order": 4711, "lines": [1, 2, 3]}'
wrk.headers["Content-Type"] = "application/json"
function delay() return $DELAY_MS end
LUA
wrk -t1 -c"$CONNS" -d"${MINUTES}m" -s "$WORK/soak.lua" "$BASE/palvows/soak/main/echo" > "$WORK/wrk.out" 2>&1 &
WRK=$!
PIDS="$PIDS $WRK"

# Batches: one submitted every 2 s; the one before is followed to its end and fetched.
(
    prev=""
    while :; do
        uuid=$($POST -d '{"n": 1}' "$BASE/palvows/soak/main/report" | sed -n 's/.*"UUID": "\([^"]*\)".*/\1/p')
        if [ -n "$uuid" ]; then echo s >> "$WORK/batches"; else echo e >> "$WORK/batches"; fi
        if [ -n "$prev" ]; then
            $POST -d '{}' "$BASE/korvelws/batch/status/$prev" | grep -q '"Status": "finished"' &&
                $POST -d '{}' "$BASE/korvelws/batch/response/$prev" | grep -q '"done": true' &&
                echo f >> "$WORK/batches" || echo n >> "$WORK/batches"
        fi
        prev="$uuid"
        sleep 2
    done
) &
PIDS="$PIDS $!"

# Reloads: the configuration file at each minute, the resource file at each half minute.
(
    while :; do
        sleep 30
        touch "$WORK/resources.json"
        sleep 30
        touch "$WORK/config.json"
    done
) &
PIDS="$PIDS $!"

# The processes below the server (any depth), one "pid state" per line.
tree() {
    ps -e -o pid=,ppid=,stat= | awk -v root="$1" '
        { parent[$1] = $2; state[$1] = substr($3, 1, 1) }
        END { for (p in parent) { q = p; while (q in parent && q != root && q > 1) q = parent[q];
              if (q == root && p != root) print p, state[p] } }'
}
count() { grep -c "^$1\$" "$WORK/batches" 2>/dev/null || true; }

echo "korvelWS soak, ${MINUTES} min: service calls by wrk ($CONNS connections, ${DELAY_MS} ms apart), a batch every 2 s, reloads every 30 s"
printf "%4s %10s %16s %5s %8s %9s %9s %16s %8s\n" min "rss kB" "slope kB/min" fds zombies procs "queue B" "batches s/f/x" reloads
: > "$WORK/samples"
start=$(date +%s)
for m in $(seq 1 "$MINUTES"); do
    pause=$((start + m * 60 - $(date +%s)))
    [ "$pause" -gt 0 ] && sleep "$pause"
    if ! kill -0 "$PID" 2>/dev/null; then echo "the server has ended"; tail -40 "$WORK/server.out"; exit 1; fi
    rss=$(rss_kb "$PID" VmRSS)
    fds=$(ls "/proc/$PID/fd" | wc -l)
    zombies=$(tree "$PID" | awk '$2 == "Z"' | wc -l)
    procs=$(tree "$PID" | wc -l)
    qsize=$(stat -c %s "$QUEUE" 2>/dev/null || echo 0)
    echo "$m $rss" >> "$WORK/samples"
    # Least squares over the samples from minute 3 on (the first two fill caches and pools).
    slope=$(awk '$1 >= 3 { n++; sx += $1; sy += $2; sxx += $1 * $1; sxy += $1 * $2 }
        END { if (n < 2) print "-"; else printf "%+.1f", (n * sxy - sx * sy) / (n * sxx - sx * sx) }' "$WORK/samples")
    reloads=$(grep -c "Calling pools\[lang\].graceful()" "$WORK/server.out" || true)
    printf "%4s %10s %16s %5s %8s %9s %9s %16s %8s\n" "$m" "$rss" "$slope" "$fds" "$zombies" "$procs" "$qsize" \
        "$(count s)/$(count f)/$(( $(count e) + $(count n) ))" "$reloads"
done
wait "$WRK" 2>/dev/null || true
requests=$(awk '/requests in/ {print $1}' "$WORK/wrk.out")
errors=$(awk '/Non-2xx|Socket errors|Timeout/ {print}' "$WORK/wrk.out" | tr '\n' ' ')
echo "service calls: ${requests:-?} in ${MINUTES} min ${errors:+($errors)}"
echo "batches: $(count s) submitted, $(count f) followed to their response, $(count e) refused, $(count n) not finished 2 s later"
echo "peak resident memory: $(rss_kb "$PID" VmHWM) kB"
kill -TERM "$PID"
(sleep 10; kill -KILL "$PID" 2>/dev/null) &
guard=$!
rc=0
wait "$PID" || rc=$?
kill "$guard" 2>/dev/null || true
echo "server exit status after SIGTERM: $rc"
