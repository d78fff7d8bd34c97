#!/bin/sh
# Makes a lossless H.264 clip (no audio) whose every picture carries its own
# frame number as a row of 16x16 blocks: block i is Y 235 when bit i of the
# number is set, else Y 16, on neutral chroma. Each decoded picture names
# itself, and converted to BGRA it holds only the bytes 0 and 255.
#
# With HEIGHT 48 two bands follow the number row, so that a picture turned
# upside down or mirrored no longer matches: rows 16-31 a ramp from dark at
# the left to light at the right, rows 32-47 one from dark at the top to
# light at the bottom (still neutral chroma).
#
#   make_frame_number_clip.sh OUT.mp4 [FRAMES=60] [RATE=10] [GOP=10] [HEIGHT=16]
set -eu
out=${1:?usage: make_frame_number_clip.sh OUT.mp4 [FRAMES] [RATE] [GOP] [HEIGHT]}
frames=${2:-60}
rate=${3:-10}
gop=${4:-10}
height=${5:-16}
number='if(mod(floor(N/pow(2,floor(X/16))),2),235,16)'
case "$height" in
16) lum=$number ;;
48) lum="if(lt(Y,16),$number,if(lt(Y,32),16+floor(X*219/159),16+(Y-32)*14))" ;;
*)
  echo "make_frame_number_clip.sh: HEIGHT is 16 or 48" >&2
  exit 64
  ;;
esac
ffmpeg -nostdin -hide_banner -loglevel error -y \
  -f lavfi -i "color=c=black:size=160x$height:rate=$rate" -frames:v "$frames" \
  -vf "format=yuv420p,geq=lum='$lum':cb=128:cr=128" \
  -c:v libx264 -qp 0 -preset veryfast -bitexact -g "$gop" -keyint_min "$gop" -sc_threshold 0 -bf 2 \
  -x264-params threads=1 -pix_fmt yuv420p "$out"
