#!/usr/bin/env bash
# Makes the README's screens again from a real windowed run:
#
#   sudo ./scripts/screens.sh
#
# runs ./scripts/run.sh --windowed under its own Xvfb (never on $DISPLAY) and keeps three of the
# screens it saved, trimmed to the window and reduced to 64 colours (each under 100 KB), as
# docs/screens/welcome.png, signin.png and installed.png. A failed run leaves them as they were.
set -euo pipefail
cd "$(dirname "$0")/.."

out="$(mktemp)"
trap 'rm -f "$out" docs/screens/.new-*.png' EXIT
set +e
env -u DISPLAY ./scripts/run.sh --windowed | tee "$out"
status=${PIPESTATUS[0]}
set -e
if [ "$status" -ne 0 ]; then
  echo "The run ended with $status; docs/screens is left as it was."
  exit "$status"
fi
run_dir="$(sed -n 's/^run folder: *//p' "$out")"

mkdir -p docs/screens
for pair in welcome:showWelcomeScreen signin:showSUSIScreen installed:installed; do
  name="${pair%%:*}"
  page="${pair#*:}"
  shot="$(find "$run_dir/screens" -name "*-$page.png" | sort | head -n 1)"
  if [ -z "$shot" ]; then
    echo "The run saved no screen of $page; docs/screens is left as it was."
    exit 1
  fi
  convert "$shot" -trim +repage -strip -colors 64 "PNG8:docs/screens/.new-$name.png"
  size="$(stat -c %s "docs/screens/.new-$name.png")"
  if [ "$size" -ge 102400 ]; then
    echo "docs/screens/$name.png would take $size bytes (100 KB at most); docs/screens is left as it was."
    exit 1
  fi
done
for name in welcome signin installed; do
  mv "docs/screens/.new-$name.png" "docs/screens/$name.png"
  if [ -n "${SUDO_UID:-}" ]; then chown "$SUDO_UID:${SUDO_GID:-$SUDO_UID}" "docs/screens/$name.png"; fi
  echo "docs/screens/$name.png ($(stat -c %s "docs/screens/$name.png") bytes)"
done
