#!/usr/bin/env bash
# The imports' benchmarks against the real server on loopback: build-rel/workbook_hold_bench (what
# a 39 KB workbook makes the server hold, one and three at once) and build-rel/account_import_bench
# (eight account imports beside sign-ins and a plain route). Seeds a fresh database cbt_imports,
# gives the head master a password, starts the server as scripts/run configures it (minus the
# access log) and runs both.
#   bench/imports.sh
#   BENCH_CPUS=0,1 bench/imports.sh        (the server held to two cores, as a small school's)
# BENCH_BUILD_DIR (build-rel) and BENCH_BUILD_TYPE (Release) pick the build, BENCH_JOBS its jobs (3),
# BENCH_WORKERS the server's SERVER_WORKER_THREADS; the settings of the account import load are
# described in bench/account_import_bench.cpp. CBT_PG_PORT as for scripts/run.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
port=${BENCH_PORT:-$(free_port)}
db=cbt_imports
build=${BENCH_BUILD_DIR:-build-rel}

scripts/setup
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${BENCH_BUILD_TYPE:-Release}" >/dev/null
ninja -C "$build" -j"${BENCH_JOBS:-3}" cbt-server workbook_hold_bench account_import_bench

# shellcheck source=scripts/lib/pg.sh
source scripts/lib/pg.sh
# shellcheck source=scripts/lib/admin.sh
source scripts/lib/admin.sh
# shellcheck source=bench/server_env.sh
source bench/server_env.sh

work=$(mktemp -d /tmp/cbt-imports-XXXXXX)
chmod 755 "$work"
server_pid=''
trap bench_cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

cbt_pg_setup run "$CBT_PG_RUN_PORT_DEFAULT"
cbt_pg_start
cbt_pg_recreate_db "$db"
cbt_pg_load "$db"
password=$(cbt_random 20)
CBT_ADMIN_PASSWORD=$password seed_admin "$db" 2>/dev/null

mkdir -p "$work/storage/directory-generic-gen" "$work/storage/qorv-templates" "$work/tmp"
bench_server_env "$work/env" "$port" "$db" 20 "$work/storage" "$(cbt_random 32)"
pin=()
[ -z "${BENCH_CPUS:-}" ] || pin=(taskset -c "$BENCH_CPUS")
TMPDIR=$work/tmp "${pin[@]}" "$build/cbt-server" -env "$work/env" >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
for _ in $(seq 300); do
  kill -0 "$server_pid" 2>/dev/null || { echo "[bench] the server ended:" >&2; tail -n 20 "$work/server.err" >&2; exit 1; }
  curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/" && break
  sleep 0.1
done
token=$(curl -s -H 'Content-Type: application/json' \
  -d "{\"email\":\"$CBT_ADMIN_EMAIL\",\"password\":\"$password\"}" "http://127.0.0.1:$port/api/v1/token/generate" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["token"])')

status=0
BENCH_PORT=$port BENCH_SERVER_PID=$server_pid BENCH_TOKEN=$token "$build/workbook_hold_bench" || status=$?
BENCH_PORT=$port BENCH_TOKEN=$token BENCH_ADMIN_EMAIL=$CBT_ADMIN_EMAIL BENCH_ADMIN_PASSWORD=$password \
  "$build/account_import_bench" || status=$?
kill -0 "$server_pid" 2>/dev/null || { echo "[bench] the server ended during the run" >&2; status=1; }
exit "$status"
