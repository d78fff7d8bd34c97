#!/bin/sh
# Makes a lossless H.264 clip (no audio) whose every picture carries its own
# frame number as a row of 16x16 blocks: block i is Y 235 when bit i of the
# number is set, else Y 16, on neutral chroma. Each decoded picture names
# itself, and converted to BGRA it holds only the bytes 0 and 255.
#
#   make_frame_number_clip.sh OUT.mp4 [FRAMES=60] [RATE=10] [GOP=10]
set -eu
out=${1:?usage: make_frame_number_clip.sh OUT.mp4 [FRAMES] [RATE] [GOP]}
frames=${2:-60}
rate=${3:-10}
gop=${4:-10}
ffmpeg -nostdin -hide_banner -loglevel error -y \
  -f lavfi -i "color=c=black:size=160x16:rate=$rate" -frames:v "$frames" \
  -vf "format=yuv420p,geq=lum='if(mod(floor(N/pow(2,floor(X/16))),2),235,16)':cb=128:cr=128" \
  -c:v libx264 -qp 0 -preset veryfast -bitexact -g "$gop" -keyint_min "$gop" -sc_threshold 0 -bf 2 \
  -x264-params threads=1 -pix_fmt yuv420p "$out"
