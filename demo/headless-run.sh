#!/usr/bin/env bash
# The demo's scripted use against a reference service of its own:
#   headless-run.sh LUMO_DEMO LUMO_GATEWAY OUTDIR
# starts LUMO_GATEWAY on a free loopback port, points the add-on at it, runs
# LUMO_DEMO --headless OUTDIR on the offscreen platform and stops the service
# again. Exits 77 (skipped) when the service is not built.
set -uo pipefail

demo=$1
gateway=$2
out=$3

if [ ! -x "$gateway" ]; then
  echo "skipped: the reference service $gateway is not built"
  exit 77
fi
if [ ! -x "$demo" ]; then
  echo "FAILED: $demo is not built"
  exit 1
fi

mkdir -p "$out"
out=$(cd "$out" && pwd)
log="$out/gateway.log"
: >"$log"

# Outside a desktop session nothing made the user's runtime directory; Qt
# wants one (private to the user) and warns without it.
runtime=""
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  runtime=$(mktemp -d "${TMPDIR:-/tmp}/lumo-demo-runtime.XXXXXX")
  export XDG_RUNTIME_DIR="$runtime"
fi

# A short delay before each answer, so the pictures show the fix under way.
"$gateway" --listen 127.0.0.1:0 --latency-ms 1200 >"$log" 2>&1 &
gateway_pid=$!
stop_gateway() {
  if kill -0 "$gateway_pid" 2>/dev/null; then
    kill "$gateway_pid" 2>/dev/null
    wait "$gateway_pid" 2>/dev/null
  fi
  if [ -n "$runtime" ]; then
    rm -rf "$runtime"
  fi
}
trap stop_gateway EXIT

# The service says where it listens once it is ready.
base=""
for _ in $(seq 1 100); do
  base=$(sed -n 's/^lumo-gateway: listening on \(http:\/\/127\.0\.0\.1:[0-9]*\).*/\1/p' "$log" | head -n 1)
  [ -n "$base" ] && break
  if ! kill -0 "$gateway_pid" 2>/dev/null; then
    echo "FAILED: the reference service did not start:"
    cat "$log"
    exit 1
  fi
  sleep 0.1
done
if [ -z "$base" ]; then
  echo "FAILED: the reference service did not say where it listens within 10 s:"
  cat "$log"
  exit 1
fi
echo "reference service at $base"

export QT_QPA_PLATFORM=offscreen
export LUMO_AI_UPLOAD_ENDPOINT="$base/upload"
export LUMO_AI_GATEWAY_ENDPOINT="$base/v1/reflow"
"$demo" --headless "$out"
status=$?
if [ "$status" -ne 0 ]; then
  echo "the reference service's log:"
  cat "$log"
fi
exit "$status"
