#!/usr/bin/env bash
# Installs what is missing, builds the standalone app and starts it. Without a display it runs
# under a virtual one (Xvfb); without a sound card it starts with no audio device.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
mkdir -p "$root/build"
"$root/scripts/build.sh" "$root/build/release" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DVELLORA_BUILD_BENCHMARKS=OFF
app="$root/build/release/app/Vellora_artefacts/Release/Standalone/Vellora"

if [ -z "${DISPLAY:-}" ]; then
    echo "No display: starting Vellora under a virtual X display (Xvfb)."
    exec xvfb-run -a -s "-screen 0 1400x900x24" "$app" "$@"
fi
exec "$app" "$@"
