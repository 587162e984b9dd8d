#!/bin/sh
# Times vilkkula-cli sending a file to vilkkula-cli on loopback, the two
# agreeing on the extension and streaming it, checked with SHA-256 (cli) and
# with --no-verify (cliNoVerify), beside nc streaming the same file into a
# file and beside the time to hash the file once on one core (the SHA-256
# rate of openssl speed, the library vilkkula-cli hashes with), and takes
# each side's peak resident memory (GNU time). The contenders take turns, round after round,
# each round once with every process pinned to CPU 0 (taskset -c 0) and once
# unpinned; the table gives the median time of each, the median of the ratios
# taken round by round, and the largest memory of any round. Every received
# file is compared with the sent one. The files are kept in memory (/dev/shm)
# when there is room, else in TMPDIR.
#
#   bench/cli-bench.sh [BUILD-DIR [RUNS [MIB ...]]]
#
# BUILD-DIR is build/ unless given, RUNS 3, the file sizes 1024 and 64 MiB;
# the goals are checked on the first size. GNU time, netcat-openbsd and
# openssl are installed when missing (tools/setup-debian.sh bench).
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
cli=$build/cli/vilkkula-cli
free_port="$build/bench/stop-and-wait free-port"
if [ ! -x "$cli" ] || [ ! -x "$build/bench/stop-and-wait" ]; then
  echo "Build first: cmake -S . -B build && cmake --build build" >&2
  exit 1
fi
if [ ! -x /usr/bin/time ] || ! command -v nc >/dev/null || ! command -v openssl >/dev/null; then
  "$root/tools/setup-debian.sh" bench
fi
pinnings="pinned unpinned"
tools="cli cliNoVerify nc"

# Files go to a memory-backed folder when it has room for the largest file
# three times over (sent, received, to spare), so that a disk shared with
# other work does not set the pace.
room_kib=$(printf '%s\n' $sizes | sort -n | tail -n 1 | awk '{ print $1 * 1024 * 3 }')
if [ -d /dev/shm ] && [ "$(df -Pk /dev/shm | awk 'NR == 2 { print $4 }')" -gt "$room_kib" ]; then
  work=$(mktemp -d /dev/shm/cli-bench.XXXXXX)
else
  work=$(mktemp -d)
fi
keep_pairs_in "$work"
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
  port=$($free_port)
  case $1 in
    cli) ready=portti: && set -- "$cli" send --port "$port" "$file" ;;
    cliNoVerify) ready=portti: && set -- "$cli" send --no-verify --port "$port" "$file" ;;
    nc) ready=Listening && set -- nc -v -N -l 127.0.0.1 "$port" ;;  # sends its input
  esac
  # shellcheck disable=SC2086
  /usr/bin/time -f %M -o "$work/send.kib" $pin "$@" <"$file" >"$work/send.log" 2>&1 &
  sender=$!
  wait_until_listening "$work/send.log" "$ready"
}

# transfer TOOL MIB PINNING ROUND: one file moved, checked and its figures
# added to the results.
transfer() {
  tool=$1 mib=$2 pinning=$3 round=$4
  if [ "$pinning" = pinned ]; then pin="taskset -c 0"; else pin=""; fi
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
    cli) set -- "$cli" receive --host 127.0.0.1 --port "$port" --output "$received" ;;
    cliNoVerify) set -- "$cli" receive --no-verify --host 127.0.0.1 --port "$port" --output "$received" ;;
    nc) set -- sh -c 'exec nc -d 127.0.0.1 "$1" >"$2"' nc "$port" "$received" ;;
  esac
  start=$(date +%s%N)
  # shellcheck disable=SC2086
  if ! /usr/bin/time -f %M -o "$work/receive.kib" $pin "$@" >"$work/receive.log" 2>&1; then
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
  echo "$mib $pinning $tool $round $(((end - start) / 1000)) $(tail -n 1 "$work/send.kib")" \
    "$(tail -n 1 "$work/receive.kib")" >>"$results"
}

# hash MIB PINNING ROUND: the time to hash the file once on one core, from
# the rate openssl measures for SHA-256 over 1 MiB blocks in memory (reading
# the file is left out: nc and vilkkula-cli read and write it anyway).
hash() {
  mib=$1 pinning=$2 round=$3
  if [ "$pinning" = pinned ]; then pin="taskset -c 0"; else pin=""; fi
  rate=$($pin openssl speed -evp sha256 -bytes 1048576 -seconds 1 2>/dev/null |
    awk '$1 == "sha256" { sub("k", "", $2); print $2 * 1000 }')
  echo "$mib $pinning hash $round $(awk -v s="$mib" -v r="$rate" 'BEGIN { printf "%d", s * 1048576 / r * 1e6 }') 0 0" \
    >>"$results"
}

# seconds MIB PINNING TOOL: the median time.
seconds() {
  awk -v m="$1" -v p="$2" -v t="$3" '$1 == m && $2 == p && $3 == t { print $5 / 1e6 }' "$results" | median
}

# ratio MIB PINNING TOOL OTHER: the median of the tool's time over the
# other's, round by round.
ratio() {
  awk -v m="$1" -v p="$2" -v t="$3" -v o="$4" '
    $1 == m && $2 == p && $3 == t { mine[$4] = $5 }
    $1 == m && $2 == p && $3 == o { other[$4] = $5 }
    END { for (r in mine) if (r in other) print mine[r] / other[r] }' "$results" | median
}

# check_cost MIB PINNING: the median, round by round, of what the check adds
# (cli's time less cliNoVerify's) over the time to hash the file once.
check_cost() {
  awk -v m="$1" -v p="$2" '
    $1 == m && $2 == p && $3 == "cli" { c[$4] = $5 }
    $1 == m && $2 == p && $3 == "cliNoVerify" { n[$4] = $5 }
    $1 == m && $2 == p && $3 == "hash" { h[$4] = $5 }
    END { for (r in c) if ((r in n) && (r in h)) print (c[r] - n[r]) / h[r] }' "$results" | median
}

# memory MIB TOOL: the largest peak resident memory of the sending and of
# the receiving side in any round, pinned or not, in MiB.
memory() {
  awk -v m="$1" -v t="$2" '
    $1 == m && $3 == t { if ($6 > s) s = $6; if ($7 > r) r = $7 }
    END { printf "%.1f / %.1f", s / 1024, r / 1024 }' "$results"
}

for mib in $sizes; do
  head -c $((mib * 1024 * 1024)) /dev/urandom >"$work/$mib.bin"
  round=1
  while [ "$round" -le "$runs" ]; do
    for pinning in $pinnings; do
      for tool in $tools; do transfer "$tool" "$mib" "$pinning" "$round"; done
      hash "$mib" "$pinning" "$round"
    done
    round=$((round + 1))
  done
  rm -f "$work/$mib.bin"
done

echo "vilkkula-cli send and receive on loopback (the extension, checked and with"
echo "--no-verify) beside nc and one SHA-256 of the file (openssl's rate, one core); median of"
echo "$runs rounds, the contenders taking turns, pinned to CPU 0 and unpinned"
echo
printf '%-9s %-9s %9s %12s %9s %9s %8s %9s\n' file "" cli cliNoVerify nc sha256 cli/nc noVer/nc
for mib in $sizes; do
  for pinning in $pinnings; do
    printf '%-9s %-9s %7.3f s %10.3f s %7.3f s %7.3f s %7.2fx %8.2fx\n' "$mib MiB" "$pinning" \
      "$(seconds "$mib" "$pinning" cli)" "$(seconds "$mib" "$pinning" cliNoVerify)" \
      "$(seconds "$mib" "$pinning" nc)" "$(seconds "$mib" "$pinning" hash)" \
      "$(ratio "$mib" "$pinning" cli nc)" "$(ratio "$mib" "$pinning" cliNoVerify nc)"
  done
done
echo
echo "peak resident memory, sender / receiver (MiB, the largest of any round)"
printf '%-9s %15s %15s %13s\n' file cli cliNoVerify nc
for mib in $sizes; do
  printf '%-9s %15s %15s %13s\n' "$mib MiB" "$(memory "$mib" cli)" "$(memory "$mib" cliNoVerify)" "$(memory "$mib" nc)"
done

first=${sizes%% *}
largest=$(awk '$3 == "cli" || $3 == "cliNoVerify" { if ($6 > m) m = $6; if ($7 > m) m = $7 } END { print m / 1024 }' \
  "$results")
verdict() {
  if awk -v v="$1" -v g="$2" 'BEGIN { exit !(v <= g) }'; then echo met; else echo "NOT met"; fi
}
echo
echo "goals ($first MiB)"
for pinning in $pinnings; do
  no_verify=$(ratio "$first" "$pinning" cliNoVerify nc)
  cost=$(check_cost "$first" "$pinning")
  printf '%-52s %6.2fx  at most 1.10x  %s\n' "cli --no-verify / nc, $pinning" "$no_verify" \
    "$(verdict "$no_verify" 1.1)"
  printf '%-52s %6.2fx  at most 1.00x  %s\n' "(checked - --no-verify) / one SHA-256, $pinning" "$cost" \
    "$(verdict "$cost" 1)"
done
printf '%-48s %5.1f MiB  under 64 MiB   %s\n' "vilkkula-cli peak memory per side, any size" "$largest" \
  "$(verdict "$largest" 63.99)"
