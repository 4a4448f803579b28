#!/bin/bash
# Seeds for the recycle-bin index reader: a version-2 index of C:\a.txt, the same as version 1, and
# a header cut short.
set -e
out="$1"
hdr2='\x02\x00\x00\x00\x00\x00\x00\x00\x04\x00\x00\x00\x00\x00\x00\x00\x00\x40\x6b\xd4\x5a\x3c\xda\x01\x09\x00\x00\x00'
path='C\x00:\x00\\\x00a\x00.\x00t\x00x\x00t\x00\x00\x00'
printf "$hdr2$path" > "$out/v2"
printf "\x01${hdr2:4}$path" > "$out/v1"
printf "${hdr2:0:100}" > "$out/short"
