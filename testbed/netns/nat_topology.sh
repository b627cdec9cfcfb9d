#!/bin/sh
# Makes (up) or removes (down) a small NAT topology of network namespaces, all named with
# the given prefix:
#   <p>a  (client, 10.71.1.2)  --  <p>ra (NAT router, masquerade)  --+
#                                                                     <p>pub (the "internet": 203.0.113.100 and .101,
#   <p>b  (NAS,    10.71.2.2)  --  <p>rb (NAT router, masquerade)  --+         198.51.100.100)
# Router A's public address is 203.0.113.1, router B's 198.51.100.1. Every address lives
# inside these namespaces only. Needs root, iproute2 and nftables.
set -eu
cmd=$1
p=$2

down() {
  for n in a ra pub rb b; do ip netns del "${p}${n}" 2>/dev/null || true; done
}

if [ "$cmd" = down ]; then
  down
  exit 0
fi
[ "$cmd" = up ] || { echo "usage: $0 up|down PREFIX" >&2; exit 2; }
down
for n in a ra pub rb b; do
  ip netns add "${p}${n}"
  ip -n "${p}${n}" link set lo up
done

link() {  # link NS1 IF1 NS2 IF2
  ip link add "$2" netns "$1" type veth peer name "$4" netns "$3"
  ip -n "$1" link set "$2" up
  ip -n "$3" link set "$4" up
}
link "${p}a" eth0 "${p}ra" lan0
link "${p}ra" wan0 "${p}pub" wa0
link "${p}b" eth0 "${p}rb" lan0
link "${p}rb" wan0 "${p}pub" wb0

ip -n "${p}a" addr add 10.71.1.2/24 dev eth0
ip -n "${p}a" route add default via 10.71.1.1
ip -n "${p}ra" addr add 10.71.1.1/24 dev lan0
ip -n "${p}ra" addr add 203.0.113.1/24 dev wan0
ip -n "${p}ra" route add default via 203.0.113.100

ip -n "${p}b" addr add 10.71.2.2/24 dev eth0
ip -n "${p}b" route add default via 10.71.2.1
ip -n "${p}rb" addr add 10.71.2.1/24 dev lan0
ip -n "${p}rb" addr add 198.51.100.1/24 dev wan0
ip -n "${p}rb" route add default via 198.51.100.100

ip -n "${p}pub" addr add 203.0.113.100/24 dev wa0
ip -n "${p}pub" addr add 203.0.113.101/24 dev wa0
ip -n "${p}pub" addr add 198.51.100.100/24 dev wb0
ip netns exec "${p}pub" sysctl -qw net.ipv4.ip_forward=1

for r in ra rb; do
  ip netns exec "${p}${r}" sysctl -qw net.ipv4.ip_forward=1
  ip netns exec "${p}${r}" nft -f - <<NFT
table ip nat {
  chain postrouting {
    type nat hook postrouting priority srcnat; policy accept;
    oifname "wan0" masquerade
  }
}
table ip filter {
  chain forward {
    type filter hook forward priority filter; policy drop;
    iifname "lan0" oifname "wan0" accept
    ct state established,related accept
  }
}
NFT
done
