# Cells where short UDP timeouts bite, sourced by lab/run: the routers'
# mappings expire after LAB_SHORT_TIMEOUT seconds, and the cell idles
# LAB_IDLE_ROUNDS times that long.
#   relay    a relayed link (symmetric on both sides) left idle, then used;
#   direct   a direct link between port-restricted routers, the same;
#   gateway  a gateway left idle before any tool starts; tools started at
#            moments spread over a timeout must each connect.

lab_idle_cell() {
  case $1 in relay) echo sym-sym ;; direct | gateway) echo port-port ;; esac
}

# The tool's process is alive and has not reported a failure.
lab_tool_alive() {
  kill -0 "$LAB_TOOL_PID" 2>/dev/null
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
  local idle=$((LAB_SHORT_TIMEOUT * LAB_IDLE_ROUNDS))
  if lab_build_cell "$cell" "$LAB_SHORT_TIMEOUT" >"$LAB_CELL_DIR/setup.log" 2>&1 && lab_start_services; then
    case $case in
      relay | direct)
        if ! lab_connect_tool "$LAB_CELL_DIR/tool.log"; then
          :
        elif ! lab_fetch "$LAB_TOOL_NS" "$LAB_TOOL_URL" "$LAB_CELL_DIR/fetched"; then
          LAB_WHY="the first fetch failed"
        else
          sleep "$idle"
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
    esac
  else
    LAB_WHY=${LAB_WHY:-network setup failed (see setup.log)}
  fi
  rm -f "$LAB_CELL_DIR/fetched"
  printf '%s|%s|%s|-|-|-|-|-|-|-|%s|%s\n' "$case" "${cell%-*}" "${cell#*-}" "$verdict" "$LAB_WHY" \
    >>"$LAB_WORK/idle-results"
  lab_teardown
}
