#!/usr/bin/env bash
# Exam day against the real server (Release, build-rel) on the run cluster, on loopback only:
# seeds a fresh database cbt_exam_day with one school's exam, starts the server as scripts/run
# configures it (minus the access log), and runs build-rel/exam_day_bench, which signs in the
# participants and proctors and drives the whole exam over HTTP and websockets; it prints per
# step p50/p99/max latency and errors against the target p99 < 200 ms, the CPU time of the server
# and of PostgreSQL over the run, and checks every acknowledged answer against the stored one.
#   bench/exam_day.sh                                                    (15,000 participants)
#   BENCH_PARTICIPANTS=1000 BENCH_SAVES=5 BENCH_THINK=1-3 BENCH_RAMP_SECONDS=10 bench/exam_day.sh
# The settings of the load (BENCH_PARTICIPANTS, BENCH_PROCTORS, BENCH_SAVES, BENCH_THINK,
# BENCH_RAMP_SECONDS, BENCH_THREADS, BENCH_HTTP_CONNECTIONS, BENCH_MONITOR_SECONDS,
# BENCH_ANNOUNCE_SECONDS) are described in bench/exam_day_bench.cpp. Here: BENCH_PORT (the
# server's port, default a free one), BENCH_DB_POOL (the server's database connections, 50),
# BENCH_WORKERS (SERVER_WORKER_THREADS of the server; unset: the server's own default),
# BENCH_JOBS (build jobs, 3), BENCH_KEEP_DB=1 keeps the database for a look afterwards,
# BENCH_SERVER_BIN (the server binary to measure, default build-rel/cbt-server; the load is always
# this tree's, see bench/exam_day_paired.sh), BENCH_SERVER_NOFILE (the server's open-file limit,
# soft and hard, as `ulimit -n` in its unit would set it; unset: the hard limit), BENCH_IDLE
# (kept-alive connections opened and held idle by bench/idle_holder.py from before the exam until
# its end, default 0; what became of them is printed); CBT_PG_PORT as for scripts/run.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
port=${BENCH_PORT:-$(free_port)}
if curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/"; then
  echo "[bench] port $port is taken by another program" >&2
  exit 1
fi
db=cbt_exam_day

scripts/setup
cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C build-rel -j"${BENCH_JOBS:-3}" cbt-server exam_day_bench

# shellcheck source=scripts/lib/pg.sh
source scripts/lib/pg.sh
# shellcheck source=bench/server_env.sh
source bench/server_env.sh

work=$(mktemp -d /tmp/cbt-exam-day-XXXXXX)
chmod 755 "$work"
server_pid='' holder_pid=''
trap 'if [ -n "$holder_pid" ]; then kill "$holder_pid" 2>/dev/null || true; fi; bench_cleanup' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
# Every participant holds a websocket: the descriptors go up to the hard limit, for the server
# and for the load alike.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

cbt_pg_setup run "$CBT_PG_RUN_PORT_DEFAULT"
cbt_pg_start
cbt_pg_recreate_db "$db"
cbt_pg_load "$db"

text_key=$(cbt_random 32)
mkdir -p "$work/storage/directory-generic-gen" "$work/storage/qorv-templates" "$work/tmp"
bench_server_env "$work/env" "$port" "$db" "${BENCH_DB_POOL:-50}" "$work/storage" "$text_key"
server_bin=${BENCH_SERVER_BIN:-build-rel/cbt-server}
[ -x "$server_bin" ] || { echo "[bench] no server binary at $server_bin" >&2; exit 1; }
# A subshell that sets the limit and becomes the server: $! is the server's pid.
(
  [ -z "${BENCH_SERVER_NOFILE:-}" ] || ulimit -n "$BENCH_SERVER_NOFILE"
  TMPDIR=$work/tmp exec "$server_bin" -env "$work/env"
) >"$work/server.out" 2>"$work/server.err" &
server_pid=$!

for _ in $(seq 300); do
  kill -0 "$server_pid" 2>/dev/null || { echo "[bench] the server ended:" >&2; tail -n 20 "$work/server.err" >&2; exit 1; }
  curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/" && break
  sleep 0.1
done

idle=${BENCH_IDLE:-0}
if [ "$idle" -gt 0 ]; then
  python3 bench/idle_holder.py "$port" "$idle" /api/v1/matrix "$work/holder" &
  holder_pid=$!
  for _ in $(seq 900); do [ -s "$work/holder" ] && break; sleep 0.1; done
  read -r held failed <"$work/holder" || { echo "[bench] the idle connections were not opened" >&2; exit 1; }
  echo "idle connections: $held of $idle opened and answered, $failed failed, held while the exam runs"
fi

status=0
BENCH_PORT=$port BENCH_SERVER_PID=$server_pid BENCH_PG_PID=$(head -n1 "$CBT_PG_DATA/postmaster.pid") \
  BENCH_DB_TEXT_KEY=$text_key CBT_TEST_DB_HOST=127.0.0.1 CBT_TEST_DB_PORT=$CBT_PG_PORT CBT_TEST_DB_USER=postgres \
  CBT_TEST_DB_PASS=$CBT_PG_PASSWORD CBT_TEST_DB_NAME=$db build-rel/exam_day_bench || status=$?

if [ -n "$holder_pid" ]; then
  kill -TERM "$holder_pid" 2>/dev/null || true
  wait "$holder_pid" 2>/dev/null || true
  holder_pid=''
  read -r still closed <"$work/holder.done" || still='?' closed='?'
  echo "idle connections at the end: $still still open, $closed closed by the server"
fi
if ! kill -0 "$server_pid" 2>/dev/null; then
  echo "[bench] the server ended during the run:" >&2
  tail -n 20 "$work/server.err" >&2
  status=1
fi
# What the server logged as warnings and errors during the run, most frequent first.
for level in ERROR WARN; do
  n=$(cat "$work/server.out" "$work/server.err" | grep -c "\"level\":\"$level\"" || true)
  echo "server log: $n $level lines"
  if [ "$n" -gt 0 ]; then
    cat "$work/server.out" "$work/server.err" | grep "\"level\":\"$level\"" |
      sed -E 's/"(time|TraceID)":"[^"]*",?//g' | sort | uniq -c | sort -rn | head -n 8
  fi
done
exit "$status"
