#!/usr/bin/env bash
# Starts Quenmar from an assembled bundle:
#
#   run.sh APP_DIR
#
# With a usable X display the shell simply replaces this script. Without one (a server, a
# container, an SSH session) the shell runs on a virtual display of its own (Xvfb with openbox);
# a screenshot of its first window is saved under build/artifacts/, and Control+C stops the
# shell (which kills its console service), the window manager and the display, leaving nothing
# running.
set -euo pipefail

app=${1:?usage: run.sh APP_DIR}
exe="$app/Contents/MacOS/vorlane_shell"
if [ ! -x "$exe" ]; then
  echo "run: $exe is missing; build the bundle with \`make bundle\`" >&2
  exit 1
fi

display_usable() {
  [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1
}

if display_usable; then
  exec "$exe"
fi

for tool in Xvfb openbox xdotool xprop /usr/bin/import; do
  if ! command -v "$tool" >/dev/null; then
    echo "run: no usable display and $tool is missing; run \`make deps\`" >&2
    exit 1
  fi
done

artifacts="$(cd "$(dirname "$app")" && pwd)/artifacts"
mkdir -p "$artifacts"
work=$(mktemp -d "${TMPDIR:-/tmp}/quenmar-run.XXXXXX")
xvfb_pid='' wm_pid='' shell_pid=''

stop_all() {
  trap - EXIT INT TERM HUP
  # The shell first: its normal exit path kills and reaps the service, and needs the display
  # to be there while it does so.
  if [ -n "$shell_pid" ] && kill -0 "$shell_pid" 2>/dev/null; then
    kill -TERM "$shell_pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$shell_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$shell_pid" 2>/dev/null || true
  fi
  [ -n "$shell_pid" ] && wait "$shell_pid" 2>/dev/null || true
  for pid in $wm_pid $xvfb_pid; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# Xvfb picks a free display number itself and writes it to the descriptor we give it.
exec 3> "$work/display"
Xvfb -displayfd 3 -screen 0 1920x1200x24 -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 3>&-
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
if [ ! -s "$work/display" ]; then
  echo "run: Xvfb did not start:" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$(head -n 1 "$work/display")"

openbox --sm-disable >"$work/openbox.log" 2>&1 &
wm_pid=$!
for _ in $(seq 100); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  sleep 0.1
done

# A plain release run, whatever the calling environment says about tests.
unset VORLANE_NATIVE_TEST_ROOT
"$exe" &
shell_pid=$!

window='' shot=''
for _ in $(seq 600); do
  kill -0 "$shell_pid" 2>/dev/null || { wait "$shell_pid" && status=0 || status=$?;
    echo "run: the shell exited with status $status before showing a window" >&2; exit 1; }
  for id in $(xdotool search --onlyvisible --pid "$shell_pid" --name 'Quenmar' 2>/dev/null); do
    title=$(xprop -id "$id" _NET_WM_NAME 2>/dev/null | sed -n 's/^[^"]*"\(.*\)"$/\1/p')
    case "$title" in
      Quenmar) window=$id shot=run-console.png ;;
      "Quenmar — startup problem") window=$id shot=run-startup-problem.png ;;
    esac
  done
  [ -n "$window" ] && break
  sleep 0.1
done
if [ -z "$window" ]; then
  echo "run: no Quenmar window appeared within a minute" >&2
  exit 1
fi

sleep 1  # let the page paint before the screenshot
/usr/bin/import -window "$window" "png24:$artifacts/$shot"
echo "Quenmar runs on the virtual display $DISPLAY (no usable display was found); screenshot: $artifacts/$shot"
echo "Press Control+C to quit."
wait "$shell_pid" || true
shell_pid=''
