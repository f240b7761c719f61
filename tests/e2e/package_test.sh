#!/bin/sh
# The Debian package of a build: made with CPack from the build as it stands (nothing is
# rebuilt), its dependencies and maintainer files listed, its unit verified, then unpacked into a
# temporary root and its server started there on its example configuration (paths moved into
# the root, a free port, a development session) and called.
#   tests/e2e/package_test.sh BUILD_DIR
set -eu
BUILD="$(cd "$1" && pwd)"
T="$(mktemp -d /tmp/kwspkg-XXXXXX)"
chmod 755 "$T"
PID=""
cleanup() {
    if [ -n "$PID" ]; then kill -KILL "$PID" 2>/dev/null || true; fi
    rm -rf "$T"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
for tool in cpack dpkg-deb dpkg-shlibdeps curl python3 openssl; do
    command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps installs it)"
done

echo "== cpack"
(cd "$BUILD" && cpack -G DEB -B "$T/out") >"$T/cpack.log" 2>&1 || { cat "$T/cpack.log"; fail "cpack"; }
DEB="$(ls "$T"/out/korvelws_*.deb)"
echo "$DEB: $(stat -c %s "$DEB") bytes"

echo "== dpkg-deb -I"
dpkg-deb -I "$DEB" | tee "$T/info"
DEPENDS="$(sed -n 's/^ Depends: //p' "$T/info")"
for dep in libc6 libstdc++6 libssl3 libzmq5 libcurl4 libsystemd0 libprometheus-cpp-core1.0 \
    libprometheus-cpp-pull1.0 libboost-json1.81.0 adduser openssl; do
    echo "$DEPENDS" | grep -q "$dep" || fail "Depends lacks $dep: $DEPENDS"
done
for f in postinst prerm postrm conffiles; do
    grep -q " $f" "$T/info" || fail "no $f in the control archive"
done
dpkg-deb -I "$DEB" conffiles | grep -qx /etc/korvelws/config.json || fail "config.json is no conffile"

echo "== dpkg-deb -x"
ROOT="$T/root"
dpkg-deb -x "$DEB" "$ROOT"
for f in usr/lib/korvelws/bin/korvelWS usr/lib/korvelws/bin/kws_cgi_worker \
    usr/share/korvelws/cobol/KWSCALL.cpy etc/korvelws/config.json etc/korvelws/resources.json \
    lib/systemd/system/korvelws.service etc/logrotate.d/korvelws usr/share/doc/korvelws/README.md; do
    [ -e "$ROOT/$f" ] || fail "$f is not in the package"
done
if [ -e "$BUILD/bin/kws_cobol_worker" ]; then
    [ -x "$ROOT/usr/lib/korvelws/bin/kws_cobol_worker" ] || fail "kws_cobol_worker is not in the package"
fi
grep -q 'kill --kill-whom=main --signal=USR1' "$ROOT/etc/logrotate.d/korvelws" || fail "logrotate sends no SIGUSR1"

echo "== systemd-analyze verify"
if command -v systemd-analyze >/dev/null; then
    # The unit as installed, its programs found in the unpacked root.
    sed "s|/usr/lib/korvelws|$ROOT/usr/lib/korvelws|g" "$ROOT/lib/systemd/system/korvelws.service" \
        >"$T/korvelws.service"
    SYSTEMD_LOG_LEVEL=notice systemd-analyze verify "$T/korvelws.service" >"$T/verify.out" 2>&1 || {
        cat "$T/verify.out"
        fail "systemd-analyze verify"
    }
    cat "$T/verify.out"
    # Warnings about the unit itself fail too (others concern units of the host).
    if grep "korvelws.service" "$T/verify.out"; then fail "systemd-analyze verify warned about the unit"; fi
else
    fail "systemd-analyze is missing (Debian's systemd package, scripts/install-deps)"
fi

echo "== the unpacked server on its example configuration"
PORT="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
VAR="$T/var"
mkdir -p "$VAR/temp/data" "$VAR/shared"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
    -keyout "$ROOT/etc/korvelws/key.pem" -out "$ROOT/etc/korvelws/crt.pem" >/dev/null 2>&1
python3 - "$ROOT" "$VAR" "$PORT" <<'PY'
import json, sys
root, var, port = sys.argv[1:]
path = root + "/etc/korvelws/config.json"
text = open(path).read()
text = text.replace("/etc/korvelws", root + "/etc/korvelws").replace("/usr/lib/korvelws", root + "/usr/lib/korvelws")
text = text.replace("/var/lib/korvelws", var)
cfg = json.loads(text)
cfg["listen_port"] = int(port)
cfg["devel_session"] = {"iss": "https://pkg", "aud": "urn:palvows", "ses": {"tenantid": "pkg", "userid": 1}}
open(path, "w").write(json.dumps(cfg, indent=4))
PY
RUN=""
if [ "$(id -u)" = 0 ]; then
    chown -R 65534:65534 "$VAR" "$ROOT/etc/korvelws"
    RUN="setpriv --reuid=65534 --regid=65534 --clear-groups"
fi
BIN="$ROOT/usr/lib/korvelws/bin/korvelWS"
$RUN "$BIN" --check-config -c "$ROOT/etc/korvelws/config.json" || fail "--check-config on the example configuration"
(cd "$VAR" && exec $RUN "$BIN" -c "$ROOT/etc/korvelws/config.json") >"$T/server.out" 2>&1 &
PID=$!
i=0
until grep -q "korvelWS up and running!" "$T/server.out"; do
    kill -0 "$PID" 2>/dev/null || { cat "$T/server.out"; fail "the server ended"; }
    i=$((i + 1))
    [ $i -lt 600 ] || { cat "$T/server.out"; fail "the server did not come up in 60 s"; }
    sleep 0.1
done
ANSWER="$(curl -sk -w ' %{http_code}' -X POST -H 'Content-Type: application/json' -d '{}' \
    "https://127.0.0.1:$PORT/www/korvelws/node/ping")"
echo "node/ping: $ANSWER"
case "$ANSWER" in
*" 200") ;;
*) fail "node/ping answered $ANSWER" ;;
esac
kill -TERM "$PID"
wait "$PID" || fail "the server exited with status $?"
PID=""
echo "PASS"
