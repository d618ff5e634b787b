# One cell of the matrix, sourced by lab/run: its network, its processes,
# and what each side reported.

# NAT kinds of a router and the type number the core reports for each.
LAB_KINDS=(open full addr port sym)
lab_nat_number() {
  case $1 in open) echo 1 ;; full) echo 2 ;; addr) echo 3 ;; port) echo 4 ;; sym) echo 5 ;; *) echo 0 ;; esac
}

# The path a cell allows, from the NAT kinds of the tool's and the
# gateway's routers ("same" for both hosts on one LAN):
#   local   both on one LAN: each reaches the other's own address;
#   relay   a symmetric NAT paired with a symmetric or port-restricted one:
#           the symmetric side sends from a new public port to each new
#           destination, so the other side cannot know that port in
#           advance, and a port-restricted NAT lets in only the exact
#           address:port its host has sent to; no probe gets through;
#   public  every other pair: hole punching through the public addresses
#           (a public host's own address is public, so a side probing one
#           may find it as its own address: Type 1 is direct there too).
lab_expected_path() {
  local tool=$1 gateway=$2
  if [ "$tool" = same ]; then echo local; return; fi
  case "$tool-$gateway" in
    sym-sym | sym-port | port-sym) echo relay ;;
    *) echo public ;;
  esac
}

# Whether path Type $1 seen by one side fits the expected path $2, when the
# other side's router is of kind $3.
lab_path_fits() {
  local type=$1 expected=$2 peer_kind=$3
  case $expected in
    local) [ "$type" = 1 ] ;;
    relay) [ "$type" = 3 ] || [ "$type" = 4 ] ;;
    public) [ "$type" = 2 ] || { [ "$type" = 1 ] && [ "$peer_kind" = open ]; } ;;
  esac
}

# Builds the network of cell $1 (TOOLKIND-GATEWAYKIND or "same") with UDP
# timeout $2; sets LAB_TOOL_NS, LAB_GW_NS, LAB_INET_NS, LAB_GW_HOST,
# LAB_GW_NET and the routers LAB_TOOL_ROUTER, LAB_GW_ROUTER.
lab_build_cell() {
  local cell=$1 timeout=$2 base="$LAB_PREFIX-$1"
  LAB_UDP_TIMEOUT=$timeout
  LAB_INET_NS=$base-i LAB_TOOL_NS=$base-t LAB_GW_NS=$base-g
  lab_ns_add "$LAB_TOOL_NS"
  lab_ns_add "$LAB_GW_NS"
  local wans=()
  if [ "$cell" = same ]; then
    LAB_TOOL_ROUTER=$base-r LAB_GW_ROUTER=$base-r
    lab_router "$LAB_TOOL_ROUTER"
    lab_lan "$LAB_TOOL_ROUTER" "" "" 24 10.1.0.1
    lab_join_bridge "$LAB_TOOL_ROUTER" "$LAB_TOOL_NS" 10.1.0.11 lt 10.1.0.1
    lab_join_bridge "$LAB_TOOL_ROUTER" "$LAB_GW_NS" 10.1.0.22 lg 10.1.0.1
    lab_nat_rules "$LAB_TOOL_ROUTER" port "$(lab_wan_addr t)" "" "$timeout" || return 1
    LAB_GW_HOST=10.1.0.22 LAB_GW_NET=10.1.0.0/24
    wans=("$LAB_TOOL_ROUTER:$(lab_wan_addr t)")
  else
    local kinds=("${cell%-*}" "${cell#*-}") sides=(t g) i
    LAB_TOOL_ROUTER=$base-tr LAB_GW_ROUTER=$base-gr
    local routers=("$LAB_TOOL_ROUTER" "$LAB_GW_ROUTER") hosts=("$LAB_TOOL_NS" "$LAB_GW_NS")
    for i in 0 1; do
      local kind=${kinds[$i]} side=${sides[$i]} router=${routers[$i]} host addr net wan
      wan=$(lab_wan_addr "$side")
      lab_router "$router"
      if [ "$kind" = open ]; then
        local lan
        read -r lan net <<<"$(lab_public_lan "$side")"
        addr=$(lab_public_host "$side")
        lab_lan "$router" "${hosts[$i]}" "$addr" 28 "$lan"
        wans+=("$router:$wan,$addr")
      else
        addr=$(lab_nat_lan "$side").$([ "$side" = t ] && echo 11 || echo 22)
        net=$(lab_nat_lan "$side").0/24
        lab_lan "$router" "${hosts[$i]}" "$addr" 24 "$(lab_nat_lan "$side").1"
        wans+=("$router:$wan")
      fi
      lab_nat_rules "$router" "$kind" "$wan" "$addr" "$timeout" || return 1
      if [ "$side" = g ]; then LAB_GW_HOST=$addr LAB_GW_NET=$net; fi
    done
  fi
  if [ -n "${LAB_USE_WANEM:-}" ]; then
    lab_internet_wanem "$LAB_INET_NS" "${wans[@]}"
  else
    lab_internet_plain "$LAB_INET_NS" "${wans[@]}"
  fi
}

# Starts the rendezvous service, the web server and the gateway of the
# built cell; 1 with a reason in LAB_WHY when one does not come up.
lab_start_services() {
  lab_start_rendezvous "$LAB_INET_NS" || { LAB_WHY="the rendezvous service did not start"; return 1; }
  lab_start_nginx "$LAB_GW_NS" "$LAB_GW_HOST"
  lab_start_gateway "$LAB_GW_NS" "$LAB_GW_NET" || { LAB_WHY="the gateway did not come online"; return 1; }
}

# Starts the tool and waits for its first "Port:" line; sets LAB_READY_S
# (seconds from start), LAB_TOOL_TYPE and LAB_TOOL_URL. $1: its log file.
lab_connect_tool() {
  local log=$1 line
  LAB_READY_S="" LAB_TOOL_TYPE="" LAB_TOOL_URL=""
  lab_start_tool "$LAB_TOOL_NS" "http://$LAB_GW_HOST:$LAB_WEB_PORT/${LAB_SITE_FILE:-big.bin}" "$log"
  line=$(lab_wait_line "$log" 65 " Port:") || { LAB_WHY="no Port: line ($(tail -n1 "$log.err" 2>/dev/null))"; return 1; }
  LAB_READY_S=${line%% *}
  LAB_TOOL_TYPE=$(sed -n 's/.* Type:\([0-9-]*\).*/\1/p' <<<"$line")
  LAB_TOOL_URL=$(sed -n 's/^[0-9.]* \(http:[^ ]*\).*/\1/p' "$log" | head -n1)
  [ -n "$LAB_TOOL_URL" ] || { LAB_WHY="no local address printed"; return 1; }
}

# The gateway's view of the newest link: sets LAB_GW_TYPE, LAB_GW_NAT and
# LAB_TOOL_NAT from its "link N up" line.
lab_gateway_view() {
  local line
  LAB_GW_TYPE="" LAB_GW_NAT="" LAB_TOOL_NAT=""
  lab_wait_line "$LAB_CELL_DIR/gateway.log" 5 "link [0-9]* up" >/dev/null || return 1
  line=$(grep "link [0-9]* up" "$LAB_CELL_DIR/gateway.log" | tail -n1)
  LAB_GW_TYPE=$(sed -n 's/.*path Type:\([0-9-]*\).*/\1/p' <<<"$line")
  LAB_GW_NAT=$(sed -n 's/.*NAT here \([0-9-]*\).*/\1/p' <<<"$line")
  LAB_TOOL_NAT=$(sed -n 's/.*at the tool \([0-9-]*\).*/\1/p' <<<"$line")
}

# When tesselweb has the netcheck command, each host's own view of its NAT
# type, kept in the cell's folder as netcheck-tool.txt and
# netcheck-gateway.txt (the matrix still judges by the link's log line).
lab_netcheck() {
  "$LAB_BIN/cli/tesselweb" --help 2>&1 | grep -q netcheck || return 0
  nsx "$LAB_TOOL_NS" timeout 20 "$LAB_BIN/cli/tesselweb" netcheck --server "$LAB_SERVER1" \
    >"$LAB_CELL_DIR/netcheck-tool.txt" 2>&1 || true
  nsx "$LAB_GW_NS" timeout 20 "$LAB_BIN/cli/tesselweb" netcheck --server "$LAB_SERVER1" \
    >"$LAB_CELL_DIR/netcheck-gateway.txt" 2>&1 || true
}

# Runs cell $1 of the matrix and appends its result row to
# $LAB_WORK/results: cell, tool kind, gateway kind, NAT seen (tool,
# gateway), expected path, Type at the tool and the gateway, seconds to
# "Port:", file, verdict, reason.
lab_run_cell() {
  local cell=$1 tool_kind gw_kind
  if [ "$cell" = same ]; then tool_kind=port gw_kind=port; else tool_kind=${cell%-*} gw_kind=${cell#*-}; fi
  local expected file=no verdict=FAIL
  expected=$(lab_expected_path "${cell%%-*}" "$gw_kind")
  LAB_CELL_DIR=$LAB_WORK/$cell
  mkdir -p "$LAB_CELL_DIR"
  LAB_WHY="" LAB_READY_S="" LAB_TOOL_TYPE="" LAB_GW_TYPE="" LAB_GW_NAT="" LAB_TOOL_NAT=""
  if lab_build_cell "$cell" "$LAB_TIMEOUT" >"$LAB_CELL_DIR/setup.log" 2>&1 &&
     lab_start_services && lab_connect_tool "$LAB_CELL_DIR/tool.log"; then
    if lab_fetch "$LAB_TOOL_NS" "$LAB_TOOL_URL" "$LAB_CELL_DIR/fetched"; then file=yes; else LAB_WHY="file not intact"; fi
    rm -f "$LAB_CELL_DIR/fetched"
    lab_gateway_view || LAB_WHY="${LAB_WHY:-no link up line in the gateway log}"
    lab_netcheck
  elif [ -z "$LAB_WHY" ]; then
    LAB_WHY="network setup failed (see setup.log)"
  fi
  local want_tool want_gw
  want_tool=$(lab_nat_number "$tool_kind") want_gw=$(lab_nat_number "$gw_kind")
  if [ -z "$LAB_WHY" ]; then
    if [ "$LAB_TOOL_NAT" != "$want_tool" ] || [ "$LAB_GW_NAT" != "$want_gw" ]; then
      LAB_WHY="NAT types $LAB_TOOL_NAT/$LAB_GW_NAT, expected $want_tool/$want_gw"
    elif ! lab_path_fits "$LAB_TOOL_TYPE" "$expected" "$gw_kind" ||
         ! lab_path_fits "$LAB_GW_TYPE" "$expected" "$tool_kind"; then
      LAB_WHY="path Type $LAB_TOOL_TYPE/$LAB_GW_TYPE, expected $expected"
    else
      verdict=pass
    fi
  fi
  printf '%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s\n' "$cell" "$tool_kind" "$gw_kind" "${LAB_TOOL_NAT:--}" \
    "${LAB_GW_NAT:--}" "$expected" "${LAB_TOOL_TYPE:--}" "${LAB_GW_TYPE:--}" "${LAB_READY_S:--}" "$file" \
    "$verdict" "$LAB_WHY" >>"$LAB_WORK/results"
  lab_teardown
}
