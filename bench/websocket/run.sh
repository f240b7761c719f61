#!/bin/sh
# The waiting echo service of bench/service_call (a pool of 2 test workers) called over WebSocket
# messages by bench_websocket and over HTTPS by wrk, at 8 and 64 connections, in the same run
# against the same server: calls per second, p50/p99 and the server's CPU time per call.
#   bench/websocket/run.sh [seconds]
# KWS_BIN selects the server binary; the load client and the test worker come from BUILD_DIR
# (default build).
. "$(dirname "$0")/../common.sh"
need wrk
SECONDS_RUN="${1:-10}"
TICK=$(getconf CLK_TCK)
BUILD="${BUILD_DIR:-$ROOT/build}"
cmake --build "$BUILD" -j2 --target bench_websocket kws_test_worker >/dev/null
CLIENT="$BUILD/bench/bench_websocket"
WORKER="$BUILD/bin/kws_test_worker"
BODY='{"order": 4711, "lines": [1, 2, 3], "note": "benchmark"}'
make_cert
PORT=$(free_port)
mkdir -p "$WORK/env/bench"
cat > "$WORK/env/bench/echo.json" <<SVC
{"program": "body", "encoding": "utf-8", "lang": "cobol", "wait": true,
 "content-type": "application/json", "worker-timeout": 10}
SVC
cat > "$WORK/resources.json" <<RES
{"tid:https://bench": {"env:bench": {"start:*": {"urn:fsamb1": {"cls": "env",
  "data": {"PATH_AMBIENTE": "$WORK/env/bench"}}}, "start:main": {}}}}
RES
cat > "$WORK/config.json" <<CFG
{"service_name": "kwsbench", "listen_port": $PORT, "path_ssl_crt": "$WORK/crt.pem",
 "path_ssl_key": "$WORK/key.pem", "path_temp": "$WORK/temp", "kws_debug": false,
 "kws_workers": {"cobol": {"debug": false, "enabled": true, "encoding": "utf-8", "pool_size": 2,
   "proc_threads": 1, "variables": {}, "environ": {}, "pooled_cmd": ["$WORKER"], "batch_cmd": ["$WORKER"]}},
 "max_session_size": 100000, "max_request_size": 1048576, "max_response_size": 1048576,
 "devel_session": {"iss": "https://bench", "aud": "urn:palvows", "ses": {"tenantid": "t1"}},
 "resources_db": "$WORK/resources.json",
 "server_threads": ${KWS_SERVER_THREADS:-4}, "config_autoreload": 0}
CFG
chmod -R a+rwX "$WORK"
start_server "$WORK/config.json"
PID=$(server_pid)
WORKERS=$(children "$PID")
sleep 1
PATH_ECHO="/www/palvows/bench/main/echo"

# ws_calls CONNECTIONS SECONDS: prints "calls/s p50 p99 [errors]" like wrk_post
ws_calls() {
    "$CLIENT" --port "$PORT" --connections "$1" --seconds "$2" --threads 2 \
        --message "$PATH_ECHO $BODY" --expect "$BODY" > "$WORK/ws.out"
    errs=$(ws_field errors)
    [ "$errs" = 0 ] && errs="" || errs="errors: $errs"
    echo "$(ws_field calls_per_s) $(ws_field p50) $(ws_field p99) $errs"
}
# ws_field NAME: one figure of the last bench_websocket run
ws_field() { tr ' ' '\n' < "$WORK/ws.out" | awk -F= -v k="$1" '$1 == k {print $2}'; }

echo "korvelWS echo service, pool of 2 test workers, over HTTPS (wrk) and WebSocket messages (bench_websocket), ${SECONDS_RUN}s per run"
printf "%-22s %6s %12s %10s %10s %14s %14s\n" "" "conns" "calls/s" "p50" "p99" "server us/call" "+workers us/call"
for c in 8 64; do
    for what in https websocket; do
        s0=$(cpu_ticks "$PID"); w0=$(cpu_ticks $WORKERS)
        if [ "$what" = https ]; then
            set -- $(wrk_post "https://127.0.0.1:$PORT$PATH_ECHO" "$c" "$SECONDS_RUN" "$BODY")
            n=$(wrk_requests)
        else
            ws_calls "$c" "$SECONDS_RUN" > "$WORK/ws.line"
            set -- $(cat "$WORK/ws.line")
            n=$(ws_field calls)
        fi
        s1=$(cpu_ticks "$PID"); w1=$(cpu_ticks $WORKERS)
        rate=$1; p50=$2; p99=$3; shift 3
        scpu=$(python3 -c "print(round(($s1-$s0)/$TICK/$n*1e6, 1))")
        wcpu=$(python3 -c "print(round(($s1-$s0+$w1-$w0)/$TICK/$n*1e6, 1))")
        printf "%-22s %6s %12s %10s %10s %14s %14s %s\n" "korvelWS $what" "$c" "$rate" "$p50" "$p99" "$scpu" "$wcpu" "$*"
        eval "R_${what}_$c=$rate; CPU_${what}_$c=$scpu"
    done
done
for c in 8 64; do
    eval "h=\$R_https_$c; w=\$R_websocket_$c; ch=\$CPU_https_$c; cw=\$CPU_websocket_$c"
    python3 -c "print('$c conns: WebSocket vs HTTPS calls %.2f (goal >= 1.0), server CPU/call %s us vs %s us' % ($w/$h, $cw, $ch))"
done
