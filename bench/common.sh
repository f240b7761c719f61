# Shared pieces of the benchmark scripts: a work folder, a certificate, a configuration, the
# server started as an unprivileged user, wrk runs, and nginx for comparison.
set -eu

ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
# KWS_BIN: another server binary to measure with the same script (an older build, for one)
BIN="${KWS_BIN:-$ROOT/build/bin/korvelWS}"
WORK="$(mktemp -d /tmp/kwsbench-XXXXXX)"
chmod 777 "$WORK"
PIDS=""
cleanup() {
    for p in $PIDS; do kill "$p" 2>/dev/null || true; done
    [ -f "$WORK/nginx.pid" ] && kill "$(cat "$WORK/nginx.pid")" 2>/dev/null || true
    sleep 0.3
    rm -rf "$WORK"
}
trap cleanup EXIT

need() { command -v "$1" >/dev/null 2>&1 || { echo "bench: '$1' is missing (KWS_WITH_BENCH=1 scripts/install-deps)"; exit 1; }; }

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

make_cert() {
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$WORK/key.pem" -out "$WORK/crt.pem" -days 2 \
        -subj /CN=127.0.0.1 >/dev/null 2>&1
    chmod 644 "$WORK/key.pem" "$WORK/crt.pem"
}

# as_user CMD...: runs the command as an unprivileged user when we are root
as_user() {
    if [ "$(id -u)" = 0 ]; then setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; else "$@"; fi
}

# start_server CONFIG [OUTPUT]: starts korvelWS in the background (its console output to OUTPUT,
# by default $WORK/server.out), waits until it serves
start_server() {
    out="${2:-$WORK/server.out}"
    # setpriv execs the server, so $! is the server itself (a shell function would add a subshell)
    if [ "$(id -u)" = 0 ]; then
        setpriv --reuid=65534 --regid=65534 --clear-groups "$BIN" -c "$1" > "$out" 2>&1 &
    else
        "$BIN" -c "$1" > "$out" 2>&1 &
    fi
    SERVER_PID=$!
    PIDS="$PIDS $SERVER_PID"
    for _ in $(seq 1 200); do
        grep -q "korvelWS up and running!" "$out" 2>/dev/null && return 0
        sleep 0.05
    done
    echo "server did not start:"; cat "$out"; exit 1
}

# server_pid: the korvelWS process itself (setpriv execs it, so it is the same PID)
server_pid() { echo "$SERVER_PID"; }

# wrk_post URL CONNECTIONS SECONDS BODY: prints "rps p50 p99" from wrk's latency report
wrk_post() {
    cat > "$WORK/post.lua" <<LUA
wrk.method = "POST"
wrk.body = [[$4]]
wrk.headers["Content-Type"] = "application/json"
LUA
    if [ -n "${BEARER:-}" ]; then
        echo "wrk.headers[\"Authorization\"] = \"Bearer $BEARER\"" >> "$WORK/post.lua"
    fi
    threads=2
    [ "$2" -lt 2 ] && threads=1
    wrk -t"$threads" -c"$2" -d"$3"s --latency -s "$WORK/post.lua" "$1" > "$WORK/wrk.out" 2>&1
    rps=$(awk '/^Requests\/sec:/ {print $2}' "$WORK/wrk.out")
    p50=$(awk '$1=="50%" {print $2}' "$WORK/wrk.out")
    p99=$(awk '$1=="99%" {print $2}' "$WORK/wrk.out")
    errs=$(awk '/Non-2xx|Socket errors/ {print}' "$WORK/wrk.out" | tr '\n' ' ')
    echo "$rps $p50 $p99 $errs"
}

# start_nginx PORT LOCATION_BLOCK: nginx with the same certificate, extra server config given
start_nginx() {
    cat > "$WORK/nginx.conf" <<NGX
worker_processes auto;
pid $WORK/nginx.pid;
error_log $WORK/nginx.err;
events { worker_connections 1024; }
http {
    access_log off;
    keepalive_requests 100000;
    server {
        listen 127.0.0.1:$1 ssl;
        ssl_certificate $WORK/crt.pem;
        ssl_certificate_key $WORK/key.pem;
        $2
    }
}
NGX
    nginx -c "$WORK/nginx.conf" -g 'daemon on;' 2>>"$WORK/nginx.err"
    sleep 0.3
}

# cpu_ticks PID...: user+system clock ticks of the processes (0 for one that is gone)
cpu_ticks() {
    total=0
    for p in "$@"; do
        t=$(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0)
        total=$((total + t))
    done
    echo "$total"
}

# rss_kb PID FIELD: VmRSS or VmHWM of a process, in kB
rss_kb() { awk -v f="$2:" '$1 == f {print $2}' "/proc/$1/status"; }

# children PID: the direct children of a process
children() { cat /proc/"$1"/task/*/children 2>/dev/null | tr ' ' '\n' | grep -v '^$' || true; }

# wrk_requests: the request count of the last wrk run
wrk_requests() { awk '/requests in/ {print $1}' "$WORK/wrk.out"; }
