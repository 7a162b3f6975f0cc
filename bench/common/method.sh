# The one method of every comparison in bench/, sourced by the scripts:
#
#   . "$root/bench/common/method.sh"
#
# Two sides (ours and a reference, or one build and another) run on the same
# CPUs, the load generator (wrk, curl) on the others; each round runs both
# sides, the first side first in odd rounds and second in even ones, so that
# a burst of other work on a shared machine falls on both alike; the figures
# are the median of the rounds with their spread (fastest to slowest), and
# the ratio is taken round by round, its median and spread given too. Every
# table starts with the machine's load.
#
# BENCH_CPUS (a taskset list, "2-3") chooses the CPUs of both sides; the load
# generator then takes the remaining ones. By default the sides get the
# first half of the machine and the generator the second.

bench_cpu_setup() {
  PIN_SIDES=()
  PIN_LOAD=()
  command -v taskset >/dev/null || return 0
  local cpus half
  cpus=$(nproc)
  if [ -n "${BENCH_CPUS:-}" ]; then
    PIN_SIDES=(taskset -c "$BENCH_CPUS")
    local rest
    rest=$(/usr/bin/python3 - "$BENCH_CPUS" "$cpus" <<'PY'
import sys
used = set()
for part in sys.argv[1].split(","):
    a, _, b = part.partition("-")
    used.update(range(int(a), int(b or a) + 1))
print(",".join(str(c) for c in range(int(sys.argv[2])) if c not in used))
PY
    )
    [ -n "$rest" ] && PIN_LOAD=(taskset -c "$rest")
  elif [ "$cpus" -ge 4 ]; then
    half=$((cpus / 2))
    PIN_SIDES=(taskset -c "0-$((half - 1))")
    PIN_LOAD=(taskset -c "$half-$((cpus - 1))")
  fi
}

# "load 1.20 0.85 0.60, 8 CPUs, sides on CPUs 0-3"
bench_load() {
  local where=""
  [ "${#PIN_SIDES[@]}" -gt 0 ] && where=", sides on CPUs ${PIN_SIDES[2]}"
  printf 'load %s, %s CPUs%s' "$(cut -d' ' -f1-3 /proc/loadavg)" "$(nproc)" "$where"
}

# The median, the smallest and the largest of the numbers on standard input.
bench_stats() {
  sort -g | awk '{ v[NR] = $1 } END {
    if (NR == 0) { print "0 0 0"; exit }
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%.6g %.6g %.6g\n", m, v[1], v[NR] }'
}

# "median (min-max)" of the numbers on standard input, with `digits` decimals.
bench_spread() { # digits
  bench_stats | awk -v d="${1:-1}" '{ printf "%.*f (%.*f-%.*f)\n", d, $1, d, $2, d, $3 }'
}

# Runs two measures for `rounds` rounds, in alternating order, each printing
# one number; prints one table row: the label, both medians with their
# spread, and the median ratio first/second with its spread.
#
#   bench_compare ROUNDS LABEL UNIT MEASURE_A MEASURE_B
#
# MEASURE_A and MEASURE_B are commands (functions with their arguments in
# one word each are fine: they are run through eval).
bench_compare() {
  local rounds=$1 label=$2 unit=$3 first=$4 second=$5
  local a=() b=() ratios=() i x y
  for i in $(seq "$rounds"); do
    if [ $((i % 2)) = 1 ]; then
      x=$(eval "$first")
      y=$(eval "$second")
    else
      y=$(eval "$second")
      x=$(eval "$first")
    fi
    a+=("$x")
    b+=("$y")
    ratios+=("$(echo "$x / $y" | bc -l)")
  done
  printf '%-32s %24s %24s %22s\n' "$label" \
    "$(printf '%s\n' "${a[@]}" | bench_spread 1) $unit" \
    "$(printf '%s\n' "${b[@]}" | bench_spread 1) $unit" \
    "$(printf '%s\n' "${ratios[@]}" | bench_spread 2)"
}

# The header of bench_compare's rows.
bench_compare_header() { # first-name second-name
  printf '%-32s %24s %24s %22s\n' "load" "$1" "$2" "ratio"
}
