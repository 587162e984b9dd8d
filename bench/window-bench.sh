#!/bin/sh
# Times a file going from one Vilkkula window to another (the real window
# classes, offscreen, driven through their buttons by bench/window-bench)
# beside vilkkula-cli sending the same file to vilkkula-cli, both on loopback
# at the window's packet size 15360. Window and cli take turns, round after
# round; the table gives the median times, the median of the ratios taken
# round by round, and for each window the longest stall of its event loop and
# its resident memory at the start of the transfer, at its peak and at its
# end (the worst of any round). Every received file is compared with the sent.
#
#   bench/window-bench.sh [BUILD-DIR [RUNS [MIB]]]
#
# BUILD-DIR is build/ unless given, RUNS 5, MIB 256.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/common.sh"
build=$(cd "${1:-$root/build}" && pwd)
runs=${2:-5}
mib=${3:-256}
cli=$build/cli/vilkkula-cli
window=$build/bench/window-bench
free_port="$build/bench/stop-and-wait free-port"
if [ ! -x "$cli" ] || [ ! -x "$window" ]; then
  echo "Build first: cmake -S . -B build && cmake --build build" >&2
  exit 1
fi
export QT_QPA_PLATFORM=offscreen

work=$(mktemp -d)
keep_pairs_in "$work"
sender=""
cleanup() {
  [ -z "$sender" ] || kill "$sender" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
file=$work/sent.bin
received=$work/received.bin
results=$work/results
head -c $((mib * 1024 * 1024)) /dev/urandom >"$file"

# start_sender KIND: the sender on a port that is free now, once it listens;
# false if it could not listen (the port was taken meanwhile).
start_sender() {
  port=$($free_port)
  case $1 in
    window) ready=listening && set -- "$window" send "$file" "$port" ;;
    cli) ready=portti: && set -- "$cli" send --port "$port" "$file" ;;
  esac
  "$@" >"$work/send.log" 2>&1 &
  sender=$!
  wait_until_listening "$work/send.log" "$ready"
}

# transfer KIND ROUND: one file moved, checked and its figures noted.
transfer() {
  kind=$1 round=$2
  rm -f "$received"
  attempts=0
  until start_sender "$kind"; do
    attempts=$((attempts + 1))
    [ "$attempts" -lt 5 ] || { cat "$work/send.log" >&2; exit 1; }
  done
  case $kind in
    window) set -- "$window" receive "$port" "$received" ;;
    cli) set -- "$cli" receive --port "$port" --packet-size 15360 --output "$received" ;;
  esac
  start=$(date +%s%N)
  if ! "$@" >"$work/receive.log" 2>&1; then
    cat "$work/send.log" "$work/receive.log" >&2
    echo "$kind failed to receive." >&2
    exit 1
  fi
  end=$(date +%s%N)
  wait "$sender"
  sender=""
  cmp -s "$file" "$received" || { echo "$kind: the received file differs from the sent one." >&2; exit 1; }
  echo "$kind $round $(((end - start) / 1000))" >>"$results"
  if [ "$kind" = window ]; then
    echo "sending $(tail -n 1 "$work/send.log")" >>"$work/figures"
    echo "receiving $(tail -n 1 "$work/receive.log")" >>"$work/figures"
  fi
}

round=1
while [ "$round" -le "$runs" ]; do
  transfer window "$round"
  transfer cli "$round"
  round=$((round + 1))
done

seconds() { awk -v k="$1" '$1 == k { print $3 / 1e6 }' "$results" | median; }
ratio=$(awk '$1 == "window" { w[$2] = $3 } $1 == "cli" { c[$2] = $3 }
  END { for (r in w) print w[r] / c[r] }' "$results" | median)
# window_figures SIDE: the worst figures of that window over the rounds: the longest
# stall, the resident memory at the start, peak and end of a transfer, and
# the largest growth from start to end (MiB).
window_figures() {
  awk -v s="$1" '$1 == s {
      for (i = 2; i < NF; i += 2) v[$i] = $(i + 1)
      if (v["longest-gap-ms"] > gap) gap = v["longest-gap-ms"]
      if (v["rss-kib-start"] > start) start = v["rss-kib-start"]
      if (v["rss-kib-peak"] > peak) peak = v["rss-kib-peak"]
      if (v["rss-kib-end"] > end) end = v["rss-kib-end"]
      if (v["rss-kib-end"] - v["rss-kib-start"] > growth) growth = v["rss-kib-end"] - v["rss-kib-start"]
    }
    END { printf "%d %.1f %.1f %.1f %.1f\n", gap, start / 1024, peak / 1024, end / 1024, growth / 1024 }' "$work/figures"
}
verdict() { if awk -v v="$1" -v g="$2" 'BEGIN { exit !(v <= g) }'; then echo met; else echo "NOT met"; fi; }

echo "$mib MiB from window to window and from vilkkula-cli to vilkkula-cli on loopback,"
echo "packet size 15360; median of $runs rounds, the two taking turns"
echo
printf '%-26s %9.3f s\n' "window to window" "$(seconds window)"
printf '%-26s %9.3f s\n' "vilkkula-cli to vilkkula-cli" "$(seconds cli)"
echo
printf '%-10s %14s %38s\n' window "longest stall" "resident memory start / peak / end"
stall=0 peak=0
for side in sending receiving; do
  set -- $(window_figures "$side")
  printf '%-10s %11s ms %19.1f / %5.1f / %5.1f MiB (grew %.1f)\n' "$side" "$1" "$2" "$3" "$4" "$5"
  stall=$(awk -v a="$stall" -v b="$1" 'BEGIN { print (a > b ? a : b) }')
  peak=$(awk -v a="$peak" -v b="$3" 'BEGIN { print (a > b ? a : b) }')
done
echo
echo "goals"
printf '%-40s %7.2fx  at most 1.30x  %s\n' "window time / vilkkula-cli time" "$ratio" "$(verdict "$ratio" 1.3)"
printf '%-40s %5.1f MiB  under 64 MiB   %s\n' "window peak resident memory" "$peak" "$(verdict "$peak" 63.99)"
printf '%-40s %6s ms  at most 50 ms   %s\n' "longest event-loop stall" "$stall" "$(verdict "$stall" 50)"
