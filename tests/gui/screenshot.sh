#!/usr/bin/env bash
# Starts the standalone app under a virtual X display with a null ALSA device, takes a
# screenshot once its editor page had time to load, and checks that the page rendered: the
# page's own background colour must cover a large part of the screen.
#   tests/gui/screenshot.sh APP [SHOT.png]
set -euo pipefail
app="$1"
shot="${2:-$(mktemp --suffix=.png)}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cat > "$work/alsa.conf" <<'ALSA'
</usr/share/alsa/alsa.conf>
pcm.!default { type plug slave.pcm "null" }
ALSA

# A home of its own: no settings or browser cache from earlier runs.
export HOME="$work/home"
mkdir -p "$HOME"

# The app runs in its own session so that it, its browser child and the WebKit processes can be
# ended together by the session's process group.
xvfb-run -a -s "-screen 0 1400x900x24 -nolisten tcp" bash -c '
    ALSA_CONFIG_PATH="$1" setsid "$2" & app=$!
    sleep 10
    import -window root "$3"
    kill -TERM -- "-$app" 2>/dev/null || true
    wait "$app" 2>/dev/null || true
' screenshot "$work/alsa.conf" "$app" "$shot"

# The page background is #1d2430; count the pixels of that colour.
page_pixels=$(convert "$shot" -fill white +opaque "#1d2430" -fill black -opaque "#1d2430" -negate -format "%[fx:mean*w*h]" info:)
total=$((1400 * 900))
echo "page background covers ${page_pixels%.*} of $total pixels ($shot)"
[ "${page_pixels%.*}" -gt $((total / 4)) ] || { echo "the page did not render"; exit 1; }
