#!/usr/bin/env bash
# The exam morning with phone photos: a room of participants at an exam's pace (default 300,
# think 2-6 s) while BENCH_PHOTOS of them (default 30) send a 4000 x 3000 phone photo to an essay at
# the same moment, beside the same run without photos, on the server's default request threads
# and on 4 (BENCH_WORKER_SETS, default "default 4"). Each pair prints the save and sheet p99 with
# and without the photos, their ratio (target: at most 1.2, no save or sheet refused), and what
# became of the photos (stored, refused busy, refused by name). A few minutes in all; not a timed
# test. The photos go at BENCH_PHOTO_AT_SECONDS (40), when the sheet reloads of the room fall.
# Every BENCH_* setting of bench/exam_day.sh applies; CBT_PG_PORT as for scripts/run.
#   bench/exam_day_photos.sh
#   BENCH_PHOTOS=60 BENCH_WORKER_SETS=4 bench/exam_day_photos.sh
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

export BENCH_PARTICIPANTS=${BENCH_PARTICIPANTS:-300}
export BENCH_PROCTORS=${BENCH_PROCTORS:-10}
export BENCH_SAVES=${BENCH_SAVES:-20}
export BENCH_THINK=${BENCH_THINK:-2-6}
export BENCH_RAMP_SECONDS=${BENCH_RAMP_SECONDS:-10}
export BENCH_HTTP_CONNECTIONS=${BENCH_HTTP_CONNECTIONS:-400}
export BENCH_PHOTO_AT_SECONDS=${BENCH_PHOTO_AT_SECONDS:-40}
photos=${BENCH_PHOTOS:-30}
sets=${BENCH_WORKER_SETS:-default 4}

out=$(mktemp -d /tmp/cbt-exam-photos-XXXXXX)
trap 'rm -rf "$out"' EXIT

# p99 of a step from a run's table: the name fills the first 18 columns.
p99_of() { awk -v step="$2" 'substr($0, 1, 18) ~ "^" step " *$" { split(substr($0, 19), f, " "); print f[4] }' "$1"; }
errors_of() { awk -v step="$2" 'substr($0, 1, 18) ~ "^" step " *$" { split(substr($0, 19), f, " "); print f[2] }' "$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

summary=()
for set in $sets; do
  for n in 0 "$photos"; do
    log=$out/run-$set-$n.txt
    echo "[bench] threads $set, $n photos" >&2
    if [ "$set" = default ]; then
      (unset BENCH_WORKERS; BENCH_PHOTOS=$n bench/exam_day.sh) >"$log" 2>&1 || true
    else
      BENCH_WORKERS=$set BENCH_PHOTOS=$n bench/exam_day.sh >"$log" 2>&1 || true
    fi
    grep -E '^(save answer|sheet|photo|photos:|verdict)' "$log" >&2 || tail -n 5 "$log" >&2
  done
  base=$out/run-$set-0.txt
  with=$out/run-$set-$photos.txt
  line="threads $set:"
  for step in "save answer" "sheet \\(delta\\)" "sheet reload"; do
    a=$(p99_of "$with" "$step")
    b=$(p99_of "$base" "$step")
    line+=" $(echo "$step" | tr -d '\\') p99 ${a:-?} ms over ${b:-?} ms ($(ratio "${a:-0}" "${b:-0}")), errors $(errors_of "$with" "$step")/$(errors_of "$base" "$step");"
  done
  line+=" $(grep '^photos:.*stored' "$with" || echo 'photos: no figures')"
  summary+=("$line")
done
echo
printf '%s\n' "${summary[@]}"
