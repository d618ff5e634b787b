# Processes of the lab, sourced by lab/run: starting them in namespaces,
# waiting for their lines, stopping them. Programs are started as
# "ip netns exec NS PROGRAM &", not through a shell function, so that $! is
# the program's own pid (ip execs it).

# Remembers a pid so that teardown ends it.
lab_track() { echo "$1" >>"$LAB_WORK/pids"; }

# Waits up to $2 seconds for a line containing $3 in file $1; prints it.
lab_wait_line() {
  local file=$1 seconds=$2 text=$3 line i
  for ((i = 0; i < seconds * 20; i++)); do
    line=$(grep -m1 -e "$text" "$file" 2>/dev/null || true)
    if [ -n "$line" ]; then echo "$line"; return 0; fi
    sleep 0.05
  done
  return 1
}

# Stops one process by its pid: SIGTERM, then SIGKILL after 5 s.
lab_stop() {
  local pid=$1 i
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 100; i++)); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.05
  done
  kill -KILL "$pid" 2>/dev/null || true
}

# Ends every process this run started and deletes its namespaces. Safe to
# call more than once and from a trap.
lab_teardown() {
  local pid ns
  if [ -f "$LAB_WORK/pids" ]; then
    # SIGTERM first, and up to 5 s to stop cleanly; SIGKILL for the rest.
    local i left
    while read -r pid; do kill -TERM "$pid" 2>/dev/null || true; done <"$LAB_WORK/pids"
    for ((i = 0; i < 50; i++)); do
      left=0
      while read -r pid; do kill -0 "$pid" 2>/dev/null && left=1; done <"$LAB_WORK/pids"
      [ "$left" -eq 0 ] && break
      sleep 0.1
    done
    while read -r pid; do kill -KILL "$pid" 2>/dev/null || true; done <"$LAB_WORK/pids"
    : >"$LAB_WORK/pids"
  fi
  if [ -f "$LAB_WORK/namespaces" ]; then
    while read -r ns; do
      [ -e "/run/netns/$ns" ] || continue
      # Whatever still runs inside one of our namespaces was started by us.
      for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
      ip netns del "$ns" 2>/dev/null || true
    done <"$LAB_WORK/namespaces"
    : >"$LAB_WORK/namespaces"
  fi
}

# nginx serving $LAB_WORK/site on $2:$LAB_WEB_PORT in namespace $1, with its
# own config, prefix and temp paths in the cell's folder.
lab_start_nginx() {
  local ns=$1 addr=$2 dir=$LAB_CELL_DIR/nginx
  mkdir -p "$dir/tmp"
  cat >"$dir/nginx.conf" <<CONF
worker_processes 1;
pid $dir/nginx.pid;
error_log stderr warn;
user root;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  default_type application/octet-stream;
  server { listen $addr:$LAB_WEB_PORT; root $LAB_WORK/site; }
}
CONF
  ip netns exec "$ns" /usr/sbin/nginx -p "$dir" -c "$dir/nginx.conf" -e stderr -g 'daemon off;' 2>"$LAB_CELL_DIR/nginx.log" &
  lab_track $!
}

# The rendezvous service in namespace $1 on both public addresses. It keeps
# its registry in the cell's folder, as the packaged unit does in its state
# directory, so a restart finds who was online.
lab_start_rendezvous() {
  local ns=$1 log=$LAB_CELL_DIR/rendezvous.log
  mkdir -p "$LAB_CELL_DIR/rendezvous-state"
  # shellcheck disable=SC2086
  ip netns exec "$ns" "$LAB_BIN/rendezvous/tessel-rendezvous" --listen "$LAB_SERVER1,$LAB_SERVER2" --verbose \
    --state-dir "$LAB_CELL_DIR/rendezvous-state" $LAB_RENDEZVOUS_ARGS >>"$log" 2>&1 &
  LAB_RENDEZVOUS_PID=$!
  lab_track $LAB_RENDEZVOUS_PID
  lab_wait_line "$log" 10 listening >/dev/null
}

# The gateway in namespace $1, allowing the web server's network $2; waits
# until it is online.
lab_start_gateway() {
  local ns=$1 allow=$2 log=$LAB_CELL_DIR/gateway.log
  ip netns exec "$ns" "$LAB_BIN/gateway/tessel-gateway" --server "$LAB_SERVER1" --serial "$LAB_SERIAL" \
    --password-file "$LAB_WORK/password" --allow "$allow" --state-dir "$LAB_WORK/gateway-state" \
    --verbose >"$log" 2>&1 &
  LAB_GATEWAY_PID=$!
  lab_track $LAB_GATEWAY_PID
  lab_wait_line "$log" 30 "^online" >/dev/null
}

# The tool in namespace $1 towards URL $2; its standard output goes to
# $3 with each line stamped with the seconds since the start
# ("S.SSS line"). Sets LAB_TOOL_PID.
lab_start_tool() {
  local ns=$1 url=$2 log=$3 start=$EPOCHREALTIME
  # Emptied here, before anything waits on it: the reader below truncates
  # it only once its own process runs, and a cell run again in the same
  # folder would meanwhile find the last run's " Port:" line.
  : >"$log"
  : >"$log.err"
  # The serial it pins to the secure login goes to the lab's folder.
  ip netns exec "$ns" env XDG_CONFIG_HOME="$LAB_WORK/config" \
    "$LAB_BIN/cli/tesselweb" connect --serial "$LAB_SERIAL" --url "$url" --server "$LAB_SERVER1" \
    --password-file "$LAB_WORK/password" --connect-timeout 60 \
    > >(while IFS= read -r line; do
          t=$EPOCHREALTIME
          us=$((10#${t/./} - 10#${start/./}))
          printf '%d.%03d %s\n' $((us / 1000000)) $((us / 1000 % 1000)) "$line"
        done >"$log") 2>"$log.err" &
  LAB_TOOL_PID=$!
  lab_track $LAB_TOOL_PID
}

# Fetches $2 through the tool's port inside namespace $1 into file $3 and
# compares it with the site's file (LAB_SITE_FILE, default big.bin) by
# sha256; 0 when they match. Gives up after LAB_FETCH_LIMIT seconds.
lab_fetch() {
  local ns=$1 url=$2 out=$3 want got
  rm -f "$out"
  nsx "$ns" curl --noproxy '*' -sf --max-time "${LAB_FETCH_LIMIT:-120}" -o "$out" "$url" || return 1
  want=$(sha256sum <"$LAB_WORK/site/${LAB_SITE_FILE:-big.bin}") got=$(sha256sum <"$out")
  [ "$want" = "$got" ]
}
