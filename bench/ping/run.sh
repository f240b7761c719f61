#!/bin/sh
# The ping path over TLS with keep-alive, driven by wrk at 64 and 8 connections, beside nginx
# answering a fixed tiny JSON body with the same certificate and the same wrk settings.
#   bench/ping/run.sh [seconds] [bearer-token]
# With a bearer token the server runs without the development session and every request
# carries "Authorization: Bearer <token>" (the session is then verified and cached).
. "$(dirname "$0")/../common.sh"
need wrk
SECONDS_RUN="${1:-10}"
BEARER="${2:-}"
make_cert
PORT=$(free_port)
THREADS="${KWS_SERVER_THREADS:-4}"
if [ -z "$BEARER" ]; then
    SESSION='"devel_session": {"iss": "https://bench", "ses": {"tenantid": "t1"}},'
else
    SESSION="${KWS_BENCH_AUTH_CONFIG:-}"
fi
cat > "$WORK/config.json" <<CFG
{"service_name": "kwsbench", "listen_port": $PORT, "path_ssl_crt": "$WORK/crt.pem",
 "path_ssl_key": "$WORK/key.pem", "path_temp": "$WORK/temp", "kws_debug": false, "kws_workers": {},
 "max_session_size": 100000, "max_request_size": 1048576, "max_response_size": 1048576,
 $SESSION
 "server_threads": $THREADS, "config_autoreload": 0}
CFG
chmod 666 "$WORK/config.json"
start_server "$WORK/config.json"
URL="https://127.0.0.1:$PORT/www/korvelws/node/ping"
echo "korvelWS ping ($THREADS request threads), ${SECONDS_RUN}s per run"
printf "%-12s %6s %12s %10s %10s\n" "server" "conns" "req/s" "p50" "p99"
for c in 64 8; do
    set -- $(wrk_post "$URL" "$c" "$SECONDS_RUN" "{}")
    printf "%-12s %6s %12s %10s %10s %s\n" korvelWS "$c" "$1" "$2" "$3" "${4:-}"
    eval "KWS_$c=$1"
done
if command -v nginx >/dev/null 2>&1; then
    NPORT=$(free_port)
    start_nginx "$NPORT" "location / { default_type application/json; return 200 '{\"uuid\": \"793d2401-4f2c-5545-928e-bfa0906958aa\"}'; }"
    for c in 64 8; do
        set -- $(wrk_post "https://127.0.0.1:$NPORT/www/korvelws/node/ping" "$c" "$SECONDS_RUN" "{}")
        printf "%-12s %6s %12s %10s %10s %s\n" nginx "$c" "$1" "$2" "$3" "${4:-}"
        eval "NGX_$c=$1"
    done
    echo "ratio korvelWS/nginx: 64 conns $(python3 -c "print(round($KWS_64/$NGX_64, 2))"), 8 conns $(python3 -c "print(round($KWS_8/$NGX_8, 2))")"
else
    echo "nginx not installed: no comparison"
fi
