#!/bin/sh
# The plug-in page playing a video-only 1080p30 clip under a virtual display
# (OpenGL through the software rasteriser) with the tool panel shown and
# 50, 200 and 500 running danmaku bullets, beside `ffplay -autoexit -an` on
# the same clip: CPU seconds of each whole play, and the page's frame
# intervals. Figures only; nothing is asserted.
#
#   bench/app/run_widget_bench.sh BUILD_DIR [SECONDS=20]
set -eu
build=${1:?usage: run_widget_bench.sh BUILD_DIR [SECONDS]}
seconds=${2:-20}
build=$(cd "$build" && pwd)
work=$(mktemp -d)
trap 'kill "$xvfb" 2>/dev/null || true; rm -rf "$work"' EXIT

ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "testsrc2=size=1920x1080:rate=30" -t "$seconds" \
  -c:v libx264 -preset veryfast -pix_fmt yuv420p -an "$work/clip.mp4"

exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
display=":$(cat "$work/display")"
mkdir -p "$work/home"

run_page() {
  HOME="$work/home" XDG_RUNTIME_DIR="$work" DISPLAY="$display" QT_QPA_PLATFORM=xcb \
    LD_LIBRARY_PATH="$build/ostreo/r2/src/api" \
    "$build/bench/pellam_widget_bench" "$work/clip.mp4" "$@" 2>"$work/page.err" | grep -E '^(frames|cpu) '
}

printf '%-22s %s\n' "run" "figures (ms: swapped-frame intervals; cpu: user + system s)"
printf '%-22s %s\n' "page, bare" "$(run_page 0 bare | tr '\n' ' ')"
for bullets in ${BULLET_COUNTS:-50 200 500}; do
  printf '%-22s %s\n' "page, $bullets bullets" "$(run_page "$bullets" | tr '\n' ' ')"
done
/usr/bin/time -o "$work/ffplay.time" -f '%U %S' env DISPLAY="$display" SDL_AUDIODRIVER=dummy \
  ffplay -autoexit -an -loglevel error "$work/clip.mp4" >/dev/null 2>&1
printf '%-22s %s\n' "ffplay -autoexit -an" "$(awk '{ printf "cpu %.2f", $1 + $2 }' "$work/ffplay.time")"
