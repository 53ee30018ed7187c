#!/bin/sh
# Runs tbhost over the examples and prints a short transcript: a heading per
# step, the command line, what tbhost printed (standard output and error) and
# its exit status. Fails when a step ends with another status than expected.
# The command lines can be pasted into a shell, from any folder, once the
# build's host folder is on the PATH as the first lines say: paths are full
# and arguments quoted where the shell needs it.
#
# Usage: examples/demo.sh [BUILD_DIR]   (default: build)

set -u
if ! build=$(cd "${1:-build}" 2>/dev/null && pwd); then
  echo "demo: ${1:-build} is missing; build first (make build)" >&2
  exit 2
fi
tbhost="$build/host/tbhost"
examples="$build/examples"
unexpected=0

if [ ! -x "$tbhost" ]; then
  echo "demo: $tbhost is missing; build first (make build)" >&2
  exit 2
fi

# The arguments as a shell would read them back: quoted where needed (a
# single quote inside as '\'').
show_args() {
  for arg in "$@"; do
    case $arg in
      *[!A-Za-z0-9_./=:,+-]*|'') printf " '%s'" "$(printf '%s' "$arg" | sed "s/'/'\\\\''/g")" ;;
      *) printf ' %s' "$arg" ;;
    esac
  done
}

# step TITLE EXPECTED_STATUS TBHOST_ARGUMENTS...
step() {
  title=$1
  expected=$2
  shift 2
  printf '\n=== %s\n$ tbhost%s\n' "$title" "$(show_args "$@")"
  "$tbhost" "$@" 2>&1
  status=$?
  printf '(exit status %s)\n' "$status"
  if [ "$status" -ne "$expected" ]; then
    echo "!!! expected exit status $expected"
    unexpected=$((unexpected + 1))
  fi
}

echo "tbhost demo: the examples of $examples"
echo "To run the commands below yourself, from any folder, first put tbhost on the PATH:"
printf '$ export PATH=%s:"$PATH"\n' "$(show_args "$build/host" | cut -c2-)"

step "A service command: Greeter greets Ada in French" 0 \
  command "$examples/greeter/examples.Greeter" -p name=Ada -p lang=fr

step "Bad input is refused: Greeter without a name" 1 \
  command "$examples/greeter/examples.Greeter" -p lang=de

step "Four commands on two threads, served by one Greeter" 0 \
  command "$examples/greeter/examples.Greeter" -p "name=Grace Hopper" --repeat 4 --threads 2

table="$examples/cities.html"
rm -f "$table"
step "A render: CsvTable turns CSV into an HTML table" 0 \
  render "$examples/csvtable/examples.CsvTable" --in "$examples/sample.csv" --text1 Cities \
  --out "$table"
if [ -f "$table" ]; then
  echo "--- $table:"
  cat "$table"
fi

step "A refused render: CsvTable with empty input" 1 \
  render "$examples/csvtable/examples.CsvTable" --in /dev/null

step "A direct run: Hello.main() with a parameter" 0 \
  run "$examples/hello/examples.Hello" -p name=Ada

step "Work on the shared pool: Transforms gives its tasks its own class loader" 0 \
  command "$examples/transforms/examples.Transforms" -p "words=Ada Grace"

step "The same tasks on the plain pool find nothing of the service's jar" 1 \
  command "$examples/transforms/examples.Transforms" -p "words=Ada Grace" -p pool=plain

step "A service that does not exist" 1 \
  command "$examples/greeter/examples.Missing"

step "A service checked before it starts: what Greeter has of the contract" 0 \
  check "$examples/greeter/examples.Greeter"

step "A service redeployed: Greeter initialised three times, and what stayed behind" 0 \
  command "$examples/greeter/examples.Greeter" -p name=Ada --reload 2

# A served page: tbhost serve over a folder holding the HelloPage renderer,
# fetched with curl, then stopped with SIGTERM.
site=$(mktemp -d "${TMPDIR:-/tmp}/tbhost-demo.XXXXXX")
cp "$examples/hellopage.jar" "$site/examples.HelloPage.jar"
printf '\n=== A served page: tbhost serve, HelloPage fetched with curl\n'
printf '$ tbhost serve %s --port 0 &\n' "$site"
"$tbhost" serve "$site" --port 0 2>"$site.log" &
serve_pid=$!
port=""
for _ in $(seq 1 300); do
  port=$(sed -n 's/.*on http:\/\/127\.0\.0\.1:\([0-9]*\)\/.*/\1/p' "$site.log" | head -n 1)
  [ -n "$port" ] && break
  kill -0 "$serve_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -n "$port" ] && command -v curl >/dev/null; then
  printf '$ curl -i "http://127.0.0.1:%s/render/HelloPage?name=Ada"\n' "$port"
  curl -s -i "http://127.0.0.1:$port/render/HelloPage?name=Ada" | tr -d '\r'
  status=$?
else
  echo "!!! tbhost serve did not start, or curl is missing"
  status=1
fi
kill -TERM "$serve_pid" 2>/dev/null
wait "$serve_pid"
serve_status=$?
echo "--- what tbhost serve logged (standard error):"
cat "$site.log"
# Not "(exit status N)": the server ran in the background on a port chosen
# as it started, in a folder that goes now, so these lines show the step
# rather than lines to paste as they stand.
printf '(tbhost serve ended with exit status %s)\n' "$serve_status"
[ "$status" -eq 0 ] && [ "$serve_status" -eq 0 ] || unexpected=$((unexpected + 1))
rm -rf "$site" "$site.log"

# A host of one's own: examples/minimal_host links the library directly. It
# needs the Java runtime library, found as tbhost finds it: from JAVA_HOME,
# else from the javac on the PATH.
java_home=${JAVA_HOME:-}
if [ -z "$java_home" ] && javac_path=$(command -v javac 2>/dev/null); then
  java_home=$(dirname "$(dirname "$(readlink -f "$javac_path")")")
fi
if [ -n "$java_home" ] && [ -x "$examples/minimal_host" ]; then
  printf '\n=== A host of your own: examples/minimal_host runs Greeter for one command\n'
  printf '$%s\n' "$(show_args "$examples/minimal_host" "$build/" "$java_home/lib/server/libjvm.so" \
    "$examples/greeter/examples.Greeter" Ada)"
  "$examples/minimal_host" "$build/" "$java_home/lib/server/libjvm.so" \
    "$examples/greeter/examples.Greeter" Ada 2>&1
  status=$?
  printf '(exit status %s)\n' "$status"
  [ "$status" -eq 0 ] || unexpected=$((unexpected + 1))
fi

echo
if [ "$unexpected" -ne 0 ]; then
  echo "demo: $unexpected step(s) ended with an unexpected exit status" >&2
  exit 1
fi
echo "demo: all steps ended as expected"
