# The lab's results on the terminal and as a markdown report, sourced by
# lab/run. A result row: cell|tool kind|gateway kind|NAT at the tool|NAT
# at the gateway|expected path|Type at the tool|Type at the gateway|
# seconds to Port:|file intact|verdict|reason.

lab_nat_name() {
  case $1 in 1) echo open ;; 2) echo "full cone" ;; 3) echo restricted ;; 4) echo "port-restricted" ;;
    5) echo symmetric ;; *) echo "${1:--}" ;; esac
}

lab_print_row() {
  local cell tk gk tn gn exp tt gt ready file verdict why
  IFS='|' read -r cell tk gk tn gn exp tt gt ready file verdict why <<<"$1"
  printf '%-10s NAT %s/%s  path %-6s Type %s/%s  ready %6ss  file %-3s  %s%s\n' "$cell" "$tn" "$gn" "$exp" \
    "$tt" "$gt" "$ready" "$file" "$verdict" "${why:+ ($why)}"
}

lab_print_idle_row() {
  local cell verdict why
  IFS='|' read -r cell _ _ _ _ _ _ _ _ _ verdict why <<<"$1"
  printf 'idle %-8s %s%s\n' "$cell" "$verdict" "${why:+ ($why)}"
}

# The largest "seconds to Port:" among the rows whose expected path is $1
# and that passed (- when none). The loss cells are left out: their lost
# answers and 80 ms round trip are not what the ready goals are about.
lab_worst_ready() {
  awk -F'|' -v want="$1" '$1 != "loss" && $1 != "loss20" && $1 != "fastloss" && $6 == want && $11 == "pass" && $9 != "-" { if ($9 > m) m = $9; n++ }
    END { if (n) printf "%.2f", m; else print "-" }' "$LAB_WORK/results"
}

# The loss cell's "seconds to Port:" (empty when it did not run).
lab_loss_ready() {
  awk -F'|' '$1 == "loss" && $9 != "-" { printf "%.2f", $9 }' "$LAB_WORK/results"
}

# Writes the report: file $1, command $2, start date $3, seconds taken $4.
lab_write_report() {
  local file=$1 cmd=$2 started=$3 elapsed=$4 row
  mkdir -p "$(dirname "$file")"
  {
    echo "# NAT matrix"
    echo
    echo "Made by \`$cmd\` on $started ($elapsed s; routers' UDP timeout $LAB_TIMEOUT s)."
    echo "Each cell: a tool host and a gateway host, each behind a Linux router of the"
    echo "given NAT kind (\`lab/net.sh\`), our rendezvous service on two public"
    echo "addresses, a 20 MB file fetched through \`tesselweb connect\`. NAT types are"
    echo "the gateway's log line for the link (its own, and the tool's as the tool"
    echo "reported it); Type is the path each side reports (1 own address, 2 public"
    echo "address, 3/4 relay)."
    echo
    if [ -s "$LAB_WORK/kinds" ]; then
      echo "The routers, checked first with plain sockets (\`lab/nat_probe.py\`): one public"
      echo "port for every destination or one per destination, the host's port kept, and"
      echo "which senders reach the public port (the exact endpoint the host sent to,"
      echo "another port of that address, an address it never sent to):"
      echo
      echo "| kind | seen | result |"
      echo "|---|---|---|"
      while IFS='|' read -r kind seen verdict; do echo "| $kind | \`$seen\` | $verdict |"; done <"$LAB_WORK/kinds"
      echo
    fi
    echo "| cell | tool NAT | gateway NAT | NAT seen (tool / gateway) | path allowed | Type (tool / gateway) | s to Port: | 20 MB intact | result |"
    echo "|---|---|---|---|---|---|---|---|---|"
    while IFS= read -r row; do
      local cell tk gk tn gn exp tt gt ready fl verdict why
      IFS='|' read -r cell tk gk tn gn exp tt gt ready fl verdict why <<<"$row"
      echo "| $cell | $tk | $gk | $(lab_nat_name "$tn") / $(lab_nat_name "$gn") | $exp | $tt / $gt | $ready | $fl | $verdict${why:+: $why} |"
    done <"$LAB_WORK/results"
    if [ -s "$LAB_WORK/idle-results" ]; then
      echo
      echo "Cases over time: relay, direct and gateway behind routers with $LAB_SHORT_TIMEOUT s UDP"
      echo "timeouts, idle $((LAB_SHORT_TIMEOUT * LAB_IDLE_ROUNDS)) s; restart behind $LAB_TIMEOUT s timeouts:"
      echo
      echo "| case | cell | result |"
      echo "|---|---|---|"
      while IFS= read -r row; do
        local cell tk gk verdict why
        IFS='|' read -r cell tk gk _ _ _ _ _ _ _ verdict why <<<"$row"
        echo "| $cell | $tk-$gk | $verdict${why:+: $why} |"
      done <"$LAB_WORK/idle-results"
    fi
    echo
    echo "## Goals"
    echo
    echo "| goal | measured |"
    echo "|---|---|"
    local loss_ready
    loss_ready=$(lab_loss_ready)
    echo "| ready within 1.0 s where a direct path can work | slowest: $(lab_worst_ready public) s (public), $(lab_worst_ready local) s (same site)${loss_ready:+; the loss cell, apart: $loss_ready s} |"
    echo "| ready within 1.5 s where only a relay can | slowest: $(lab_worst_ready relay) s |"
    echo "| every link alive after 10 minutes idle behind 10 s NAT timeouts | ${LAB_GOAL_IDLE:-not measured by this command} |"
    echo "| gateways reachable again within 25 s of a rendezvous restart | ${LAB_GOAL_RESTART:-not measured by this command} |"
  } >"$file"
}
