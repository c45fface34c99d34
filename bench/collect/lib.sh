# Shared by the collection benchmarks: start the real program on a free loopback port with a
# fresh program folder, and stop it again. Source it; call start_server HOME, then stop_server.

: "${PROGRAM:=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/build/classroom-server}"
SERVER_PID=""
PORT=""

start_server() {
    local home=$1
    if [[ ! -x $PROGRAM ]]; then
        echo "missing $PROGRAM: build first (cmake --build build)" >&2
        return 1
    fi
    for _ in 1 2 3 4 5; do
        PORT=$((20000 + RANDOM % 40000))
        INITIAL_PASSWORD=bench-password "$PROGRAM" --home "$home" --port "$PORT" --console >"$home/server.log" 2>&1 &
        SERVER_PID=$!
        for _ in $(seq 1 100); do
            if ! kill -0 "$SERVER_PID" 2>/dev/null; then break; fi
            if curl -s -o /dev/null "http://127.0.0.1:$PORT/api/submissions?teacher=probe"; then return 0; fi
            sleep 0.1
        done
        stop_server
    done
    echo "the server did not start; its log:" >&2
    cat "$home/server.log" >&2
    return 1
}

stop_server() {
    if [[ -n $SERVER_PID ]] && kill -0 "$SERVER_PID" 2>/dev/null; then
        kill "$SERVER_PID" 2>/dev/null || true
        wait "$SERVER_PID" 2>/dev/null || true
    fi
    SERVER_PID=""
}

# Peak resident memory of the server so far, in MB.
server_peak_rss_mb() {
    awk '/^VmHWM:/ { printf "%.1f", $2 / 1024 }' "/proc/$SERVER_PID/status"
}

# One wrk run; prints the latency percentiles, the rate and any failures.
#   run_wrk LABEL ARGS...
run_wrk() {
    local label=$1
    shift
    local out
    out=$(wrk --latency "$@")
    awk -v label="$label" '
        /^ +50%/ { p50 = $2 } /^ +90%/ { p90 = $2 } /^ +99%/ { p99 = $2 }
        /^Requests\/sec:/ { rate = $2 }
        /Non-2xx or 3xx responses:/ { bad = $NF }
        /Socket errors:/ { sock = $0 }
        END {
            printf "%-44s p50 %8s  p90 %8s  p99 %8s  %10s req/s", label, p50, p90, p99, rate
            if (bad != "") printf "  non-2xx %s", bad
            if (sock != "") printf "  (%s)", sock
            printf "\n"
        }' <<<"$out"
}
