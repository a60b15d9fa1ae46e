#!/usr/bin/env bash
# Throughput of the server's spine beside a bare nginx serving the same bytes, in one run, on
# loopback only: (a) an embedded front-end file, (b) a small JSON envelope route. Prints requests
# per second and p99 latency of each, and the server's ratios to the reference.
#   bench/spine.sh
# BENCH_FILE     front-end file of ui/stu (default index.html)
# BENCH_ROUTE    envelope route (default: the first of /api/v1/settings, /api/v1/matrix,
#                /api/v1/info-features that answers 200)
# BENCH_SECONDS (10), BENCH_CONNECTIONS (256), BENCH_THREADS (2), BENCH_PORT and BENCH_REF_PORT
# (the server's and nginx's ports, default: free ones); CBT_PG_PORT as for scripts/run (the bench
# uses the run cluster's database cbt_bench).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

seconds=${BENCH_SECONDS:-10}
connections=${BENCH_CONNECTIONS:-256}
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
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C build cbt-server

# shellcheck source=scripts/lib/pg.sh
source scripts/lib/pg.sh

work=$(mktemp -d /tmp/cbt-bench-XXXXXX)
chmod 755 "$work"
server_pid='' nginx_pid=''
# shellcheck disable=SC2317  # run by the traps
cleanup() {
  local p
  for p in $server_pid $nginx_pid; do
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

cbt_pg_setup run 55432
cbt_pg_start
cbt_pg_ensure_db cbt_bench
cbt_pg_load cbt_bench

# The server as scripts/run configures it, minus the access log (a line per request would measure
# the terminal).
mkdir -p "$work/storage/directory-generic-gen" "$work/storage/qorv-templates" "$work/tmp" "$work/www"
cat >"$work/env" <<EOF
SERVER_HOST=127.0.0.1
SERVER_PORT=$port
SERVER_ASSET_URL=http://127.0.0.1:$port
SERVER_ASSET_CACHE_TIME_SECOND=900
SERVER_CACHE_IN_EXAM_ENABLE=true
SERVER_WS_ACTIVE=true
SERVER_LOG_REQ_ACTIVE=false
DB_HOST=127.0.0.1
DB_PORT=$CBT_PG_PORT
DB_NAME=cbt_bench
DB_USER=postgres
DB_PASS=$CBT_PG_PASSWORD
DB_TZ=Asia/Jakarta
DB_CONNECTION_MAX_OPEN_SIZE=50
DB_CONNECTION_MAX_IDLE_SIZE=20
DB_CONNECTION_MAX_LIFETIME=60
DB_CONNECTION_MAX_IDLE_TIME=10
STORAGE_PATH=$work/storage
SECURITY_RATE_LIMIT_ACTIVE=false
SECURITY_BACKUP_KEY=$(cbt_random 16)
SECURITY_DB_TEXT_KEY=$(cbt_random 32)
GOOGLE_DOC_ACTIVE=false
OPEN_AI_ACTIVE=false
REALTIME_PROGRESS_EXAM_ACTIVE=true
EOF
TMPDIR=$work/tmp build/cbt-server -env "$work/env" >"$work/server.out" 2>"$work/server.err" &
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

# measure URL -> "requests/s p99-ms non-2xx"
measure() {
  local out
  if ! out=$(timeout $((seconds + 60)) wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency "$1" 2>&1) ||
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

printf '\n%-28s %12s %10s %12s %10s %10s %10s\n' target "server rq/s" "p99 ms" "nginx rq/s" "p99 ms" "rq/s ratio" "p99 ratio"
for t in "${targets[@]}"; do
  path=${t%%|*} ref_path=${t#*|}
  s=$(measure "http://127.0.0.1:$port$path")
  r=$(measure "http://127.0.0.1:$ref_port$ref_path")
  read -r s_rps s_p99 s_bad <<<"$s"
  read -r r_rps r_p99 r_bad <<<"$r"
  awk -v t="$path" -v a="$s_rps" -v b="$s_p99" -v c="$r_rps" -v d="$r_p99" 'BEGIN {
    printf "%-28s %12.0f %10.2f %12.0f %10.2f %10.2f %10.2f\n", t, a, b, c, d, (c > 0 ? a / c : 0), (d > 0 ? b / d : 0) }'
  [ "$s_bad" = 0 ] || echo "  server: $s_bad answers were not 2xx/3xx" >&2
  [ "$r_bad" = 0 ] || echo "  nginx: $r_bad answers were not 2xx/3xx" >&2
done
