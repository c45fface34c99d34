#!/usr/bin/env bash
# A simulated class on loopback: 60 students, 6 connections each, open the sample quiz page and
# its assets, submit once, poll the read-back every 5 s, for 60 s. Prints errors, p99 per kind
# of request and the server's peak resident memory.
#   bench/classroom/run.sh        (STUDENTS=60 SECONDS=60)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../collect/lib.sh"
students=${STUDENTS:-60}
seconds=${SECONDS_TOTAL:-60}

home=$(mktemp -d)
trap 'stop_server; rm -rf "$home"' EXIT
start_server "$home"
base="http://127.0.0.1:$PORT"
page=/templates/teach/quiz/index.html
if [[ $(curl -s -o /dev/null -w '%{http_code}' "$base$page") != 200 ]]; then
    # No sample quiz in this build: a small page of our own with a stylesheet and a script.
    mkdir -p "$home/templates/teach/benchquiz"
    printf '<!DOCTYPE html><html><head><link rel="stylesheet" href="style.css"></head><body><form id="f"></form><script src="app.js"></script></body></html>' \
        >"$home/templates/teach/benchquiz/index.html"
    head -c 20000 /dev/zero | tr '\0' 'a' | sed 's/^/body{}/' >"$home/templates/teach/benchquiz/style.css"
    head -c 40000 /dev/zero | tr '\0' ' ' | sed 's/^/console.log(1);/' >"$home/templates/teach/benchquiz/app.js"
    page=/templates/teach/benchquiz/index.html
    if [[ $(curl -s -o /dev/null -w '%{http_code}' "$base$page") != 200 ]]; then
        echo "note: this build serves no site pages yet; page and asset requests count as errors"
    fi
fi
echo "server: $PROGRAM on port $PORT ($(nproc) cores); page $page; $students students for $seconds s"
node "$here/driver.mjs" "$base" "$page" "$students" "$seconds"
echo "records stored: $(find "$home/templates" -path '*/data/*' -name '*.json' | wc -l)"
echo "server peak RSS: $(server_peak_rss_mb) MB"
