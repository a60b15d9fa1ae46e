# shellcheck shell=bash
# The env file of a benchmark's server: the server as scripts/run configures it, minus the access
# log (a line per request would measure the terminal), on loopback.
#   bench_server_env FILE PORT DB POOL STORAGE TEXT_KEY
# POOL is the database connections kept open and idle alike; BENCH_WORKERS, when set, becomes
# SERVER_WORKER_THREADS (unset: the server's own default), and BENCH_PARSE_WORKERS PARSE_WORKERS.
bench_server_env() {
  local file=$1 port=$2 db=$3 pool=$4 storage=$5 text_key=$6
  cat >"$file" <<ENV
SERVER_HOST=127.0.0.1
SERVER_PORT=$port
SERVER_ASSET_URL=http://127.0.0.1:$port
SERVER_ASSET_CACHE_TIME_SECOND=900
SERVER_CACHE_IN_EXAM_ENABLE=true
SERVER_WS_ACTIVE=true
SERVER_LOG_REQ_ACTIVE=false
DB_HOST=127.0.0.1
DB_PORT=$CBT_PG_PORT
DB_NAME=$db
DB_USER=postgres
DB_PASS=$CBT_PG_PASSWORD
DB_TZ=Asia/Jakarta
DB_SECURE_ENCRYPT=false
DB_CONNECTION_MAX_OPEN_SIZE=$pool
DB_CONNECTION_MAX_IDLE_SIZE=$pool
DB_CONNECTION_MAX_LIFETIME=60
DB_CONNECTION_MAX_IDLE_TIME=10
STORAGE_PATH=$storage
SECURITY_RATE_LIMIT_ACTIVE=false
SECURITY_BACKUP_KEY=$(cbt_random 16)
SECURITY_DB_TEXT_KEY=$text_key
GOOGLE_DOC_ACTIVE=false
OPEN_AI_ACTIVE=false
REALTIME_PROGRESS_EXAM_ACTIVE=true
ENV
  [ -z "${BENCH_WORKERS:-}" ] || echo "SERVER_WORKER_THREADS=$BENCH_WORKERS" >>"$file"
  [ -z "${BENCH_PARSE_WORKERS:-}" ] || echo "PARSE_WORKERS=$BENCH_PARSE_WORKERS" >>"$file"
}

# The clean-up of a benchmark run by the EXIT trap: the server (server_pid, when started) ended,
# the run's database (db) dropped unless BENCH_KEEP_DB=1, the cluster stopped and the work folder
# (work) removed.
# shellcheck disable=SC2154  # server_pid, db and work are the benchmark's own
bench_cleanup() {
  if [ -n "${server_pid:-}" ]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  if [ "${BENCH_KEEP_DB:-0}" != 1 ] && cbt_pg_running; then
    printf 'DROP DATABASE IF EXISTS :"db" WITH (FORCE);\n' | cbt_pg_psql -d postgres -v db="$db" || true
  fi
  cbt_pg_stop
  rm -rf "$work"
}
