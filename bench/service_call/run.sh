#!/bin/sh
# A waiting echo service through a pool of 2 test workers, and the same echo written in COBOL
# through a pool of 2 COBOL workers, under wrk over TLS at 8 and 64 connections, beside the ping
# path of the same server in the same run; the server's CPU time per
# call and its resident memory idle and at the peak; then nginx answering a fixed body and nginx in
# front of a php-fpm pool of 2 echoing the body, with the same wrk settings.
#   bench/service_call/run.sh [seconds]
. "$(dirname "$0")/../common.sh"
need wrk
SECONDS_RUN="${1:-10}"
TICK=$(getconf CLK_TCK)
BODY='{"order": 4711, "lines": [1, 2, 3], "note": "benchmark"}'
make_cert
PORT=$(free_port)
mkdir -p "$WORK/env/bench"
cat > "$WORK/env/bench/echo.json" <<SVC
{"program": "body", "encoding": "utf-8", "lang": "cobol", "wait": true,
 "content-type": "application/json", "worker-timeout": 10}
SVC
cat > "$WORK/env/bench/cobecho.json" <<SVC
{"program": "BENCHECHO", "encoding": "utf-8", "lang": "cobolrt", "wait": true,
 "content-type": "application/json", "worker-timeout": 10}
SVC
mkdir -p "$WORK/modules"
cat > "$WORK/BENCHECHO.cob" <<'COB'
       IDENTIFICATION DIVISION.
       PROGRAM-ID. BENCHECHO.
       DATA DIVISION.
       LINKAGE SECTION.
       COPY KWSCALL.
       PROCEDURE DIVISION USING KWS-CALL KWS-REQUEST KWS-RESPONSE.
           IF KWS-REQUEST-LEN > 0
               MOVE KWS-REQUEST(1:KWS-REQUEST-LEN)
                 TO KWS-RESPONSE(1:KWS-REQUEST-LEN)
           END-IF
           MOVE KWS-REQUEST-LEN TO KWS-RESPONSE-LEN
           GOBACK.
COB
cobc -m -debug -I "$ROOT/workers/cobol" -o "$WORK/modules/BENCHECHO.so" "$WORK/BENCHECHO.cob"
COBOL_WORKER="$ROOT/build/bin/kws_cobol_worker"
cat > "$WORK/resources.json" <<RES
{"tid:https://bench": {"env:bench": {"start:*": {"urn:fsamb1": {"cls": "env",
  "data": {"PATH_AMBIENTE": "$WORK/env/bench"}}}, "start:main": {}}}}
RES
WORKER="$ROOT/build/bin/kws_test_worker"
cat > "$WORK/config.json" <<CFG
{"service_name": "kwsbench", "listen_port": $PORT, "path_ssl_crt": "$WORK/crt.pem",
 "path_ssl_key": "$WORK/key.pem", "path_temp": "$WORK/temp", "kws_debug": false,
 "kws_workers": {"cobol": {"debug": false, "enabled": true, "encoding": "utf-8", "pool_size": 2,
   "proc_threads": 1, "variables": {}, "environ": {}, "pooled_cmd": ["$WORKER"], "batch_cmd": ["$WORKER"]},
   "cobolrt": {"debug": false, "enabled": true, "encoding": "utf-8", "pool_size": 2,
   "proc_threads": 1, "variables": {}, "environ": {},
   "pooled_cmd": ["$COBOL_WORKER", "--modules", "$WORK/modules"],
   "batch_cmd": ["$COBOL_WORKER", "--batch", "--modules", "$WORK/modules"]}},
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
IDLE_RSS=$(rss_kb "$PID" VmRSS)
BASE="https://127.0.0.1:$PORT/www"

echo "korvelWS service call, pool of 2 test workers (echo) and of 2 COBOL workers (cobol-echo), ${SECONDS_RUN}s per run"
printf "%-22s %6s %12s %10s %10s %14s %14s\n" "" "conns" "req/s" "p50" "p99" "server us/call" "+workers us/call"
# Two seconds of warm-up, not counted, for each server alike: the first connections of a run
# pay for the TLS handshakes and the first page faults of the code paths.
wrk_post "$BASE/korvelws/node/ping" 8 2 "$BODY" > /dev/null
for c in 8 64; do
    for what in ping echo cobecho; do
        case "$what" in
            ping) URL="$BASE/korvelws/node/ping" ;;
            echo) URL="$BASE/palvows/bench/main/echo" ;;
            cobecho) URL="$BASE/palvows/bench/main/cobecho" ;;
        esac
        s0=$(cpu_ticks "$PID"); w0=$(cpu_ticks $WORKERS)
        set -- $(wrk_post "$URL" "$c" "$SECONDS_RUN" "$BODY")
        s1=$(cpu_ticks "$PID"); w1=$(cpu_ticks $WORKERS)
        n=$(wrk_requests)
        scpu=$(python3 -c "print(round(($s1-$s0)/$TICK/$n*1e6, 1))")
        wcpu=$(python3 -c "print(round(($s1-$s0+$w1-$w0)/$TICK/$n*1e6, 1))")
        printf "%-22s %6s %12s %10s %10s %14s %14s %s\n" "korvelWS $what" "$c" "$1" "$2" "$3" "$scpu" "$wcpu" "${4:-}"
        eval "KWS_${what}_$c=$1; KWS_CPU_${what}_$c=$scpu"
    done
done
for c in 8 64; do
    eval "e=\$KWS_echo_$c; ce=\$KWS_cobecho_$c"
    python3 -c "print('$c conns: COBOL echo vs test worker echo %.2f (goal >= 0.9)' % ($ce/$e))"
done
PEAK_RSS=$(rss_kb "$PID" VmHWM)
echo "korvelWS resident memory: idle ${IDLE_RSS} kB, peak ${PEAK_RSS} kB (server process; 2 workers apart)"

if command -v nginx >/dev/null 2>&1 && [ -x /usr/sbin/php-fpm8.2 ]; then
    NPORT=$(free_port)
    cat > "$WORK/echo.php" <<'PHP'
<?php header('Content-Type: application/json'); echo file_get_contents('php://input');
PHP
    cat > "$WORK/php-fpm.conf" <<FPM
[global]
pid = $WORK/php-fpm.pid
error_log = $WORK/php-fpm.err
daemonize = yes
[bench]
user = nobody
group = nogroup
listen = $WORK/php-fpm.sock
listen.mode = 0666
pm = static
pm.max_children = 2
FPM
    /usr/sbin/php-fpm8.2 -y "$WORK/php-fpm.conf" -R
    sleep 0.5
    start_nginx "$NPORT" "location = /fixed { default_type application/json; return 200 '$BODY'; }
        location = /echo.php { include /etc/nginx/fastcgi_params; fastcgi_param SCRIPT_FILENAME $WORK/echo.php; fastcgi_pass unix:$WORK/php-fpm.sock; }"
    NGINX_PIDS="$(cat "$WORK/nginx.pid") $(children "$(cat "$WORK/nginx.pid")")"
    FPM_PIDS="$(cat "$WORK/php-fpm.pid") $(children "$(cat "$WORK/php-fpm.pid")")"
    wrk_post "https://127.0.0.1:$NPORT/fixed" 8 2 "$BODY" > /dev/null
    for c in 8 64; do
        for what in fixed echo.php; do
            s0=$(cpu_ticks $NGINX_PIDS); f0=$(cpu_ticks $FPM_PIDS)
            set -- $(wrk_post "https://127.0.0.1:$NPORT/$what" "$c" "$SECONDS_RUN" "$BODY")
            s1=$(cpu_ticks $NGINX_PIDS); f1=$(cpu_ticks $FPM_PIDS)
            n=$(wrk_requests)
            ncpu=$(python3 -c "print(round(($s1-$s0)/$TICK/$n*1e6, 1))")
            fcpu=$(python3 -c "print(round(($s1-$s0+$f1-$f0)/$TICK/$n*1e6, 1))")
            printf "%-22s %6s %12s %10s %10s %14s %14s %s\n" "nginx $what" "$c" "$1" "$2" "$3" "$ncpu" "$fcpu" "${4:-}"
            key=$(echo "$what" | tr -d '.')
            eval "NGX_${key}_$c=$1; NGX_CPU_${key}_$c=$ncpu"
        done
    done
    kill "$(cat "$WORK/php-fpm.pid")" 2>/dev/null || true
    for c in 8 64; do
        eval "e=\$KWS_echo_$c; p=\$NGX_echophp_$c; f=\$NGX_fixed_$c; ce=\$KWS_CPU_echo_$c; cf=\$NGX_CPU_fixed_$c"
        python3 -c "print('$c conns: echo vs nginx+php-fpm %.2f (goal >= 1.2, p99 at 64 below php-fpm), echo vs nginx fixed %.2f (goal >= 0.2), server CPU/call %s us vs nginx fixed %s us' % ($e/$p, $e/$f, $ce, $cf))"
    done
    echo "(the CPU goal adds one raw worker-channel round trip of the same frames to nginx's figure: bench/pool/run.sh)"
else
    echo "nginx or php-fpm not installed: no comparison (KWS_WITH_BENCH=1 scripts/install-deps)"
fi
