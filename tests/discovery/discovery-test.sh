#!/bin/bash
# Finding senders for real: two computers (alpha and beta) on one link, each
# with its own system bus and avahi-daemon, and a third (gamma) with a bus
# but no Avahi. See nodes.sh. Exits 77 (skipped) when not root; fails loudly
# when the nodes cannot be made.
#
#   tests/discovery/discovery-test.sh VILKKULA-CLI [DISCOVERY-WINDOW]
#
# DISCOVERY-WINDOW is tests/DiscoveryWindow, the window's halves in a node.
set -u
here=$(cd "$(dirname "$0")" && pwd)
cli=$(realpath "$1")
window=${2:+$(realpath "$2")}
. "$here/nodes.sh"
# The messages read below are vilkkula-cli's Finnish ones.
export LANGUAGE=fi
nodes_init || exit $?
w=$nodes_work
# Between two Vilkkula programs the connection is private: both know the
# code, and keep what they remember in the test's own folder.
export VILKKULA_CODE=135790
export XDG_DATA_HOME="$w/data"
# Ends the run, cleaning up, well before ctest would kill it without a word.
(
  trap 'kill "$sleeper" 2>/dev/null; exit 0' TERM
  sleep 150 &
  sleeper=$!
  wait "$sleeper" && kill -TERM $$
) 2>/dev/null &
watchdog=$!
trap 'kill "$watchdog" 2>/dev/null; nodes_cleanup' EXIT

passed=0
failed=0
expect() {
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
    echo "ok: $what"
  else
    failed=$((failed + 1))
    echo "FAILED: $what" >&2
  fi
}
now_ms() { echo $(($(date +%s%N) / 1000000)); }
line() { printf '%s\t%s\t%s' "$1" "$2" "$3"; }
has_line() { grep -qxF -- "$2" "$1"; }
lines_in() { [ "$(grep -c '' "$1")" -eq "$2" ]; }
same_file() { cmp -s "$1" "$2"; }
# run NAME NODE COMMAND...: output to $w/NAME.out and .err, exit code in $rc.
run() {
  local name=$1 node=$2
  shift 2
  node_run "$node" "$@" >"$w/$name.out" 2>"$w/$name.err"
  rc=$?
}
started=$(now_ms)
stage() { echo "== $1 ($(($(now_ms) - started)) ms)"; }

stage "nodes"
node_start alpha alpha 169.254.21.1
node_start beta beta 169.254.21.2
node_start gamma gamma
node_dbus alpha
node_dbus beta
node_dbus gamma
node_avahi alpha beta
head -c 300000 /dev/urandom >"$w/first.bin"
head -c 200000 /dev/urandom >"$w/second.bin"

stage "a sender found with its name, address and port"
node_spawn alpha "$w/alfa.log" "$cli" send "$w/first.bin" --keep-serving --port 2101 --name "Alfa lähettäjä"
senders=$spawned
expect "the sender tells it is seen in the network" \
  nodes_wait 20 grep -qF "Näkyy lähiverkossa nimellä Alfa lähettäjä." "$w/alfa.log"
run list1 beta "$cli" list --wait 3
expect "list exits with 0" test "$rc" -eq 0
expect "list shows the sender's name, address and port" has_line "$w/list1.out" "$(line "Alfa lähettäjä" 169.254.21.1 2101)"
expect "list shows nothing else" lines_in "$w/list1.out" 1

stage "a file received with no address typed"
run receive1 beta "$cli" receive --output "$w/got1.bin"
expect "receive without an address exits with 0" test "$rc" -eq 0
expect "it tells it is looking" grep -qF "Etsitään lähettäjiä lähiverkosta..." "$w/receive1.err"
expect "and the sender it found" grep -qF "Löytyi lähettäjä Alfa lähettäjä." "$w/receive1.err"
expect "the file arrived whole" same_file "$w/first.bin" "$w/got1.bin"

stage "two senders"
node_spawn beta "$w/beta.log" "$cli" send "$w/second.bin" --keep-serving --port 2102
beta_sender=$spawned
expect "a sender without a name is seen under its host name" \
  nodes_wait 20 grep -qF "Näkyy lähiverkossa nimellä beta." "$w/beta.log"
run receive2 alpha "$cli" receive --output "$w/got2.bin"
expect "receive without an address among two senders exits with 2" test "$rc" -eq 2
expect "it lists the first" has_line "$w/receive2.err" "$(line "Alfa lähettäjä" 169.254.21.1 2101)"
expect "it lists the second" has_line "$w/receive2.err" "$(line beta 169.254.21.2 2102)"
expect "it asks for --host NAME" grep -qF -- "--host NIMI" "$w/receive2.err"
expect "it wrote nothing" test ! -e "$w/got2.bin"
run receive3 alpha "$cli" receive --host beta --output "$w/got3.bin"
expect "--host with a sender's name connects to its address and port" test "$rc" -eq 0
expect "the named sender's file arrived" same_file "$w/second.bin" "$w/got3.bin"

run receive5 alpha "$cli" receive --host gamma --wait 1 --output "$w/got5.bin"
expect "a name no sender has is looked up as a host name after --wait" \
  grep -qF "Yhdistetään gamma porttiin 2000" "$w/receive5.err"
expect "which this network's resolver does not know" test "$rc" -eq 1

stage "a name already taken"
node_spawn beta "$w/alfa2.log" "$cli" send "$w/second.bin" --keep-serving --port 2103 --name "Alfa lähettäjä"
senders="$senders $spawned"
expect "the second sender of a name gives way as Avahi's rules say" \
  nodes_wait 20 grep -qF "Näkyy lähiverkossa nimellä Alfa lähettäjä #2." "$w/alfa2.log"
run receive4 alpha "$cli" receive --host "ALFA LÄHETTÄJÄ #2" --output "$w/got4.bin"
expect "a name is found whatever its case" test "$rc" -eq 0
expect "the renamed sender's file arrived" same_file "$w/second.bin" "$w/got4.bin"

stage "a stopped sender is gone"
kill -TERM "$beta_sender"
wait "$beta_sender"
stopped=$(now_ms)
gone=""
while [ "$(($(now_ms) - stopped))" -lt 5000 ]; do
  run list2 alpha "$cli" list --wait 1
  if ! grep -q "^beta	" "$w/list2.out"; then
    gone=$(($(now_ms) - stopped))
    break
  fi
done
expect "a stopped sender is gone from the list within 5 s (${gone:-not} ms)" test -n "$gone" -a "${gone:-5001}" -le 5000
expect "the others are still listed" has_line "$w/list2.out" "$(line "Alfa lähettäjä" 169.254.21.1 2101)"

stage "the daemon restarts"
node_stop_avahi alpha
expect "a daemon that stops takes its senders along" \
  nodes_wait 5 eval '! node_run beta "$cli" list --wait 1 | grep -q "^Alfa lähettäjä	"'
node_avahi alpha
expect "a sender shows itself again once its daemon is back" \
  nodes_wait 20 eval 'node_run beta "$cli" list --wait 1 | grep -qxF "$(line "Alfa lähettäjä" 169.254.21.1 2101)"'

if [ -n "$window" ]; then
  stage "the window"
  mkdir "$w/window"
  node_spawn alpha "$w/window.log" env QT_QPA_PLATFORM=offscreen \
    "$window" "$w/window" "Alfa lähettäjä #2" 169.254.21.2 2103 "$w/second.bin" "$w/got6.bin"
  window_pid=$spawned
  if nodes_wait 20 test -e "$w/window/listening"; then
    nodes_wait 20 eval 'node_run beta "$cli" list --wait 1 | grep -qxF "$(line alpha 169.254.21.1 2201)"'
    expect "the window's sending half is seen from the other computer" test "$?" -eq 0
    : >"$w/window/looked"
    if nodes_wait 30 test -e "$w/window/withdrawn"; then
      withdrawn=$(now_ms)
      gone=""
      while [ "$(($(now_ms) - withdrawn))" -lt 5000 ]; do
        if ! node_run beta "$cli" list --wait 1 | grep -q "^alpha	"; then
          gone=$(($(now_ms) - withdrawn))
          break
        fi
      done
      expect "\"Katkaise\" withdraws it within 5 s (${gone:-not} ms)" test -n "$gone" -a "${gone:-5001}" -le 5000
      : >"$w/window/done"
    fi
  fi
  wait "$window_pid"
  expect "the window offers the sender found, fills in its address and port, and its file arrives" test "$?" -eq 0
  sed 's/^/    window: /' "$w/window.log"
fi

stage "no Avahi daemon"
before=$(now_ms)
run none-list gamma timeout 20 "$cli" list
took=$(($(now_ms) - before))
expect "list without a daemon exits with 1 at once ($took ms)" test "$rc" -eq 1 -a "$took" -lt 5000
expect "it says so in one line" sh -c '[ "$(grep -c "" "$1")" -eq 1 ] && grep -q "$2" "$1"' sh "$w/none-list.err" \
  "lähettäjien etsiminen ei ole käytettävissä"
before=$(now_ms)
run none-receive gamma timeout 20 "$cli" receive --output "$w/none.bin"
took=$(($(now_ms) - before))
expect "receive without an address or a daemon exits with 1 at once ($took ms)" test "$rc" -eq 1 -a "$took" -lt 5000
expect "it says so in one line too" sh -c '[ "$(grep -c "" "$1")" -eq 1 ] && grep -q "$2" "$1"' sh \
  "$w/none-receive.err" "lähettäjien etsiminen ei ole käytettävissä"
run nobus gamma env DBUS_SYSTEM_BUS_ADDRESS=unix:path=/run/dbus/none timeout 20 "$cli" list
expect "list without even a system bus exits with 1" test "$rc" -eq 1
node_spawn gamma "$w/gamma.log" "$cli" send "$w/first.bin" --port 2104
senders="$senders $spawned"
expect "a sender without a daemon tells it is not seen" \
  nodes_wait 20 grep -qF "Ei näy lähiverkossa" "$w/gamma.log"
run typed gamma "$cli" receive --host 127.0.0.1 --port 2104 --output "$w/got7.bin"
expect "a typed address still works" test "$rc" -eq 0
expect "its file arrived" same_file "$w/first.bin" "$w/got7.bin"

stage "the senders end"
# shellcheck disable=SC2086
kill -TERM $senders 2>/dev/null
ended=0
for sender in $senders; do
  wait "$sender"
  case $? in 0 | 130) ended=$((ended + 1)) ;; esac
done
expect "every sender ends as it should" test "$ended" -eq 3
expect "no program reported a fault (the sanitizer build)" sh -c '! grep -l "Sanitizer\|runtime error" "$1"/*.log "$1"/*.err' sh "$w"

stage "done"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
