#!/bin/sh
# `kivotra serve` as a user starts it, checked with curl: the access token, the cookie it
# leaves, the Host header check and the WebSocket upgrade's Origin check.
# Usage: serve_http_test.sh KIVOTRA_BINARY
set -u
kivotra=$1
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY ALL_PROXY all_proxy
export NO_PROXY='*' no_proxy='*'
tmp=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; fi
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

"$kivotra" serve --port 0 --data-dir "$tmp/data" >"$tmp/out" 2>"$tmp/err" &
pid=$!
url=
for _ in $(seq 1 200); do
  url=$(head -n 1 "$tmp/out" 2>/dev/null)
  [ -n "$url" ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
case "$url" in
  http://127.0.0.1:*/\?token=*) ;;
  *) echo "FAIL: no URL printed: '$url'"; cat "$tmp/err"; exit 1 ;;
esac
token=${url#*token=}
hostport=${url#http://}
hostport=${hostport%%/*}
base="http://$hostport"
[ "${#token}" -eq 32 ] || fail "token is not 128 bits in hex: $token"

# status CASE-NAME EXPECTED curl-arguments...
status() {
  name=$1 expected=$2
  shift 2
  got=$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$@")
  [ "$got" = "$expected" ] || fail "$name: status $got, expected $expected"
}

# The page with the token: 200, and the cookie the rest of the UI carries.
curl -s -D "$tmp/headers" -o "$tmp/page" --max-time 5 "$url"
grep -q '^HTTP/1.1 200' "$tmp/headers" || fail "page with token: $(head -n 1 "$tmp/headers")"
grep -qi "^set-cookie: kivotra_token=$token; Path=/; HttpOnly; SameSite=Strict" "$tmp/headers" ||
  fail "page with token sets no HttpOnly SameSite=Strict cookie"
grep -qi '^content-type: text/html' "$tmp/headers" || fail "page is not text/html"
grep -qi '<html' "$tmp/page" || fail "page is not the UI's index.html"

status "page with cookie" 200 -H "Cookie: kivotra_token=$token" "$base/"
status "other route with cookie" 200 -H "Cookie: kivotra_token=$token" "$base/some/route"
status "page without token" 403 "$base/"
status "asset without token" 403 "$base/index.html"
status "wrong token" 403 "$base/?token=ffffffffffffffffffffffffffffffff"
status "wrong cookie" 403 -H "Cookie: kivotra_token=ffffffffffffffffffffffffffffffff" "$base/"
status "short token" 403 "$base/?token=${token%?}"
status "foreign Host header" 403 -H "Host: evil.example:${hostport#*:}" "$url"
status "localhost Host header" 403 -H "Host: localhost:${hostport#*:}" "$url"
status "Host header with other port" 403 -H "Host: 127.0.0.1:1" "$url"
status "POST" 405 -X POST -H "Cookie: kivotra_token=$token" "$base/"

# WebSocket upgrades. The accepted one stays open until --max-time: only its status counts.
upgrade() {
  name=$1 expected=$2
  shift 2
  got=$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 --http1.1 \
    -H 'Connection: Upgrade' -H 'Upgrade: websocket' -H 'Sec-WebSocket-Version: 13' \
    -H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' "$@" "$base/ws")
  [ "$got" = "$expected" ] || fail "$name: status $got, expected $expected"
}
upgrade "WebSocket, own Origin and cookie" 101 -H "Origin: $base" -H "Cookie: kivotra_token=$token"
upgrade "WebSocket, foreign Origin" 403 -H "Origin: http://evil.example" -H "Cookie: kivotra_token=$token"
upgrade "WebSocket, no token" 403 -H "Origin: $base"
upgrade "WebSocket, foreign Host" 403 -H "Origin: $base" -H "Cookie: kivotra_token=$token" \
  -H "Host: evil.example:${hostport#*:}"

# Stops on SIGTERM.
kill "$pid"
wait "$pid"
code=$?
pid=
[ "$code" -eq 0 ] || fail "exit status $code after SIGTERM"

# Only one IP address may be given to --listen.
"$kivotra" serve --listen 0.0.0.0 --data-dir "$tmp/data" >/dev/null 2>"$tmp/err2" &&
  fail "--listen 0.0.0.0 accepted"
grep -q "give one IP address" "$tmp/err2" || fail "--listen 0.0.0.0: $(cat "$tmp/err2")"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  cat "$tmp/err"
  exit 1
fi
echo "serve: all checks passed"
