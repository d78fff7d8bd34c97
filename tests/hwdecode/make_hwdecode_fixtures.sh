#!/bin/sh
# Makes the hardware-decoding fixtures into the folder given (created when
# missing): short x264 clips with B-frames, a B pyramid, baseline,
# interlaced and Main@L3.2 streams, and raw streams at 1080p and 720p that
# are joined into one. The same script gives the same streams on every run.
set -eu
out=${1:?usage: make_hwdecode_fixtures.sh OUTDIR}
mkdir -p "$out"
cd "$out"
ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
src="testsrc2=size=320x240:rate=25:duration=2"
x264="-c:v libx264 -preset veryfast -bitexact -g 25 -x264-params threads=1"

ff -f lavfi -i "$src" $x264:b-pyramid=none -bf 2 -pix_fmt yuv420p bframes.mp4
ff -f lavfi -i "$src" $x264:b-pyramid=normal -bf 3 -pix_fmt yuv420p pyramid.mp4
ff -f lavfi -i "$src" $x264 -profile:v baseline -pix_fmt yuv420p baseline.mp4
ff -f lavfi -i "$src" $x264 -pix_fmt yuv420p -flags +ildct+ilme -top 1 interlaced.mp4
ff -f lavfi -i "$src" $x264 -profile:v main -level 3.2 -refs 5 -pix_fmt yuv420p main32_refs5.mp4
ff -f lavfi -i "$src" $x264 -profile:v main -level 3.2 -refs 4 -pix_fmt yuv420p main32_refs4.mp4
ff -f lavfi -i "testsrc2=size=1920x1080:rate=25:duration=0.12" -c:v libx264 -preset ultrafast -bitexact \
   -x264-params threads=1 -bf 0 -pix_fmt yuv420p part_1080.h264
ff -f lavfi -i "testsrc2=size=1280x720:rate=25:duration=0.12" -c:v libx264 -preset ultrafast -bitexact \
   -x264-params threads=1 -bf 0 -pix_fmt yuv420p part_720.h264
cat part_1080.h264 part_720.h264 > sizes.h264
ff -f lavfi -i "$src" -c:v libx265 -preset ultrafast -x265-params log-level=none:bframes=2:keyint=25:pools=1 \
   -tag:v hvc1 -pix_fmt yuv420p hevc.mp4
ff -f lavfi -i "$src" -c:v libx265 -preset ultrafast \
   -x265-params log-level=none:bframes=2:keyint=25:pools=1:repeat-headers=1 -tag:v hvc1 -pix_fmt yuv420p hevc_inband.mp4
ff -i hevc.mp4 -c copy -bsf:v hevc_mp4toannexb hevc_annexb.hevc
ff -i pyramid.mp4 -c copy -bsf:v h264_mp4toannexb pyramid.ts
# Open groups (leading B pictures before each non-IDR I picture), as a file
# and as a transport stream the way a live source sends it; 4:2:2 and 4:4:4
# clips of one group of 50 pictures, which the session cannot output.
ff -f lavfi -i "testsrc2=size=320x240:rate=25:duration=4" -c:v libx264 -preset veryfast -bitexact -bf 3 \
   -x264-params threads=1:keyint=25:min-keyint=25:open-gop=1:scenecut=0:b-pyramid=normal -pix_fmt yuv420p opengop.mp4
ff -i opengop.mp4 -c copy -bsf:v h264_mp4toannexb -f mpegts opengop.ts
ff -f lavfi -i "testsrc2=size=320x240:rate=25:duration=4" -c:v libx265 -preset ultrafast \
   -x265-params log-level=none:bframes=4:b-pyramid=1:keyint=25:min-keyint=25:open-gop=1:scenecut=0:pools=1 \
   -tag:v hvc1 -pix_fmt yuv420p hevc_opengop.mp4
ff -f lavfi -i "$src" -c:v libx264 -preset veryfast -bitexact -g 50 -bf 2 -x264-params threads=1 -pix_fmt yuv422p yuv422.mp4
ff -f lavfi -i "$src" -c:v libx264 -preset veryfast -bitexact -g 50 -bf 2 -x264-params threads=1 -pix_fmt yuv444p yuv444.mp4
