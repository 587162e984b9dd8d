#!/bin/sh
# Counts the round trips a private connection's handshake adds: a file of
# 1 byte from vilkkula-cli to vilkkula-cli through delay-proxy
# (bench/DelayProxy.cpp) at RTT ms, private with a remembered pair (paired
# once with the code before the rounds) beside the same transfer without
# privacy (the receiver run with VILKKULA_PRIVATE=off), round after round,
# pinned to CPU 0 and unpinned. A file of one byte goes in one data packet,
# so the receiver's run, from its start to its exit with the file, is its
# start, the agreement and the first data byte's arrival; the difference
# between the two, over the round trip, is the round trips privacy adds
# (goal: at most one). Every received file is compared with the sent one.
#
#   bench/handshake-bench.sh [BUILD-DIR [RUNS [RTT-MS]]]
#
# BUILD-DIR is build/ unless given, RUNS 5, RTT-MS 10.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/common.sh"
build=$(cd "${1:-$root/build}" && pwd)
runs=${2:-5}
rtt=${3:-10}
cli=$build/cli/vilkkula-cli
proxy=$build/bench/delay-proxy
if [ ! -x "$cli" ] || [ ! -x "$proxy" ]; then
  echo "Build first: cmake --build build --target vilkkula-cli delay-proxy" >&2
  exit 1
fi
work=$(mktemp -d)
keep_pairs_in "$work"
sender=""
proxied=""
cleanup() {
  for process in $sender $proxied; do kill "$process" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

file=$work/one.bin
printf x >"$file"
results=$work/results
: >"$results"

# one MODE: the microseconds one transfer takes through a fresh proxy, from
# the receiver's start to its exit.
one() {
  mode=$1
  attempts=0
  while :; do
    port=$("$proxy" --free-port)
    : >"$work/send.log"
    $pin "$cli" send --port "$port" "$file" >"$work/send.log" 2>&1 &
    sender=$!
    if wait_until_listening "$work/send.log" "port\(ti\)*: $port"; then break; fi
    attempts=$((attempts + 1))
    if [ "$attempts" -gt 5 ]; then cat "$work/send.log" >&2; exit 1; fi
  done
  : >"$work/proxy.log"
  $pin "$proxy" --target "$port" --rtt "$rtt" --rate 1G >"$work/proxy.log" 2>&1 &
  proxied=$!
  tries=0
  until grep -q '^listening' "$work/proxy.log"; do
    tries=$((tries + 1))
    if [ "$tries" -gt 800 ]; then echo "delay-proxy did not listen." >&2; exit 1; fi
    sleep 0.005
  done
  via=$(awk '{ print $2; exit }' "$work/proxy.log")
  rm -f "$work/received"
  start=$(date +%s%N)
  if [ "$mode" = private ]; then
    status=0
    $pin "$cli" receive --host 127.0.0.1 --port "$via" --output "$work/received" >/dev/null 2>"$work/receive.log" || status=$?
  else
    # A home of its own: where a pair is remembered, a sender without
    # privacy at its address is refused.
    status=0
    VILKKULA_PRIVATE=off XDG_DATA_HOME="$work/plain-data" $pin "$cli" receive --host 127.0.0.1 --port "$via" \
      --output "$work/received" >/dev/null 2>"$work/receive.log" || status=$?
  fi
  end=$(date +%s%N)
  wait "$sender" || status=$?
  sender=""
  kill "$proxied" 2>/dev/null || true
  wait "$proxied" 2>/dev/null || true
  proxied=""
  if [ "$status" -ne 0 ] || ! cmp -s "$file" "$work/received"; then
    cat "$work/receive.log" "$work/send.log" >&2
    echo "$mode: the transfer failed." >&2
    exit 1
  fi
  echo $(((end - start) / 1000))
}

# The first private run pairs the two with the code; the rounds then run
# as a remembered pair.
pin=""
one private >/dev/null
round=1
while [ "$round" -le "$runs" ]; do
  for pinning in pinned unpinned; do
    if [ "$pinning" = pinned ]; then pin="taskset -c 0"; else pin=""; fi
    echo "private $pinning $round $(one private)" >>"$results"
    echo "plain $pinning $round $(one plain)" >>"$results"
  done
  round=$((round + 1))
done

ms() { awk -v m="$1" -v p="$2" '$1 == m && $2 == p { print $4 / 1000 }' "$results" | median; }
added() {
  awk -v p="$1" '
    $2 == p && $1 == "private" { a[$3] = $4 }
    $2 == p && $1 == "plain" { b[$3] = $4 }
    END { for (r in a) if (r in b) print (a[r] - b[r]) / 1000 }' "$results" | median
}
echo "1 byte through delay-proxy at $rtt ms, 1 Gbit/s: receiver start to exit, median of $runs rounds"
echo "(load $(cut -d' ' -f1-3 /proc/loadavg))"
for pinning in pinned unpinned; do
  a=$(added "$pinning")
  printf '%-9s private (paired) %7.1f ms, without privacy %7.1f ms, added %6.1f ms = %4.2f round trips (goal <= 1)\n' \
    "$pinning:" "$(ms private "$pinning")" "$(ms plain "$pinning")" "$a" "$(awk -v a="$a" -v r="$rtt" 'BEGIN { print a / r }')"
done
