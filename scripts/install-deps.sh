#!/usr/bin/env bash
# Installs every Debian package the build, the app and the tests need. Safe to run again.
# Runs as root, or as a user who may use sudo; otherwise it names the packages to install.
#   scripts/install-deps.sh
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config ccache git
    juce-modules-source libfftw3-dev libgtk-3-dev
    libgtest-dev googletest
    xvfb xauth x11-utils imagemagick flac clang libx11-dev
    librubberband-dev libsoundtouch-dev libcpp-httplib-dev
)

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

# Whether apt knows an installable version of the package.
available() { apt-cache policy "$1" 2>/dev/null | grep -q "Candidate: [^(]"; }

# The view needs WebKitGTK's GTK 3 API: 4.0 where it is packaged, else 4.1 (newer releases ship
# only 4.1). The build takes whichever pkg-config finds (cmake/VelloraWebKit.cmake).
webkit=""
for candidate in libwebkit2gtk-4.0-dev libwebkit2gtk-4.1-dev; do
    installed "$candidate" && webkit="$candidate" && break
done

missing=()
for p in "${packages[@]}"; do
    installed "$p" || missing+=("$p")
done

[ ${#missing[@]} -eq 0 ] && [ -n "$webkit" ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
    as_root=()
elif command -v sudo > /dev/null 2>&1; then
    as_root=(sudo)
else
    echo "install-deps: these packages are missing and this user is neither root nor has sudo:" >&2
    echo "  ${missing[*]} ${webkit:-libwebkit2gtk-4.0-dev (or libwebkit2gtk-4.1-dev where 4.0 is not packaged)}" >&2
    echo "Install them as root (apt-get install ...), or run this script as root, then build again." >&2
    exit 1
fi

"${as_root[@]}" apt-get update -qq

if [ -z "$webkit" ]; then
    webkit=libwebkit2gtk-4.0-dev
    available "$webkit" || webkit=libwebkit2gtk-4.1-dev
    missing+=("$webkit")
fi

echo "Installing: ${missing[*]}"
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
