# Shell functions that the benchmark scripts share; sourced, not run.

# The programs measured here never meet the machine's Avahi daemon: a sender
# would show itself in the real network. A system bus where none listens
# leaves them without one.
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/vilkkula-bench-bus

# Two runs of vilkkula-cli make their connection private: both know this
# code. keep_pairs_in FOLDER keeps what they remember (their keys, their
# pairs) in the script's own folder, not in the user's.
export VILKKULA_CODE=424242
keep_pairs_in() {
  export XDG_DATA_HOME="$1/data"
}

# wait_until_listening LOG READY: waits until the sender started last ($sender)
# writes READY to LOG. False when the sender ended first (it could not
# listen, the port being taken meanwhile); ends the script after 20 s.
wait_until_listening() {
  tries=0
  until grep -q "$2" "$1"; do
    if ! kill -0 "$sender" 2>/dev/null; then
      wait "$sender" || true
      sender=""
      return 1
    fi
    tries=$((tries + 1))
    if [ "$tries" -gt 4000 ]; then
      echo "The sender did not start listening in 20 s." >&2
      exit 1
    fi
    # As often as the scripts look for nc listening: the time a sender
    # waits to be noticed is not its own.
    sleep 0.005
  done
}

# median: the median of the numbers on standard input, one a line.
median() {
  sort -g | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
