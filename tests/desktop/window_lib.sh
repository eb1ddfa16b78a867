# Helpers of the desktop tests that start the real window in the background (sourced).
# Each start gets its own log; every window still running at the end is stopped.

window_pids=()
stop_windows() {
  local pid
  for pid in "${window_pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${window_pids[@]}"; do wait "$pid" 2>/dev/null; done
  window_pids=()
}

# start_window LOG ARGS...: starts the window, sets $started_pid.
start_window() {
  local log=$1
  shift
  "$kivotra" "$@" >"$log" 2>&1 &
  started_pid=$!
  window_pids+=("$started_pid")
}

# wait_for_window PID: the id of the visible window "Kivotra" of PID, once there (60 s at most).
wait_for_window() {
  local pid=$1 id
  for _ in $(seq 1 600); do
    id=$(xdotool search --all --onlyvisible --pid "$pid" --name '^Kivotra$' 2>/dev/null | head -n 1)
    [[ -n $id ]] && { echo "$id"; return 0; }
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# stop_window PID: closes it as the desktop does at logout (SIGTERM); its exit status.
stop_window() {
  local pid=$1 status=0
  kill -TERM "$pid" 2>/dev/null
  wait "$pid" || status=$?
  local kept=()
  for p in "${window_pids[@]}"; do [[ $p == "$pid" ]] || kept+=("$p"); done
  window_pids=("${kept[@]}")
  return "$status"
}

# geometry WINDOW-ID: "X Y WIDTH HEIGHT" as the X server has it.
geometry() {
  local X Y WIDTH HEIGHT
  eval "$(xdotool getwindowgeometry --shell "$1" | grep -E '^(X|Y|WIDTH|HEIGHT)=')"
  echo "$X $Y $WIDTH $HEIGHT"
}
