#!/bin/sh
# Fails when a sign-in product file includes from a layer above its own (tests may include any).
# The layers, bottom up: platform base storage http telemetry api controller.
cd "$(dirname "$0")/.." || exit 2
grep -rn --include='*.h' --include='*.cpp' '#include "signin/' signin | grep -v '^signin/[^:]*/tests/' |
awk -F'"' '
BEGIN { n = split("platform base storage http telemetry api controller", order, " ")
        for (i = 1; i <= n; i++) rank[order[i]] = i }
{ split($0, from, "/"); split($2, to, "/")
  if (!(from[2] in rank) || !(to[2] in rank)) { print "unknown layer: " $0; bad++; next }
  if (rank[to[2]] > rank[from[2]]) { print "upward: " $0; bad++ } }
END { print bad + 0 " upward include(s)"; exit bad > 0 }'
