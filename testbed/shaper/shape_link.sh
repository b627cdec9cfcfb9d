#!/bin/sh
# Shapes the client's link in the NAT topology of testbed/netns/nat_topology.sh: the wire
# between router A and the "internet" <p>pub, which both the relay route (client <-> relay
# server on <p>pub) and the direct route (router A <-> router B) cross.
#
#   shape_link.sh up PREFIX
#     Cuts that wire and puts a namespace <p>sh in its middle:
#       <p>ra wan0 (203.0.113.1) -- x0 <p>sh x1 -- wa0 <p>pub (203.0.113.100, .101)
#     <p>sh is a plain router answering ARP for either side (proxy ARP), so the addresses
#     and routes of the topology stay as they were. Every TCP and UDP packet arriving on x0
#     or x1 is routed into the TUN device shp0; testbed_link_shaper, attached to shp0, holds
#     it back and writes it into shp0 again, and the kernel sends it on to its side (no rule
#     matches a packet arriving on shp0). ARP and ICMP pass without delay.
#   shape_link.sh rate PREFIX MBIT RTT-MS
#     tbf limits router A's wan0 (up) and <p>sh's x0 (down) to MBIT Mbit/s, each with a queue
#     of one round trip at that rate (what a single flow needs to fill the link).
#   shape_link.sh down PREFIX
#     Removes <p>sh (nat_topology.sh down removes the rest).
#
# Needs root, iproute2 and the tun and sch_tbf modules.
set -eu
cmd=$1
p=$2
s="${p}sh"

case "$cmd" in
up)
  ip netns del "$s" 2>/dev/null || true
  ip netns add "$s"
  ip -n "$s" link set lo up
  ip -n "${p}ra" link del wan0
  ip link add wan0 netns "${p}ra" type veth peer name x0 netns "$s"
  ip link add x1 netns "$s" type veth peer name wa0 netns "${p}pub"
  for l in "${p}ra wan0" "$s x0" "$s x1" "${p}pub wa0"; do
    set -- $l
    ip -n "$1" link set "$2" up
  done
  ip -n "${p}ra" addr add 203.0.113.1/24 dev wan0
  ip -n "${p}ra" route add default via 203.0.113.100
  ip -n "${p}pub" addr add 203.0.113.100/24 dev wa0
  ip -n "${p}pub" addr add 203.0.113.101/24 dev wa0

  ip netns exec "$s" sysctl -qw net.ipv4.ip_forward=1
  # Packets written into shp0 come back from any source: no reverse-path check.
  for c in all default x0 x1; do ip netns exec "$s" sysctl -qw "net.ipv4.conf.$c.rp_filter=0"; done
  for c in x0 x1; do ip netns exec "$s" sysctl -qw "net.ipv4.conf.$c.proxy_arp=1"; done
  # An address of its own, only as the sender of its ARP requests.
  ip -n "$s" addr add 203.0.113.254/32 dev x0
  ip -n "$s" addr add 203.0.113.254/32 dev x1
  ip -n "$s" route add 203.0.113.1/32 dev x0
  ip -n "$s" route add 203.0.113.0/24 dev x1
  ip -n "$s" route add default via 203.0.113.100 dev x1
  ip -n "$s" tuntap add dev shp0 mode tun
  ip netns exec "$s" sysctl -qw net.ipv4.conf.shp0.rp_filter=0
  # A long queue in front of the shaper: it runs on a busy machine, and a short one (500
  # packets, 6 ms at 1 Gbit/s) overflows while it waits for a core, losing packets no real
  # link would lose.
  ip -n "$s" link set shp0 txqueuelen 20000 up
  ip -n "$s" route add default dev shp0 table 100
  for proto in tcp udp; do
    ip -n "$s" rule add pref 10 iif x0 ipproto $proto lookup 100
    ip -n "$s" rule add pref 11 iif x1 ipproto $proto lookup 100
  done
  ;;
rate)
  mbit=$3
  rtt=$4
  limit=$((mbit * 125 * rtt))
  [ "$limit" -ge 65536 ] || limit=65536
  burst=$((mbit * 125))
  [ "$burst" -ge 32768 ] || burst=32768
  ip netns exec "${p}ra" tc qdisc replace dev wan0 root tbf rate "${mbit}mbit" burst "$burst" limit "$limit"
  ip netns exec "$s" tc qdisc replace dev x0 root tbf rate "${mbit}mbit" burst "$burst" limit "$limit"
  ;;
down)
  ip netns del "$s" 2>/dev/null || true
  ;;
*)
  echo "usage: $0 up|down PREFIX | rate PREFIX MBIT RTT-MS" >&2
  exit 2
  ;;
esac
