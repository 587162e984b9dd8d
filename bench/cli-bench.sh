#!/bin/sh
# Times vilkkula-cli sending a file to vilkkula-cli on loopback, beside a plain
# stop-and-wait loop of the same protocol at the same packet size
# (stop-and-wait, built from bench/StopAndWait.cpp) and beside nc streaming
# the same file into a file, and takes each side's peak resident memory (GNU
# time). The contenders take turns, round after round; the table gives the
# median time of each, the median of the ratios taken round by round, and the
# largest memory of any round. Every received file is compared with the sent.
# The files are kept in memory (/dev/shm) when there is room, else in TMPDIR.
#
#   bench/cli-bench.sh [BUILD-DIR [RUNS [MIB ...]]]
#
# BUILD-DIR is build/ unless given, RUNS 3, the file sizes 1024 and 64 MiB;
# the goals are checked on the first size. GNU time and netcat-openbsd are
# installed when missing (tools/setup-debian.sh bench).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/common.sh"
build=$(cd "${1:-$root/build}" && pwd)
runs=${2:-3}
if [ $# -gt 2 ]; then
  shift 2
  sizes=$*
else
  sizes="1024 64"
fi
packets="15360 1048576"
cli=$build/cli/vilkkula-cli
loop=$build/bench/stop-and-wait
if [ ! -x "$cli" ] || [ ! -x "$loop" ]; then
  echo "Build first: cmake -S . -B build && cmake --build build" >&2
  exit 1
fi
if [ ! -x /usr/bin/time ] || ! command -v nc >/dev/null; then
  "$root/tools/setup-debian.sh" bench
fi

# Files go to a memory-backed folder when it has room for the largest file
# three times over (sent, received, to spare), so that a disk shared with
# other work does not set the pace.
room_kib=$(printf '%s\n' $sizes | sort -n | tail -n 1 | awk '{ print $1 * 1024 * 3 }')
if [ -d /dev/shm ] && [ "$(df -Pk /dev/shm | awk 'NR == 2 { print $4 }')" -gt "$room_kib" ]; then
  work=$(mktemp -d /dev/shm/cli-bench.XXXXXX)
else
  work=$(mktemp -d)
fi
results=$work/results
sender=""
cleanup() {
  if [ -n "$sender" ]; then
    # The sender runs under GNU time: end the program, then time itself.
    for child in $(pgrep -P "$sender"); do kill "$child" 2>/dev/null || true; done
    kill "$sender" 2>/dev/null || true
    wait "$sender" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# start_sender TOOL: the sender of $file on a port that is free now, and
# until it says it listens. False if it could not listen (the port was taken
# meanwhile: pick another).
start_sender() {
  port=$("$loop" free-port)
  case $1 in
    cli) ready=portti: && set -- "$cli" send --port "$port" "$file" ;;
    loop) ready=listening && set -- "$loop" send "$file" "$port" ;;
    nc) ready=Listening && set -- nc -v -N -l 127.0.0.1 "$port" ;;  # sends its input
  esac
  /usr/bin/time -f %M -o "$work/send.kib" "$@" <"$file" >"$work/send.log" 2>&1 &
  sender=$!
  wait_until_listening "$work/send.log" "$ready"
}

# transfer TOOL MIB PACKET ROUND: one file moved, checked and its figures
# added to the results.
transfer() {
  tool=$1 mib=$2 packet=$3 round=$4
  file=$work/$mib.bin
  received=$work/received
  rm -f "$received"
  attempts=1
  until start_sender "$tool"; do
    attempts=$((attempts + 1))
    if [ "$attempts" -gt 5 ]; then
      cat "$work/send.log" >&2
      echo "The sender could not listen." >&2
      exit 1
    fi
  done

  case $tool in
    cli) set -- "$cli" receive --port "$port" --packet-size "$packet" --output "$received" ;;
    loop) set -- "$loop" receive "$port" "$packet" "$received" ;;
    nc) set -- sh -c 'exec nc -d 127.0.0.1 "$1" >"$2"' nc "$port" "$received" ;;
  esac
  start=$(date +%s%N)
  if ! /usr/bin/time -f %M -o "$work/receive.kib" "$@" >"$work/receive.log" 2>&1; then
    cat "$work/receive.log" >&2
    echo "$tool failed to receive $mib MiB." >&2
    exit 1
  fi
  end=$(date +%s%N)
  wait "$sender"
  sender=""
  if ! cmp -s "$file" "$received"; then
    echo "$tool: the received file differs from the sent one." >&2
    exit 1
  fi
  echo "$mib $packet $tool $round $(((end - start) / 1000)) $(tail -n 1 "$work/send.kib")" \
    "$(tail -n 1 "$work/receive.kib")" >>"$results"
}

# seconds MIB PACKET TOOL: the median time.
seconds() {
  awk -v m="$1" -v p="$2" -v t="$3" '$1 == m && $2 == p && $3 == t { print $5 / 1e6 }' "$results" | median
}

# ratio MIB PACKET OTHER OTHER-PACKET: the median of vilkkula-cli's time over
# the other's, round by round.
ratio() {
  awk -v m="$1" -v p="$2" -v o="$3" -v op="$4" '
    $1 == m && $2 == p && $3 == "cli" { cli[$4] = $5 }
    $1 == m && $2 == op && $3 == o { other[$4] = $5 }
    END { for (r in cli) if (r in other) print cli[r] / other[r] }' "$results" | median
}

# memory MIB PACKET TOOL: the largest peak resident memory of the sending and
# of the receiving side in any round, in MiB.
memory() {
  awk -v m="$1" -v p="$2" -v t="$3" '
    $1 == m && $2 == p && $3 == t { if ($6 > s) s = $6; if ($7 > r) r = $7 }
    END { printf "%.1f / %.1f", s / 1024, r / 1024 }' "$results"
}

packet_text() {
  if [ "$1" = 1048576 ]; then echo "1 MiB"; else echo "$1"; fi
}

for mib in $sizes; do
  head -c $((mib * 1024 * 1024)) /dev/urandom >"$work/$mib.bin"
  round=1
  while [ "$round" -le "$runs" ]; do
    for packet in $packets; do
      transfer cli "$mib" "$packet" "$round"
      transfer loop "$mib" "$packet" "$round"
    done
    transfer nc "$mib" - "$round"
    round=$((round + 1))
  done
  rm -f "$work/$mib.bin"
done

echo "vilkkula-cli send and receive on loopback, beside a stop-and-wait loop at the"
echo "same packet size and nc; median of $runs rounds, the contenders taking turns"
echo
printf '%-9s %-7s %13s %14s %9s %9s %8s\n' file packet vilkkula-cli stop-and-wait nc cli/loop cli/nc
for mib in $sizes; do
  for packet in $packets; do
    printf '%-9s %-7s %11.3f s %12.3f s %7.3f s %8.2fx %7.2fx\n' "$mib MiB" "$(packet_text "$packet")" \
      "$(seconds "$mib" "$packet" cli)" "$(seconds "$mib" "$packet" loop)" "$(seconds "$mib" - nc)" \
      "$(ratio "$mib" "$packet" loop "$packet")" "$(ratio "$mib" "$packet" nc -)"
  done
done
echo
echo "peak resident memory, sender / receiver (MiB, the largest of any round)"
printf '%-9s %-7s %15s %15s %13s\n' file packet vilkkula-cli stop-and-wait nc
for mib in $sizes; do
  for packet in $packets; do
    printf '%-9s %-7s %15s %15s %13s\n' "$mib MiB" "$(packet_text "$packet")" \
      "$(memory "$mib" "$packet" cli)" "$(memory "$mib" "$packet" loop)" "$(memory "$mib" - nc)"
  done
done

first=${sizes%% *}
largest=$(awk '$3 == "cli" { if ($6 > m) m = $6; if ($7 > m) m = $7 } END { print m / 1024 }' "$results")
verdict() {
  if awk -v v="$1" -v g="$2" 'BEGIN { exit !(v <= g) }'; then echo met; else echo "NOT met"; fi
}
cli_loop=$(ratio "$first" 15360 loop 15360)
cli_nc=$(ratio "$first" 1048576 nc -)
echo
echo "goals ($first MiB)"
printf '%-44s %7.2fx  at most 1.30x  %s\n' "vilkkula-cli / stop-and-wait at 15360" "$cli_loop" "$(verdict "$cli_loop" 1.3)"
printf '%-44s %7.2fx  at most 1.25x  %s\n' "vilkkula-cli / nc at 1 MiB" "$cli_nc" "$(verdict "$cli_nc" 1.25)"
printf '%-44s %4.1f MiB  under 64 MiB   %s\n' "vilkkula-cli peak memory per side, any size" "$largest" \
  "$(verdict "$largest" 63.99)"
