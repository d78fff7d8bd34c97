#!/bin/sh
# Makes two flawed frame-number clips (160x48, 25 fps, a key frame every 25
# pictures; see make_frame_number_clip.sh) into DIR:
#
#   jump.ts     200 pictures as MPEG-TS whose clock jumps 56 s forward after
#               picture 99 (the second half muxed with its stamps offset);
#               every picture still decodes.
#   damaged.mkv 100 pictures as Matroska with the first key frame's slice
#               data overwritten and the file cut off at 40 % of its bytes:
#               the first group no longer decodes, the second one does up to
#               the cut.
#   damaged_head.mkv the same cut off at 25 %, inside the damaged group:
#               nothing decodes.
#
#   make_flawed_clips.sh DIR
set -eu
dir=${1:?usage: make_flawed_clips.sh DIR}
here=$(dirname "$0")
ff="ffmpeg -nostdin -hide_banner -loglevel error -y"

sh "$here/make_frame_number_clip.sh" "$dir/jump_source.mp4" 200 25 25 48
$ff -i "$dir/jump_source.mp4" -c copy -frames:v 100 "$dir/jump_a.ts"
$ff -ss 4 -i "$dir/jump_source.mp4" -c copy -output_ts_offset 60 "$dir/jump_b.ts"
cat "$dir/jump_a.ts" "$dir/jump_b.ts" >"$dir/jump.ts"
rm -f "$dir/jump_source.mp4" "$dir/jump_a.ts" "$dir/jump_b.ts"

sh "$here/make_frame_number_clip.sh" "$dir/damaged_source.mp4" 100 25 25 48
$ff -i "$dir/damaged_source.mp4" -c copy "$dir/damaged_whole.mkv"
# The first video packet's size and byte position; its first 20 bytes (the
# block and slice headers) stay, the rest becomes 0x55.
first=$(ffprobe -v error -select_streams v:0 -show_entries packet=size,pos -of csv=p=0 -read_intervals '%+#1' \
  "$dir/damaged_whole.mkv")
size=${first%%,*}
pos=${first#*,}
head -c $((size - 20)) /dev/zero | tr '\000' '\125' |
  dd of="$dir/damaged_whole.mkv" bs=1 seek=$((pos + 20)) conv=notrunc status=none
total=$(wc -c <"$dir/damaged_whole.mkv")
head -c $((total * 4 / 10)) "$dir/damaged_whole.mkv" >"$dir/damaged.mkv"
head -c $((total / 4)) "$dir/damaged_whole.mkv" >"$dir/damaged_head.mkv"
rm -f "$dir/damaged_source.mp4" "$dir/damaged_whole.mkv"
