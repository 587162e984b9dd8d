#!/bin/sh
# Times vilkkula-cli sending a file to vilkkula-cli on loopback, private
# (TLS 1.3 keyed from the code, a remembered pair after the first round) and
# without privacy (the receiver run with VILKKULA_PRIVATE=off: the same
# extension, streamed and checked, in clear), side by side, round after
# round, and gives the median time of each and the median of the ratios
# taken round by round. Every received file is compared with the sent one.
# Where perf runs, each side's processor time (perf stat -e task-clock) is
# given too: on a shared machine the steadier figure.
# The files are kept in memory (/dev/shm) when there is room.
#
#   bench/private-bench.sh [BUILD-DIR [RUNS [MIB]]]
#
# BUILD-DIR is build/ unless given, RUNS 3, MIB 1024.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/common.sh"
build=$(cd "${1:-$root/build}" && pwd)
runs=${2:-3}
mib=${3:-1024}
cli=$build/cli/vilkkula-cli
free_port="$build/bench/stop-and-wait free-port"
if [ ! -x "$cli" ] || [ ! -x "$build/bench/stop-and-wait" ]; then
  echo "Build first: cmake --build build --target vilkkula-cli stop-and-wait" >&2
  exit 1
fi
if [ -d /dev/shm ] && [ "$(df -Pk /dev/shm | awk 'NR == 2 { print $4 }')" -gt $((mib * 1024 * 3)) ]; then
  work=$(mktemp -d /dev/shm/private-bench.XXXXXX)
else
  work=$(mktemp -d)
fi
keep_pairs_in "$work"
sender=""
cleanup() {
  if [ -n "$sender" ]; then kill "$sender" 2>/dev/null || true; wait "$sender" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if perf stat -e task-clock true >/dev/null 2>&1; then perf_stat=1; else perf_stat=""; fi
# The processor time of what follows "$(timed NAME)", into cpu-NAME.
timed() { if [ -n "$perf_stat" ]; then echo "perf stat -x , -e task-clock -o $work/cpu-$1"; fi; }
cpu_ms() { if [ -n "$perf_stat" ]; then awk -F, '/task-clock/ { print $1 }' "$work/cpu-$1"; else echo 0; fi; }

file=$work/file.bin
head -c $((mib * 1024 * 1024)) /dev/urandom >"$file"

# one MODE: the seconds one transfer takes, from the receiver's start to its end.
one() {
  port=$($free_port)
  $(timed send) "$cli" send --port "$port" "$file" >"$work/send.log" 2>&1 &
  sender=$!
  wait_until_listening "$work/send.log" "port\(ti\)*: $port" || return 1
  rm -f "$work/received"
  start=$(date +%s.%N)
  if [ "$1" = private ]; then
    $(timed receive) "$cli" receive --host 127.0.0.1 --port "$port" --output "$work/received" >/dev/null 2>"$work/receive.log"
  else
    # A home of its own: where a pair is remembered, a sender without
    # privacy at its address is refused.
    VILKKULA_PRIVATE=off XDG_DATA_HOME="$work/plain-data" $(timed receive) "$cli" receive --host 127.0.0.1 --port "$port" --output "$work/received" \
      >/dev/null 2>"$work/receive.log"
  fi
  end=$(date +%s.%N)
  wait "$sender"
  sender=""
  if ! cmp -s "$file" "$work/received"; then
    cat "$work/receive.log" >&2
    echo "$1: the received file differs from the sent one." >&2
    exit 1
  fi
  echo "$1 $(cpu_ms send) $(cpu_ms receive)" >>"$work/cpu"
  echo "$end - $start" | bc -l
}

: >"$work/private"
: >"$work/plain"
: >"$work/ratio"
: >"$work/cpu"
round=1
while [ "$round" -le "$runs" ]; do
  p=$(one private)
  c=$(one plain)
  echo "$p" >>"$work/private"
  echo "$c" >>"$work/plain"
  echo "$p / $c" | bc -l >>"$work/ratio"
  printf 'round %d: private %.2f s, without privacy %.2f s\n' "$round" "$p" "$c"
  round=$((round + 1))
done
printf '%d MiB on loopback, median of %d rounds: private %.2f s, without privacy %.2f s, ratio %.2f\n' \
  "$mib" "$runs" "$(median <"$work/private")" "$(median <"$work/plain")" "$(median <"$work/ratio")"
if [ -n "$perf_stat" ]; then
  side() { awk -v m="$1" -v f="$2" '$1 == m { print $f }' "$work/cpu" | median; }
  printf 'processor time, median: private sender %.0f ms + receiver %.0f ms, without privacy %.0f + %.0f ms (load %s)\n' \
    "$(side private 2)" "$(side private 3)" "$(side plain 2)" "$(side plain 3)" "$(cut -d' ' -f1-3 /proc/loadavg)"
fi
