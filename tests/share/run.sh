#!/bin/bash
# The share program's command line against temporary app homes, with VELMORAGOST_OPEN_URL_CMD
# recording the URLs: exit statuses, console lines, the alert, the container's files and the
# entry's bytes. usage: run.sh [PROGRAM] (default build/bin/velmoragost_mobile_Share)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
S=${1:-$here/../../build/bin/velmoragost_mobile_Share}
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
D=$T/in
mkdir -p "$D"
passed=0
failed=0
UUID='[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}'

check() {
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
    echo "ok - $what"
  else
    failed=$((failed + 1))
    echo "FAIL - $what"
    echo "  status $status, stdout: $out"
    echo "  stderr: $err"
    echo "  urls: $urls; entry: $(entry)"
  fi
}

printf '#!/bin/sh\necho "$1" >> "$REC"\n' > "$T/rec"
chmod +x "$T/rec"

# share HOME ARGS...: runs the program in the app home $T/HOME (made on first use).
share() {
  local name=$1
  shift
  H=$T/$name
  G=$H/AppGroup/group.velmoragost_mobile
  mkdir -p "$H"
  rm -f "$H/urls"
  VELMORAGOST_HOME=$H VELMORAGOST_OPEN_URL_CMD=$T/rec REC=$H/urls "$S" "$@" > "$H/out" 2> "$H/err"
  status=$?
  out=$(cat "$H/out")
  err=$(cat "$H/err")
  urls=$(cat "$H/urls" 2> /dev/null)
}

# The entry under ShareKey (data as its text, a list as JSON), "none" without one; UUIDs as UUID
# and the container's path as G.
entry() {
  /usr/bin/python3 - "$G/Library/Preferences/group.velmoragost_mobile.plist" "$G" << 'PY' | sed -E "s/$UUID/UUID/g"
import json, plistlib, sys
try:
    v = plistlib.load(open(sys.argv[1], "rb")).get("ShareKey")
except OSError:
    v = None
g = sys.argv[2].replace("/", "\\/")
if v is None:
    print("none")
elif isinstance(v, bytes):
    print(v.decode().replace("file:\\/\\/" + g, "G"))
else:
    print(json.dumps(v))
PY
}
# The container's files, but the suite's folder.
files() { ls -A "$G" 2> /dev/null | grep -v '^Library$' | sed -E "s/$UUID/UUID/g" | LC_ALL=C sort | tr '\n' ' '; }
is() {
  [ "$1" = "$2" ] && return 0
  printf '  got:      %s\n  expected: %s\n' "$1" "$2"
  return 1
}
has() { case "$1" in *"$2"*) return 0 ;; *) return 1 ;; esac; }

ffmpeg -v error -f lavfi -i color=red:size=64x48 -frames:v 1 "$D/red.png"
ffmpeg -v error -f lavfi -i testsrc=duration=3:size=640x480:rate=10 -pix_fmt yuv420p "$D/clip.mp4"
ffmpeg -v error -f lavfi -i sine=duration=1 -c:a aac "$D/sound.m4a"
printf hello > "$D/note.txt"
printf a > "$D/a.txt"
printf b > "$D/b.txt"
cp "$D/red.png" "$D/photo"
U=velmoragostmobile://dataUrl=ShareKey

# Files, images, texts and URLs.
share file --attach "public.file-url=file://$D/note.txt"
check "a file: its own name, type 2, kind file" is "$status|$out|$urls|$(entry)" "0||$U#file|[{\"path\":\"G\/note.txt\",\"type\":2}]"
check "the copy equals the original" cmp -s "$D/note.txt" "$G/note.txt"
mkdir -p "$D/b" && printf again > "$D/b/note.txt"
share file --attach "public.file-url=$D/b/note.txt"
check "the same name again replaces the first copy" is "$status|$(cat "$G/note.txt")|$(entry)|$(files)" "0|again|[{\"path\":\"G\/note.txt\",\"type\":2}]|note.txt "

share image --attach "public.image,public.file-url=$D/photo"
check "an image: a UUID name with PNG, type 0, kind media" is "$status|$urls|$(entry)|$(files)" "0|$U#media|[{\"path\":\"G\/UUID.PNG\",\"type\":0}]|UUID.PNG "

share texts --attach public.text=x,y --attach public.url=https://example.test/a?b=1
check "a text and a URL: a list of two strings, kind text" is "$status|$urls|$(entry)" "0|$U#text|[\"x,y\", \"https://example.test/a?b=1\"]"

share mixed --attach "public.image=$D/red.png" --attach public.text=hello
check "an image, then a text: the text list; the image stays unannounced" is "$status|$urls|$(entry)|$(files)" "0|$U#text|[\"hello\"]|UUID.png "

# When every started load has finished, all their records are handed over.
share order --complete-order 1,0 --attach "public.file-url=$D/a.txt" --attach "public.file-url=$D/b.txt"
check "the last attachment's load first: both records, in completion order" is "$status|$urls|$(entry)" \
  "0|$U#file|[{\"path\":\"G\/b.txt\",\"type\":2},{\"path\":\"G\/a.txt\",\"type\":2}]"
share untyped --attach "public.file-url=$D/a.txt" --attach public.data=x
check "a last attachment of no known type: the earlier attachment's kind and record" is "$status|$urls|$(entry)" \
  "0|$U#file|[{\"path\":\"G\/a.txt\",\"type\":2}]"
share order2 --complete-order 1,0 --attach "public.image=$D/red.png" --attach "public.text=t"
check "kind by the last attachment that started a load, records in completion order" is "$status|$urls|$(entry)" "0|$U#text|[\"t\"]"

# The error path: no hand-over, the line, the alert, status 4.
alert=$'alert: Error: Error loading data [Error]\nalert dismissed'
for args in "--fail-load 1|public.file-url=$D/a.txt|public.text=t" "--wrong-form 0|public.file-url=$D/a.txt|public.text=t" \
  "|public.file-url=https://example.test/a.txt|public.text=t" "|public.text=$(printf 'bad\377')|public.text=t"; do
  IFS='|' read -r opt first second <<< "$args"
  # shellcheck disable=SC2086
  share "error${#passed}$RANDOM" $opt --attach "$first" --attach "$second"
  check "error path ($opt $first): line, alert, no entry, nothing opened" \
    is "$status|$out|$err|$urls|$(entry)" "4|[ERROR] Error loading data!|$alert||none"
done
mkdir -p "$T/noroot" && printf x > "$T/noroot/AppGroup"
share noroot --attach "public.file-url=$D/a.txt"
check "a container that cannot be made takes the error path" is "$status|$out|$urls|$(entry)" "4|[ERROR] Error loading data!||none"
check "... with the alert" has "$err" "$alert"

# Nothing to hand over.
for args in --no-item --empty "--attach public.data=x"; do
  # shellcheck disable=SC2086
  share "nothing$RANDOM" $args
  check "nothing to hand over ($args): status 3, nothing stored or opened" is "$status|$out|$urls|$(entry)" "3|||none"
done

# A URL that does not parse: stored, not sent.
share scheme --scheme 1bad --attach public.text=t
check "a bad scheme: status 5, the entry stored, nothing sent" is "$status|$urls|$(entry)" "5||[\"t\"]"

share post --post --attach public.text=t
check "--post writes its line only" is "$status|$out|$urls" "0|didSelectPost|$U#text"

# A failed copy: its line, no record, the earlier copy kept.
share file --attach "public.file-url=file://$D/gone/note.txt"
check "a missing source: the console line, an empty list, the earlier copy kept" \
  is "$status|$out|$urls|$(entry)|$(cat "$G/note.txt")" \
  "0|Cannot copy item at file://$D/gone/note.txt to file://$G/note.txt: No such file or directory|$U#file|[]|again"
share folder --attach "public.file-url=$D"
check "a folder is refused" is "$status|$out|$(entry)" "0|Cannot copy item at file://$D to file://$G/in: Is a directory|[]"

# Names that would leave the container or take the suite's place.
mkdir -p "$D/sub" "$D/lib" && printf x > "$D/victim" && printf y > "$D/lib/Library"
share unsafe --attach "public.file-url=file://$D/sub/..%2Fvictim"
share unsafe --attach "public.file-url=file://$D/lib/Library"
check "unsafe names: UUID.TXT copies, the source and the suite untouched" \
  is "$status|$(cat "$D/victim")|$(files)|$(ls "$T/unsafe/AppGroup")|$(for f in "$G"/*.TXT; do cat "$f"; echo; done | sort | tr -d '\n')" \
  "0|x|UUID.TXT UUID.TXT |group.velmoragost_mobile|xy"
check "... and the suite is still a file" test -f "$G/Library/Preferences/group.velmoragost_mobile.plist"

# Videos.
share video --attach "public.movie=file://$D/clip.mp4"
check "a video: its length, a thumbnail of 360x270" is "$status|$urls|$(entry)|$(files)" \
  "0|$U#media|[{\"path\":\"G\/UUID.mp4\",\"thumbnail\":\"G\/$(basename "$(ls "$G"/*.jpg)")\",\"duration\":3000,\"type\":1}]|$(basename "$(ls "$G"/*.jpg)") UUID.mp4 "
check "... whose thumbnail is a 360x270 PNG" is "$(/usr/bin/python3 -c 'import struct,sys; d=open(sys.argv[1],"rb").read(24); print(d[:8]==b"\x89PNG\r\n\x1a\n", *struct.unpack(">II", d[16:24]))' "$G"/*.jpg)" "True 360 270"
share sound --attach "public.movie=$D/sound.m4a"
check "a sound shared as a movie: no record, the hand-over all the same" is "$status|$urls|$(entry)" "0|$U#media|[]"

# What a file manager hands over.
share openwith --open-with "$D/red.png" "file://$D/clip.mp4" "$D/note.txt"
check "--open-with: the PNG as an image, the clip and the text as files" is "$status|$urls|$(entry)" \
  "0|$U#file|[{\"path\":\"G\/UUID.png\",\"type\":0},{\"path\":\"G\/clip.mp4\",\"type\":2},{\"path\":\"G\/note.txt\",\"type\":2}]"
share openurl --open-with https://example.test/x
check "--open-with a web address: a text entry" is "$status|$urls|$(entry)" "0|$U#text|[\"https://example.test/x\"]"

# A bad command line.
usage_line() { printf '%s' "$err" | head -1; }
share usage1 --open-with x.txt
check "--open-with a relative path: 64" is "$status|$(usage_line)" "64|velmoragost_mobile_Share: not an absolute path or URL: x.txt"
share usage2 --attach public.file-url=x.txt
check "--attach a relative path: 64" is "$status|$(usage_line)|$(entry)" "64|velmoragost_mobile_Share: not an absolute path or URL: x.txt|none"
share usage3 --fail-load 2 --attach public.text=t
check "an index past the attachments: 64" is "$status|$(usage_line)" "64|velmoragost_mobile_Share: no attachment 2"
share usage4 --frobnicate
check "an unknown argument: 64 with the usage" is "$status|$(usage_line)|$(printf '%s' "$err" | sed -n 2p | cut -c1-31)" \
  "64|velmoragost_mobile_Share: unknown argument --frobnicate|usage: velmoragost_mobile_Share"

# Without the test seam: nobody listens on the app socket, so the application is started.
mkdir -p "$T/launch"
printf '#!/bin/sh\necho "$@" > "%s/launch/args"\n' "$T" > "$T/app"
chmod +x "$T/app"
VELMORAGOST_HOME=$T/launch VELMORAGOST_APP=$T/app "$S" --attach public.text=t > /dev/null 2>&1
status=$?
for _ in $(seq 50); do [ -s "$T/launch/args" ] && break; sleep 0.1; done
out="" err="" urls=""
G=$T/launch/AppGroup/group.velmoragost_mobile
check "no application running: it is started with --open-url" is "$status|$(cat "$T/launch/args" 2> /dev/null)" "0|--open-url $U#text"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
