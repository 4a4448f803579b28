#!/usr/bin/env bash
# Seeds of the uninstall-entry rules: the command shapes the registry holds.
set -euo pipefail
dir=$1
printf '"C:\\Program Files\\X\\unins.exe" /S' > "$dir/quoted"
printf 'C:\\Program Files\\X\\unins.exe /S' > "$dir/unquoted"
printf 'MsiExec.exe /X{6F9B3C2A-1D4E-4B8F-9A7C-2E5D1F0B3A64}' > "$dir/msi"
