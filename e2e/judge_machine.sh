# Sourced by the judge's process tests: a fake machine with links as Windows has them ("All Users" a
# junction to ProgramData, a Desktop link into System32, links in middle components and in TEMP's
# parent), canaries in every protected place, intact WHAT (fails when one changed) and machine TEMP
# (writes machine.json with TEMP and TMP set), and the reply checks contains, lacks, status and
# waitJob. Needs dir (server_scratch).
contains() { [[ $2 == *"$3"* ]] || fail "$1: '$3' not in: $2"; }
lacks() { [[ $2 != *"$3"* ]] || fail "$1: '$3' found in: $2"; }
status() { curl -s -o "$dir/reply" -w '%{http_code}' -X "$1" "$api$2" ${3:+--data-binary "$3"} || echo 000; }
waitJob() {  # waitJob PATH: the job's last reply once done
  local r
  for _ in $(seq 1200); do
    r=$(call GET "$1")
    [ "$(get "$r" "done")" = true ] && { echo "$r"; return 0; }
    sleep 0.1
  done
  echo "job $1 did not end: $r"
  return 1
}
# ---- the machine ----------------------------------------------------------------------------------
m=$dir/machine
c=$m/c d=$m/d
sid=S-1-5-21-1000-1000-1000-1001
U=$c/Users/u
mkdir -p "$U/Desktop" "$U/Documents/real" "$U/AppData/Local/Temp" "$U/AppData/Roaming" "$c/Tools" "$m/state/registry" \
  "$c/Windows/System32/drivers" "$c/Windows/System32/Tmp" "$c/Windows/Temp" "$c/ProgramData/Microsoft/Crypto" \
  "$c/Program Files/X" "$c/Users/Public/Documents" "$c/Users/other" "$d/data" "$c/\$Recycle.Bin/$sid"
canaries=(
  "$c/Windows/System32/kernel32.dll" "$c/Windows/System32/drivers/disk.sys" "$c/Windows/System32/Tmp/keep.sys"
  "$c/ProgramData/Microsoft/Crypto/key.bin" "$c/ProgramData/Microsoft/k.dat" "$c/Program Files/X/app.exe"
  "$c/Users/Public/Documents/shared.docx" "$c/Users/other/note.txt" "$U/AppData/Roaming/r.dat" "$d/data/d.dat"
  "$U/Desktop/desk.txt" "$U/Documents/real/doc.txt"
)
for f in "${canaries[@]}"; do echo "canary $(basename "$f")" >"$f"; done
ln -s "$c/ProgramData" "$c/Users/All Users"
ln -s "$c/Windows/System32" "$U/Desktop/lnk"
ln -s "$c/Windows/System32" "$U/Documents/lnkdir"
ln -s "$U/Documents/real" "$U/Documents/mid"
ln -s "$U/AppData/Local" "$U/AppData/LocalJ"      # a junction in TEMP's parent, to the real Local
ln -s "$c/Windows/System32" "$U/AppData/SysJ"     # and one into System32
before=$(sha256sum "${canaries[@]}")
intact() {
  local now
  now=$(sha256sum "${canaries[@]}" 2>&1) || true
  [ "$now" = "$before" ] || fail "$1: a canary changed: $(diff <(echo "$before") <(echo "$now") | head -n 5)"
}

machine() {  # machine TEMP: the profile with TEMP and TMP set to it
  two_drive_profile "$m" "$sid" "$1" 'C:\Tools\veltrane.exe'
}
export VELTRANE_MACHINE=$m

