#!/usr/bin/env bash
# AI chat streams through the Release server to a fake provider on loopback: the delay the server
# adds per event, its memory per stream and the envelope route's requests per second beside the
# streams (see bench/prompt_stream_bench.cpp for what is printed and its BENCH_* settings).
#   bench/prompt_stream.sh
# Builds cbt-server and the benchmark in build-rel, starts the test cluster (CBT_PG_PORT as for
# scripts/test; it is left running, as scripts/lib/pg.sh start-test does) and runs the benchmark.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C build-rel -j"${BENCH_JOBS:-3}" cbt-server prompt_stream_bench
eval "$(scripts/lib/pg.sh start-test)"
ulimit -n 65536 2>/dev/null || true
exec build-rel/prompt_stream_bench build-rel/cbt-server
