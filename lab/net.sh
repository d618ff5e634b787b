# The lab's network, sourced by lab/run: namespaces for the internet, the
# routers of the two sites and their hosts, and the NAT kinds of the routers.
#
# One cell's network (names carry the run id and the cell):
#
#   tool host ── tool router ─┐                 ┌─ gateway router ── gateway host
#   10.1.0.11    10.1.0.1     │    internet     │  10.2.0.1          10.2.0.22
#                198.51.100.11└─ 192.0.2.10 ────┘  198.51.100.22     nginx :8080
#                                192.0.2.20
#                                tessel-rendezvous (relays on 192.0.2.20)
#
# A public host (no NAT) has an address of 203.0.113.0/24 on its router's
# LAN side and the router only forwards. On the same site, both hosts share
# one LAN (10.1.0.0/24) behind one router.
#
# The addresses are chosen so that no address text contains another: peers
# tell candidates apart by substring search over address lists.

LAB_SERVER1=192.0.2.10
LAB_SERVER2=192.0.2.20
LAB_STRANGER=192.0.2.30
LAB_WEB_PORT=8080

# Addresses per side: tool (t) and gateway (g).
lab_wan_addr()    { [ "$1" = t ] && echo 198.51.100.11 || echo 198.51.100.22; }
lab_nat_lan()     { [ "$1" = t ] && echo 10.1.0 || echo 10.2.0; }
lab_public_host() { [ "$1" = t ] && echo 203.0.113.11 || echo 203.0.113.22; }
lab_public_lan()  { [ "$1" = t ] && echo "203.0.113.1 203.0.113.0/28" || echo "203.0.113.17 203.0.113.16/28"; }

# Runs a command inside a namespace.
nsx() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

# A new namespace with loopback up; recorded for teardown.
lab_ns_add() {
  ip netns add "$1"
  ip -n "$1" link set lo up
  echo "$1" >>"$LAB_WORK/namespaces"
}

# Puts the UDP mapping timeout on a router: conntrack's UDP timeouts (both
# the unreplied and the two-way one) and, for the kinds that keep their own
# set of mappings, the set's timeout (see lab_nat_rules).
lab_udp_timeout() {
  local ns=$1 seconds=$2
  nsx "$ns" sysctl -qw net.netfilter.nf_conntrack_udp_timeout="$seconds" \
    net.netfilter.nf_conntrack_udp_timeout_stream="$seconds"
}

# The nftables rules of a router of NAT kind $2 (open, full, addr, port,
# sym), WAN address $3, the one host behind it $4, UDP timeout $5 s.
#
# Linux keeps the source port in SNAT and masquerade whenever the public
# tuple is free, so with one host per router a mapping is endpoint
# independent (the same public port for every destination), except with
# "random", which picks a new port for each new destination: symmetric.
# Filtering is conntrack's (only the exact address:port the host sent to
# comes back, port-restricted) unless inbound packets are sent on to the
# host by DNAT:
#   full  any sender reaches a public port that the host used within the
#         timeout (set "mapped", keyed by port);
#   addr  only senders at an address the host sent to from that port
#         (set "contacted", keyed by remote address and port).
# Inbound packets that no rule takes are dropped at the router's own input,
# before conntrack keeps them: a kept entry would take the public tuple and
# make the next outbound mapping change port.
lab_nat_rules() {
  local ns=$1 kind=$2 wan=$3 host=$4 timeout=$5 post="" pre="" update=""
  case $kind in
    open) ;;
    full)
      post="oifname \"wan\" snat to $wan"
      update="iifname \"lan\" meta l4proto udp update @mapped { udp sport }"
      pre="iifname \"wan\" udp dport @mapped dnat to $host" ;;
    addr)
      post="oifname \"wan\" snat to $wan"
      update="iifname \"lan\" meta l4proto udp update @contacted { ip daddr . udp sport }"
      pre="iifname \"wan\" ip saddr . udp dport @contacted dnat to $host" ;;
    port) post="oifname \"wan\" masquerade" ;;
    sym) post="oifname \"wan\" masquerade random" ;;
    *) echo "lab: unknown NAT kind $kind" >&2; return 2 ;;
  esac
  local forward_policy=drop input_rule="iifname \"wan\" drop"
  if [ "$kind" = open ]; then forward_policy=accept; input_rule=""; fi
  nsx "$ns" nft -f - <<NFT
table ip lab {
  set mapped { type inet_service; flags timeout; timeout ${timeout}s; }
  set contacted { type ipv4_addr . inet_service; flags timeout; timeout ${timeout}s; }
  chain pre {
    type nat hook prerouting priority dstnat; policy accept;
    $pre
  }
  chain post {
    type nat hook postrouting priority srcnat; policy accept;
    $post
  }
  chain forward {
    type filter hook forward priority filter; policy $forward_policy;
    $update
    iifname "lan" accept
    ct state established,related accept
    ct status dnat accept
  }
  chain input {
    type filter hook input priority filter; policy accept;
    $input_rule
  }
}
NFT
}

# A router namespace $1 that forwards, with the run's UDP timeout; its LAN
# side is made by lab_lan, its WAN interface "wan" by the internet, its NAT
# by lab_nat_rules.
lab_router() {
  local ns=$1
  lab_ns_add "$ns"
  nsx "$ns" sysctl -qw net.ipv4.ip_forward=1
  lab_udp_timeout "$ns" "$LAB_UDP_TIMEOUT"
}

# Gives router $1 its LAN side: a veth to host namespace $2 with the host
# address $3 on a /$4 network whose router address is $5; or, with $2
# empty, a bridge the hosts join later (lab_join_bridge).
lab_lan() {
  local router=$1 host_ns=$2 host_addr=$3 bits=$4 router_addr=$5
  if [ -z "$host_ns" ]; then
    ip -n "$router" link add lan type bridge
  else
    ip -n "$router" link add lan type veth peer name eth0 netns "$host_ns"
    ip -n "$host_ns" addr add "$host_addr/$bits" dev eth0
    ip -n "$host_ns" link set eth0 up
    ip -n "$host_ns" route add default via "$router_addr"
  fi
  ip -n "$router" addr add "$router_addr/$bits" dev lan
  ip -n "$router" link set lan up
}

# Joins host namespace $2 to the bridge of router $1 as $3/24 through veth
# $4 (router side), default route $5.
lab_join_bridge() {
  local router=$1 host_ns=$2 host_addr=$3 port=$4 router_addr=$5
  ip -n "$router" link add "$port" type veth peer name eth0 netns "$host_ns"
  ip -n "$router" link set "$port" master lan up
  ip -n "$host_ns" addr add "$host_addr/24" dev eth0
  ip -n "$host_ns" link set eth0 up
  ip -n "$host_ns" route add default via "$router_addr"
}

# The plain internet: namespace $1 routes between the routers' WAN links
# (veths) and holds the rendezvous addresses. $2... are "router:address
# [,address...]" pairs: each router's WAN address first, then any public
# host address behind it. proxy_arp lets each router reach every public
# address on its on-link default route; it answers at once (proxy_delay 0),
# since a delayed answer holds the first datagrams to a host back.
lab_internet_plain() {
  local inet=$1; shift
  lab_ns_add "$inet"
  nsx "$inet" sysctl -qw net.ipv4.ip_forward=1
  ip -n "$inet" addr add "$LAB_SERVER1/32" dev lo
  ip -n "$inet" addr add "$LAB_SERVER2/32" dev lo
  # An address that no host sends to, for the routers' check (lab/kinds.sh).
  ip -n "$inet" addr add "$LAB_STRANGER/32" dev lo
  local n=0 pair router addrs a first
  for pair in "$@"; do
    router=${pair%%:*} addrs=${pair#*:} n=$((n + 1))
    ip -n "$router" link add wan type veth peer name "w$n" netns "$inet"
    nsx "$inet" sysctl -qw "net.ipv4.conf.w$n.proxy_arp=1" "net.ipv4.neigh.w$n.proxy_delay=0"
    ip -n "$inet" link set "w$n" up
    ip -n "$router" link set wan up
    first=${addrs%%,*}
    ip -n "$router" addr add "$first/32" dev wan
    ip -n "$router" route add default dev wan
    nsx "$router" sysctl -qw net.ipv4.conf.wan.proxy_arp=1 net.ipv4.neigh.wan.proxy_delay=0
    for a in ${addrs//,/ }; do ip -n "$inet" route add "$a/32" dev "w$n"; done
  done
}

# The emulated internet: tessel-wanem joins the namespaces through TUN
# devices named "wan" and carries each packet to the namespace that holds
# its destination, with the impairments in LAB_WANEM_ARGS. Same arguments
# as lab_internet_plain; the emulator's pid goes to the pid list.
lab_internet_wanem() {
  local inet=$1; shift
  lab_ns_add "$inet"
  local endpoints=("$inet:wan:$LAB_SERVER1,$LAB_SERVER2") pair
  for pair in "$@"; do endpoints+=("${pair%%:*}:wan:${pair#*:}"); done
  # shellcheck disable=SC2086
  "$LAB_WANEM" $LAB_WANEM_ARGS "${endpoints[@]}" >"$LAB_CELL_DIR/wanem.log" 2>&1 &
  lab_track $!
  lab_wait_line "$LAB_CELL_DIR/wanem.log" 10 ready >/dev/null || {
    echo "lab: tessel-wanem did not get ready" >&2; return 1; }
  ip -n "$inet" addr add "$LAB_SERVER1/32" dev wan
  ip -n "$inet" addr add "$LAB_SERVER2/32" dev wan
  ip -n "$inet" link set wan up
  ip -n "$inet" route add default dev wan
  local router addrs
  for pair in "$@"; do
    router=${pair%%:*} addrs=${pair#*:}
    ip -n "$router" addr add "${addrs%%,*}/32" dev wan
    ip -n "$router" link set wan up
    ip -n "$router" route add default dev wan
  done
}
