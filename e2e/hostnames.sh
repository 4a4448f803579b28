#!/usr/bin/env bash
# Process-level check that no host file hides by its name, through the real binary on the host
# profile: a tree of names Windows cannot spell (bytes that are not UTF-8, forbidden characters,
# "a." beside "a", a trailing blank, a private-use character of the mapping itself), each holding the
# EICAR test text. The antivirus scan of the folder finds every one; the disk-usage total of the
# home folder equals the byte sum `find -type f` gives; each file quarantined and restored through
# the page's API comes back under its host name, byte for byte; the shredder destroys exactly the
# file it is given. Every failing step says why.
# Usage: e2e/hostnames.sh path/to/veltrane
set -euo pipefail
source "$(dirname "$0")/server_scratch.sh"
server_scratch hostnames "${1:?binary}"

# A home of its own: the shredder's guard compares text prefixes, and the scratch home "$dir/home"
# begins with the data folder "$dir/h".
export HOME=$dir/user
tree=$HOME/tree
mkdir -p "$tree/sub"
start
python3 - "$api" "$tree" <<'EOF' || fail "see above"
import hashlib, json, os, subprocess, sys, time, urllib.request

api, tree = sys.argv[1], os.fsencode(sys.argv[2])
eicar = b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-" + b"STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
names = [b"bad\xff.exe", b"x\x80y", b"lone\xbf", b"over\xc0\xaf", b"over3\xe0\x80\xae", b"a:b", b"x?y",
         b"<img src=x onerror=alert(1)>", b"con", b"a.", b"a", b"blank ", b"pua\xef\x80\xba", b"sub/q\"*|\\"]

def spelled(host):
    """The Windows spelling the mapping must give a host name (its rule, written out again)."""
    out, i = [], 0
    tail = len(host.rstrip(b". "))
    while i < len(host):
        b = host[i]
        if i >= tail or b < 0x20 or b in b'"*/:<>?\\|':
            out.append(chr(0xF000 + b)); i += 1; continue
        if b < 0x80:
            out.append(chr(b)); i += 1; continue
        for n in (4, 3, 2):
            try:
                ch = host[i:i + n].decode("utf-8")
            except UnicodeDecodeError:
                continue
            if len(ch) == 1:
                break
        else:
            out.append(chr(0xF000 + b)); i += 1; continue
        c = ord(ch) - 0xF000
        if 0 <= c <= 0xFF and (c < 0x20 or c >= 0x80 or chr(c) in '"*/:<>?\\|. '):
            out.extend(chr(0xF000 + x) for x in host[i:i + n])
        else:
            out.append(ch)
        i += n
    return "".join(out)

def win(host_path):
    parts = [p for p in host_path.split(b"/") if p]
    return "C:\\" + "\\".join(spelled(p) for p in parts)

def call(method, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(api + path, data=data, method=method)
    try:
        with urllib.request.urlopen(req, timeout=60) as r:
            return json.loads(r.read())
    except urllib.error.HTTPError as e:
        return json.loads(e.read() or b"{}")

def poll(path, key="done"):
    for _ in range(1200):
        p = call("GET", path)
        if p.get(key):
            return p
        time.sleep(0.1)
    sys.exit(f"FAIL: {path} never finished: {p}")

def check(what, got, want, reply=None):
    if got != want:
        sys.exit(f"FAIL: {what}: got {got!r}, want {want!r}; reply: {reply}")

def digest(p):
    with open(p, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()

files = {}
for n in names:
    p = os.path.join(tree, n)
    with open(p, "wb") as f:
        f.write(eicar + b"\n" + n)  # each its own bytes, so a mix-up shows
    files[p] = win(p)

# The scan of the folder finds every one, under its Windows spelling.
r = call("POST", "/av/scan", {"mode": "custom", "path": win(tree)})
p = poll(f"/av/progress?id={r.get('id')}")
check("files scanned", p.get("scanned"), len(names), p)
found = sorted(t["path"] for t in p.get("threats") or [])
check("findings", found, sorted(files.values()), p)
for t in p["threats"]:
    check("finding rule of " + t["path"], "EICAR" in t.get("name", ""), True, t)

# Disk usage of the home folder counts every byte find counts.
out = subprocess.run(["find", os.environ["HOME"], "-type", "f", "-printf", "%s\\n"], capture_output=True, check=True)
want = sum(int(x) for x in out.stdout.split())
r = call("POST", "/filescan/start", {"root": "user"})
p = poll(f"/filescan/progress?id={r.get('id')}")
check("disk usage files", p.get("scanned"), len(out.stdout.split()), p)
check("disk usage bytes", round(p.get("totalMB", 0) * 1048576), want, p)

# Quarantine and restore of each brings back the same bytes under the same host name.
for host, w in files.items():
    before = digest(host)
    q = call("POST", "/av/quarantine", {"path": w, "rule": "EICAR 测试文件", "level": "malware"})
    check("quarantine of " + w, str(q.get("id", "")).startswith("q"), True, q)
    check("gone after quarantine: " + w, os.path.lexists(host), False, q)
    r = call("POST", "/av/quarantine/restore", {"id": q["id"]})
    check("restore of " + w, r.get("message"), f"已还原到 {w}，并加入白名单", r)
    check("restored bytes of " + w, digest(host) if os.path.exists(host) else None, before, r)
check("files after restore", sorted(os.listdir(os.path.join(tree, b"sub")) + os.listdir(tree)),
      sorted([n.split(b"/")[-1] for n in names] + [b"sub"]))

# The shredder takes exactly the file it is given, "a." beside "a" first.
order = [os.path.join(tree, b"a.")] + [h for h in files if not h.endswith(b"/a.")]
left = set(files)
for host in order:
    r = call("POST", "/shred/run", {"paths": [files[host]], "passes": 1})
    check("shred started for " + files[host], "id" in r, True, call("POST", "/shred/check", {"paths": [files[host]]}))
    p = poll(f"/shred/progress?id={r.get('id')}")
    check("shred of " + files[host], (p.get("total"), p.get("failed")), (1, 0), p)
    left.discard(host)
    check("files after shredding " + files[host], sorted(h for h in files if os.path.lexists(h)), sorted(left), p)
EOF
stop
echo "hostnames process check: ok"
