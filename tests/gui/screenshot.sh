#!/usr/bin/env bash
# Starts the standalone app under a virtual X display with a null ALSA device, waits until its
# editor page has loaded and shows, and checks that the page rendered: the page's own background
# colour must cover a large part of the screen.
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

# A home of its own: no settings or browser cache from earlier runs; a temporary folder of its
# own, where the app writes the log that says when the page has loaded.
export HOME="$work/home"
export TMPDIR="$work/tmp"
mkdir -p "$HOME" "$TMPDIR"

# The app runs in its own session so that it, its browser child and the WebKit processes can be
# ended together by the session's process group. The script waits for the log line of the loaded
# page, then takes screenshots until the page's background shows (the first paint may follow the
# load by a frame or two); the bounds only stop a run that would otherwise hang.
xvfb-run -a -s "-screen 0 1400x900x24 -nolisten tcp" bash -c '
    alsa="$1"; app="$2"; shot="$3"; log="$TMPDIR/Vellora.log"
    ALSA_CONFIG_PATH="$alsa" setsid "$app" & pid=$!
    shows() {
        import -window root "$shot"
        local pixels
        pixels=$(convert "$shot" -fill white +opaque "#1d2430" -fill black -opaque "#1d2430" -negate -format "%[fx:mean*w*h]" info:)
        [ "${pixels%.*}" -gt $((1400 * 900 / 4)) ]
    }
    for _ in $(seq 600); do
        grep -q "web: loaded " "$log" 2>/dev/null && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    grep -q "web: loaded " "$log" 2>/dev/null || echo "no \"web: loaded\" line in the log"
    for _ in $(seq 100); do
        shows && break
        sleep 0.2
    done
    kill -TERM -- "-$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
' screenshot "$work/alsa.conf" "$app" "$shot"

# The page background is #1d2430; count the pixels of that colour.
page_pixels=$(convert "$shot" -fill white +opaque "#1d2430" -fill black -opaque "#1d2430" -negate -format "%[fx:mean*w*h]" info:)
total=$((1400 * 900))
echo "page background covers ${page_pixels%.*} of $total pixels ($shot)"
[ "${page_pixels%.*}" -gt $((total / 4)) ] || { echo "the page did not render"; exit 1; }
