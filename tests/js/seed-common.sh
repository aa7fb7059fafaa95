# Sourced by the *.seed.sh scripts: the test PKI (made when missing) and a keyed record archive.
set -euo pipefail
if [ ! -f "$AZU_PKI_DIR/ca.crt" ]; then "$SOURCE_DIR/tests/pki/mkpki.sh" "$AZU_PKI_DIR" >/dev/null; fi

# thumbprint NAME: the lower-case SHA-1 thumbprint of NAME.crt of the test PKI.
thumbprint() {
  openssl x509 -in "$AZU_PKI_DIR/$1.crt" -noout -fingerprint -sha1 | sed 's/.*=//; s/://g' | tr 'A-F' 'a-f'
}

# records JSON: writes the standard user defaults with the cloud-signature record list, keyed-
# archived as the platform does, from a JSON list of records ({"thumbprint": ..., ...}).
records() {
  /usr/bin/python3 - "$VELMORAGOST_HOME/Library/Preferences/velmoragost_mobile.plist" "$1" <<'PY'
import json, os, plistlib, sys
path, records = sys.argv[1], json.loads(sys.argv[2])
objects = ['$null', None]
def obj(v):
    if v is None:
        return plistlib.UID(0)
    objects.append(v)
    return plistlib.UID(len(objects) - 1)
record_class = plistlib.UID(0)
elements = []
for r in records:
    e = {}
    for k in ('storage', 'thumbprint', 'dssUserID', 'dssClientUserID'):
        e[k] = obj(r.get(k))
    for k in ('dssCertID', 'keyLocation'):
        e[k] = int(r.get(k, 0))
    for k in ('hasPin', 'hasPrivateKey', 'chainBuilding', 'certFromNFC'):
        e[k] = bool(r.get(k, False))
    elements.append(e)
record_class = obj({'$classname': 'DSSCertInfoModel', '$classes': ['DSSCertInfoModel', 'NSObject']})
refs = []
for e in elements:
    e['$class'] = record_class
    refs.append(obj(e))
objects[1] = {'NS.objects': refs, '$class': obj({'$classname': 'NSMutableArray', '$classes': ['NSMutableArray', 'NSArray', 'NSObject']})}
archive = plistlib.dumps({'$version': 100000, '$archiver': 'NSKeyedArchiver', '$top': {'root': plistlib.UID(1)},
                          '$objects': objects}, fmt=plistlib.FMT_BINARY)
os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
with open(path, 'wb') as f:
    plistlib.dump({'dssCertInfoStore3': archive}, f, fmt=plistlib.FMT_BINARY)
PY
}
