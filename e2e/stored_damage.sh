#!/usr/bin/env bash
# Every stored list file with the user's records, damaged between requests the ways disks and
# editors damage files (truncated, garbage in one record, UTF-16 with a BOM and CRLF, a field of the
# wrong JSON type in one record, one record cut in the middle), through the real binary: the route
# answers 200 with a "damaged" notice (none for the editor's encoding), the records before and
# after the damaged one are served, an act on the damaged one is refused in words, and the kept
# copy holds the file as it was. Prints the table.
# Usage: e2e/stored_damage.sh path/to/veltrane
set -euo pipefail
source "$(dirname "$0")/server_scratch.sh"
server_scratch stored-damage "${1:?binary}"
mkdir -p "$VELTRANE_HOME/av/quarantine" "$dir/apps"
start
python3 - "$api" "$VELTRANE_HOME" "$dir/apps" <<'EOF' || fail "see the table above"
import glob, json, os, sys, urllib.request, urllib.error

api, home, apps = sys.argv[1:4]
win = lambda p: "C:" + p.replace("/", "\\")  # the host root is C:\

def call(method, path, body=None):
    req = urllib.request.Request(api + path, method=method, data=body.encode() if body else None)
    try:
        with urllib.request.urlopen(req, timeout=60) as r:
            return r.status, json.loads(r.read() or b"null")
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read() or b"null")

def items(j): return j if isinstance(j, list) else (j or {}).get("items") or []
def damaged(j): return j.get("damaged", "") if isinstance(j, dict) else ""

def quarantine(i):
    qid = f"q170000000000{i}"
    open(f"{home}/av/quarantine/{qid}.bin", "w").write("stored " + qid)
    return {"id": qid, "name": f"f{i}.exe", "original": win(f"{apps}/f{i}.exe"), "size": 17, "level": "malware",
            "rule": "r", "time": "2024-05-01T12:00:00Z", "store": qid + ".bin"}

def leftover(i):
    d = f"{apps}/App{i}"
    os.makedirs(d, exist_ok=True)
    open(d + "/left.dat", "w").write("left")
    return {"id": f"HKCU|App{i}", "name": f"App{i}", "location": win(d), "at": 1714564800}

# file, route, record i, the field of one that shows who it is, served key, field to mistype, act
STORES = [
    ("startup-backup.json", "/startup",
     lambda i: {"scope": "HKCU", "name": f"Tool{i}", "command": f"C:\\t\\t{i}.exe -q", "disabledAt": "2024-05-01 12:00:00"},
     "name", lambda it: it["name"] if not it["enabled"] else None, ("command", 7),
     lambda r: ("/startup/toggle", {"scope": "HKCU", "name": r["name"], "enabled": True})),
    ("av/allow.json", "/av/allow",
     lambda i: {"path": f"C:\\tools\\t{i}", "note": "自己的", "dir": True, "time": "2024-05-01T12:00:00Z"},
     "path", lambda it: it["path"], ("note", ["x"]),
     lambda r: ("/av/allow/remove", {"path": r["path"]})),
    ("av/quarantine/index.json", "/av/quarantine", quarantine,
     "id", lambda it: it["id"] if it.get("original") else None, ("size", "big"),
     lambda r: ("/av/quarantine/restore", {"id": r["id"]})),
    ("uninstall-watch.json", "/software/leftovers", leftover,
     "name", lambda it: it["name"], ("at", "soon"),
     lambda r: ("/software/leftovers/remove", {"id": r["id"]})),
]

def text(recs): return "[\n" + ",\n".join(json.dumps(r, ensure_ascii=False) for r in recs) + "\n]\n"
def utf16(s): return b"\xff\xfe" + s.replace("\n", "\r\n").encode("utf-16-le")

# kind: bytes of the file from the three records and the mistyping; which record is damaged (None:
# no damage)
def truncated(recs, wrong):
    t = text(recs).encode()
    return t[: t.rindex(b"{") + len(json.dumps(recs[2]).encode()) // 2], 2
def garbage(recs, wrong):
    t = text(recs).encode()
    mid = t.index(json.dumps(recs[1], ensure_ascii=False).encode()) + len(json.dumps(recs[1]).encode()) // 2
    return t[:mid] + b"\xff\"\x01{]\xfe" + t[mid + 6:], 1
def mistyped(recs, wrong):
    bad = dict(recs[1]); bad[wrong[0]] = wrong[1]
    return text([recs[0], bad, recs[2]]).encode(), 1
def cut(recs, wrong):
    r1 = json.dumps(recs[1], ensure_ascii=False)
    return ("[\n" + json.dumps(recs[0], ensure_ascii=False) + ",\n" + r1[: len(r1) // 2] + ",\n" +
            json.dumps(recs[2], ensure_ascii=False) + "\n]\n").encode(), 1
KINDS = [("truncated", truncated), ("garbage", garbage), ("UTF-16+BOM+CRLF", lambda r, w: (utf16(text(r)), None)),
         ("wrong JSON type", mistyped), ("record cut", cut)]

def clear(path):
    for p in glob.glob(path + ".damaged-*") + [path]:
        if os.path.exists(p): os.remove(p)

faults = []
print("| file | damage | status | damaged | served before / after | act on the damaged record | kept copy |")
for file, route, record, who, served, wrong, act in STORES:
    path = os.path.join(home, file)
    for kind, make in KINDS:
        where = f"{file} {kind}"
        clear(path)
        if "quarantine" in file: clear(os.path.join(home, "av/quarantine/index.json"))
        recs = [record(i) for i in (1, 2, 3)]
        data, bad = make(recs, wrong)
        open(path, "wb").write(data)
        status, j = call("GET", route)
        got = {s for s in (served(it) for it in items(j)) if s}
        note = damaged(j)
        kept = glob.glob(path + ".damaged-*")
        keys = [r[who] for r in recs]
        want = {k for n, k in enumerate(keys) if n != bad}
        if status != 200: faults.append(f"{where}: status {status}")
        if not want <= got or (bad is not None and keys[bad] in got):
            faults.append(f"{where}: served {sorted(got)}, want {sorted(want)}")
        answer = "—"
        if bad is None:
            if note or kept: faults.append(f"{where}: an editor's encoding is no damage: {note!r} {kept}")
        else:
            if not note: faults.append(f"{where}: no damaged notice: {j}")
            if len(kept) != 1 or open(kept[0], "rb").read() != data: faults.append(f"{where}: kept copy {kept}")
            elif os.path.basename(kept[0]) not in note: faults.append(f"{where}: the notice names no copy: {note}")
            p, body = act(recs[bad])
            st, reply = call("POST", p, json.dumps(body, ensure_ascii=False))
            answer = f"{st} {(reply or {}).get('error') or (reply or {}).get('message')}"
            if st < 400: faults.append(f"{where}: the act on the damaged record answered {st} {reply}")
            if kept and open(kept[0], "rb").read() != data: faults.append(f"{where}: the act changed the kept copy")
        print(f"| {file} | {kind} | {status} | {'`damaged`' if note else '—'} | {len(want & got)}/{len(want)} | {answer} | "
              f"{os.path.basename(kept[0]) if kept else '—'} |")
    clear(path)
for f in faults: print("FAIL:", f)
sys.exit(1 if faults else 0)
EOF
stop
echo "PASS: stored list files under damage"
