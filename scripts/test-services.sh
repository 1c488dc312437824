# Starts the outside parts the tests need, for the life of the calling shell:
# a display (Xvfb) and an audio server (PulseAudio with a null sink whose monitor is the
# default source). Source it; it exports DISPLAY, XDG_RUNTIME_DIR and PULSE_SERVER and
# installs a trap that stops both.

velamor_services_dir="$(mktemp -d "${TMPDIR:-/tmp}/velamor-services.XXXXXX")"
velamor_service_pids=()

velamor_stop_services() {
  if [ -n "${velamor_pulse_runtime:-}" ]; then
    XDG_RUNTIME_DIR="$velamor_pulse_runtime" pulseaudio --kill >/dev/null 2>&1 || true
  fi
  for pid in "${velamor_service_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$velamor_services_dir"
}
trap velamor_stop_services EXIT

velamor_start_xvfb() {
  local n
  for n in $(seq 90 140); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp -noreset >"$velamor_services_dir/xvfb.log" 2>&1 &
    local pid=$!
    velamor_service_pids+=("$pid")
    for _ in $(seq 1 50); do
      # Another program may take the number first: the lock must name our server.
      if [ "$(tr -d ' \n' 2>/dev/null <"/tmp/.X$n-lock")" = "$pid" ] &&
        xdpyinfo -display ":$n" >/dev/null 2>&1; then
        export DISPLAY=":$n"
        echo "[services] Xvfb on $DISPLAY"
        return 0
      fi
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$pid" 2>/dev/null || true
  done
  echo "[services] could not start Xvfb" >&2
  return 1
}

velamor_start_pulse() {
  velamor_pulse_runtime="$velamor_services_dir/pulse-runtime"
  mkdir -p "$velamor_pulse_runtime"
  chmod 700 "$velamor_pulse_runtime"
  export XDG_RUNTIME_DIR="$velamor_pulse_runtime"
  pulseaudio --daemonize=yes --exit-idle-time=-1 -n \
    --load=module-native-protocol-unix \
    --load="module-null-sink sink_name=velamor_null sink_properties=device.description=velamor_null" \
    --log-target=file:"$velamor_services_dir/pulse.log" >/dev/null 2>&1 || {
      echo "[services] could not start PulseAudio" >&2
      cat "$velamor_services_dir/pulse.log" >&2 || true
      return 1
    }
  for _ in $(seq 1 50); do
    pactl info >/dev/null 2>&1 && break
    sleep 0.1
  done
  pactl set-default-sink velamor_null
  pactl set-default-source velamor_null.monitor
  export PULSE_SERVER="unix:$velamor_pulse_runtime/pulse/native"
  export VELAMOR_TEST_PULSE_SINK=velamor_null
  echo "[services] PulseAudio at $PULSE_SERVER (default source velamor_null.monitor)"
}
