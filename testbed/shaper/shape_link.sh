#!/bin/sh
# Shapes the client's link in the NAT topology of testbed/netns/nat_topology.sh: everything
# between router A (the client's side) and the "internet" <p>pub, which is both the relay
# route (client <-> relay server on <p>pub) and the direct route (router A <-> router B).
#
#   shape_link.sh up PREFIX
#     On <p>pub: every TCP and UDP packet from router A (arriving on wa0), and every packet to router A's
#     public address (arriving from router B on wb0, or sent by <p>pub's own servers), is
#     routed into the TUN device shp0. testbed_link_shaper, attached to shp0, holds each one
#     back and writes it into shp0 again, from where the kernel routes it on as usual (the
#     rules below match no packet arriving on shp0). <p>pub's local table is looked up after
#     these rules, so that traffic to its own servers is shaped too.
#   shape_link.sh rate PREFIX MBIT RTT-MS
#     tbf limits router A's wan0 (up) and <p>pub's wa0 (down) to MBIT Mbit/s each, with a
#     queue of one round trip at that rate (what a single flow needs to fill the link).
#
# Needs root, iproute2 and the tun and sch_tbf modules.
set -eu
cmd=$1
p=$2
pub="${p}pub"
routerA_public=203.0.113.1

case "$cmd" in
up)
  ip -n "$pub" tuntap add dev shp0 mode tun
  ip -n "$pub" link set shp0 up
  # Packets written into shp0 come back with the source of another interface (or one of
  # <p>pub's own addresses): no reverse-path check, and local sources are accepted.
  for c in all default shp0 wa0 wb0; do ip netns exec "$pub" sysctl -qw "net.ipv4.conf.$c.rp_filter=0"; done
  ip netns exec "$pub" sysctl -qw net.ipv4.conf.shp0.accept_local=1
  ip -n "$pub" route add default dev shp0 table 100
  # TCP and UDP only: the address checks of ARP (and ICMP) must still find the local table.
  for proto in tcp udp; do
    ip -n "$pub" rule add pref 10 iif wa0 ipproto $proto lookup 100
    ip -n "$pub" rule add pref 11 iif wb0 to "$routerA_public" ipproto $proto lookup 100
    ip -n "$pub" rule add pref 12 iif lo to "$routerA_public" ipproto $proto lookup 100
  done
  ip -n "$pub" rule add pref 50 lookup local
  ip -n "$pub" rule del pref 0
  ;;
rate)
  mbit=$3
  rtt=$4
  limit=$((mbit * 125 * rtt))
  [ "$limit" -ge 65536 ] || limit=65536
  burst=$((mbit * 125))
  [ "$burst" -ge 32768 ] || burst=32768
  ip netns exec "${p}ra" tc qdisc replace dev wan0 root tbf rate "${mbit}mbit" burst "$burst" limit "$limit"
  ip netns exec "$pub" tc qdisc replace dev wa0 root tbf rate "${mbit}mbit" burst "$burst" limit "$limit"
  ;;
*)
  echo "usage: $0 up PREFIX | rate PREFIX MBIT RTT-MS" >&2
  exit 2
  ;;
esac
