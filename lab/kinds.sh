# Checks, with plain sockets (lab/nat_probe.py), that each router kind maps
# and filters UDP as its name says, before any cell relies on it. Sourced by
# lab/run.

# What nat_probe.py must print for each kind: mapping (one public port for
# every destination, or one per destination), the host's own port kept,
# and which senders reach that public port: the exact endpoint the host
# sent to, another port of that address, an address it never sent to.
lab_kind_expected() {
  case $1 in
    open | full) echo "mapping=independent same-port=yes exact=yes port=yes address=yes" ;;
    addr) echo "mapping=independent same-port=yes exact=yes port=yes address=no" ;;
    port) echo "mapping=independent same-port=yes exact=yes port=no address=no" ;;
    sym) echo "mapping=dependent same-port=no exact=yes port=no address=no" ;;
  esac
}

# Checks kind $1; appends "kind|seen|verdict" to $LAB_WORK/kinds.
lab_check_kind() {
  local kind=$1 seen wan verdict=FAIL
  LAB_CELL_DIR=$LAB_WORK/kind-$kind
  mkdir -p "$LAB_CELL_DIR"
  if lab_build_cell "$kind-open" "$LAB_TIMEOUT" >"$LAB_CELL_DIR/setup.log" 2>&1; then
    wan=$(lab_wan_addr t)
    [ "$kind" = open ] && wan=$(lab_public_host t)
    seen=$(python3 "$here/nat_probe.py" "$LAB_TOOL_NS" "$LAB_INET_NS" "$wan" 2>&1 | tail -n1)
    [ "$seen" = "$(lab_kind_expected "$kind")" ] && verdict=pass
  else
    seen="network setup failed"
  fi
  echo "$kind|$seen|$verdict" >>"$LAB_WORK/kinds"
  lab_teardown
}
