#!/bin/sh
# What a connection costs in memory: N idle TLS keep-alive connections (each has had one request
# answered) and N half-open handshakes (half a ClientHello, then silence), held against
# korvelWS and against nginx with the same certificate, in the same run. Per connection: the
# growth of the server's resident memory (nginx: master and workers together) divided by N; then
# what is left of the growth once the connections have gone.
#   bench/connections/run.sh [N]
. "$(dirname "$0")/../common.sh"
need nginx
N="${1:-900}"
HERE="$(cd "$(dirname "$0")" && pwd)"
# Room for N connections in the servers and in the holding client.
ulimit -n "$(ulimit -Hn)"
make_cert
PORT=$(free_port)
cat > "$WORK/config.json" <<CFG
{"service_name": "kwsbench", "listen_port": $PORT, "path_ssl_crt": "$WORK/crt.pem",
 "path_ssl_key": "$WORK/key.pem", "path_temp": "$WORK/temp", "kws_debug": false, "kws_workers": {},
 "max_session_size": 100000, "max_request_size": 1048576, "max_response_size": 1048576,
 "devel_session": {"iss": "https://bench", "ses": {"tenantid": "t1"}},
 "server_threads": $(nproc), "config_autoreload": 0}
CFG
chmod 666 "$WORK/config.json"
start_server "$WORK/config.json"

NPORT=$(free_port)
cat > "$WORK/nginx.conf" <<NGX
worker_processes auto;
pid $WORK/nginx.pid;
error_log $WORK/nginx.err;
events { worker_connections $((N * 2 + 64)); }
http {
    access_log off;
    keepalive_timeout 120s;
    client_header_timeout 120s;
    server {
        listen 127.0.0.1:$NPORT ssl;
        ssl_certificate $WORK/crt.pem;
        ssl_certificate_key $WORK/key.pem;
        location / { default_type application/json; return 200 '{}'; }
    }
}
NGX
nginx -c "$WORK/nginx.conf" -g 'daemon on;' 2>>"$WORK/nginx.err"
for _ in $(seq 1 100); do [ -s "$WORK/nginx.pid" ] && break; sleep 0.05; done
NGINX_MASTER=$(cat "$WORK/nginx.pid")

# rss_sum PID...: resident kB of the processes together
rss_sum() {
    t=0
    for p in "$@"; do t=$((t + $(rss_kb "$p" VmRSS))); done
    echo "$t"
}
kws_rss() { rss_sum "$SERVER_PID"; }
nginx_rss() { rss_sum "$NGINX_MASTER" $(children "$NGINX_MASTER"); }

# measure NAME PORT RSS_FN MODE: prints "per-connection-kB left-after-close-kB"
measure() {
    # A warm-up round, not counted: first-use allocations (TLS tables, thread arenas) are no
    # connection's cost.
    mkfifo "$WORK/hold.in"
    python3 "$HERE/hold.py" "$2" 50 "$4" < "$WORK/hold.in" > "$WORK/hold.out" & HOLD=$!
    exec 3> "$WORK/hold.in"
    until grep -q ready "$WORK/hold.out" 2>/dev/null; do sleep 0.1; done
    exec 3>&-; wait "$HOLD" || true; rm -f "$WORK/hold.in"
    sleep 1
    before=$($3)
    mkfifo "$WORK/hold.in"
    python3 "$HERE/hold.py" "$2" "$N" "$4" < "$WORK/hold.in" > "$WORK/hold.out" & HOLD=$!
    exec 3> "$WORK/hold.in"
    until grep -q ready "$WORK/hold.out" 2>/dev/null; do
        kill -0 "$HOLD" 2>/dev/null || { echo "holding client failed"; exit 1; }
        sleep 0.1
    done
    sleep 1
    during=$($3)
    exec 3>&-; wait "$HOLD" || true; rm -f "$WORK/hold.in"
    # The server notices the ends and frees what they held.
    sleep 3
    after=$($3)
    python3 -c "print(round(($during - $before) / $N * 1.024, 1), round(($after - $before) / 1024, 1))"
}

echo "connections: $N at a time, korvelWS ($(nproc) request threads) and nginx (worker_processes auto)"
printf "%-22s %-10s %18s %22s\n" kind server "kB per connection" "MB left after close"
for mode in idle half; do
    set -- $(measure korvelWS "$PORT" kws_rss "$mode")
    k_per=$1; k_left=$2
    set -- $(measure nginx "$NPORT" nginx_rss "$mode")
    n_per=$1; n_left=$2
    printf "%-22s %-10s %18s %22s\n" "$mode" korvelWS "$k_per" "$k_left"
    printf "%-22s %-10s %18s %22s\n" "$mode" nginx "$n_per" "$n_left"
    eval "K_$mode=$k_per; N_$mode=$n_per"
done
ratio() { python3 -c "print(round($1 / $2, 2) if $2 > 0 else 'n/a')"; }
echo "idle keep-alive per connection: korvelWS $K_idle kB, nginx $N_idle kB, vs nginx $(ratio "$K_idle" "$N_idle")"
echo "half-open handshake per connection: korvelWS $K_half kB, nginx $N_half kB, vs nginx $(ratio "$K_half" "$N_half")"
