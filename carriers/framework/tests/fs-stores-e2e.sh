#!/bin/sh
# End-to-end checks of the file-system key stores through rdrtool on a fresh app home:
# the shipped readers, a removable-media store with a real /bin/sh media script.
# Usage: fs-stores-e2e.sh [path/to/rdrtool]
RDRTOOL=${1:-build/bin/rdrtool}
HOME_DIR=$(mktemp -d)
trap 'rm -rf "$HOME_DIR"' EXIT
export VELMORAGOST_HOME="$HOME_DIR"
passed=0
failed=0
check() {
  name=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED: $name"
  fi
}

check "readers lists HDIMAGE and HSM" sh -c "'$RDRTOOL' readers | cut -f1 | sort | tr '\n' ' ' | grep -qx 'HDIMAGE HSM '"
check "write through HDIMAGE" sh -c "printf hdr | '$RDRTOOL' write HDIMAGE road.000 3"
R=$("$RDRTOOL" root HDIMAGE)
check "root is under the home" sh -c "case '$R' in '$HOME_DIR'/*) true;; *) false;; esac"
check "folders lists the container" sh -c "'$RDRTOOL' folders HDIMAGE | grep -qx road.000"
check "folder and file permissions" sh -c "[ \"\$(stat -c %a '$R/road.000' '$R/road.000/header.key' | tr '\n' ' ')\" = '700 600 ' ]"
check "read back" sh -c "[ \"\$('$RDRTOOL' read HDIMAGE road.000 3)\" = hdr ]"
check "escape refused" sh -c "printf x | '$RDRTOOL' write HDIMAGE ../escape 3 2>&1 | grep -q 'error 0x00000057'"
check "nothing escaped" sh -c "[ -z \"\$(find '$HOME_DIR' -name escape)\" ]"
mkdir "$R/by-hand" && : > "$R/by-hand/name.key"
check "a folder made by hand is a container" sh -c "'$RDRTOOL' folders HDIMAGE | grep -qx by-hand"
check "new name" sh -c "[ \"\$('$RDRTOOL' newname HDIMAGE 'my key!')\" = mygkeyh.000 ]"
check "unknown reader" sh -c "! '$RDRTOOL' root NOPE 2>/dev/null"
check "delete" sh -c "'$RDRTOOL' delete HDIMAGE road.000 && [ ! -e '$R/road.000' ]"
check "HSM has its own root" sh -c "[ \"\$('$RDRTOOL' root HSM)\" != '$R' ]"

# A removable medium found by a media script.
MNT="$HOME_DIR/media/stick"
mkdir -p "$MNT"
SCRIPT="$HOME_DIR/media.sh"
cat > "$SCRIPT" <<SH
#!/bin/sh
case "\$1" in
  list) echo STICK;;
  find) [ "\$2" = STICK ] && echo "$MNT";;
esac
SH
chmod 755 "$SCRIPT"
cat >> "$HOME_DIR/config/config.ini" <<INI
[CONFIG\\KeyDevices\\FLASH]
DLL = string:"librdrfat12.so"
Group = long:1
Script = string:"media"
[CONFIG\\KeyDevices\\FLASH\\PNP FLASH\\Default]
[CONFIG\\Apppath]
media = string:"$SCRIPT"
INI
check "the medium is a reader" sh -c "'$RDRTOOL' readers | cut -f1 | grep -qx STICK"
check "its root is the mount folder" sh -c "[ \"\$('$RDRTOOL' root STICK)\" = '$MNT' ]"
check "write on the medium" sh -c "printf key | '$RDRTOOL' write STICK stick.000 6 && [ -f '$MNT/stick.000/name.key' ]"
check "read from the medium" sh -c "[ \"\$('$RDRTOOL' read STICK stick.000 6)\" = key ]"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
