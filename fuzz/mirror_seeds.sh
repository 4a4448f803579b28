#!/usr/bin/env bash
# Seeds in the shapes the runtime sources publish.
set -euo pipefail
dir=$1
printf '%s' '[{"version":"v23.1.0","lts":false,"files":["win-x64-msi"]},{"version":"v20.12.0","lts":"Iron","files":["linux-x64","win-x64-msi"]}]' > "$dir/node-index"
printf '%s' '[{"version":"go1.22.10","stable":true,"files":[{"filename":"go1.22.10.windows-amd64.msi","os":"windows","arch":"amd64","kind":"installer","sha256":"AB","size":68367565}]}]' > "$dir/go-list"
printf '%s' '<a href="3.14.0/">3.14.0/</a><a href="3.13.1/">3.13.1/</a> <a href="python-3.13.1-amd64.exe">x</a>' > "$dir/py-listing"
printf '%s' 'python-3.12.8-amd64.exe python-3.13.1-amd64.exe python-3.14.0-amd64.exe' > "$dir/py-flat"
printf '%s\n' 'abcd  node-v20.12.0-x64.msi' 'ef01 *node-v20.12.0-x86.msi' > "$dir/shasums"
printf '%s' 'CN="OpenJS Foundation", O="Open, ""JS""", C=US' > "$dir/subject"
printf '%s' 'go version go1.22.10 windows/amd64' > "$dir/version"
