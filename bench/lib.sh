# Shared by the bench/ scripts, which source it after their header comment. Every script:
#   - takes [-h|--help] [ROUNDS]; -h prints the header comment as its usage;
#   - builds what it needs itself, into build-bench (Release, no tests), quietly;
#   - ends with one line, "RESULT: <figures> (goal: <goal>): met" or "...: NOT met", and
#     exits 0 when the goal is met, 1 when it is not.

# Prints the calling script's header comment (its usage) when asked for help, and exits.
bench_help() {
  case "${1:-}" in
  -h | --help)
    awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"
    exit 0
    ;;
  esac
}

# The rounds to run: bench_rounds DEFAULT "$@" sets rounds to the one argument, a whole
# number above 0, or to DEFAULT without one; anything else prints the usage line and exits 2.
bench_rounds() {
  rounds="${2:-$1}"
  if ! [[ "$rounds" =~ ^[1-9][0-9]*$ ]] || [ $# -gt 2 ]; then
    echo "usage: bench/$(basename "$0") [-h] [ROUNDS]" >&2
    exit 2
  fi
}

# Builds the benchmark programs into build-bench; the build's output shows only on failure.
# It is kept in build-bench, not in /tmp, which a Ctrl-C during the build would leave it in.
bench_build() {
  local log=build-bench/bench-build.log
  mkdir -p build-bench
  echo "Building the benchmark programs into build-bench (about 25 s from scratch)..."
  if ! scripts/build build-bench -DCMAKE_BUILD_TYPE=Release -DNEBRIX_BUILD_TESTS=OFF >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    exit 1
  fi
  rm -f "$log"
}

# A throw-away authority and a certificate for 127.0.0.1 that it signs, for nginx:
# bench_certificate DIR writes DIR/ca.pem (to trust), DIR/server.pem and DIR/server.key.
bench_certificate() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj "/CN=bench authority" -keyout "$1/ca.key" -out "$1/ca.pem" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.1" \
    -keyout "$1/server.key" -out "$1/server.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$1/ext"
  openssl x509 -req -in "$1/server.csr" -CA "$1/ca.pem" -CAkey "$1/ca.key" \
    -CAcreateserial -days 2 -extfile "$1/ext" -out "$1/server.pem" 2>/dev/null
}

# The median of the numbers on stdin, one per line.
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# The closing line, and the end of the script: bench_result "FIGURES" "GOAL" MET, with MET 0
# (met) or anything else.
bench_result() {
  if [ "$3" -eq 0 ]; then
    echo "RESULT: $1 (goal: $2): met"
    exit 0
  fi
  echo "RESULT: $1 (goal: $2): NOT met"
  exit 1
}
