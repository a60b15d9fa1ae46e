#!/usr/bin/env bash
# The exam morning at the server's open-file limit: a room of participants (default 150, think
# 2-6 s, each with his websocket) against a server started under `ulimit -n BENCH_SERVER_NOFILE`
# (default 512), once while bench/idle_holder.py holds BENCH_IDLE kept-alive connections idle from
# before the exam to its end (default 700, more than the limit itself) and once without them.
# Prints the p99 of the saves, the sheet and the sign-in of both runs, their errors, the answers
# lost (target: save p99 under 1000 ms with the idle connections, no answer lost, no error) and
# what became of the idle connections. Every BENCH_* setting of bench/exam_day.sh applies;
# CBT_PG_PORT as for scripts/run.
#   bench/exam_day_idle.sh
#   BENCH_IDLE=2000 BENCH_SERVER_NOFILE=1024 bench/exam_day_idle.sh
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

export BENCH_PARTICIPANTS=${BENCH_PARTICIPANTS:-150}
export BENCH_PROCTORS=${BENCH_PROCTORS:-10}
export BENCH_SAVES=${BENCH_SAVES:-20}
export BENCH_THINK=${BENCH_THINK:-2-6}
export BENCH_RAMP_SECONDS=${BENCH_RAMP_SECONDS:-10}
export BENCH_HTTP_CONNECTIONS=${BENCH_HTTP_CONNECTIONS:-64}
export BENCH_SERVER_NOFILE=${BENCH_SERVER_NOFILE:-512}
idle=${BENCH_IDLE:-700}

out=$(mktemp -d /tmp/cbt-exam-idle-XXXXXX)
trap 'rm -rf "$out"' EXIT

# A step's column from a run's table: the name fills the first 18 columns.
col_of() { awk -v step="$2" -v col="$3" 'substr($0, 1, 18) ~ "^" step " *$" { split(substr($0, 19), f, " "); print f[col] }' "$1"; }

for n in 0 "$idle"; do
  echo "[bench] open-file limit $BENCH_SERVER_NOFILE, $n idle connections" >&2
  BENCH_IDLE=$n bench/exam_day.sh >"$out/run-$n.txt" 2>&1 || true
  grep -E '^(save answer|sheet|sign-in|idle connections|answers:|run:|server log|verdict)' "$out/run-$n.txt" >&2 ||
    tail -n 5 "$out/run-$n.txt" >&2
done
echo
for step in "sign-in" "sheet \\(delta\\)" "save answer"; do
  name=$(echo "$step" | tr -d '\\')
  printf '%-14s p99 %8s ms with %s idle, %8s ms without; errors %s / %s\n' "$name" \
    "$(col_of "$out/run-$idle.txt" "$step" 4)" "$idle" "$(col_of "$out/run-0.txt" "$step" 4)" \
    "$(col_of "$out/run-$idle.txt" "$step" 2)" "$(col_of "$out/run-0.txt" "$step" 2)"
done
grep -h '^answers:' "$out/run-$idle.txt" "$out/run-0.txt" || true
grep -h '^idle connections' "$out/run-$idle.txt" || true
grep -h 'client connections at the most' "$out/run-$idle.txt" | head -n 3 || true
