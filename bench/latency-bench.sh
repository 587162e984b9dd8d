#!/bin/sh
# Times moving one file over paths longer and narrower than loopback, made by
# delay-proxy (bench/DelayProxy.cpp) between the two ends of each transfer:
#
#   0.5 ms round trip at 1 Gbit/s   256 MiB
#   10 ms round trip at 1 Gbit/s    1024 MiB
#   50 ms round trip at 100 Mbit/s  128 MiB
#
# Contenders (the table below): nc file to file; vilkkula-cli to vilkkula-cli,
# which agree on the extension and stream, private (TLS 1.3, a remembered
# pair after the first run) and checked with SHA-256 (cli), the same with
# --no-verify (cliNoVerify) and checked without privacy (cliPlain, the
# receiver run with VILKKULA_PRIVATE=off); and the plain protocol as a bare
# stop-and-wait loop (bench/StopAndWait.cpp) at packet sizes 15360 and 4 MiB,
# one packet per round trip, the most any plain peer can do. Every transfer
# is one run of both sides with a fresh proxy between them. Its time runs
# from starting the side that connects (through the proxy) to the receiving
# side's exit, the received file then complete: program start, handshake and
# the final check are in it. A run still going after SECONDS is stopped and
# counts with what had arrived by then, so slow contenders report throughput
# without taking many minutes. Throughput is bytes over time, in MB/s (10^6
# bytes; 1 Gbit/s is 125 MB/s). Round after round the contenders take turns,
# each round once with every process pinned to CPU 0 (taskset -c 0) and once
# unpinned; the table gives the median MB/s of each and the median of its
# ratio to nc in the same round and the same pinning. Every received file is
# compared with the sent one (a stopped run: with the part sent). The files
# are kept in /dev/shm when there is room.
#
# Before the paths, a self-check of the proxy (alone with "check"): nc
# directly and through an uncapped proxy without delay, nc through the 1
# Gbit/s and the 100 Mbit/s caps, and the stop-and-wait loop at 15360 (one
# packet per round trip) directly, through the proxy without delay and at
# 0.5 ms, with how late the proxy wrote the bytes after their due time.
#
# With "reset", the broken-connection benchmark instead: 1 GiB from
# vilkkula-cli to vilkkula-cli (checked, into a folder) through the 0.5 ms,
# 1 Gbit/s path, once unbroken and once with the proxy resetting every
# connection after 64 MiB (--reset-every), the receiver reconnecting and
# resuming by itself; the time is from the receiver's start to its exit with
# the whole file, checked with cmp and against sha256sum.
#
#   bench/latency-bench.sh [BUILD-DIR [RUNS [SECONDS]]]
#   bench/latency-bench.sh check [BUILD-DIR]
#   bench/latency-bench.sh reset [BUILD-DIR [RUNS [SECONDS]]]
#
# BUILD-DIR is build/ unless given, RUNS 1, SECONDS 20 (reset: 120).
# CONTENDERS in the environment picks some contenders ("nc cli cliPlain"),
# PATHS some paths ("10ms/1G"); CHECK=no leaves the self-check out. Needs
# delay-proxy, stop-and-wait and vilkkula-cli built, and nc (netcat-openbsd:
# tools/setup-debian.sh bench); taskset and timeout come with every Debian
# system.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/common.sh"
mode=paths
case ${1:-} in
  check | reset)
    mode=$1
    shift
    ;;
esac
build=$(cd "${1:-$root/build}" && pwd)
runs=${2:-1}
if [ "$mode" = reset ]; then limit=${3:-120}; else limit=${3:-20}; fi
cli=$build/cli/vilkkula-cli
proxy=$build/bench/delay-proxy
loop=$build/bench/stop-and-wait
window=$build/bench/window-bench
export QT_QPA_PLATFORM=offscreen
# The window is needed only where it runs.
needs_window=1
if [ "$mode" = paths ] && [ -n "${CONTENDERS:-}" ]; then
  case " $CONTENDERS " in *" window "*) ;; *) needs_window="" ;; esac
fi
if [ ! -x "$cli" ] || [ ! -x "$proxy" ] || [ ! -x "$loop" ] || { [ -n "$needs_window" ] && [ ! -x "$window" ]; }; then
  echo "Build first: cmake -S . -B build && cmake --build build --target delay-proxy stop-and-wait vilkkula-cli window-bench" >&2
  exit 1
fi
if ! command -v nc >/dev/null; then
  "$root/tools/setup-debian.sh" bench
fi

# The paths: name, round trip in ms, rate per direction, file size in MiB.
paths='
0.5ms/1G   0.5  1G    256
10ms/1G    10   1G    1024
50ms/100M  50   100M  128
'

# The contenders: name, the side that receives (the one that listens on
# $port, or the one that connects to $via, the proxy), and the text the
# listening side writes (standard output or error) once it listens. Each has
# two functions, NAME_listen and NAME_connect, that run its sides with
# "exec $run" in front (which pins and limits them), sending $file or writing
# $received. To add one, add a line and its two functions; CONTENDERS in the
# environment picks some of them, in its order ("nc cli" say).
#
# Two Vilkkula programs always agree on the extension, so there is no plain
# vilkkula-cli to vilkkula-cli any more; the plain protocol's rows are the
# stop-and-wait loop. The window contender is two real windows, offscreen,
# driven through their buttons by bench/window-bench; they always check.
contenders='
nc           listener   Listening
cli          connector  port\(ti\)*:
cliNoVerify  connector  port\(ti\)*:
cliPlain     connector  port\(ti\)*:
window       connector  listening
loop15360    connector  listening
loop4MiB     connector  listening
'
nc_listen() { exec $run nc -v -d -l 127.0.0.1 "$port" >"$received"; }
nc_connect() { exec $run nc -N 127.0.0.1 "$via" <"$file"; }
cli_listen() { exec $run "$cli" send --port "$port" "$file"; }
cli_connect() { exec $run "$cli" receive --host 127.0.0.1 --port "$via" --output "$received"; }
cliNoVerify_listen() { exec $run "$cli" send --no-verify --port "$port" "$file"; }
cliNoVerify_connect() {
  exec $run "$cli" receive --no-verify --host 127.0.0.1 --port "$via" --output "$received"
}
cliPlain_listen() { exec $run "$cli" send --port "$port" "$file"; }
# A home of its own: where a pair is remembered, a sender without privacy
# at its address is refused.
cliPlain_connect() {
  exec env VILKKULA_PRIVATE=off XDG_DATA_HOME="$work/plain-data" $run "$cli" receive --host 127.0.0.1 --port "$via" \
    --output "$received"
}
window_listen() { exec $run "$window" send "$file" "$port"; }
window_connect() { exec $run "$window" receive "$via" "$received"; }
loop15360_listen() { exec $run "$loop" send "$file" "$port"; }
loop15360_connect() { exec $run "$loop" receive "$via" 15360 "$received"; }
loop4MiB_listen() { exec $run "$loop" send "$file" "$port"; }
loop4MiB_connect() { exec $run "$loop" receive "$via" 4194304 "$received"; }
# The reset benchmark's: vilkkula-cli into a folder, where the file is
# NAME.part until it is whole and checked, reconnecting after a break.
cliFolder_listen() { exec $run "$cli" send --port "$port" "$file"; }
cliFolder_connect() {
  exec $run "$cli" receive --host 127.0.0.1 --port "$via" --output "$work/folder"
}
all_contenders=$(printf '%s\n' "$contenders" | awk 'NF { print $1 }')
contenders="$contenders
cliFolder    connector  port\(ti\)*:
"

# Room for the largest file three times over (sent, received, to spare).
if [ -d /dev/shm ] && [ "$(df -Pk /dev/shm | awk 'NR == 2 { print $4 }')" -gt $((1024 * 1024 * 3)) ]; then
  work=$(mktemp -d /dev/shm/latency-bench.XXXXXX)
else
  work=$(mktemp -d)
fi
keep_pairs_in "$work"
file=$work/sent.bin
received=$work/received.bin
results=$work/results
: >"$results"
: >"$work/proxy-reports"
pids=""
cleanup() {
  for pid in $pids; do kill "$pid" 2>/dev/null || true; done
  for pid in $pids; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# started PID: remembers a process to end if the script stops early.
started() { pids="$pids $1"; }
# ended PID: forgets it again.
ended() { pids=$(printf '%s\n' $pids | grep -vx "$1" | tr '\n' ' '); }

# await PID LOG TEXT: waits until the process writes TEXT to LOG; false if it
# ends first. Ends the script after 20 s.
await() {
  tries=0
  until grep -q "$3" "$2"; do
    if ! kill -0 "$1" 2>/dev/null; then
      wait "$1" 2>/dev/null || true
      ended "$1"
      return 1
    fi
    tries=$((tries + 1))
    if [ "$tries" -gt 800 ]; then
      cat "$2" >&2
      echo "Nothing said \"$3\" in 20 s." >&2
      exit 1
    fi
    sleep 0.025
  done
}

# stop PID: ends a process and waits for it.
stop() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  ended "$1"
}

# make_file MIB: $file with MIB MiB of random bytes.
make_file() {
  head -c $(($1 * 1024 * 1024)) /dev/urandom >"$file"
  size=$(($1 * 1024 * 1024))
}

# transfer TAG CONTENDER PINNING ROUND [PROXY-OPTION ...]: moves $file with
# CONTENDER through a fresh proxy started with the options (none: the two
# sides meet directly), checks what arrived, and adds
# "TAG CONTENDER PINNING ROUND MICROSECONDS BYTES CUT" to the results.
transfer() {
  tag=$1 name=$2 pinning=$3 round=$4
  shift 4
  # shellcheck disable=SC2046
  set -- $(printf '%s\n' "$contenders" | awk -v n="$name" '$1 == n { print $2, $3 }') "$@"
  receiving=$1 ready=$2
  shift 2
  if [ "$pinning" = pinned ]; then pin="taskset -c 0"; else pin=""; fi
  # The time limit stops the receiving side; the other side's, a minute
  # longer, only guards against a side that never ends.
  if [ "$receiving" = listener ]; then run="$pin timeout $limit"; else run="$pin timeout $((limit + 60))"; fi
  rm -f "$received" "$received.part"

  attempts=0
  while :; do
    port=$("$proxy" --free-port)
    # Emptied here, not only by the child's redirection, which may come
    # after the first look for the ready text: the last run's would do.
    : >"$work/listen.log"
    "${name}_listen" >"$work/listen.log" 2>&1 &
    listener=$!
    started "$listener"
    if await "$listener" "$work/listen.log" "$ready"; then break; fi
    attempts=$((attempts + 1))
    if [ "$attempts" -ge 10 ]; then
      cat "$work/listen.log" >&2
      echo "$name could not listen." >&2
      exit 1
    fi
  done
  proxied=""
  via=$port
  if [ $# -gt 0 ]; then
    : >"$work/proxy.log"
    $pin "$proxy" --target "$port" "$@" >"$work/proxy.log" 2>&1 &
    proxied=$!
    started "$proxied"
    if ! await "$proxied" "$work/proxy.log" '^listening'; then
      cat "$work/proxy.log" >&2
      exit 1
    fi
    via=$(awk '{ print $2; exit }' "$work/proxy.log")
  fi

  if [ "$receiving" = listener ]; then run="$pin timeout $((limit + 60))"; else run="$pin timeout $limit"; fi
  start=$(date +%s%N)
  "${name}_connect" >"$work/connect.log" 2>&1 &
  connector=$!
  started "$connector"
  if [ "$receiving" = listener ]; then
    receiver=$listener other=$connector
  else
    receiver=$connector other=$listener
  fi
  status=0
  wait "$receiver" || status=$?
  end=$(date +%s%N)
  ended "$receiver"
  cut=0
  if [ "$status" -eq 124 ]; then
    cut=1
    stop "$other"
  elif [ "$status" -ne 0 ]; then
    cat "$work/listen.log" "$work/connect.log" >&2
    echo "$name failed on $tag (exit $status)." >&2
    exit 1
  else
    other_status=0
    wait "$other" || other_status=$?
    ended "$other"
    if [ "$other_status" -ne 0 ]; then
      cat "$work/listen.log" "$work/connect.log" >&2
      echo "$name: the sending side failed on $tag (exit $other_status)." >&2
      exit 1
    fi
  fi
  if [ -n "$proxied" ]; then
    stop "$proxied"
    sed -n "s|^connection [0-9]* |$tag $name $pinning $round |p" "$work/proxy.log" >>"$work/proxy-reports"
  fi

  bytes=$(wc -c <"$received")
  if [ "$cut" -eq 0 ] && [ "$bytes" -ne "$size" ]; then
    echo "$name on $tag: $bytes bytes arrived of $size." >&2
    exit 1
  fi
  if ! cmp -s -n "$bytes" "$file" "$received"; then
    echo "$name on $tag: the received file differs from the sent one." >&2
    exit 1
  fi
  echo "$tag $name $pinning $round $(((end - start) / 1000)) $bytes $cut" >>"$results"
}

# rate TAG CONTENDER PINNING: the median MB/s.
rate() {
  awk -v t="$1" -v c="$2" -v p="$3" '$1 == t && $2 == c && $3 == p { print $6 / $5 }' "$results" | median
}

# ratio TAG CONTENDER PINNING [REFERENCE]: the median, round by round, of the
# contender's MB/s over the reference's (nc unless named).
ratio() {
  awk -v t="$1" -v c="$2" -v p="$3" -v r="${4:-nc}" '
    $1 == t && $3 == p && $2 == c { mine[$4] = $6 / $5 }
    $1 == t && $3 == p && $2 == r { theirs[$4] = $6 / $5 }
    END { for (n in mine) if (n in theirs) print mine[n] / theirs[n] }' "$results" | median
}

# moved TAG CONTENDER: "whole file", or how much the shortest stopped run moved.
moved() {
  awk -v t="$1" -v c="$2" -v s="$limit" '
    $1 == t && $2 == c && $7 == 1 { if (least == "" || $6 < least) least = $6 }
    END {
      if (least == "") print "whole file"
      else printf "stopped at %s s, %.1f MiB or more\n", s, least / 1048576
    }' "$results"
}

# seconds TAG CONTENDER PINNING: the median time.
seconds() {
  awk -v t="$1" -v c="$2" -v p="$3" '$1 == t && $2 == c && $3 == p { print $5 / 1e6 }' "$results" | median
}

pinnings="pinned unpinned"

self_check() {
  make_file 512
  for pinning in $pinnings; do
    transfer direct nc "$pinning" 1
    transfer relay nc "$pinning" 1 --rtt 0
  done
  make_file 256
  for pinning in $pinnings; do
    transfer cap1G nc "$pinning" 1 --rate 1G
  done
  make_file 32
  for pinning in $pinnings; do
    transfer cap100M nc "$pinning" 1 --rate 100M --rtt 50
  done
  make_file 16
  for pinning in $pinnings; do
    transfer direct loop15360 "$pinning" 1
    transfer relay loop15360 "$pinning" 1 --rtt 0
    transfer rtt0.5 loop15360 "$pinning" 1 --rtt 0.5
  done
  packets=$(((size + 15359) / 15360))

  echo "delay-proxy self-check, one run each (MB/s = 10^6 bytes a second)"
  echo
  printf '%-46s %16s %16s\n' "" pinned unpinned
  line() {
    printf '%-46s' "$1"
    shift
    for pinning in $pinnings; do printf ' %16s' "$("$@" "$pinning")"; done
    echo
  }
  mbs() { printf '%.1f MB/s' "$(rate "$1" "$2" "$3")"; }
  of() { awk -v r="$(rate "$1" "$2" "$4")" -v c="$3" 'BEGIN { printf "%.2fx the cap", r / c }'; }
  to_direct() {
    awk -v a="$(rate relay nc "$1")" -v b="$(rate direct nc "$1")" 'BEGIN { printf "%.2fx direct", a / b }'
  }
  per_packet() {
    awk -v s="$(seconds "$1" loop15360 "$2")" -v n="$packets" 'BEGIN { printf "%.3f ms", s * 1000 / n }'
  }
  late() {
    awk -v p="$1" '$1 == "rtt0.5" && $3 == p { print $(NF - 9) " / " $(NF - 3) " us" }' "$work/proxy-reports"
  }
  line "nc directly, 512 MiB" mbs direct nc
  line "nc through the proxy, no delay, no cap" mbs relay nc
  line "" to_direct
  line "nc, 1 Gbit/s cap (125 MB/s), 256 MiB" mbs cap1G nc
  line "" of cap1G nc 125
  line "nc, 100 Mbit/s cap (12.5 MB/s), 50 ms, 32 MiB" mbs cap100M nc
  line "" of cap100M nc 12.5
  echo "stop-and-wait at 15360, 16 MiB: time per packet (one round trip)"
  line "  directly" per_packet direct
  line "  through the proxy, no delay" per_packet relay
  line "  through the proxy, --rtt 0.5" per_packet rtt0.5
  line "  its writes after due time, mean / most" late
  echo
}

# verdict VALUE GOAL at-most|at-least: met or NOT met.
verdict() {
  if awk -v v="$1" -v g="$2" -v w="$3" 'BEGIN { exit !(w == "at-most" ? v <= g : v >= g) }'; then
    echo met
  else
    echo "NOT met"
  fi
}

# The broken-connection benchmark: 1 GiB checked through the 0.5 ms, 1 Gbit/s
# path, unbroken and reset every 64 MiB, from vilkkula-cli to vilkkula-cli
# (into a folder) and from window to window.
reset_contenders="cliFolder window"
reset_bench() {
  make_file 1024
  digest=$(sha256sum <"$file" | cut -c 1-64)
  mkdir -p "$work/folder"
  path="--rtt 0.5 --rate 1G"
  round=1
  while [ "$round" -le "$runs" ]; do
    for pinning in $pinnings; do
      for name in $reset_contenders; do
        if [ "$name" = cliFolder ]; then received=$work/folder/sent.bin; else received=$work/received.bin; fi
        for tag in unbroken reset; do
          if [ "$tag" = reset ]; then resets="--reset-every $((64 * 1024 * 1024))"; else resets=""; fi
          # shellcheck disable=SC2086
          transfer "$tag" "$name" "$pinning" "$round" $path $resets
          if [ "$(tail -n 1 "$results" | awk '{ print $7 }')" -ne 0 ]; then
            echo "$name did not finish within $limit s on $tag." >&2
            exit 1
          fi
          if [ "$name" = cliFolder ] && ! grep -q "^$digest" "$work/connect.log"; then
            cat "$work/connect.log" >&2
            echo "The receiver did not print the file's SHA-256 on $tag." >&2
            exit 1
          fi
        done
      done
    done
    round=$((round + 1))
  done
  # connections TAG NAME PINNING: the most connections one transfer took.
  connections() {
    awk -v t="$1" -v n="$2" -v p="$3" '$1 == t && $2 == n && $3 == p { c[$4]++ } END { for (r in c) if (c[r] > m) m = c[r]; print m + 0 }' \
      "$work/proxy-reports"
  }
  echo "1 GiB checked through delay-proxy at 0.5 ms and 1 Gbit/s, unbroken and reset"
  echo "after every 64 MiB forwarded: vilkkula-cli to vilkkula-cli (into a folder) and"
  echo "window to window; median of $runs round(s); every file arrived whole, byte for"
  echo "byte (and vilkkula-cli printed its SHA-256)"
  echo
  printf '%-20s %26s %26s\n' "" "pinned to CPU 0" unpinned
  for name in $reset_contenders; do
    for tag in unbroken reset; do
      printf '%-20s' "$name $tag"
      for pinning in $pinnings; do
        printf ' %7.2f s %6.1f MB/s %3s conn' "$(seconds "$tag" "$name" "$pinning")" \
          "$(rate "$tag" "$name" "$pinning")" "$(connections "$tag" "$name" "$pinning")"
      done
      echo
    done
  done
  echo
  echo "goal: with resets at most 1.3x the unbroken time (the ratio round by round)"
  for name in $reset_contenders; do
    for pinning in $pinnings; do
      slower=$(awk -v n="$name" -v p="$pinning" '
        $2 == n && $3 == p && $1 == "unbroken" { u[$4] = $5 }
        $2 == n && $3 == p && $1 == "reset" { r[$4] = $5 }
        END { for (k in r) if (k in u) print r[k] / u[k] }' "$results" | median)
      printf '%-10s %-10s %5.2fx  at most 1.30x  %s\n' "$name" "$pinning" "$slower" "$(verdict "$slower" 1.3 at-most)"
    done
  done
}

case $mode in
  reset)
    reset_bench
    exit 0
    ;;
  check)
    self_check
    exit 0
    ;;
esac
if [ "${CHECK:-yes}" != no ]; then self_check; fi

# field TABLE NAME N: field N of the line of TABLE that starts with NAME.
field() { printf '%s\n' "$1" | awk -v n="$2" -v f="$3" '$1 == n { print $f }'; }
path_names=$(printf '%s\n' ${PATHS:-$(printf '%s\n' "$paths" | awk 'NF { print $1 }')} | tr '\n' ' ')
contender_names=$(printf '%s\n' ${CONTENDERS:-$all_contenders} | tr '\n' ' ')

for tag in $path_names; do
  make_file "$(field "$paths" "$tag" 4)"
  round=1
  while [ "$round" -le "$runs" ]; do
    for pinning in $pinnings; do
      for name in $contender_names; do
        transfer "$tag" "$name" "$pinning" "$round" --rtt "$(field "$paths" "$tag" 2)" --rate "$(field "$paths" "$tag" 3)"
      done
    done
    round=$((round + 1))
  done
  rm -f "$file" "$received"
done

echo "one file through delay-proxy; MB/s (10^6 bytes a second) and the ratio to nc on the"
echo "same path, median of $runs round(s); runs still going after $limit s were stopped"
echo
printf '%-10s %-12s %19s %19s   %s\n' path contender "pinned to CPU 0" unpinned moved
for tag in $path_names; do
  for name in $contender_names; do
    printf '%-10s %-12s' "$tag" "$name"
    for pinning in $pinnings; do
      printf ' %8.2f MB/s %5.2fx' "$(rate "$tag" "$name" "$pinning")" "$(ratio "$tag" "$name" "$pinning")"
    done
    printf '   %s\n' "$(moved "$tag" "$name")"
  done
done

# The goals, when both the references ran: vilkkula-cli at 0.9 of nc or more
# on every path; the check at most 2 % slower than --no-verify on the 1
# Gbit/s paths (the time's ratio is the inverse of the MB/s').
# ran NAME: whether the contender was among those that ran.
ran() { case " $contender_names " in *" $1 "*) return 0 ;; *) return 1 ;; esac; }
if ! ran nc || ! ran cli; then exit 0; fi
echo
echo "goals (median of the ratios taken round by round)"
printf '%-40s  %-15s %s\n' "" pinned unpinned
for tag in $path_names; do
  printf '%-40s' "cli / nc on $tag, at least 0.90x"
  for pinning in $pinnings; do
    r=$(ratio "$tag" cli "$pinning")
    printf ' %5.3fx %-8s' "$r" "$(verdict "$r" 0.9 at-least)"
  done
  echo
done
if ! ran cliNoVerify; then exit 0; fi
for tag in $path_names; do
  case $tag in *1G) ;; *) continue ;; esac
  printf '%-40s' "checked time / --no-verify, $tag"
  for pinning in $pinnings; do
    r=$(ratio "$tag" cliNoVerify "$pinning" cli)
    printf ' %5.3fx %-8s' "$r" "$(verdict "$r" 1.02 at-most)"
  done
  echo
done
