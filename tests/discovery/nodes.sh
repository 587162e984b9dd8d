# Computers of a local network on one machine, for testing discovery for
# real; sourced, not run. Needs root.
#
# Each node is a network namespace with a mount and a UTS namespace of its
# own: its own host name, a tmpfs over /run/dbus and /run/avahi-daemon, its
# own system bus and, when asked, its own avahi-daemon limited to the node's
# end of a veth pair. The veth pair and its link-local addresses exist only
# inside the namespaces: no mDNS ever reaches the machine's own interfaces,
# and a node's resolver asks nobody.
#
#   nodes_init                      a work folder; cleans up at exit
#   node_start NODE HOST [ADDRESS]  a node (the first two with an address
#                                   share the veth pair); no daemons yet
#   node_dbus NODE                  starts the node's system bus
#   node_avahi NODE...              starts their avahi-daemons
#   node_stop_avahi NODE            ends the node's avahi-daemon
#   node_run NODE COMMAND...        runs COMMAND in the node, on its bus
#   node_spawn NODE LOG COMMAND...  the same in the background, its output
#                                   to LOG; its process id in $spawned
#   nodes_wait SECONDS COMMAND...   waits until COMMAND succeeds
#   nodes_cleanup                   ends every process of every node

# Names of this run's namespaces, so that runs side by side do not meet.
nodes_prefix="vkd$$"
nodes_list=""
nodes_work=""
nodes_veth_made=""

nodes_init() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "discovery nodes need root" >&2
    return 77
  fi
  nodes_work=$(mktemp -d "${TMPDIR:-/tmp}/vilkkula-discovery.XXXXXX")
  trap nodes_cleanup EXIT
  trap 'exit 130' INT TERM
  # The daemon's folder is its mount point in every node (a tmpfs there);
  # the daemon's package makes it the same way.
  mkdir -p /run/avahi-daemon
  if ! getent passwd avahi >/dev/null; then
    echo "avahi-daemon needs the system user avahi: run tools/setup-debian.sh" >&2
    return 1
  fi
}

nodes_fail() {
  echo "discovery nodes: $*" >&2
  exit 1
}

# node_start NODE HOST [ADDRESS]
node_start() {
  local node=$1 host=$2 address=${3:-} ns="$nodes_prefix-$1" dir="$nodes_work/$1"
  mkdir -p "$dir"
  ip netns add "$ns" || nodes_fail "cannot make network namespace $ns"
  nodes_list="$nodes_list $node"
  ip -n "$ns" link set lo up || nodes_fail "no loopback in $ns"
  if [ -n "$address" ]; then
    if [ -z "$nodes_veth_made" ]; then
      nodes_veth_made=$node
      nodes_veth_address=$address
    else
      ip link add vk0 netns "$nodes_prefix-$nodes_veth_made" type veth peer name vk0 netns "$ns" ||
        nodes_fail "cannot make the veth pair"
      ip -n "$nodes_prefix-$nodes_veth_made" address add "$nodes_veth_address/16" dev vk0
      ip -n "$ns" address add "$address/16" dev vk0
      # IPv4 only, as the transfers.
      ip netns exec "$nodes_prefix-$nodes_veth_made" sysctl -qw net.ipv6.conf.vk0.disable_ipv6=1 2>/dev/null
      ip netns exec "$ns" sysctl -qw net.ipv6.conf.vk0.disable_ipv6=1 2>/dev/null
      ip -n "$nodes_prefix-$nodes_veth_made" link set vk0 up
      ip -n "$ns" link set vk0 up
    fi
  fi
  # A resolver that answers nothing: nothing in a node may ask the machine's.
  printf 'nameserver 127.0.0.1\n' >"$dir/resolv.conf"
  # The node lives as long as this sleep does; its mounts go with it.
  ip netns exec "$ns" unshare --mount --uts --propagation private sh -c '
    set -e
    hostname "$1"
    mount -t tmpfs -o mode=0755 vilkkula-dbus /run/dbus
    mount -t tmpfs -o mode=0755 vilkkula-avahi /run/avahi-daemon
    if [ -e /etc/resolv.conf ]; then mount --bind "$2/resolv.conf" /etc/resolv.conf; fi
    : >"$2/ready"
    exec sleep infinity
  ' node "$host" "$dir" >"$dir/node.log" 2>&1 &
  echo $! >"$dir/pid"
  nodes_wait 10 test -e "$dir/ready" || nodes_fail "node $node did not start: $(cat "$dir/node.log")"
}

# node_run NODE COMMAND...: in the node's namespaces, on its system bus.
node_run() {
  local node=$1
  shift
  nsenter --target "$(cat "$nodes_work/$node/pid")" --net --mount --uts -- \
    env DBUS_SYSTEM_BUS_ADDRESS=unix:path=/run/dbus/system_bus_socket "$@"
}

# node_spawn NODE LOG COMMAND...
node_spawn() {
  local node=$1 log=$2
  shift 2
  (exec nsenter --target "$(cat "$nodes_work/$node/pid")" --net --mount --uts -- \
    env DBUS_SYSTEM_BUS_ADDRESS=unix:path=/run/dbus/system_bus_socket "$@" >"$log" 2>&1) &
  spawned=$!
}

node_dbus() {
  local dir="$nodes_work/$1"
  cat >"$dir/bus.conf" <<'EOF'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
EOF
  node_spawn "$1" "$dir/dbus.log" dbus-daemon --config-file="$dir/bus.conf" --nofork --nopidfile
  nodes_wait 10 node_run "$1" test -S /run/dbus/system_bus_socket ||
    nodes_fail "the system bus of node $1 did not start: $(cat "$dir/dbus.log")"
}

# node_avahi NODE...: starts each node's avahi-daemon, then waits for them.
node_avahi() {
  local node dir
  for node in "$@"; do
    dir="$nodes_work/$node"
    cat >"$dir/avahi.conf" <<'EOF'
[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=vk0
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
[reflector]
enable-reflector=no
EOF
    node_spawn "$node" "$dir/avahi.log" \
      avahi-daemon --file="$dir/avahi.conf" --no-drop-root --no-chroot --no-rlimits --no-proc-title
    echo "$spawned" >"$dir/avahi.pid"
  done
  for node in "$@"; do
    dir="$nodes_work/$node"
    nodes_wait 15 grep -q "Server startup complete" "$dir/avahi.log" ||
      nodes_fail "avahi-daemon of node $node did not start: $(cat "$dir/avahi.log")"
  done
}

# node_stop_avahi NODE: ends the node's avahi-daemon, which says goodbye for
# what it published.
node_stop_avahi() {
  local pid
  pid=$(cat "$nodes_work/$1/avahi.pid")
  kill -TERM "$pid" && wait "$pid"
}

# nodes_wait SECONDS COMMAND...: until COMMAND succeeds; false after SECONDS.
nodes_wait() {
  local deadline=$(($(date +%s%N) / 1000000 + $1 * 1000))
  shift
  until "$@" 2>/dev/null; do
    [ "$(($(date +%s%N) / 1000000))" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}

nodes_empty() { [ -z "$(ip netns pids "$1" 2>/dev/null)" ]; }

# Ends every process in each node's network namespace (the node's sleep,
# its daemons and whatever ran in it), then the namespaces and the veth
# pair with them.
nodes_cleanup() {
  local node ns pids
  for node in $nodes_list; do
    ns="$nodes_prefix-$node"
    pids=$(ip netns pids "$ns" 2>/dev/null)
    [ -z "$pids" ] || kill -TERM $pids 2>/dev/null
  done
  for node in $nodes_list; do
    ns="$nodes_prefix-$node"
    nodes_wait 5 nodes_empty "$ns" || {
      pids=$(ip netns pids "$ns" 2>/dev/null)
      [ -z "$pids" ] || kill -KILL $pids 2>/dev/null
      nodes_wait 5 nodes_empty "$ns"
    }
    ip netns delete "$ns" 2>/dev/null
  done
  nodes_list=""
  [ -z "$nodes_work" ] || rm -rf "$nodes_work"
  nodes_work=""
}
