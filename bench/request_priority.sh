#!/usr/bin/env bash
# The request workers' priority beside an ordinary CPU load, in one run, built in Release
# (build-rel): two servers on one database, one with its request workers at the chosen niceness
# (SERVER_WORKER_NICE, default the process's own), one with them at 10. A one-statement API route
# (the religions list with a signed-in head master: the session check from the cache, one SELECT,
# as an answer save is one statement on a request worker) is measured with wrk on each, first on a
# quiet machine, then in BENCH_ROUNDS rounds (the two servers in turns) beside BENCH_LOAD busy
# processes at niceness 0 (a backup, a package upgrade, a monitoring agent), bounded in time.
# Prints requests per second and p99 of each measurement, the means of the loaded rounds and the
# ratio of the server at 10 to the chosen one (p99 above 1: 10 is slower).
#   bench/request_priority.sh
# BENCH_NICE (0: the chosen niceness), BENCH_LOAD (16), BENCH_ROUNDS (3), BENCH_SECONDS (10),
# BENCH_CONNECTIONS (64), BENCH_THREADS (2), BENCH_JOBS (3, for building), BENCH_WORKERS
# (SERVER_WORKER_THREADS of both servers; unset: the server's own default); CBT_PG_PORT as for
# scripts/run (the bench uses the run cluster's database cbt_bench). wrk must be installed.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

chosen=${BENCH_NICE:-0}
load=${BENCH_LOAD:-16}
rounds=${BENCH_ROUNDS:-3}
seconds=${BENCH_SECONDS:-10}
connections=${BENCH_CONNECTIONS:-64}
threads=${BENCH_THREADS:-2}
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

scripts/setup
cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C build-rel -j"${BENCH_JOBS:-3}" cbt-server

# shellcheck source=scripts/lib/pg.sh
source scripts/lib/pg.sh
# shellcheck source=bench/server_env.sh
source bench/server_env.sh
# shellcheck source=scripts/lib/admin.sh
source scripts/lib/admin.sh

work=$(mktemp -d /tmp/cbt-bench-XXXXXX)
chmod 755 "$work"
pids=() load_pids=()
# shellcheck disable=SC2317  # run by the traps
cleanup() {
  local p
  for p in "${load_pids[@]}" "${pids[@]}"; do
    kill -TERM "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  cbt_pg_stop
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
ulimit -n 65536 2>/dev/null || true

cbt_pg_setup run "$CBT_PG_RUN_PORT_DEFAULT"
cbt_pg_start
cbt_pg_ensure_db cbt_bench
cbt_pg_load cbt_bench
admin_password=$(cbt_random 24)
CBT_ADMIN_PASSWORD=$admin_password seed_admin cbt_bench

text_key=$(cbt_random 32)
# start_server NAME NICE: the server's port in started_port; its pid joins pids
start_server() {
  local name=$1 nice=$2 port
  port=$(free_port)
  started_port=
  mkdir -p "$work/$name/storage/directory-generic-gen" "$work/$name/storage/qorv-templates" "$work/$name/tmp"
  bench_server_env "$work/$name/env" "$port" cbt_bench "$connections" "$work/$name/storage" "$text_key"
  echo "SERVER_WORKER_NICE=$nice" >>"$work/$name/env"
  TMPDIR=$work/$name/tmp build-rel/cbt-server -env "$work/$name/env" >"$work/$name/out" 2>"$work/$name/err" &
  pids+=($!)
  local pid=$! _
  for _ in $(seq 300); do
    kill -0 "$pid" 2>/dev/null || { echo "[bench] the $name server ended:" >&2; tail -n 20 "$work/$name/err" >&2; return 1; }
    curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/" && { started_port=$port; return 0; }
    sleep 0.1
  done
  echo "[bench] the $name server does not answer on port $port" >&2
  return 1
}
start_server chosen "$chosen"
port_a=$started_port
start_server ten 10
port_b=$started_port

route=/api/v1/agamas-select
(
  umask 077
  printf '{"email":"%s","password":"%s"}' "$CBT_ADMIN_EMAIL" "$admin_password" >"$work/sign-in.json"
)
token=$(curl -s --max-time 30 -H 'Content-Type: application/json' --data-binary @"$work/sign-in.json" \
  "http://127.0.0.1:$port_a/api/v1/token/generate" |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["data"]["token"])' 2>/dev/null || true)
rm -f "$work/sign-in.json"
[ -n "$token" ] || { echo "[bench] the head master could not sign in" >&2; exit 1; }
(
  umask 077
  printf 'wrk.headers["Authorization"] = "Bearer %s"\n' "$token" >"$work/auth.lua"
)
for p in "$port_a" "$port_b"; do
  code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 -K - <<<"header = \"Authorization: Bearer $token\"
url = \"http://127.0.0.1:$p$route\"" || true)
  [ "$code" = 200 ] || { echo "[bench] $route answers $code on port $p" >&2; exit 1; }
  # the pool's connections opened and the session cached before anything is measured
  timeout 30 wrk -t"$threads" -c"$connections" -d2s -s "$work/auth.lua" "http://127.0.0.1:$p$route" >/dev/null 2>&1 || true
done

# measure PORT -> "requests/s p99-ms non-2xx"
measure() {
  local out
  if ! out=$(timeout $((seconds + 60)) wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency -s "$work/auth.lua" \
    "http://127.0.0.1:$1$route" 2>&1) || ! grep -q 'Requests/sec:' <<<"$out"; then
    printf '[bench] wrk failed on port %s:\n%s\n' "$1" "$out" >&2
    return 1
  fi
  awk '
    /Requests\/sec:/ { rps = $2 }
    $1 == "99%" { v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v)
                  p99 = (u == "us") ? v / 1000 : (u == "s") ? v * 1000 : (u == "m") ? v * 60000 : v }
    /Non-2xx or 3xx responses:/ { bad = $NF }
    END { printf "%s %.3f %d\n", rps, p99, bad }' <<<"$out"
}

printf '\n%s, %d connections, request workers at niceness %s (chosen) and 10, %d s each\n' "$route" \
  "$connections" "$chosen" "$seconds"
printf '%-34s %12s %10s %12s %10s\n' measurement "chosen rq/s" "p99 ms" "at 10 rq/s" "p99 ms"
bad=0
line() {  # line NAME "rps p99 bad" "rps p99 bad"
  local a_rps a_p99 a_bad b_rps b_p99 b_bad
  read -r a_rps a_p99 a_bad <<<"$2"
  read -r b_rps b_p99 b_bad <<<"$3"
  bad=$((bad + a_bad + b_bad))
  printf '%-34s %12.0f %10.2f %12.0f %10.2f\n' "$1" "$a_rps" "$a_p99" "$b_rps" "$b_p99"
}
line quiet "$(measure "$port_a")" "$(measure "$port_b")"

# The load: busy loops at niceness 0, each ended by its own timeout whatever becomes of this script.
load_seconds=$((rounds * 2 * (seconds + 5) + 30))
for _ in $(seq "$load"); do
  nice -n 0 timeout "$load_seconds" bash -c 'while :; do :; done' &
  load_pids+=($!)
done
sleep 1
sums=(0 0 0 0)
for r in $(seq "$rounds"); do
  # the two servers in turns, the first of each round alternating
  if [ $((r % 2)) = 1 ]; then
    a=$(measure "$port_a")
    b=$(measure "$port_b")
  else
    b=$(measure "$port_b")
    a=$(measure "$port_a")
  fi
  line "beside $load busy processes, round $r" "$a" "$b"
  read -r a_rps a_p99 _ <<<"$a"
  read -r b_rps b_p99 _ <<<"$b"
  read -r -a sums <<<"$(awk -v s="${sums[*]}" -v a="$a_rps" -v b="$a_p99" -v c="$b_rps" -v d="$b_p99" 'BEGIN {
    split(s, x, " "); printf "%f %f %f %f\n", x[1] + a, x[2] + b, x[3] + c, x[4] + d }')"
done
for p in "${load_pids[@]}"; do
  kill -TERM "$p" 2>/dev/null || true
  wait "$p" 2>/dev/null || true
done
load_pids=()
awk -v n="$rounds" -v a="${sums[0]}" -v b="${sums[1]}" -v c="${sums[2]}" -v d="${sums[3]}" 'BEGIN {
  printf "%-34s %12.0f %10.2f %12.0f %10.2f\n", "mean of the loaded rounds", a / n, b / n, c / n, d / n
  printf "at 10 over chosen: rq/s %.2f, p99 %.2f\n", (a > 0 ? c / a : 0), (b > 0 ? d / b : 0) }'
[ "$bad" = 0 ] || echo "[bench] $bad answers were not 2xx/3xx" >&2
