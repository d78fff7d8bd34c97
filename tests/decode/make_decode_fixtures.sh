#!/bin/sh
# Makes the decoding fixtures into the folder given (created when missing).
# Small clips, so the tests that call this stay quick; the same script gives
# the same streams on every run.
set -eu
out=${1:?usage: make_decode_fixtures.sh OUTDIR}
mkdir -p "$out"
cd "$out"
ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
src="testsrc2=size=320x240:rate=25:duration=1"
x264="-c:v libx264 -preset veryfast -bitexact -g 12 -bf 3 -x264-params threads=1"

ff -f lavfi -i "$src" $x264 -pix_fmt yuv420p h264_bframes.mp4
ff -f lavfi -i "$src" -c:v libx265 -preset ultrafast -x265-params log-level=none:bframes=2:keyint=12:pools=1 \
   -tag:v hvc1 -pix_fmt yuv420p hevc.mp4
ff -f lavfi -i "$src" -c:v libx265 -preset ultrafast -x265-params log-level=none:keyint=12:pools=1 \
   -tag:v hvc1 -pix_fmt yuv420p10le hevc_10bit.mp4
ff -f lavfi -i "$src" $x264 -pix_fmt yuv420p -flags +ildct+ilme -top 1 interlaced.mp4
ff -f lavfi -i "$src" $x264 -pix_fmt yuv420p -vf setsar=4/3 sar_4_3.mp4
ff -i h264_bframes.mp4 -c copy -metadata:s:v:0 rotate=90 rotate_90.mp4
ff -i h264_bframes.mp4 -c copy -metadata:s:v:0 rotate=270 rotate_270.mp4
ff -f lavfi -i "testsrc2=size=320x180:rate=25:duration=1" $x264 -qp 0 -pix_fmt yuv420p \
   -vf "pad=320:240:0:30:black" letterbox.mp4

ff -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=1" -ac 2 -c:a aac -b:a 96k aac.m4a
ff -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=1" -ac 2 -c:a ac3 ac3.ac3
ff -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=1" -ac 2 -c:a libopus opus.ogg
ff -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=1" -af "aformat=channel_layouts=6c" \
   -c:a pcm_s16le six_channels_no_mask.nut

# Noise detection: steady white noise, and a clean tone in bursts over silence.
ff -f lavfi -i "anoisesrc=color=white:amplitude=0.3:sample_rate=48000:duration=3:seed=7" -c:a pcm_s16le noise.wav
ff -f lavfi -i "aevalsrc=0.5*sin(2*PI*440*t)*lt(mod(t\,0.5)\,0.25):s=48000:d=3" -c:a pcm_s16le tone_bursts.wav

ff -f lavfi -i "testsrc2=size=64x64:rate=1:duration=1" -frames:v 1 cover.jpg
ff -i aac.m4a -i cover.jpg -map 0 -map 1 -c copy -disposition:v:0 attached_pic cover_art.m4a

cat > subtitles.srt <<'SRT'
1
00:00:00,100 --> 00:00:00,400
first line

2
00:00:00,500 --> 00:00:00,900
second <i>line</i>
SRT
ff -i subtitles.srt -c:s srt subtitles.mkv
ff -i subtitles.srt -c:s ass subtitles_ass.mkv
ff -f lavfi -i "$src" -i subtitles.srt -map 0 -map 1 $x264 -pix_fmt yuv420p -c:s mov_text mov_text.mp4

# A local AES-128 HLS copy: key, key info and segments next to each other.
printf '0123456789abcdef' > hls.key
printf 'hls.key\nhls.key\n00112233445566778899aabbccddeeff\n' > hls.keyinfo
ff -f lavfi -i "testsrc2=size=320x240:rate=25:duration=2" $x264 -pix_fmt yuv420p -f hls -hls_time 1 \
   -hls_list_size 0 -hls_key_info_file hls.keyinfo hls_aes.m3u8
