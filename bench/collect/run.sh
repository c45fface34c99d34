#!/usr/bin/env bash
# Data collection on loopback: read-back over 10,000 seeded records (5 activities), with and
# without an activity filter, and JSON submissions with 64 connections.
#   bench/collect/run.sh            (DURATION=seconds per run, default 10)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
duration=${DURATION:-10}
records=${RECORDS:-10000}

home=$(mktemp -d)
trap 'stop_server; rm -rf "$home"' EXIT
start_server "$home"
echo "server: $PROGRAM on port $PORT ($(nproc) cores)"
node "$here/seed.mjs" "http://127.0.0.1:$PORT" bench "$records" 5

base="http://127.0.0.1:$PORT"
# A first read fills the record cache; the figures are for the steady state.
curl -s -o /dev/null "$base/api/submissions?teacher=bench&limit=100"
run_wrk "read-back, all $records records, limit 100" -t2 -c8 -d"${duration}s" "$base/api/submissions?teacher=bench&limit=100"
run_wrk "read-back, one activity, limit 100" -t2 -c8 -d"${duration}s" "$base/api/submissions?teacher=bench&activity_id=act3&limit=100"
run_wrk "read-back, all records, limit 500" -t2 -c8 -d"${duration}s" "$base/api/submissions?teacher=bench&limit=500"
run_wrk "submit (JSON), 64 connections" -t2 -c64 -d"${duration}s" -s "$here/submit.lua" "$base"
stored=$(find "$home/templates/benchsubmit/data" -name '*.json' | wc -l)
echo "records stored by the submit run: $stored"
echo "server peak RSS: $(server_peak_rss_mb) MB"
