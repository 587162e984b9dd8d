#!/bin/sh
# Times vilkkula-cli sending several files and folders to vilkkula-cli on
# loopback (checked with SHA-256, file by file) beside tar over nc:
#
#   tar -C SRC -cf - . | nc 127.0.0.1 PORT     into     nc -l PORT | tar -C DST -xf -
#
# small: 10,000 files of 4 KiB in 100 folders (goal: at most 1.5 times
# tar and nc); proxy: the same through delay-proxy (bench/DelayProxy.cpp) at
# 10 ms round trip and 1 Gbit/s, for both (goal: at least 0.9 of tar and
# nc's throughput, at most 1.11 times its time); large: one 1 GiB file sent
# alone (send FILE) and the same file as the one file of a folder (send
# FOLDER) (goal: no slower inside the folder). The two take turns, round after round; the table gives the
# median time of each and the median of the ratios taken round by round,
# once with every process pinned to CPU 0 (taskset -c 0: what each costs in
# all, whatever else the machine runs) and once unpinned.
# Each timing starts as the sender starts (a sender reads its tree before it
# listens; tar reads it as it sends) and ends when both sides have ended.
# Every received tree is compared with the sent one (diff -r). The files are
# kept in memory (/dev/shm) when there is room, else in TMPDIR. Where perf
# runs, each side's processor time (perf stat -e task-clock, children
# included) is summed too: on a shared machine the steadier figure.
#
#   bench/tree-bench.sh [BUILD-DIR [RUNS [small|proxy|large ...]]]
#
# BUILD-DIR is build/ unless given, RUNS 5, every set.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/common.sh"
build=$(cd "${1:-$root/build}" && pwd)
runs=${2:-5}
if [ $# -gt 2 ]; then
  shift 2
  sets=$*
else
  sets="small proxy large"
fi
cli=$build/cli/vilkkula-cli
free_port="$build/bench/stop-and-wait free-port"
delay_proxy=$build/bench/delay-proxy
if [ ! -x "$cli" ] || [ ! -x "$build/bench/stop-and-wait" ] || [ ! -x "$delay_proxy" ]; then
  echo "Build first: cmake --build build --target vilkkula-cli stop-and-wait delay-proxy" >&2
  exit 1
fi
if ! command -v nc >/dev/null; then "$root/tools/setup-debian.sh" bench; fi

if [ -d /dev/shm ] && [ "$(df -Pk /dev/shm | awk 'NR == 2 { print $4 }')" -gt $((3 * 1024 * 1024 + 65536)) ]; then
  work=$(mktemp -d /dev/shm/tree-bench.XXXXXX)
else
  work=$(mktemp -d)
fi
results=$work/results
sender=""
receiver=""
proxied=""
via_proxy=""
cleanup() {
  for process in $sender $receiver $proxied; do kill "$process" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

now() { date +%s%N; }

# The processor time of what follows "$(timed NAME)", into cpu-NAME.
if perf stat -e task-clock true >/dev/null 2>&1; then perf_stat=1; else perf_stat=""; fi
timed() { if [ -n "$perf_stat" ]; then echo "perf stat -x , -e task-clock -o $work/cpu-$1"; fi; }
# cpu_ms NAME...: their processor time together, in ms (0 without perf).
cpu_ms() {
  total=0
  for name in "$@"; do
    if [ -n "$perf_stat" ]; then
      total=$(awk -F, -v t="$total" '/task-clock/ { t += $1 } END { print t }' "$work/cpu-$name")
    fi
  done
  echo "$total"
}

# through PORT: sets via, the port to connect to for PORT: a delay-proxy
# in front of it at 10 ms and 1 Gbit/s ($proxied) when the set asks for
# one, else PORT itself.
through() {
  via=$1
  if [ -z "$via_proxy" ]; then return; fi
  : >"$work/proxy.log"
  $pin "$delay_proxy" --target "$1" --rtt 10 --rate 1000000000 >"$work/proxy.log" 2>&1 &
  proxied=$!
  tries=0
  until grep -q '^listening' "$work/proxy.log"; do
    tries=$((tries + 1))
    if [ "$tries" -gt 800 ]; then echo "delay-proxy did not listen." >&2; exit 1; fi
    sleep 0.005
  done
  via=$(awk '{ print $2; exit }' "$work/proxy.log")
}

stop_proxy() {
  if [ -n "$proxied" ]; then
    kill "$proxied" 2>/dev/null || true
    wait "$proxied" 2>/dev/null || true
    proxied=""
  fi
}

# make_small: 100 folders of 100 files of 4 KiB each, random bytes.
make_small() {
  mkdir -p "$work/small/kuvat"
  head -c $((10000 * 4096)) /dev/urandom >"$work/random.bin"
  folder=0
  while [ "$folder" -lt 100 ]; do
    mkdir "$work/small/kuvat/$folder"
    dd if="$work/random.bin" bs=4096 skip=$((folder * 100)) count=100 status=none |
      split -b 4096 -a 2 -d - "$work/small/kuvat/$folder/kuva-"
    folder=$((folder + 1))
  done
  rm -f "$work/random.bin"
}

make_proxy() {
  make_small
  mv "$work/small" "$work/proxy"
}

make_large() {
  mkdir -p "$work/large/kansio"
  head -c $((1024 * 1024 * 1024)) /dev/urandom >"$work/large/kansio/suuri.bin"
}

# cli SET WHAT: vilkkula-cli sends WHAT (a path inside the set) into a fresh folder.
run_cli() {
  set_name=$1 what=$2
  rm -rf "$work/out" && mkdir "$work/out"
  attempts=0
  while :; do
    port=$($free_port)
    start=$(now)
    # Emptied here too: the child's own redirection may come after the
    # first look for the ready text, and the last run's would do.
    : >"$work/send.log"
    $pin $(timed send) "$cli" send --port "$port" "$what" >"$work/send.log" 2>&1 &
    sender=$!
    if wait_until_listening "$work/send.log" "IP: .*port"; then break; fi
    attempts=$((attempts + 1))
    if [ "$attempts" -gt 5 ]; then cat "$work/send.log" >&2; exit 1; fi
  done
  through "$port"
  if ! $pin $(timed receive) "$cli" receive --host 127.0.0.1 --port "$via" --output "$work/out" >"$work/receive.log" 2>&1; then
    cat "$work/receive.log" "$work/send.log" >&2
    echo "vilkkula-cli failed on $set_name." >&2
    exit 1
  fi
  wait "$sender"
  sender=""
  end=$(now)
  stop_proxy
  echo "$(((end - start) / 1000)) $(cpu_ms send receive)"
}

# tar SET: tar over nc, the receiving side listening first.
run_tar() {
  set_name=$1
  rm -rf "$work/out" && mkdir "$work/out"
  port=$($free_port)
  start=$(now)
  $pin $(timed untar) sh -c 'nc -l 127.0.0.1 "$1" | tar -C "$2" -xf -' tarnc "$port" "$work/out" &
  receiver=$!
  tries=0
  until ss -Hltn "sport = :$port" | grep -q LISTEN; do
    tries=$((tries + 1))
    if [ "$tries" -gt 800 ]; then echo "nc did not listen." >&2; exit 1; fi
    sleep 0.005
  done
  through "$port"
  $pin $(timed tar) sh -c 'tar -C "$1" -cf - . | nc -N 127.0.0.1 "$2"' tarnc "$work/$set_name" "$via"
  wait "$receiver"
  receiver=""
  end=$(now)
  stop_proxy
  echo "$(((end - start) / 1000)) $(cpu_ms tar untar)"
}

check() {
  if ! diff -r "$1" "$2" >/dev/null; then
    echo "$3: the received tree differs from the sent one." >&2
    exit 1
  fi
}

for set_name in $sets; do
  "make_$set_name"
  if [ "$set_name" = proxy ]; then via_proxy=1; else via_proxy=""; fi
  round=1
  while [ "$round" -le "$runs" ]; do
    for pinning in pinned unpinned; do
      if [ "$pinning" = pinned ]; then pin="taskset -c 0"; else pin=""; fi
      case $set_name in
        small | proxy)
          echo "$set_name tree $round $pinning $(run_cli "$set_name" "$work/$set_name/kuvat")" >>"$results"
          check "$work/$set_name/kuvat" "$work/out/kuvat" vilkkula-cli
          echo "$set_name tarnc $round $pinning $(run_tar "$set_name")" >>"$results"
          check "$work/$set_name" "$work/out" "tar and nc"
          ;;
        large)
          echo "large alone $round $pinning $(run_cli large "$work/large/kansio/suuri.bin")" >>"$results"
          cmp "$work/large/kansio/suuri.bin" "$work/out/suuri.bin"
          echo "large folder $round $pinning $(run_cli large "$work/large/kansio")" >>"$results"
          cmp "$work/large/kansio/suuri.bin" "$work/out/kansio/suuri.bin"
          ;;
      esac
    done
    round=$((round + 1))
  done
  rm -rf "${work:?}/$set_name" "$work/out"
done

seconds() { awk -v s="$1" -v t="$2" -v p="$3" '$1 == s && $2 == t && $4 == p { print $5 / 1e6 }' "$results" | median; }
ratio() {
  awk -v s="$1" -v t="$2" -v o="$3" -v p="$4" '
    $1 == s && $2 == t && $4 == p { mine[$3] = $5 }
    $1 == s && $2 == o && $4 == p { other[$3] = $5 }
    END { for (r in mine) if (r in other) print mine[r] / other[r] }' "$results" | median
}

# cpu SET CONTENDER PINNING: the median processor time, in ms.
cpu() { awk -v s="$1" -v t="$2" -v p="$3" '$1 == s && $2 == t && $4 == p { print $6 }' "$results" | median; }
cpu_ratio() {
  awk -v s="$1" -v t="$2" -v o="$3" -v p="$4" '
    $1 == s && $2 == t && $4 == p { mine[$3] = $6 }
    $1 == s && $2 == o && $4 == p { other[$3] = $6 }
    END { for (r in mine) if ((r in other) && other[r] > 0) print mine[r] / other[r] }' "$results" | median
}

echo "Several files and folders on loopback, median of $runs rounds (load $(cut -d' ' -f1-3 /proc/loadavg))"
for set_name in $sets; do
  for pinning in pinned unpinned; do
    case $set_name in
      small)
        printf '10,000 x 4 KiB in 100 folders, %-8s vilkkula-cli %.3f s, tar | nc %.3f s, ratio %.2fx (goal <= 1.5x)\n' \
          "$pinning:" "$(seconds small tree $pinning)" "$(seconds small tarnc $pinning)" "$(ratio small tree tarnc $pinning)"
        ;;
      proxy)
        printf '10,000 x 4 KiB through 10 ms at 1 Gbit/s, %-8s vilkkula-cli %.3f s, tar | nc %.3f s, ratio %.2fx (goal <= 1.11x)\n' \
          "$pinning:" "$(seconds proxy tree $pinning)" "$(seconds proxy tarnc $pinning)" "$(ratio proxy tree tarnc $pinning)"
        ;;
      large)
        printf '1 GiB file, %-8s alone %.3f s, in a folder %.3f s, ratio %.2fx (goal <= 1.0x)\n' \
          "$pinning:" "$(seconds large alone $pinning)" "$(seconds large folder $pinning)" "$(ratio large folder alone $pinning)"
        ;;
    esac
    case $set_name in
      small | proxy)
        if [ -n "$perf_stat" ]; then
          printf '  processor time, both sides: vilkkula-cli %.0f ms, tar | nc %.0f ms, ratio %.2fx\n' \
            "$(cpu "$set_name" tree $pinning)" "$(cpu "$set_name" tarnc $pinning)" "$(cpu_ratio "$set_name" tree tarnc $pinning)"
        fi
        ;;
    esac
  done
done
