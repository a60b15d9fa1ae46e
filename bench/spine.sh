#!/usr/bin/env bash
# Throughput of the server's spine in one run, on loopback only, built in Release (build-rel):
#   (a) an embedded front-end file and (b) a small JSON envelope route, each beside a bare nginx
#       serving the same bytes (target for (b): >= 0.8 of nginx);
#   (c) a one-statement database route (the religions list: one SELECT per request once the
#       session is cached) with BENCH_DB_CONNECTIONS kept-alive clients, beside pgbench running
#       that statement with as many clients (target: >= 0.8 of pgbench, p99 under 50 ms);
#   (d) BENCH_IDLE kept-alive connections held open and idle (bench/idle_holder.py) while the
#       envelope route is measured again with BENCH_DB_CONNECTIONS clients (target: p99 under
#       10 ms), beside the same measurement without them.
# Prints requests per second and p99 latency of each, and the server's ratios to the reference.
#   bench/spine.sh
# BENCH_FILE     front-end file of ui/stu (default index.html)
# BENCH_ROUTE    envelope route (default: the first of /api/v1/settings, /api/v1/matrix,
#                /api/v1/info-features that answers 200)
# BENCH_SECONDS (10), BENCH_CONNECTIONS (256, for (a) and (b)), BENCH_DB_CONNECTIONS (64),
# BENCH_IDLE (10000), BENCH_THREADS (2), BENCH_JOBS (3, for building), BENCH_WORKERS
# (SERVER_WORKER_THREADS of the server; unset: the server's own default), BENCH_PORT and
# BENCH_REF_PORT (the server's and nginx's ports, default: free ones); CBT_PG_PORT as for
# scripts/run (the bench uses the run cluster's database cbt_bench). wrk, nginx and pgbench must be
# installed.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

seconds=${BENCH_SECONDS:-10}
connections=${BENCH_CONNECTIONS:-256}
db_connections=${BENCH_DB_CONNECTIONS:-64}
idle=${BENCH_IDLE:-10000}
threads=${BENCH_THREADS:-2}
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
port=${BENCH_PORT:-$(free_port)}
ref_port=${BENCH_REF_PORT:-$(free_port)}
[ "$port" != "$ref_port" ] || ref_port=$(free_port)
for p in "$port" "$ref_port"; do
  if curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$p/"; then
    echo "[bench] port $p is taken by another program" >&2
    exit 1
  fi
done
file=${BENCH_FILE:-index.html}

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
server_pid='' nginx_pid='' holder_pid=''
# shellcheck disable=SC2317  # run by the traps
cleanup() {
  local p
  for p in $holder_pid $server_pid $nginx_pid; do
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
# A password of this run for the head master, to sign in for (c).
admin_password=$(cbt_random 24)
CBT_ADMIN_PASSWORD=$admin_password seed_admin cbt_bench

mkdir -p "$work/storage/directory-generic-gen" "$work/storage/qorv-templates" "$work/tmp" "$work/www"
bench_server_env "$work/env" "$port" cbt_bench "$db_connections" "$work/storage" "$(cbt_random 32)"
TMPDIR=$work/tmp build-rel/cbt-server -env "$work/env" >"$work/server.out" 2>"$work/server.err" &
server_pid=$!

wait_port() {  # wait_port PORT PID NAME LOG
  local _
  for _ in $(seq 300); do
    kill -0 "$2" 2>/dev/null || { echo "[bench] $3 ended:" >&2; tail -n 20 "$4" >&2; return 1; }
    curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$1/" && return 0
    sleep 0.1
  done
  echo "[bench] $3 does not answer on port $1" >&2
  return 1
}
wait_port "$port" "$server_pid" server "$work/server.err"

# The reference serves byte-identical copies of what the server answers.
targets=()
if [ -f "ui/stu/$file" ]; then
  cp "ui/stu/$file" "$work/www/$file"
  targets+=("/$file|/$file")
else
  echo "[bench] ui/stu/$file does not exist: (a) skipped" >&2
fi
routes=("${BENCH_ROUTE:-}")
[ -n "${BENCH_ROUTE:-}" ] || routes=(/api/v1/settings /api/v1/matrix /api/v1/info-features)
route=
for r in "${routes[@]}"; do
  code=$(curl -s -o "$work/www/envelope.json" -w '%{http_code}' --max-time 5 "http://127.0.0.1:$port$r" || true)
  if [ "$code" = 200 ]; then route=$r; break; fi
done
if ! kill -0 "$server_pid" 2>/dev/null; then
  echo "[bench] the server ended while answering ${routes[*]}:" >&2
  tail -n 20 "$work/server.err" >&2
  exit 1
fi
if [ -n "$route" ]; then
  targets+=("$route|/envelope.json")
else
  echo "[bench] no envelope route answers 200 (tried ${routes[*]}): (b) skipped" >&2
fi
[ ${#targets[@]} -gt 0 ] || { echo "[bench] nothing to measure" >&2; exit 1; }

mkdir -p "$work/nginx-tmp"
{
  [ "$(id -u)" -eq 0 ] && echo "user root;"
  cat <<EOF
worker_processes auto;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx.err warn;
events { worker_connections 8192; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx-tmp/body;
  proxy_temp_path $work/nginx-tmp/proxy;
  fastcgi_temp_path $work/nginx-tmp/fastcgi;
  uwsgi_temp_path $work/nginx-tmp/uwsgi;
  scgi_temp_path $work/nginx-tmp/scgi;
  types { text/html html; application/json json; application/javascript js; text/css css; }
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$ref_port;
    root $work/www;
    add_header Cache-Control "public, max-age=900";
  }
}
EOF
} >"$work/nginx.conf"
nginx -p "$work" -c "$work/nginx.conf" -e "$work/nginx.err" &
nginx_pid=$!
wait_port "$ref_port" "$nginx_pid" nginx "$work/nginx.err"

# measure URL [CONNECTIONS [WRK-SCRIPT]] -> "requests/s p99-ms non-2xx"
measure() {
  local out args=()
  [ -z "${3:-}" ] || args=(-s "$3")
  if ! out=$(timeout $((seconds + 60)) wrk -t"$threads" -c"${2:-$connections}" -d"${seconds}s" --latency "${args[@]}" "$1" 2>&1) ||
    ! grep -q 'Requests/sec:' <<<"$out"; then
    printf '[bench] wrk failed on %s:\n%s\n' "$1" "$out" >&2
    return 1
  fi
  awk '
    /Requests\/sec:/ { rps = $2 }
    $1 == "99%" { v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v)
                  p99 = (u == "us") ? v / 1000 : (u == "s") ? v * 1000 : (u == "m") ? v * 60000 : v }
    /Non-2xx or 3xx responses:/ { bad = $NF }
    END { printf "%s %.3f %d\n", rps, p99, bad }' <<<"$out"
}

# ratio_line TARGET SERVER-RPS SERVER-P99 REF-RPS REF-P99
ratio_line() {
  awk -v t="$1" -v a="$2" -v b="$3" -v c="$4" -v d="$5" 'BEGIN {
    printf "%-28s %12.0f %10.2f %12.0f %10.2f %10.2f %10.2f\n", t, a, b, c, d, (c > 0 ? a / c : 0), (d > 0 ? b / d : 0) }'
}

printf '\n(a), (b): the server beside nginx, %d connections\n' "$connections"
printf '%-28s %12s %10s %12s %10s %10s %10s\n' target "server rq/s" "p99 ms" "nginx rq/s" "p99 ms" "rq/s ratio" "p99 ratio"
for t in "${targets[@]}"; do
  path=${t%%|*} ref_path=${t#*|}
  s=$(measure "http://127.0.0.1:$port$path")
  r=$(measure "http://127.0.0.1:$ref_port$ref_path")
  read -r s_rps s_p99 s_bad <<<"$s"
  read -r r_rps r_p99 r_bad <<<"$r"
  ratio_line "$path" "$s_rps" "$s_p99" "$r_rps" "$r_p99"
  [ "$s_bad" = 0 ] || echo "  server: $s_bad answers were not 2xx/3xx" >&2
  [ "$r_bad" = 0 ] || echo "  nginx: $r_bad answers were not 2xx/3xx" >&2
done
kill -TERM "$nginx_pid" 2>/dev/null || true
wait "$nginx_pid" 2>/dev/null || true
nginx_pid=''

# ---- (c) one statement per request, beside pgbench running it
# The religions list reads exactly this (the repository's Find); the session check answers from the
# cache after the first request, so each request costs this one statement.
db_route=/api/v1/agamas-select
statement='SELECT id, kode, nama, created_at, updated_at FROM agamas ORDER BY nama ASC'
(
  umask 077
  printf '{"email":"%s","password":"%s"}' "$CBT_ADMIN_EMAIL" "$admin_password" >"$work/sign-in.json"
)
token=$(curl -s --max-time 30 -H 'Content-Type: application/json' --data-binary @"$work/sign-in.json" \
  "http://127.0.0.1:$port/api/v1/token/generate" |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["data"]["token"])' 2>/dev/null || true)
rm -f "$work/sign-in.json"
if [ -z "$token" ]; then
  echo "[bench] the head master could not sign in: (c) skipped" >&2
else
  (
    umask 077
    printf 'wrk.headers["Authorization"] = "Bearer %s"\n' "$token" >"$work/auth.lua"
  )
  code=$(curl -s -o "$work/db-route.json" -w '%{http_code}' --max-time 10 -K - <<<"header = \"Authorization: Bearer $token\"
url = \"http://127.0.0.1:$port$db_route\"" || true)
  if [ "$code" != 200 ]; then
    echo "[bench] $db_route answers $code: (c) skipped" >&2
  else
    printf '%s\n' "$statement;" >"$work/statement.sql"
    pgbench_bin=$CBT_PG_BIN/pgbench
    [ -x "$pgbench_bin" ] || pgbench_bin=pgbench
    # pgbench leaves its connection set-up out of its figure: the server's pool opens its
    # connections (and the session cache fills) in a warm-up that is not measured either.
    timeout 30 wrk -t"$threads" -c"$db_connections" -d3s -s "$work/auth.lua" "http://127.0.0.1:$port$db_route" \
      >/dev/null 2>&1 || true
    s=$(measure "http://127.0.0.1:$port$db_route" "$db_connections" "$work/auth.lua")
    # The reference: the same protocol as the server's statements (prepared once per session,
    # parameters bound), over TCP like the server's pool. pgbench's extended protocol without
    # prepared statements (a parse and plan at every run) is printed beside it for comparison.
    pg_run() {  # pg_run MODE -> "tps avg-ms"
      local out tps lat
      out=$(PGPASSWORD=$CBT_PG_PASSWORD "$pgbench_bin" -n -h 127.0.0.1 -p "$CBT_PG_PORT" -U postgres \
        -M "$1" -c "$db_connections" -j "$threads" -T "$seconds" -f "$work/statement.sql" cbt_bench 2>&1 || true)
      tps=$(awk '/^tps = / { print $3; exit }' <<<"$out")
      lat=$(awk '/^latency average = / { print $4; exit }' <<<"$out")
      if [ -z "$tps" ]; then
        printf '[bench] pgbench -M %s failed:\n%s\n' "$1" "$out" >&2
        tps=0
      fi
      echo "$tps ${lat:-0}"
    }
    read -r s_rps s_p99 s_bad <<<"$s"
    read -r pg_tps pg_lat <<<"$(pg_run prepared)"
    read -r ext_tps ext_lat <<<"$(pg_run extended)"
    printf '\n(c) %s, %d connections, beside pgbench -c %d -M prepared (then -M extended) on:\n    %s\n' "$db_route" \
      "$db_connections" "$db_connections" "$statement"
    printf '%-28s %12s %10s %12s %10s %10s\n' target "server rq/s" "p99 ms" "pgbench tps" "avg ms" "rq/s ratio"
    awk -v t="$db_route" -v a="$s_rps" -v b="$s_p99" -v c="$pg_tps" -v d="$pg_lat" -v e="$ext_tps" -v f="$ext_lat" 'BEGIN {
      printf "%-28s %12.0f %10.2f %12.0f %10.2f %10.2f\n", t, a, b, c, d, (c > 0 ? a / c : 0)
      printf "%-28s %12s %10s %12.0f %10.2f %10.2f\n", "  beside -M extended", "", "", e, f, (e > 0 ? a / e : 0) }'
    echo "    targets: rq/s ratio >= 0.8 of -M prepared, p99 < 50 ms"
    [ "$s_bad" = 0 ] || echo "  server: $s_bad answers were not 2xx/3xx" >&2
  fi
fi

# ---- (d) idle kept-alive connections held while others are answered
if [ -z "$route" ]; then
  echo "[bench] no envelope route: (d) skipped" >&2
else
  base=$(measure "http://127.0.0.1:$port$route" "$db_connections")
  python3 bench/idle_holder.py "$port" "$idle" "$route" "$work/holder" &
  holder_pid=$!
  for _ in $(seq 1200); do
    [ -s "$work/holder" ] && break
    kill -0 "$holder_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ ! -s "$work/holder" ]; then
    echo "[bench] the idle connections were not opened: (d) skipped" >&2
  else
    read -r held refused <"$work/holder"
    loaded=$(measure "http://127.0.0.1:$port$route" "$db_connections")
    kill -TERM "$holder_pid" 2>/dev/null || true
    wait "$holder_pid" 2>/dev/null || true
    holder_pid=''
    read -r still closed <"$work/holder.done" || still=0 closed=0
    read -r b_rps b_p99 b_bad <<<"$base"
    read -r l_rps l_p99 l_bad <<<"$loaded"
    printf '\n(d) %s, %d connections, with %d idle kept-alive connections held (%d not opened)\n' "$route" \
      "$db_connections" "$held" "$refused"
    printf '%-28s %12s %10s %12s %10s %10s %10s\n' target "idle rq/s" "p99 ms" "alone rq/s" "p99 ms" "rq/s ratio" "p99 ratio"
    ratio_line "$route" "$l_rps" "$l_p99" "$b_rps" "$b_p99"
    echo "    target: p99 < 10 ms with the idle connections held; $still of them still open at the end, $closed closed by the server"
    [ "$((b_bad + l_bad))" = 0 ] || echo "  server: $((b_bad + l_bad)) answers were not 2xx/3xx" >&2
  fi
fi
