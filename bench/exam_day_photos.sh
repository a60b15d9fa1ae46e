#!/usr/bin/env bash
# The exam morning with phone photos: a room of participants at an exam's pace (default 300,
# think 2-6 s) while BENCH_PHOTOS of them (default 30) send a 4000 x 3000 phone photo to an essay at
# the same moment, beside the same run without photos, on the server's default request threads
# and on 4 (BENCH_WORKER_SETS, default "default 4"). Each pair prints the save and sheet p99 with
# and without the photos, their ratio (target: at most 1.2, no save or sheet refused), and what
# became of the photos (stored, refused busy, refused by name). A few minutes in all; not a timed
# test. The photos go at BENCH_PHOTO_AT_SECONDS (40), when the sheet reloads of the room fall;
# BENCH_TRICKLED others (default 32) send a 1600 x 1200 photo at BENCH_TRICKLE_AT_SECONDS (60)
# whose body arrives over BENCH_TRICKLE_SECONDS (8), as phones on a school's Wi-Fi send them
# (target: all stored). The server's peak memory of each run beside the quiet run's, over the
# most uploads in flight at once, is the memory an upload in flight holds (target: at most 32 MiB).
# Every BENCH_* setting of bench/exam_day.sh applies (BENCH_PARSE_WORKERS sets PARSE_WORKERS);
# CBT_PG_PORT as for scripts/run.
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
export BENCH_TRICKLE_AT_SECONDS=${BENCH_TRICKLE_AT_SECONDS:-60}
photos=${BENCH_PHOTOS:-30}
trickled=${BENCH_TRICKLED:-32}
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
    t=0
    [ "$n" = 0 ] || t=$trickled
    echo "[bench] threads $set, $n photos, $t trickled" >&2
    if [ "$set" = default ]; then
      (unset BENCH_WORKERS; BENCH_PHOTOS=$n BENCH_TRICKLED=$t bench/exam_day.sh) >"$log" 2>&1 || true
    else
      BENCH_WORKERS=$set BENCH_PHOTOS=$n BENCH_TRICKLED=$t bench/exam_day.sh >"$log" 2>&1 || true
    fi
    grep -E '^(save answer|sheet|photo|photos:|trickled:|uploads in flight|server memory|verdict)' "$log" >&2 ||
      tail -n 5 "$log" >&2
  done
  base=$out/run-$set-0.txt
  with=$out/run-$set-$photos.txt
  line="threads $set:"
  for step in "save answer" "sheet \\(delta\\)" "sheet reload"; do
    a=$(p99_of "$with" "$step")
    b=$(p99_of "$base" "$step")
    line+=" $(echo "$step" | tr -d '\\') p99 ${a:-?} ms over ${b:-?} ms ($(ratio "${a:-0}" "${b:-0}")), errors $(errors_of "$with" "$step")/$(errors_of "$base" "$step");"
  done
  line+=" $(grep '^photos:.*stored' "$with" || echo 'photos: no figures');"
  line+=" $(grep '^trickled:.*stored' "$with" || echo 'trickled: no figures');"
  peak_with=$(awk '/^server memory: peak/ { print $4 }' "$with")
  peak_base=$(awk '/^server memory: peak/ { print $4 }' "$base")
  flight=$(awk '/^uploads in flight: at most/ { print $6 }' "$with")
  line+=" memory: peak ${peak_with:-?} MiB over the quiet run's ${peak_base:-?} MiB with at most ${flight:-?} uploads in flight:"
  line+=" $(awk -v a="${peak_with:-0}" -v b="${peak_base:-0}" -v n="${flight:-0}" 'BEGIN { if (n > 0) printf "%.1f", (a - b) / n; else print "-" }') MiB an upload (target at most 32)"
  summary+=("$line")
done
echo
printf '%s\n' "${summary[@]}"
