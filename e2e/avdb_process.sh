#!/usr/bin/env bash
# Process-level check of the signature-database update through the real binary: a loopback mirror
# (python's http.server, which ignores ranges) serves sigtool-built main.cvd and daily.cvd signed
# with a key of the test's own, the update ends in "完成", and after a restart the status shows the
# same entry count and version; a copy changed by one byte is then refused by name and the database
# before it stays.
# Usage: e2e/avdb_process.sh path/to/veltrane
set -euo pipefail
source "$(dirname "$0")/server_scratch.sh"
server_scratch avdb "${1:?binary}"

# The suite's own signing key; the server takes it in place of the publisher's.
command -v openssl >/dev/null || fail "openssl is needed to sign the test databases"
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out "$dir/cvd-key.pem" 2>/dev/null || fail "no RSA key"
# sign FILE: the header's MD5 and signature fields set for the body (md5^d mod n in the publisher's
# 64 symbols, least significant first); prints "MODULUS:EXPONENT" with --key.
sign() {
  python3 - "$dir/cvd-key.pem" "$@" <<'PY'
import hashlib, re, subprocess, sys
text = subprocess.run(["openssl", "rsa", "-in", sys.argv[1], "-noout", "-text"], capture_output=True, text=True, check=True).stdout
def num(label):
    m = re.search(r"^" + label + r":\s*\n((?:\s+[0-9a-f:]+\n)+)", text, re.M)
    return int(re.sub(r"[^0-9a-f]", "", m.group(1)), 16)
n, d = num("modulus"), num("privateExponent")
e = int(re.search(r"^publicExponent: (\d+)", text, re.M).group(1))
if sys.argv[2] == "--key":
    print(f"{n}:{e}"); sys.exit()
data = open(sys.argv[2], "rb").read()
md5 = hashlib.md5(data[512:]).hexdigest()
v, sig = pow(int(md5, 16), d, n), ""
while v:
    sig += "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/"[v & 63]; v >>= 6
f = data[:512].rstrip(b" \0\n").split(b":")
f[5], f[6] = md5.encode(), sig.encode()
open(sys.argv[2], "wb").write(b":".join(f).ljust(512, b" ") + data[512:])
PY
}
VELTRANE_TEST_CVD_KEY=$(sign --key) || fail "no key"
export VELTRANE_TEST_CVD_KEY

# build NAME VERSION LINES...: a container from .hdb lines, as sigtool makes it, signed.
build() {
  local name=$1 version=$2; shift 2
  local src=$dir/src-$name
  mkdir -p "$src" "$dir/mirror/db"
  echo copying >"$src/COPYING"
  printf '%s\n' "$@" >"$src/t.hdb"
  (cd "$src" && printf '%s\nB\n' "$version" | sigtool --build=t.cud --unsigned >/dev/null 2>&1)
  sign "$src/t.cud"
  mv "$src/t.cud" "$dir/mirror/db/$name"
}
build main.cvd 61 "$(printf '%032x' 1):10:Win.Test.One" "$(printf '%032x' 2):20:Win.Test.Two"
build daily.cvd 27001 "$(printf '%032x' 2):20:Win.Test.Daily" "$(printf '%032x' 3):30:Win.Test.Three"

serve_dir "$dir/mirror"
mkdir -p "$dir/h/av"
printf '[{"name":"本机镜像","base":"http://127.0.0.1:%s/db","enabled":true}]' "$served_port" >"$dir/h/av/bootstrap_sources.json"

# A database job is refused while the engine still loads its stores ("病毒库正在加载"): each start
# waits for the load first.
start_loaded() {
  start
  poll /av/status loading false 600
  [ "$(get "$reply" loading)" = false ] || fail "the engine did not finish loading: $reply"
}

start_loaded
reply=$(curl -s -X POST "$api/av/db/update")
[ "$(field "$reply" running)" = true ] || fail "update not started: $reply"
for _ in $(seq 1200); do
  st=$(curl -s "$api/av/db")
  [ "$(field "$st" running)" = false ] && break
  sleep 0.1
done
[ "$(field "$st" stage)" = 完成 ] || fail "update stage: $st"
[ "$(field "$st" source)" = 本机镜像 ] || fail "update source: $st"
[ "$(field "$st" cache)" = false ] || fail "update from the cache: $st"
entries=$(field "$st" bootstrapEntries) version=$(field "$st" version)
[ "$entries" = 3 ] && [ "$version" = 27001 ] || fail "entries $entries version $version: $st"
[ -s "$dir/h/av/cvd/main.cvd" ] && [ -s "$dir/h/av/cvd/daily.cvd" ] || fail "no cached copies"
stop

start_loaded
st=$(curl -s "$api/av/db")
[ "$(field "$st" bootstrapEntries)" = "$entries" ] && [ "$(field "$st" version)" = "$version" ] || fail "after restart: $st"
# The engine summary, where this build has it, agrees.
sum=$(curl -s "$api/av/status")
if python3 -c 'import json,sys; json.loads(sys.argv[1])["hashCount"]' "$sum" 2>/dev/null; then
  [ "$(field "$sum" hashCount)" = "$entries" ] && [ "$(field "$sum" dbVersion)" = "$version" ] || fail "engine summary: $sum"
fi

# One byte changed on the mirror: refused by name, the cached copy and the database kept.
cp "$dir/h/av/cvd/main.cvd" "$dir/main.kept"
build main.cvd 62 "$(printf '%032x' 1):10:Win.Test.One" "$(printf '%032x' 9):90:Win.Test.Evil"
python3 -c 'import sys; p=sys.argv[1]; b=bytearray(open(p,"rb").read()); b[-1]^=1; open(p,"wb").write(b)' "$dir/mirror/db/main.cvd"
curl -s -X POST "$api/av/db/update" >/dev/null
for _ in $(seq 300); do
  st=$(curl -s "$api/av/db")
  [ "$(field "$st" running)" = false ] && break
  sleep 0.1
done
echo "changed copy: stage $(field "$st" stage), $(field "$st" error)"
case "$(field "$st" error)" in *"main.cvd 病毒库未通过校验：内容与文件头 MD5 不符"*) ;; *) echo "$st"; exit 1 ;; esac
[ "$(field "$st" bootstrapEntries)" = "$entries" ] || { echo "$st"; exit 1; }
cmp -s "$dir/h/av/cvd/main.cvd" "$dir/main.kept" || { echo "the cached main.cvd was replaced"; exit 1; }
stop
echo "avdb process check: ok"
