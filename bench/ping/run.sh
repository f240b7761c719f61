#!/bin/sh
# The ping path over TLS with keep-alive, driven by wrk at 64 and 8 connections, beside nginx
# answering a fixed tiny JSON body with the same certificate and the same wrk settings.
#   bench/ping/run.sh [seconds] [jwt]
# With "jwt" the server runs without the development session and every request carries an RS256
# JWT bearer made here (verified once, then served from the session cache).
. "$(dirname "$0")/../common.sh"
need wrk
SECONDS_RUN="${1:-10}"
MODE="${2:-devel}"
BEARER=""
make_cert
PORT=$(free_port)
# One request thread per processor: more only add wake-ups on this CPU-bound path.
THREADS="${KWS_SERVER_THREADS:-$(nproc)}"
if [ "$MODE" = jwt ]; then
    b64url() { base64 -w0 | tr '+/' '-_' | tr -d '='; }
    openssl genrsa -out "$WORK/jwt.key" 2048 2>/dev/null
    openssl rsa -in "$WORK/jwt.key" -pubout -out "$WORK/jwt.pub" 2>/dev/null
    NOW=$(date +%s)
    H=$(printf '{"alg": "RS256", "typ": "JWT"}' | b64url)
    P=$(printf '{"iss": "https://bench", "iat": %s, "exp": %s, "aud": "urn:palvows", "ses": {"tenantid": "t1"}}' \
        "$NOW" "$((NOW + 86400))" | b64url)
    S=$(printf '%s.%s' "$H" "$P" | openssl dgst -sha256 -sign "$WORK/jwt.key" -binary | b64url)
    BEARER="$H.$P.$S"
    PUB=$(python3 -c 'import json,sys; print(json.dumps(open(sys.argv[1]).read()))' "$WORK/jwt.pub")
    SESSION="\"jwt_public_key_data\": $PUB, \"max_http_bearer_size\": 4096,"
else
    SESSION='"devel_session": {"iss": "https://bench", "ses": {"tenantid": "t1"}},'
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
echo "korvelWS ping ($THREADS request threads, $MODE session), ${SECONDS_RUN}s per run"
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
