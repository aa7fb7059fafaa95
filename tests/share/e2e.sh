#!/bin/bash
# End to end with the real application: three shares handed to tests/js/share_receive.test.js.
# Share 1 starts the application (nobody listens on the app socket), shares 2 and 3 reach it over
# the socket. The bundle prints "SHARED <kind> <JSON>" for each; the paths it got are compared
# with the container and the originals. usage: e2e.sh BUILD_DIR
set -uo pipefail
build=$(cd "${1:?usage: e2e.sh BUILD_DIR}" && pwd)
S=$build/bin/velmoragost_mobile_Share
T=$(mktemp -d)
cleanup() {
  if [ -s "$T/app.pid" ]; then kill "$(cat "$T/app.pid")" 2> /dev/null; fi
  rm -rf "$T"
}
trap cleanup EXIT
export VELMORAGOST_HOME=$T/home
mkdir -p "$VELMORAGOST_HOME"
unset VELMORAGOST_OPEN_URL_CMD
G=$VELMORAGOST_HOME/AppGroup/group.velmoragost_mobile
D=$T/in
mkdir -p "$D"
passed=0
failed=0
check() {
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
    echo "ok - $what"
  else
    failed=$((failed + 1))
    echo "FAIL - $what"
  fi
}

# The application as the share program starts it, with the receiving bundle; its output is kept.
cat > "$T/app" << EOF2
#!/bin/sh
echo \$\$ >> "$T/app.pid"
exec "$build/bin/velmoragost_mobile" --bundle "$build/js/share_receive.bundle.js" --exit-when-idle "\$@" >> "$T/app.out" 2>&1
EOF2
chmod +x "$T/app"
export VELMORAGOST_APP=$T/app

ffmpeg -v error -f lavfi -i color=red:size=64x48 -frames:v 1 "$D/red.png"
ffmpeg -v error -f lavfi -i testsrc=duration=3:size=640x480:rate=10 -pix_fmt yuv420p "$D/clip.mp4"
printf 'a shared note\n' > "$D/note.txt"

# Waits (60 s at most) until the application printed the SHARED line of kind.
shared() {
  for _ in $(seq 600); do
    grep -q "^SHARED $1 " "$T/app.out" 2> /dev/null && return 0
    sleep 0.1
  done
  echo "no SHARED $1 line; the application said:"
  cat "$T/app.out" 2> /dev/null
  return 1
}

"$S" --attach "public.image,public.file-url=$D/red.png" --attach "public.movie=$D/clip.mp4"
check "share 1 (an image and a video) handed over, the application started" test $? -eq 0
check "share 1 received as the initial URL" shared media
"$S" --attach "public.file-url=$D/note.txt"
check "share 2 (a file) handed over" test $? -eq 0
check "share 2 received over the app socket" shared file
"$S" --attach public.url=https://example.test/a?b=1 --attach public.text=x,y
check "share 3 (a URL and a text) handed over" test $? -eq 0
check "share 3 received over the app socket" shared text

# The application ends when its bundle is done.
pid=$(head -1 "$T/app.pid" 2> /dev/null)
for _ in $(seq 300); do kill -0 "$pid" 2> /dev/null || break; sleep 0.1; done
check "the application ended" bash -c "! kill -0 $pid 2> /dev/null"
check "one application served all three shares" test "$(wc -l < "$T/app.pid")" -eq 1
check "the bundle's own checks passed" grep -q "^3 passed, 0 failed$" "$T/app.out"

grep '^SHARED ' "$T/app.out"

# What the bundle got against the container, the originals and the suite.
res=$(/usr/bin/python3 - "$T/app.out" "$G" "$D" 2>&1 << 'PY'
import json, plistlib, struct, sys, filecmp, urllib.parse
out, g, d = sys.argv[1:4]
answers = {}
for line in open(out, encoding="utf-8"):
    if line.startswith("SHARED "):
        kind, text = line[7:].rstrip("\n").split(" ", 1)
        answers[kind] = json.loads(text)

def check(what, cond):
    print(("ok - " if cond else "FAIL - ") + what)

def local(url):
    return urllib.parse.unquote(url[len("file://"):])

media = answers.get("media", {"files": []})["files"]
for f in media:
    path = local(f["path"])
    check("media record %d: in the container" % f["type"], path.startswith(g + "/"))
    check("media record %d: equals its original" % f["type"],
          filecmp.cmp(path, d + ("/red.png" if f["type"] == 0 else "/clip.mp4"), shallow=False))
    if f["type"] == 1:
        head = open(local(f["thumbnail"]), "rb").read(24)
        check("the video's thumbnail is a 360x270 PNG",
              head[:8] == b"\x89PNG\r\n\x1a\n" and struct.unpack(">II", head[16:24]) == (360, 270))
check("media: types 0 and 1", sorted(f["type"] for f in media) == [0, 1])
files = answers.get("file", {"files": []})["files"]
check("file: one record of type 2", [f["type"] for f in files] == [2])
check("file: equals the note", files and filecmp.cmp(local(files[0]["path"]), d + "/note.txt", shallow=False))
text = answers.get("text", {})
check("text: its items and joined text",
      text.get("items") == ["https://example.test/a?b=1", "x,y"] and text.get("text") == "text:https://example.test/a?b=1,x,y")
entry = plistlib.load(open(g + "/Library/Preferences/group.velmoragost_mobile.plist", "rb")).get("ShareKey")
check("the suite still holds the last share under ShareKey", entry == ["https://example.test/a?b=1", "x,y"])
PY
)
echo "$res"
passed=$((passed + $(grep -c '^ok - ' <<< "$res")))
failed=$((failed + $(grep -vc '^ok - ' <<< "$res")))
grep -q '^ok - ' <<< "$res" || failed=$((failed + 1))

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
