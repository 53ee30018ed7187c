#!/bin/bash
# The redeploy check: ten libraries from Debian as services, each exited and
# initialised again ROUNDS times by tbhost (`tbhost command ... --reload`) in
# the default mode and in keep-attached mode, with the library's leak check
# on; one row of a table per run. A missing package, a service that does not
# compile, a server that does not start or a run that fails or hangs gives
# its row a reason; the other rows still run.
#
# Usage: redeploy/run.sh BUILD_DIR
# Environment (all optional):
#   REDEPLOY_ROUNDS      reloads per run (default 50: 51 rounds)
#   REDEPLOY_JOBS        runs at once (default 4)
#   REDEPLOY_SETTLE      tbhost --settle, seconds (default: tbhost's, the library's
#                        grace period for its reports and 2 s more)
#   REDEPLOY_TIMEOUT     seconds after which a run is killed (default 300)
#   REDEPLOY_ONLY        only the rows whose name holds one of these words
#   REDEPLOY_VM_OPTIONS  more VM options for every run (tbhost --vm-options)
#   REDEPLOY_TBHOST_ARGS more tbhost options for every run (e.g. --no-gc)

set -u

build=$(cd "${1:-build}" && pwd) || exit 2
source_dir=$(cd "$(dirname "$0")" && pwd)
out=$build/redeploy
rounds=${REDEPLOY_ROUNDS:-50}
jobs=${REDEPLOY_JOBS:-4}
settle=${REDEPLOY_SETTLE:-}
run_timeout=${REDEPLOY_TIMEOUT:-300}
only=${REDEPLOY_ONLY:-}
tbhost=$build/host/tbhost
tolbry=$build/Bin/tolbry.jar
jars=/usr/share/java

# The rows: name|the service's folder and class, then the shared sources it
# is compiled with|Debian packages|jars of /usr/share/java. Debian's jars
# name their dependencies in their manifests with absolute paths, which a
# service's loader would follow to jars outside the service; every jar a
# service needs is listed here and linked into its folder.
rows='PostgreSQL through HikariCP|hikaricp/PostgresHikari common/WordTable|libhikaricp-java libpostgresql-jdbc-java libslf4j-java postgresql|HikariCP.jar postgresql.jar slf4j-api.jar slf4j-nop.jar
sqlite-jdbc|sqlite/SqliteJdbc common/WordTable|libxerial-sqlite-jdbc-java libxerial-sqlite-jdbc-jni|sqlite-jdbc.jar
H2|h2/H2Database common/WordTable|libh2-java|h2.jar
Quartz|quartz/QuartzScheduler|libquartz2-java libslf4j-java|quartz2.jar slf4j-api.jar slf4j-nop.jar
Guava|guava/GuavaCaches|libguava-java|guava.jar
Log4j2|log4j2/Log4j2Logging common/LogLines|liblog4j2-java|log4j-api.jar log4j-core.jar
Logback with SLF4J|logback/LogbackLogging common/LogLines|liblogback-java libslf4j-java|slf4j-api.jar logback-core.jar logback-classic.jar
Netty|netty/NettyEcho|libnetty-java|netty-common.jar netty-buffer.jar netty-resolver.jar netty-transport.jar netty-codec.jar netty-handler.jar
Rhino|rhino/RhinoScripts|librhino-java|rhino.jar
Jackson on the shared pool|jackson/JacksonOnPool|libjackson2-databind-java libjackson2-core-java libjackson2-annotations-java|jackson-databind.jar jackson-core.jar jackson-annotations.jar'
modes='default keep-attached'

say() { printf '%s\n' "$*"; }

selected() {  # selected NAME: true when REDEPLOY_ONLY is empty or names it
  [ -z "$only" ] && return 0
  local word
  for word in $only; do
    case "$1" in *"$word"*) return 0 ;; esac
  done
  return 1
}

slug() { printf '%s' "${1%%/*}"; }

# --- what is needed --------------------------------------------------------

if [ ! -x "$tbhost" ] || [ ! -f "$tolbry" ]; then
  say "redeploy-check: no tbhost or tolbry.jar in $build; build first (make build)" >&2
  exit 2
fi
java_home=${JAVA_HOME:-$(dirname "$(dirname "$(readlink -f "$(command -v javac)")")")}
javac=$java_home/bin/javac
if [ ! -x "$javac" ]; then
  say "redeploy-check: no javac (JAVA_HOME or the PATH)" >&2
  exit 2
fi

rm -rf "$out"
mkdir -p "$out/logs" "$out/services" "$out/rows" "$out/work"
install_log=$out/logs/install.log
: > "$install_log"

# Installs the Debian packages of the selected rows that are missing, one
# at a time, so that one that cannot be had leaves the others.
missing=""
while IFS='|' read -r name sources packages row_jars; do
  selected "$name" || continue
  for package in $packages; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
      case " $missing " in *" $package "*) ;; *) missing="$missing $package" ;; esac
    fi
  done
done <<< "$rows"
if [ -n "$missing" ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo -n"
  say "Installing missing packages:$missing (log: $install_log)"
  $sudo apt-get update >> "$install_log" 2>&1
  for package in $missing; do
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "$package" \
      >> "$install_log" 2>&1 || say "  $package could not be installed"
  done
fi

# --- PostgreSQL on loopback, for the HikariCP row -------------------------

pg_url=""
pg_problem=""
pg_data=""
pg_ctl=""
pg_as=""
stop_postgres() {
  if [ -n "$pg_data" ] && [ -n "$pg_ctl" ]; then
    $pg_as "$pg_ctl" -D "$pg_data/data" -m fast -w stop > /dev/null 2>&1
    rm -rf "$pg_data"
    pg_data=""
  fi
}
trap stop_postgres EXIT
trap 'exit 130' INT TERM

start_postgres() {
  local bin port log
  bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
  if [ -z "$bin" ] || [ ! -x "$bin/initdb" ]; then
    pg_problem="no PostgreSQL server (package postgresql)"
    return
  fi
  pg_ctl=$bin/pg_ctl
  pg_data=$(mktemp -d /tmp/tbjava-redeploy-pg.XXXXXX)
  log=$out/logs/postgresql.log
  : > "$log"
  if [ "$(id -u)" -eq 0 ]; then
    # The server refuses to run as root: it runs as an unprivileged user.
    if ! id postgres > /dev/null 2>&1; then
      pg_problem="running as root, and there is no user postgres to run the server as"
      return
    fi
    chown postgres "$pg_data" "$log"
    pg_as="runuser -u postgres --"
  fi
  if ! $pg_as "$bin/initdb" -D "$pg_data/data" -U tbjava -A trust --no-sync >> "$log" 2>&1; then
    pg_problem="initdb failed (see logs/postgresql.log)"
    return
  fi
  # A free loopback port.
  for port in $(seq $((20000 + $$ % 20000)) $((20019 + $$ % 20000))); do
    (: < "/dev/tcp/127.0.0.1/$port") 2> /dev/null || break
  done
  if ! $pg_as "$pg_ctl" -D "$pg_data/data" -l "$log" -w -t 60 \
      -o "-c listen_addresses=127.0.0.1 -p $port -k $pg_data -c fsync=off" start > /dev/null 2>&1; then
    pg_problem="the PostgreSQL server did not start (see logs/postgresql.log)"
    return
  fi
  pg_url="jdbc:postgresql://127.0.0.1:$port/postgres"
}

# --- the services ----------------------------------------------------------

# prepare SOURCES PACKAGES JARS: compiles the service (the first of SOURCES,
# with the others) into $out/services/SLUG with links to its jars; prints the
# reason and fails when it cannot.
prepare() {
  local sources=$1 packages=$2 row_jars=$3 path dir classpath jar package source absent=""
  local files=()
  path=${sources%% *}
  dir=$out/services/$(slug "$path")
  mkdir -p "$dir"
  classpath=$tolbry
  for jar in $row_jars; do
    if [ ! -f "$jars/$jar" ]; then
      for package in $packages; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
          absent="$absent $package"
      done
      printf 'no %s%s' "$jars/$jar" "${absent:+ (not installed:$absent; see logs/install.log)}"
      return 1
    fi
    ln -sf "$jars/$jar" "$dir/$jar"
    classpath=$classpath:$jars/$jar
  done
  # Resources beside the source go into the service's folder too.
  find "$source_dir/services/$(slug "$path")" -maxdepth 1 -type f ! -name '*.java' \
    -exec cp {} "$dir/" \;
  for source in $sources; do files+=("$source_dir/services/$source.java"); done
  if ! "$javac" --release 17 -Xlint:all,-processing,-classfile,-path -Werror -cp "$classpath" \
      -d "$dir" "${files[@]}" > "$out/logs/$(slug "$path")-javac.log" 2>&1; then
    printf 'the service does not compile: %s' \
      "$(grep -m 1 -E 'error|warning' "$out/logs/$(slug "$path")-javac.log")"
    return 1
  fi
}

# The parameters of a row's service in one mode.
parameters() {
  local path=$1 mode=$2
  case "$(slug "$path")" in
    hikaricp) printf '%s\n' -p "url=$pg_url" -p user=tbjava -p "table=redeploy_${mode//-/_}" ;;
    sqlite) printf '%s\n' -p "file=$out/work/sqlite-$mode.db" ;;
    log4j2|logback) printf '%s\n' -p "file=$out/work/$(slug "$path")-$mode.log" ;;
  esac
}

# --- one run, summed up in one row -----------------------------------------

# A table cell: no tab (the separator of the row files), no bare "|".
cell() { printf '%s' "$1" | tr '\t' ' ' | sed 's/|/\\|/g'; }

# The library's reports in a log, grouped: the finding without the service's
# name, numbers as N (not digits within a name, as in log4j), most frequent
# first: "51x thread "x-N" is still running".
reports() {
  grep -E '^\*\*\* .* \*\*\*$' "$1" |
    sed -E 's/^\*\*\* //; s/ \*\*\*$//; s/^Service "[^"]*" \([^)]*\)( left behind)?:? //; s/(^|[^A-Za-z0-9])[0-9]+/\1N/g' |
    sort | uniq -c | sort -rn |
    awk 'NR <= 4 { printf "%s%dx %s", (NR > 1 ? "; " : ""), $1, substr($0, index($0, $2)) }
         NR > 4 { more++ }
         END { if (more) printf "; %d more kinds", more; if (NR == 0) printf "none" }'
}

# The first failed step of a log: its line and, when the reason has causes,
# the last of them, which is the root.
first_failure() {
  awk '!found && /(^|: )FAILED: / { found = 1; sub(/^\[[0-9]+\] /, ""); text = $0; next }
       found && /^ / { if ($1 == "Caused") cause = $0; next }
       found { exit }
       END { sub(/^ +/, "", cause); print substr(text, 1, 400) (cause != "" ? " ... " substr(cause, 1, 200) : "") }' "$1"
}

# run_row NAME PATH MODE: writes $out/rows/SLUG-MODE, the cells of its row.
run_row() {
  local name=$1 path=$2 mode=$3 key log status rounds_cell loaders growth descriptors
  key=$(slug "$path")-$mode
  log=$out/logs/$key.log
  local args=(command "$out/services/$path" --repeat 8 --threads 4 --reload "$rounds"
              --max-heap 512m --vm-option -Dtbjava.checkLeaks=true)
  [ -n "$settle" ] && args+=(--settle "$settle")
  [ "$mode" = keep-attached ] && args+=(--keep-attached)
  [ -n "${REDEPLOY_VM_OPTIONS:-}" ] && args+=(--vm-options "$REDEPLOY_VM_OPTIONS")
  # shellcheck disable=SC2206
  [ -n "${REDEPLOY_TBHOST_ARGS:-}" ] && args+=(${REDEPLOY_TBHOST_ARGS})
  local extra
  mapfile -t extra < <(parameters "$path" "$mode")
  args+=("${extra[@]}")
  local started=$SECONDS
  timeout -k 10 "$run_timeout" "$tbhost" "${args[@]}" > "$log" 2>&1 < /dev/null
  status=$?
  local took=$((SECONDS - started))
  rounds_cell=$(sed -n -E 's/^rounds: ([0-9]+ of [0-9]+) ok$/\1/p' "$log" | tail -n 1)
  if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
    rounds_cell="did not end within $run_timeout s (killed in round $(grep -c '^round ' "$log"))${rounds_cell:+; $rounds_cell}"
  elif [ -z "$rounds_cell" ]; then
    rounds_cell="tbhost ended with status $status after $(grep -c '^round ' "$log") rounds: $(tail -n 1 "$log" | cut -c 1-120)"
  elif [ "${rounds_cell%% *}" != "${rounds_cell##* }" ]; then
    rounds_cell="$rounds_cell; the first failure: $(first_failure "$log")"
  fi
  loaders=$(sed -n -E 's/^service class loaders alive .* after round [0-9]+: (.*)$/\1/p' "$log" | tail -n 1)
  growth=$(sed -n -E 's/^growth from round 1 to round [0-9]+: loaded classes ([-+][0-9]+|unknown).*$/\1/p' "$log")
  descriptors=$(sed -n -E 's/^growth from .*, open descriptors ([-+][0-9]+|unknown).*$/\1/p' "$log")
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s s\n' "$(cell "$name")" "$mode" "$(cell "$rounds_cell")" \
    "${loaders:--}" "${growth:--}" "${descriptors:--}" "$(cell "$(reports "$log")")" "$took" \
    > "$out/rows/$key"
  say "  $name, $mode: $rounds_cell, loaders left ${loaders:--} ($took s)"
}

# A row that could not run, with its reason.
failed_row() {
  local name=$1 path=$2 mode=$3 reason=$4
  printf '%s\t%s\t%s\t-\t-\t-\t-\t-\n' "$(cell "$name")" "$mode" "$(cell "not run: $reason")" \
    > "$out/rows/$(slug "$path")-$mode"
  say "  $name, $mode: not run: $reason"
}

# --- the check -------------------------------------------------------------

if selected 'PostgreSQL through HikariCP'; then
  start_postgres
fi

say "Redeploying each library $rounds times in each mode, $jobs runs at once (logs: $out/logs)"
running=0
while IFS='|' read -r name sources packages row_jars; do
  selected "$name" || continue
  path=${sources%% *}
  reason=$(prepare "$sources" "$packages" "$row_jars")
  if [ -z "$reason" ] && [ "$(slug "$path")" = hikaricp ] && [ -z "$pg_url" ]; then
    reason=$pg_problem
  fi
  for mode in $modes; do
    if [ -n "$reason" ]; then
      failed_row "$name" "$path" "$mode" "$reason"
      continue
    fi
    if [ "$running" -ge "$jobs" ]; then
      wait -n
      running=$((running - 1))
    fi
    run_row "$name" "$path" "$mode" &
    running=$((running + 1))
  done
done <<< "$rows"
wait

table=$out/table.md
# The wait before the figures, as tbhost says it.
wait_text=$(sed -n -E 's/^service class loaders alive (.*) after round [0-9]+: .*$/\1/p' \
  "$out"/logs/*-default.log "$out"/logs/*-keep-attached.log 2>/dev/null | head -n 1)
{
  say "Run of $(date -u '+%Y-%m-%d %H:%M UTC') on $(git -C "$source_dir" rev-parse --short HEAD 2>/dev/null || echo '?'):" \
      "$rounds reloads ($((rounds + 1)) rounds) of 8 commands on 4 threads, figures ${wait_text:-?} after their round," \
      "-Dtbjava.checkLeaks=true${REDEPLOY_VM_OPTIONS:+ $REDEPLOY_VM_OPTIONS}${REDEPLOY_TBHOST_ARGS:+ $REDEPLOY_TBHOST_ARGS}."
  say ""
  say "| library | mode | rounds ok | loaders left | class growth | descriptor growth | reports | time |"
  say "|---|---|---|---|---|---|---|---|"
  while IFS='|' read -r name sources packages row_jars; do
    selected "$name" || continue
    for mode in $modes; do
      row=$out/rows/$(slug "$sources")-$mode
      if [ -f "$row" ]; then
        printf '| %s |\n' "$(sed 's/\t/ | /g' "$row")"
      else
        printf '| %s | %s | not run: the run left no result | - | - | - | - | - |\n' "$name" "$mode"
      fi
    done
  done <<< "$rows"
} > "$table"
say ""
cat "$table"
say ""
say "The table: $table"
