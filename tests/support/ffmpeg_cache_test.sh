#!/usr/bin/env bash
# The test media cache in front of ffmpeg and ffprobe, against stand-ins that
# count their runs and write what they were asked (with the bytes of their
# input files) into the last argument or to standard output; "noisy" makes
# one write to its error output, "fail" makes it fail.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/real" "$work/out"
cat >"$work/real/ffmpeg" <<'STUB'
#!/usr/bin/env bash
echo run >>"$STUB_RUNS"
out=${!#}
[ "${0##*/}" = ffprobe ] && out=-
for a in "$@"; do [ "$a" = fail ] && exit 3; [ "$a" = noisy ] && echo "a warning" >&2; done
body="$*"
for a in "$@"; do [ -f "$a" ] && [ "$a" != "$out" ] && body+=" $(cat "$a")"; done
if [ "$out" = - ]; then echo "$body"; else echo "$body" >"$out"; fi
STUB
chmod +x "$work/real/ffmpeg"
ln -s ffmpeg "$work/real/ffprobe"
export PATH="$here/bin:$work/real:$PATH" PROJECT_MEDIA_CACHE="$work/cache" STUB_RUNS="$work/runs"
runs() { [ -f "$STUB_RUNS" ] && wc -l <"$STUB_RUNS" | tr -d ' ' || echo 0; }
fail() { echo "FAIL: $*" >&2; exit 1; }
cd "$work/out"

ffmpeg -y -f lavfi -i testsrc a.mp4
ffmpeg -y -f lavfi -i testsrc b.mp4
[ "$(runs)" = 1 ] || fail "a repeat ran ffmpeg again ($(runs) runs)"
cmp -s a.mp4 b.mp4 || fail "a repeat differs"

# A test may damage its copy; the next one is whole.
echo broken >a.mp4
ffmpeg -y -f lavfi -i testsrc c.mp4
cmp -s b.mp4 c.mp4 || fail "a damaged copy reached the cache"

# Input files count by their bytes, not their names' folders.
mkdir x y
echo one >x/in.ts
echo two >y/in.ts
ffmpeg -y -i x/in.ts x.mp4
ffmpeg -y -i y/in.ts y.mp4
[ "$(runs)" = 3 ] || fail "inputs with other bytes shared an entry ($(runs) runs)"
grep -q two y.mp4 || fail "the second input's bytes are missing"
echo one >y/in.ts
ffmpeg -y -i y/in.ts z.mp4
[ "$(runs)" = 3 ] || fail "the same input bytes in another folder were made again"

# Standard output is kept too, and ffprobe's.
before=$(runs)
[ "$(ffmpeg -i x/in.ts -f framemd5 -)" = "$(ffmpeg -i y/in.ts -f framemd5 -)" ] || fail "a kept output differs"
ffprobe -v error -select_streams v:0 -show_packets x/in.ts >p1
ffprobe -v error -select_streams v:0 -show_packets y/in.ts >p2
[ "$(runs)" = $((before + 2)) ] || fail "standard output was not kept ($(runs) runs)"
cmp -s p1 p2 && grep -q one p1 || fail "ffprobe's kept output differs"

# Standard input, servers, segmenting muxers, several outputs, real-time
# runs and runs that warn go to ffmpeg.
before=$(runs)
echo data | ffmpeg -y -i - in.mp4
echo data | ffmpeg -y -i - in.mp4
ffprobe http://127.0.0.1:9/a.mp4 >/dev/null
ffprobe http://127.0.0.1:9/a.mp4 >/dev/null
ffmpeg -y -i tcp://127.0.0.1:9 tcp.mp4
ffmpeg -y -i tcp://127.0.0.1:9 tcp.mp4
ffmpeg -y -f lavfi -i noisy warn.mp4 2>/dev/null
ffmpeg -y -f lavfi -i noisy warn.mp4 2>/dev/null
[ "$(ffmpeg -y -f lavfi -i noisy warn.mp4 2>&1)" = "a warning" ] || fail "a warning was lost"
ffmpeg -y -f lavfi -i testsrc -f hls index.m3u8
ffmpeg -y -f lavfi -i testsrc -f hls index.m3u8
ffmpeg -y -f lavfi -i testsrc one.mp4 two.mp4
ffmpeg -y -f lavfi -i testsrc one.mp4 two.mp4
ffmpeg -y -re -f lavfi -i testsrc live.flv
ffmpeg -y -re -f lavfi -i testsrc live.flv
[ "$(runs)" = $((before + 15)) ] || fail "a run that cannot be kept was kept ($(runs) runs)"

# A failing run is not kept and keeps its exit status.
before=$(runs)
set +e
ffmpeg -y -f lavfi -i fail bad.mp4
rc=$?
set -e
[ $rc = 3 ] || fail "exit status $rc, not 3"
! ls "$work/cache" | grep -q part || fail "a failed part stayed"
set +e
ffmpeg -y -f lavfi -i fail bad.mp4
set -e
[ "$(runs)" = $((before + 4)) ] || fail "a failed run was kept ($(runs) runs)"

# Without -y an existing output is ffmpeg's to refuse.
before=$(runs)
ffmpeg -f lavfi -i testsrc b.mp4
[ "$(runs)" = $((before + 1)) ] || fail "an existing output was overwritten without -y"
echo ok
