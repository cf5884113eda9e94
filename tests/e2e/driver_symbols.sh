#!/bin/sh
# Lists the driver's functions for the end-to-end benchmark's CPU sampling: "F <source>" for each
# object of the driver libraries, "S <symbol>" for each global or weak function they define.
# Usage: driver_symbols.sh OUT AR NM LIB...
set -e
out=$1; ar=$2; nm=$3; shift 3
: > "$out.tmp"
for lib in "$@"; do
  "$ar" t "$lib" | sed -e 's/\.o$//' -e 's/^/F /' >> "$out.tmp"
  "$nm" --defined-only "$lib" | awk '$2 == "T" || $2 == "W" { print "S " $3 }' >> "$out.tmp"
done
mv "$out.tmp" "$out"
