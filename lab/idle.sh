# Cells where short UDP timeouts bite, sourced by lab/run: the routers'
# mappings expire after LAB_SHORT_TIMEOUT seconds, and the cell idles
# LAB_IDLE_ROUNDS times that long.
#   relay    a relayed link (symmetric on both sides) left idle, then used;
#   direct   a direct link between port-restricted routers, the same;
#   gateway  a gateway left idle before any tool starts; tools started at
#            moments spread over a timeout must each connect;
#   restart  the rendezvous service restarted under an online gateway: a
#            tool started every 2 s must connect within 25 s.

lab_idle_cell() {
  case $1 in relay) echo sym-sym ;; direct | gateway | restart) echo port-port ;; esac
}

# The tool's process is alive and has not reported a failure.
lab_tool_alive() {
  kill -0 "$LAB_TOOL_PID" 2>/dev/null
}

# Idles $1 seconds, or less when the tool ends meanwhile.
lab_idle_watching() {
  local i
  for ((i = 0; i < $1; i++)); do
    lab_tool_alive || return 0
    sleep 1
  done
}

# Sleeps until $2 ms after the moment $1 (an EPOCHREALTIME value).
lab_sleep_until() {
  local us=$((10#${1/./} + $2 * 1000 - 10#${EPOCHREALTIME/./}))
  [ "$us" -gt 0 ] && sleep "$((us / 1000000)).$(printf '%06d' $((us % 1000000)))"
  return 0
}

# Runs idle case $1; appends a result row to $LAB_WORK/idle-results.
lab_run_idle() {
  local case=$1 cell verdict=FAIL
  cell=$(lab_idle_cell "$case")
  LAB_CELL_DIR=$LAB_WORK/idle-$case
  mkdir -p "$LAB_CELL_DIR"
  LAB_WHY=""
  local idle=$((LAB_SHORT_TIMEOUT * LAB_IDLE_ROUNDS)) timeout=$LAB_SHORT_TIMEOUT
  [ "$case" = restart ] && timeout=$LAB_TIMEOUT
  if lab_build_cell "$cell" "$timeout" >"$LAB_CELL_DIR/setup.log" 2>&1 && lab_start_services; then
    case $case in
      relay | direct)
        if ! lab_connect_tool "$LAB_CELL_DIR/tool.log"; then
          :
        elif ! lab_fetch "$LAB_TOOL_NS" "$LAB_TOOL_URL" "$LAB_CELL_DIR/fetched"; then
          LAB_WHY="the first fetch failed"
        else
          lab_idle_watching "$idle"
          if ! lab_tool_alive; then
            LAB_WHY="the tool ended while idle: $(tail -n1 "$LAB_CELL_DIR/tool.log.err")"
          elif ! lab_fetch "$LAB_TOOL_NS" "$LAB_TOOL_URL" "$LAB_CELL_DIR/fetched"; then
            LAB_WHY="the fetch after ${idle}s idle failed"
          else
            verdict=pass
          fi
        fi ;;
      gateway)
        # Tools start after the idle time, then a third and two thirds of a
        # timeout later than a further whole timeout each; each is stopped
        # once it fetched the file.
        local k at online=$EPOCHREALTIME
        verdict=pass
        for k in 0 1 2; do
          at=$((idle * 1000 + k * LAB_SHORT_TIMEOUT * 4000 / 3))
          lab_sleep_until "$online" "$at"
          if ! lab_connect_tool "$LAB_CELL_DIR/tool-$k.log"; then
            verdict=FAIL LAB_WHY="the tool started $((at / 1000))s after the gateway came online: $LAB_WHY"
            break
          fi
          if ! lab_fetch "$LAB_TOOL_NS" "$LAB_TOOL_URL" "$LAB_CELL_DIR/fetched"; then
            verdict=FAIL LAB_WHY="the fetch of the tool started $((at / 1000))s after the gateway came online failed"
            break
          fi
          lab_stop "$LAB_TOOL_PID"
        done ;;
      restart)
        # A tool starts every 2 s from the restart on and keeps trying on
        # its own; the first "Port:" line, counted from the restart, is
        # when the gateway was reachable again.
        sleep 2
        lab_stop "$LAB_RENDEZVOUS_PID"
        local restarted=$EPOCHREALTIME k j line first=""
        if ! lab_start_rendezvous "$LAB_INET_NS"; then
          LAB_WHY="the rendezvous service did not start again"
        else
          for ((k = 0; k < 30; k++)); do
            [ -z "$first" ] || break
            lab_sleep_until "$restarted" $((k * 2000))
            lab_start_tool "$LAB_TOOL_NS" "http://$LAB_GW_HOST:$LAB_WEB_PORT/big.bin" "$LAB_CELL_DIR/tool-$k.log"
            for ((j = 0; j <= k; j++)); do
              line=$(grep -m1 " Port:" "$LAB_CELL_DIR/tool-$j.log" 2>/dev/null) || continue
              first=$(awk -v at="$((j * 2))" -v s="${line%% *}" 'BEGIN { printf "%.1f", at + s }')
              break
            done
          done
          if [ -z "$first" ]; then
            LAB_WHY="no tool connected within 60 s of the restart"
          else
            LAB_RESTART_S=$first LAB_WHY="a tool connected ${first}s after the restart"
            awk -v s="$first" 'BEGIN { exit !(s < 25) }' && verdict=pass
          fi
        fi ;;
    esac
  else
    LAB_WHY=${LAB_WHY:-network setup failed (see setup.log)}
  fi
  rm -f "$LAB_CELL_DIR/fetched"
  printf '%s|%s|%s|-|-|-|-|-|-|-|%s|%s\n' "$case" "${cell%-*}" "${cell#*-}" "$verdict" "$LAB_WHY" \
    >>"$LAB_WORK/idle-results"
  lab_teardown
}
