#!/bin/sh
# A newcomer's path through the README, with its own code blocks as they are printed there: the
# demo laid out, a batch followed until "finished" and its answer fetched, a WebSocket call, then
# the development session replaced by a JWT key pair and a JWT-authenticated call.
#   tests/e2e/readme_test.sh SOURCE_DIR BUILD_DIR
set -eu
SRC="$(cd "$1" && pwd)"
BUILD="$(cd "$2" && pwd)"
T="$(mktemp -d /tmp/kwsreadme-XXXXXX)"
chmod 755 "$T"
PID=""
cleanup() {
    if [ -n "$PID" ]; then kill -KILL "$PID" 2>/dev/null || true; fi
    rm -rf "$T"
}
trap cleanup EXIT
# Debian's python3 (with python3-websockets), as a newcomer's shell finds it, before any other.
PATH="/usr/bin:$PATH"
fail() {
    echo "FAIL: $*" >&2
    [ -f "$T/server.out" ] && tail -20 "$T/server.out" >&2
    exit 1
}
python3 -c 'import websockets' 2>/dev/null || fail "python3-websockets is missing (scripts/install-deps installs it)"

PORT="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
# The README's block that follows the first line holding MARKER, the demo's port replaced.
block() {
    python3 - "$SRC/README.md" "$1" "$PORT" <<'PY'
import sys
text, marker, port = open(sys.argv[1]).read().split("\n"), sys.argv[2], sys.argv[3]
i = next(n for n, l in enumerate(text) if marker in l)
while not text[i].strip().startswith("```"):
    i += 1
j = i + 1
while not text[j].strip().startswith("```"):
    j += 1
indent = len(text[i]) - len(text[i].lstrip())
print("\n".join(l[indent:] for l in text[i + 1:j]).replace("8443", port))
PY
}

DEMO="$T/demo"
DEMO_DIR="$DEMO" KWS_DEMO_PORT="$PORT" KWS_BIN_DIR="$BUILD/bin" "$SRC/scripts/demo" --layout-only >"$T/demo.out" 2>&1 ||
    fail "scripts/demo: $(cat "$T/demo.out")"
RUN=""
if [ "$(id -u)" = 0 ]; then
    chown -R 65534:65534 "$DEMO"
    RUN="setpriv --reuid=65534 --regid=65534 --clear-groups"
fi
(cd "$DEMO" && exec $RUN "$BUILD/bin/korvelWS" -c "$DEMO/etc/config.json") >"$T/server.out" 2>&1 &
PID=$!
i=0
until grep -q "korvelWS up and running!" "$T/server.out"; do
    kill -0 "$PID" 2>/dev/null || fail "the server ended"
    i=$((i + 1))
    [ $i -lt 600 ] || fail "the server did not come up in 60 s"
    sleep 0.1
done
mkdir "$T/work"
cd "$T/work"

echo "== Service calls: a batch followed until finished"
block "With the demo running (\`make demo\`):" >batch.sh
cat batch.sh
timeout 120 sh batch.sh >batch.out 2>&1 || fail "the batch block: $(cat batch.out)"
cat batch.out
grep -q '"report": "done"' batch.out || fail "no finished report in the batch's answer"

echo "== WebSocket"
block "With the demo running and Debian's" >ws.sh
timeout 60 sh ws.sh >ws.out 2>&1 || fail "the WebSocket block: $(cat ws.out)"
cat ws.out
grep -q '"greeting": "Hello from the demo tenant"' ws.out || fail "no greeting over the WebSocket"

echo "== Authentication: a JWT instead of the development session"
block "A key pair made with" >keys.sh
sh keys.sh 2>/dev/null
chmod 644 jwt-pub.pem
python3 - "$DEMO/etc/config.json" "$T/work/jwt-pub.pem" <<'PY'
import json, os, sys, time
path, pub = sys.argv[1:]
cfg = json.load(open(path))
del cfg["devel_session"]
cfg["jwt_public_key_file"] = {"*": pub}
cfg["max_http_bearer_size"] = 4096
json.dump(cfg, open(path, "w"), indent=4)
later = time.time() + 5
os.utime(path, (later, later))
PY
# The change watcher reloads the file: a call without credentials is refused from then on.
i=0
until [ "$(curl -sk -o /dev/null -w '%{http_code}' -X POST -H 'Content-Type: application/json' -d '{}' \
    "https://127.0.0.1:$PORT/www/palvows/demo/main/hello")" = 401 ]; do
    i=$((i + 1))
    [ $i -lt 300 ] || fail "the edited configuration was not reloaded in 30 s"
    sleep 0.1
done
block "A token signed with the private key" >jwt.sh
timeout 60 sh jwt.sh >jwt.out 2>&1 || fail "the JWT block: $(cat jwt.out)"
cat jwt.out
grep -q '"greeting": "Hello from the demo tenant"' jwt.out || fail "the JWT call was not served"

kill -TERM "$PID"
wait "$PID" || fail "the server exited with status $?"
PID=""
echo "PASS"
