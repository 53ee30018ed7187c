#!/usr/bin/env bash
# make bench-http: the same ~1 KiB page (one parameter echoed) served by
# tbhost serve (default and keep-attached mode), by a servlet in Jetty 9 and
# by the JDK's com.sun.net.httpserver, each a process of its own with the
# same Java heap, measured with wrk at 1, 16 and 64 connections, the servers
# taking turns at each connection count. Prints the table and writes it to
# BUILD_DIR/bench-http/table.md.
#
# Usage: bench/http/run.sh BUILD_DIR
# Settings (environment): BENCH_SECONDS (10) per run, BENCH_WARMUP (3)
# seconds of load before each run, BENCH_HEAP (256m), BENCH_CONNECTIONS
# ("1 16 64"), BENCH_SERVERS ("serve serve-kept jetty jdk").
set -u
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
out=$build/bench-http
seconds=${BENCH_SECONDS:-10}
warmup=${BENCH_WARMUP:-3}
heap=${BENCH_HEAP:-256m}
connections=${BENCH_CONNECTIONS:-"1 16 64"}
servers=${BENCH_SERVERS:-"serve serve-kept jetty jdk"}
java_bin=$(dirname "$(readlink -f "$(command -v javac)")")
jetty_cp=""
for jar in jetty9-server jetty9-servlet jetty9-http jetty9-io jetty9-util jetty9-security servlet-api; do
  jetty_cp=$jetty_cp:/usr/share/java/$jar.jar
done
jetty_cp=${jetty_cp#:}

for tool in wrk "$java_bin/java"; do
  command -v "$tool" >/dev/null || { echo "bench-http: $tool is missing" >&2; exit 2; }
done
[ -x "$build/host/tbhost" ] || { echo "bench-http: $build/host/tbhost is missing" >&2; exit 2; }

rm -rf "$out" && mkdir -p "$out/classes" "$out/site" "$out/logs"
"$java_bin/javac" -nowarn --release 17 -cp "$build/Bin/tolbry.jar:$jetty_cp" -d "$out/classes" \
  "$here"/*.java || exit 2
(cd "$out/classes" && "$java_bin/jar" cf "$out/site/bench.BenchRenderer.jar" bench/BenchPage.class \
  bench/BenchRenderer.class) || exit 2

server_pid=""
stop_server() {
  if [ -n "$server_pid" ]; then
    kill -TERM "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
    server_pid=""
  fi
}
trap stop_server EXIT

# start_server NAME: starts it on a free port; sets server_pid and port.
start_server() {
  local name=$1 log=$out/logs/$1.log
  port=""
  case $name in
    serve|serve-kept)
      local kept=""
      [ "$name" = serve-kept ] && kept=--keep-attached
      "$build/host/tbhost" serve "$out/site" --port 0 --quiet --no-watch $kept \
        --initial-heap "$heap" --max-heap "$heap" >"$log" 2>&1 &
      server_pid=$! ;;
    jetty)
      "$java_bin/java" -Xms$heap -Xmx$heap -cp "$out/classes:$jetty_cp" bench.JettyBench 0 \
        >"$log" 2>&1 &
      server_pid=$! ;;
    jdk)
      "$java_bin/java" -Xms$heap -Xmx$heap -cp "$out/classes" bench.JdkBench 0 >"$log" 2>&1 &
      server_pid=$! ;;
  esac
  for _ in $(seq 1 600); do
    port=$(sed -n -e 's/.*on http:\/\/127\.0\.0\.1:\([0-9]*\)\/.*/\1/p' -e 's/^port \([0-9]*\)$/\1/p' \
      "$log" | head -n 1)
    [ -n "$port" ] && return 0
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "bench-http: $name did not start:" >&2
  cat "$log" >&2
  return 1
}

# In microseconds: a wrk latency such as 512.00us, 1.20ms or 2.00s.
micros() {
  awk -v t="$1" 'BEGIN {
    v = t + 0
    if (t ~ /us$/) print v; else if (t ~ /ms$/) print v * 1000;
    else if (t ~ /m$/) print v * 60000000; else if (t ~ /s$/) print v * 1000000; else print v }'
}

rows=$out/rows.txt
: >"$rows"
for c in $connections; do
  threads=$(( c < 4 ? c : 4 ))
  for name in $servers; do
    start_server "$name" || exit 1
    url="http://127.0.0.1:$port/render/BenchRenderer?name=Ada"
    curl -s "$url" >"$out/logs/$name.page" || true
    wrk -t "$threads" -c "$c" -d "${warmup}s" "$url" >/dev/null 2>&1
    wrk -t "$threads" -c "$c" -d "${seconds}s" --latency "$url" >"$out/logs/$name-$c.wrk" 2>&1
    rss_kib=$(awk '/^VmHWM:/ {print $2}' "/proc/$server_pid/status")
    stop_server
    report=$out/logs/$name-$c.wrk
    rps=$(awk '/^Requests\/sec:/ {print $2}' "$report")
    p50=$(awk '$1 == "50%" {print $2}' "$report")
    p99=$(awk '$1 == "99%" {print $2}' "$report")
    max=$(awk '$1 == "Latency" {print $4}' "$report")
    errors=$(grep -E 'Non-2xx|Socket errors' "$report" | tr -s ' ' | tr '\n' ';')
    echo "$c $name $rps $(micros "$p50") $(micros "$p99") $(micros "$max") $rss_kib ${errors:-none}" >>"$rows"
    echo "bench-http: $c connection(s), $name: $rps requests/s" >&2
  done
done

# The table, with each serve row's ratio to Jetty's at the same count.
awk -v seconds="$seconds" -v heap="$heap" '
  { c[NR] = $1; n[NR] = $2; rps[NR] = $3; p50[NR] = $4; p99[NR] = $5; max[NR] = $6; rss[NR] = $7
    err[NR] = $8; for (i = 9; i <= NF; i++) err[NR] = err[NR] " " $i
    if ($2 == "jetty") { jr[$1] = $3; jp[$1] = $5 } }
  END {
    printf "| connections | server | requests/s | p50 ms | p99 ms | max ms | peak RSS MiB | vs Jetty: requests/s, p99 | errors |\n"
    printf "|---|---|---|---|---|---|---|---|---|\n"
    for (i = 1; i <= NR; i++) {
      ratio = "-"
      if (n[i] != "jetty" && jr[c[i]] > 0) ratio = sprintf("%.2fx, %.2fx", rps[i] / jr[c[i]], p99[i] / jp[c[i]])
      printf "| %s | %s | %.0f | %.3f | %.3f | %.1f | %.0f | %s | %s |\n", c[i], n[i], rps[i],
             p50[i] / 1000, p99[i] / 1000, max[i] / 1000, rss[i] / 1024, ratio, err[i]
    }
    printf "\nwrk %s s a run after a warm-up, on 127.0.0.1; Java heap %s for every server.\n", seconds, heap
  }' "$rows" | tee "$out/table.md"
