#!/usr/bin/env bash
# The exam morning, paired: this tree's server beside the server of another revision, measured in
# turns (this, other, this, other, ...) by the same load program (this tree's exam_day_bench) on
# the same database cluster, so that the only thing that differs between two runs is the server.
# Two checkouts each measured with its own scripts would each start a cluster of their own (its
# folder is named after the checkout) and a load program of their own: the comparison would then
# measure those as well.
#   bench/exam_day_paired.sh [REV]                  (REV: default eddddc4)
#   BENCH_PAIRS=2 BENCH_SAVES=12 bench/exam_day_paired.sh eddddc4
# BENCH_PAIRS (2) pairs of runs. Every other BENCH_* setting goes to each run as for
# bench/exam_day.sh. The other revision is checked out (detached) under .run/paired/REV and built
# there in Release; each run's output is kept in .run/paired/logs. Prints, per step, the p99 of every
# run and the ratio of this tree's mean p99 to the other's, then the errors, lost answers and server
# CPU of each run. Exits non-zero when a run fails to complete.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$(pwd -P)

rev=${1:-eddddc4}
pairs=${BENCH_PAIRS:-2}
jobs=${BENCH_JOBS:-3}
sha=$(git rev-parse --verify "$rev^{commit}")
other=$root/.run/paired/${sha:0:12}
logs=$root/.run/paired/logs
mkdir -p "$root/.run/paired" "$logs"

scripts/setup
if [ ! -d "$other/.git" ] && [ ! -f "$other/.git" ]; then
  git worktree add --detach "$other" "$sha" >/dev/null
fi
git -C "$other" checkout -q --detach "$sha"
cmake -S "$other" -B "$other/build-rel" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$other/build-rel" -j"$jobs" cbt-server
cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C build-rel -j"$jobs" cbt-server exam_day_bench

# A cluster made moments ago has no WAL segments to recycle: the first run would create each one
# anew while it writes, and pay for that beside the others. About a gigabyte of WAL is written and
# checkpointed first, so that every run finds its segments laid out.
(
  # shellcheck source=scripts/lib/pg.sh
  source scripts/lib/pg.sh
  cbt_pg_setup run "$CBT_PG_RUN_PORT_DEFAULT"
  cbt_pg_start
  printf '%s\n' 'DROP TABLE IF EXISTS cbt_wal_warmup;' \
    "CREATE TABLE cbt_wal_warmup AS SELECT repeat('x', 1000) AS t FROM generate_series(1, 1100000);" \
    'DROP TABLE cbt_wal_warmup;' 'CHECKPOINT;' | cbt_pg_psql -d postgres
  cbt_pg_stop
)

stamp=$(date -u +%Y%m%dT%H%M%SZ)
here_bin=$root/build-rel/cbt-server
other_bin=$other/build-rel/cbt-server
runs=()
status=0
for i in $(seq "$pairs"); do
  for side in this other; do
    bin=$here_bin
    [ "$side" = this ] || bin=$other_bin
    log=$logs/$stamp-$i-$side.txt
    echo "[paired] pair $i, $side ($bin)" >&2
    if ! BENCH_SERVER_BIN=$bin bench/exam_day.sh >"$log" 2>&1; then
      # A run that misses a latency target still counts; one without figures does not.
      grep -q '^verdict:' "$log" || { echo "[paired] run failed, see $log" >&2; status=1; }
    fi
    runs+=("$side:$log")
  done
done

python3 - "$rev" "${runs[@]}" <<'PY'
import re, sys
rev, runs = sys.argv[1], sys.argv[2:]
table, order, notes = {}, [], []
for spec in runs:
    side, path = spec.split(":", 1)
    text = open(path, encoding="utf-8", errors="replace").read()
    in_table = False
    for line in text.splitlines():
        if line.startswith("step ") and "p99 ms" in line:
            in_table = True
            continue
        if in_table:
            f = line.split()
            if len(f) < 7 or f[-1] not in ("met", "MISSED", "-"):
                in_table = False
                continue
            step = " ".join(f[:-6])
            if step not in order:
                order.append(step)
            table.setdefault(step, {}).setdefault(side, []).append((float(f[-3]), f[-1] != "-"))
    cpu = re.search(r"server ([0-9.]+) s \(([0-9.]+) cores", text)
    verdict = re.search(r"^verdict: .*$", text, re.M)
    answers = re.search(r"^answers: .*$", text, re.M)
    notes.append("%-5s %s | server %s cores | %s" % (side, verdict.group(0) if verdict else "no verdict",
                                                     cpu.group(2) if cpu else "?",
                                                     answers.group(0) if answers else "no answer check"))
sides = [s.split(":", 1)[0] for s in runs]
head = "  ".join("%8s" % ("%s%d" % ("new" if s == "this" else "old", sides[:k + 1].count(s)))
                 for k, s in enumerate(sides))
print("p99 ms per run (new = this tree, old = %s)" % rev)
print("%-18s %s  %9s" % ("step", head, "new/old"))
for step in order:
    got = table[step]
    cells, idx = [], {"this": 0, "other": 0}
    for s in sides:
        v = got.get(s, [])
        cells.append("%8.2f" % v[idx[s]][0] if idx[s] < len(v) else "%8s" % "-")
        idx[s] += 1
    new = [p for p, _ in got.get("this", [])]
    old = [p for p, _ in got.get("other", [])]
    ratio = (sum(new) / len(new)) / (sum(old) / len(old)) if new and old and sum(old) > 0 else float("nan")
    mine = any(m for _, m in got.get("this", []))
    print("%-18s %s  %8.3f%s" % (step, "  ".join(cells), ratio, " *" if mine else ""))
print("(* a participant step)")
for n in notes:
    print(n)
PY
exit "$status"
