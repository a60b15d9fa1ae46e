#!/usr/bin/env bash
# Private PostgreSQL 15 clusters of this checkout: "run" (scripts/run, port 25432, database cbt)
# and "test" (scripts/test, port 25433, database cbt_test), so both can run side by side and no
# script ever depends on a server the machine happens to run. The ports lie below Linux's range
# for the local ports of outgoing connections (32768-60999), which a busy machine may hold for a
# moment; a start that fails all the same is tried again a few times.
#
# Sourced by the scripts for its functions; run directly for manual work:
#   scripts/lib/pg.sh start-test   start the test cluster (left running), make sure cbt_test holds
#                                  db/schema.sql and db/seed.sql, print the CBT_TEST_DB_* export
#                                  lines on standard output: eval "$(scripts/lib/pg.sh start-test)"
#   scripts/lib/pg.sh reset-test   the same with cbt_test dropped and created afresh
#   scripts/lib/pg.sh stop-test    stop the test cluster
#   scripts/lib/pg.sh start-run | reset-run | stop-run    the same for the run cluster (database cbt)
#   scripts/lib/pg.sh psql-test [psql args] | psql-run [psql args]
#   scripts/lib/pg.sh status
#
# Variables: CBT_PG_PORT (the cluster's port), CBT_PG_START_ATTEMPTS (starts tried, default 5),
# CBT_PG_PASSWORD (the password of the superuser "postgres"; by default generated once and kept in
# the cluster folder), CBT_PG_BIN (the folder of the PostgreSQL 15 programs).
#
# PostgreSQL refuses to run as root, so as root every server-side program runs as the OS user
# "postgres"; as any other user the cluster simply belongs to that user.

CBT_ROOT=${CBT_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd -P)}
CBT_PG_BIN=${CBT_PG_BIN:-/usr/lib/postgresql/15/bin}
CBT_PG_STARTED=0
# The clusters' ports when CBT_PG_PORT names none.
CBT_PG_RUN_PORT_DEFAULT=25432
CBT_PG_TEST_PORT_DEFAULT=25433

# libpq reads these; left over from a shell they would point our clients elsewhere.
unset PGHOST PGHOSTADDR PGPORT PGUSER PGDATABASE PGPASSWORD PGPASSFILE PGSERVICE PGSERVICEFILE \
  PGOPTIONS PGTZ PGDATESTYLE PGSSLMODE PGCLIENTENCODING PGCONNECT_TIMEOUT PGAPPNAME

cbt_log() { printf '[pg] %s\n' "$*" >&2; }
cbt_die() { printf '[pg] error: %s\n' "$*" >&2; return 1; }

# Letters and digits only: safe in env files, connection texts and shell words alike.
cbt_random() {
  local n=$1 s=""
  while [ "${#s}" -lt "$n" ]; do
    s+=$(head -c 512 /dev/urandom | LC_ALL=C tr -dc 'A-Za-z0-9')
  done
  printf '%s' "${s:0:n}"
}

cbt_is_root() { [ "$(id -u)" -eq 0 ]; }

# Runs a command as the owner of the clusters.
cbt_pg_as_owner() {
  if cbt_is_root; then runuser -u postgres -- "$@"; else "$@"; fi
}

cbt_pg_chown() {
  if cbt_is_root; then chown postgres:postgres "$@"; fi
}

# The folder holding the clusters: <checkout>/.run/pg when the cluster owner can enter the
# checkout (every folder along its path), else a folder under /tmp named after the checkout.
cbt_pg_base() {
  mkdir -p "$CBT_ROOT/.run"
  if ! cbt_is_root || runuser -u postgres -- test -x "$CBT_ROOT/.run"; then
    printf '%s\n' "$CBT_ROOT/.run/pg"
  else
    printf '/tmp/cbt-pg-%s\n' "$(printf '%s' "$CBT_ROOT" | sha256sum | cut -c1-12)"
  fi
}

# cbt_pg_paths NAME: the folders of one cluster, without touching them.
cbt_pg_paths() {
  CBT_PG_NAME=$1
  CBT_PG_DIR=$(cbt_pg_base)/$CBT_PG_NAME
  CBT_PG_DATA=$CBT_PG_DIR/data
  CBT_PG_SOCK=$CBT_PG_DIR/sock
  CBT_PG_LOG=$CBT_PG_DIR/server.log
}

# cbt_pg_setup NAME DEFAULT_PORT: chooses the cluster and sets CBT_PG_* for the functions below.
cbt_pg_setup() {
  cbt_pg_paths "$1"
  CBT_PG_PORT=${CBT_PG_PORT:-$2}
  local base=${CBT_PG_DIR%/*}
  [ -x "$CBT_PG_BIN/postgres" ] || cbt_die "PostgreSQL 15 not found in $CBT_PG_BIN (run scripts/setup)" || return 1
  mkdir -p "$base"
  # A folder under /tmp could have been made by anyone: use it only when it is ours.
  local owner
  owner=$(stat -c %U "$base")
  if [ "$owner" != "$(id -un)" ] && [ "$owner" != postgres ]; then
    cbt_die "$base belongs to $owner; remove it or fix its owner"
    return 1
  fi
  mkdir -p "$CBT_PG_DIR" "$CBT_PG_SOCK"
  chmod 700 "$CBT_PG_DIR" "$CBT_PG_SOCK"
  cbt_pg_chown "$base" "$CBT_PG_DIR" "$CBT_PG_SOCK"

  # The superuser's password: CBT_PG_PASSWORD, else the one kept from before, else a new one.
  local pwfile=$CBT_PG_DIR/password
  if [ -n "${CBT_PG_PASSWORD:-}" ]; then
    :
  elif [ -s "$pwfile" ]; then
    CBT_PG_PASSWORD=$(head -n1 "$pwfile")
  else
    CBT_PG_PASSWORD=$(cbt_random 24)
  fi
  if [ ! -s "$pwfile" ] || [ "$(head -n1 "$pwfile")" != "$CBT_PG_PASSWORD" ]; then
    (umask 077 && printf '%s\n' "$CBT_PG_PASSWORD" >"$pwfile")
    cbt_pg_chown "$pwfile"
  fi
}

# Creates the cluster once; an existing one is reused as it stands.
cbt_pg_create() {
  if [ -s "$CBT_PG_DATA/PG_VERSION" ]; then
    local v
    v=$(cat "$CBT_PG_DATA/PG_VERSION")
    [ "$v" = 15 ] || cbt_die "$CBT_PG_DATA holds a PostgreSQL $v cluster, not 15; remove it" || return 1
    return 0
  fi
  # A half-made folder (initdb interrupted) is made again from scratch.
  rm -rf "$CBT_PG_DATA"
  cbt_log "creating the $CBT_PG_NAME cluster in $CBT_PG_DATA"
  if ! cbt_pg_as_owner "$CBT_PG_BIN/initdb" -D "$CBT_PG_DATA" -U postgres --pwfile="$CBT_PG_DIR/password" \
    --auth-local=trust --auth-host=scram-sha-256 -E UTF8 --locale=C.UTF-8 >"$CBT_PG_DIR/initdb.log" 2>&1; then
    cat "$CBT_PG_DIR/initdb.log" >&2
    rm -rf "$CBT_PG_DATA"
    cbt_die "initdb failed"
    return 1
  fi
  # Local socket (reachable only by root and the owner) trusted for the superuser; TCP only
  # from the loopback address, by password.
  cat >"$CBT_PG_DATA/pg_hba.conf" <<'EOF'
# TYPE  DATABASE  USER      ADDRESS        METHOD
local   all       postgres                 trust
host    all       all       127.0.0.1/32   scram-sha-256
EOF
  printf "\ninclude_if_exists = 'cbt.conf'\n" >>"$CBT_PG_DATA/postgresql.conf"
  cbt_pg_chown "$CBT_PG_DATA/pg_hba.conf" "$CBT_PG_DATA/postgresql.conf"
}

# True when the postmaster of our data folder is alive.
cbt_pg_running() {
  local pidfile=$CBT_PG_DATA/postmaster.pid pid
  [ -s "$pidfile" ] || return 1
  pid=$(head -n1 "$pidfile")
  [ -n "$pid" ] && [ -d "/proc/$pid" ] || return 1
  # After a crash the pid may belong to another process by now: it must be a postgres whose
  # working folder is our data folder.
  [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$(readlink -f "$CBT_PG_BIN/postgres")" ] || return 1
  [ "$(readlink "/proc/$pid/cwd" 2>/dev/null)" = "$(readlink -f "$CBT_PG_DATA")" ] || return 1
}

cbt_pg_quote_conf() { printf "'%s'" "${1//\'/\'\'}"; }

# Starts the cluster unless it runs already; CBT_PG_STARTED=1 tells that this shell started it
# (and cbt_pg_stop will stop it again).
cbt_pg_start() {
  cbt_pg_create || return 1
  if cbt_pg_running; then
    # Someone else started it: use it as it listens, leave it running.
    CBT_PG_PORT=$(sed -n 4p "$CBT_PG_DATA/postmaster.pid")
    cbt_log "the $CBT_PG_NAME cluster already runs on port $CBT_PG_PORT"
  else
    rm -f "$CBT_PG_DATA/postmaster.pid" "$CBT_PG_SOCK"/.s.PGSQL.*
    {
      echo "# Written by scripts/lib/pg.sh at every start."
      echo "listen_addresses = '127.0.0.1'"
      echo "port = $CBT_PG_PORT"
      echo "unix_socket_directories = $(cbt_pg_quote_conf "$CBT_PG_SOCK")"
      echo "max_connections = 300"
      if [ "$CBT_PG_NAME" = test ]; then
        # Throwaway data: durability buys nothing but time.
        echo "fsync = off"
        echo "synchronous_commit = off"
        echo "full_page_writes = off"
      else
        # An exam morning rewrites answer rows hundreds of times a second. The defaults (128 MB of
        # shared buffers, a checkpoint at every 1 GB of WAL) made a checkpoint start every minute,
        # and after each one every first touch of a page wrote the whole page into the WAL again.
        # A quarter of the memory (at most 4 GB), rarer checkpoints and compressed page images
        # keep the WAL and its flushes small; every commit is still flushed before it is answered.
        local mem_mb
        mem_mb=$(awk '/^MemTotal:/ { print int($2 / 1024) }' /proc/meminfo 2>/dev/null || echo 0)
        mem_mb=$((mem_mb / 4))
        [ "$mem_mb" -le 4096 ] || mem_mb=4096
        [ "$mem_mb" -ge 128 ] || mem_mb=128
        echo "shared_buffers = ${mem_mb}MB"
        echo "max_wal_size = 8GB"
        echo "min_wal_size = 1GB"
        echo "checkpoint_timeout = 15min"
        echo "checkpoint_completion_target = 0.9"
        echo "wal_compression = lz4"
      fi
    } >"$CBT_PG_DATA/cbt.conf"
    cbt_pg_chown "$CBT_PG_DATA/cbt.conf"
    # A port taken for a moment (or a socket of a stopped cluster not yet gone) passes: the start
    # is tried again, a few times, before giving up.
    local attempt=1 attempts=${CBT_PG_START_ATTEMPTS:-5}
    until cbt_pg_as_owner "$CBT_PG_BIN/pg_ctl" -D "$CBT_PG_DATA" -l "$CBT_PG_LOG" -w -t 60 -s start; do
      if [ "$attempt" -ge "$attempts" ]; then
        tail -n 30 "$CBT_PG_LOG" >&2 || true
        cbt_die "the $CBT_PG_NAME cluster did not start after $attempts attempts (port $CBT_PG_PORT busy?)"
        return 1
      fi
      cbt_log "the $CBT_PG_NAME cluster did not start on port $CBT_PG_PORT (attempt $attempt of $attempts); trying again"
      attempt=$((attempt + 1))
      sleep "$attempt"
      rm -f "$CBT_PG_DATA/postmaster.pid" "$CBT_PG_SOCK"/.s.PGSQL.*
    done
    CBT_PG_STARTED=1
    cbt_log "started the $CBT_PG_NAME cluster on 127.0.0.1:$CBT_PG_PORT"
  fi
  # Keeps the role in line with the password of this run (it may have been given anew).
  printf "ALTER ROLE postgres PASSWORD :'pw';\n" | cbt_pg_psql -d postgres -v pw="$CBT_PG_PASSWORD"
}

# Stops the cluster if this shell started it ("force" stops it in any case).
cbt_pg_stop() {
  if [ "${1:-}" != force ] && [ "$CBT_PG_STARTED" != 1 ]; then return 0; fi
  CBT_PG_STARTED=0
  if cbt_pg_running; then
    cbt_pg_as_owner "$CBT_PG_BIN/pg_ctl" -D "$CBT_PG_DATA" -m fast -w -t 60 -s stop || true
    cbt_log "stopped the $CBT_PG_NAME cluster"
  fi
}

# psql as the superuser over the cluster's own socket; notices ("already exists, skipping" of the
# idempotent loads) are left out.
cbt_pg_psql() {
  PGOPTIONS='-c client_min_messages=warning' "$CBT_PG_BIN/psql" -X -q -v ON_ERROR_STOP=1 -h "$CBT_PG_SOCK" -p "$CBT_PG_PORT" -U postgres "$@"
}

cbt_pg_db_exists() {
  [ "$(printf "SELECT 1 FROM pg_database WHERE datname = :'db';\n" |
    cbt_pg_psql -d postgres -tA -v db="$1")" = 1 ]
}

cbt_pg_ensure_db() {
  cbt_pg_db_exists "$1" && return 0
  printf 'CREATE DATABASE :"db";\n' | cbt_pg_psql -d postgres -v db="$1"
}

cbt_pg_recreate_db() {
  printf 'DROP DATABASE IF EXISTS :"db" WITH (FORCE);\nCREATE DATABASE :"db";\n' |
    cbt_pg_psql -d postgres -v db="$1"
}

# Loads db/schema.sql and then db/seed.sql; both are idempotent, so a database that holds them
# already is left as it is.
cbt_pg_load() {
  local f
  for f in "$CBT_ROOT/db/schema.sql" "$CBT_ROOT/db/seed.sql"; do
    if [ ! -f "$f" ]; then
      cbt_log "no ${f#"$CBT_ROOT"/}, skipped"
      continue
    fi
    cbt_pg_psql -d "$1" -f "$f" || { cbt_die "loading ${f#"$CBT_ROOT"/} into $1 failed"; return 1; }
  done
}

# The CBT_TEST_DB_* contract of the tests, as export lines.
cbt_pg_test_exports() {
  printf 'export CBT_TEST_DB_HOST=127.0.0.1\n'
  printf 'export CBT_TEST_DB_PORT=%q\n' "$CBT_PG_PORT"
  printf 'export CBT_TEST_DB_USER=postgres\n'
  printf 'export CBT_TEST_DB_PASS=%q\n' "$CBT_PG_PASSWORD"
  printf 'export CBT_TEST_DB_NAME=%q\n' "$1"
  printf 'export CBT_TEST_PG_SOCKET_DIR=%q\n' "$CBT_PG_SOCK"
}

cbt_pg_main() {
  set -euo pipefail
  local cmd=${1:-}
  [ $# -gt 0 ] && shift
  local name db port
  case "$cmd" in
    *-test) name=test db=cbt_test port=$CBT_PG_TEST_PORT_DEFAULT ;;
    *-run) name=run db=cbt port=$CBT_PG_RUN_PORT_DEFAULT ;;
    status)
      for name in run test; do
        (cbt_pg_paths "$name" && if cbt_pg_running; then
          echo "$name: running on port $(sed -n 4p "$CBT_PG_DATA/postmaster.pid") ($CBT_PG_DIR)"
        else echo "$name: stopped ($CBT_PG_DIR)"; fi)
      done
      return 0 ;;
    *) sed -n '9,16p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2; return 2 ;;
  esac
  cbt_pg_setup "$name" "$port"
  case "$cmd" in
    start-*|reset-*)
      cbt_pg_start
      if [[ $cmd == reset-* ]]; then cbt_pg_recreate_db "$db"; else cbt_pg_ensure_db "$db"; fi
      cbt_pg_load "$db"
      cbt_pg_test_exports "$db"
      cbt_log "left running; stop it with: scripts/lib/pg.sh stop-$name" ;;
    stop-*) cbt_pg_stop force ;;
    psql-*)
      cbt_pg_running || cbt_die "the $name cluster is not running (scripts/lib/pg.sh start-$name)"
      CBT_PG_PORT=$(sed -n 4p "$CBT_PG_DATA/postmaster.pid")
      cbt_pg_psql -d "$db" "$@" ;;
    *) sed -n '9,16p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2; return 2 ;;
  esac
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  cbt_pg_main "$@"
fi
