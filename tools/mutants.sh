#!/usr/bin/env bash
# Weakens the first sweep's filter bound one way at a time (each a text
# substitution in src/kernels.cpp), builds the kernel and bound tests in
# build-mutants and runs them: every mutant must make a test fail. Restores
# the source after each and at the end (also on interruption). Not run by
# CI: about a minute per mutant. Usage: tools/mutants.sh [NAME...]
set -euo pipefail
cd "$(dirname "$0")/.."
source=src/kernels.cpp
backup=$(mktemp)
cp "$source" "$backup"
trap 'cp "$backup" "$source"; rm -f "$backup"' EXIT

# name|text in the source|its weakened form
mutants=(
  "rounding/4|(2.0 * std::sqrt(entries) + entries / kFixedLevels) / kFixedLevels;|(2.0 * std::sqrt(entries) + entries / kFixedLevels) / kFixedLevels / 4;"
  "rounding/16|(2.0 * std::sqrt(entries) + entries / kFixedLevels) / kFixedLevels;|(2.0 * std::sqrt(entries) + entries / kFixedLevels) / kFixedLevels / 16;"
  "gamma dropped|filter.gamma * (length + drift)|0.0 * (length + drift)"
  "gamma once, not twice|filter->gamma = 2.0 * twice / (1.0 - twice);|filter->gamma = 0.5 * twice / (1.0 - twice);"
  "drift dropped|filter.gamma * (length + drift) + drift) * kUp|filter.gamma * (length + drift)) * kUp"
  "kUp dropped|constexpr double kUp = 1.0 + 0x1p-30;|constexpr double kUp = 1.0;"
  "fixed dropped|0x1p-1000 + 0x1p-50 * lambda};|0.0};"
  "fixed's lambda margin dropped|0x1p-1000 + 0x1p-50 * lambda};|0x1p-1000};"
  "fixed's underflow floor dropped|0x1p-1000 + 0x1p-50 * lambda};|0x1p-50 * lambda};"
  "drift's rounding dropped|0x1p-50 * (length + drift + step) + 0x1p-1000|0x1p-1000"
  "drift's underflow floor dropped|0x1p-50 * (length + drift + step) + 0x1p-1000|0x1p-50 * (length + drift + step)"
  "underflowed lengths copied|bool zero = length == 0.0 && allZero(values, M);|bool zero = length == 0.0;"
  "shortest length 2^-1000|length >= kShortestCopied|length >= 0x1p-1000"
  "no restart after the budget|moved = !(drift <= budget);|moved = false;"
  "rows ahead without the move|filter, driftAfter(0.0, delta, filter.lengths[k], filter.residualLength), lambda);|filter, 0.0, lambda);"
  "rows ahead with half the move|filter, driftAfter(0.0, delta, filter.lengths[k], filter.residualLength), lambda);|filter, 0.5 * driftAfter(0.0, delta, filter.lengths[k], filter.residualLength), lambda);"
  "no refresh after an update|  for (int k : list) copyAtom(filter, dictionary, k);|  (void)list;"
)
if [ $# -gt 0 ]; then
  chosen=()
  for mutant in "${mutants[@]}"; do
    for name in "$@"; do [ "${mutant%%|*}" = "$name" ] && chosen+=("$mutant"); done
  done
  mutants=("${chosen[@]}")
fi

cmake -S . -B build-mutants -DCMAKE_BUILD_TYPE=Release -DKOVA_TESTS=ON >/dev/null
survivors=0
for mutant in "${mutants[@]}"; do
  IFS='|' read -r name text weakened <<<"$mutant"
  cp "$backup" "$source"
  MUTANT_TEXT=$text MUTANT_WEAKENED=$weakened python3 - "$source" <<'EOF'
import os, sys
path = sys.argv[1]
text, weakened = os.environ["MUTANT_TEXT"], os.environ["MUTANT_WEAKENED"]
source = open(path).read()
if source.count(text) != 1:
    sys.exit(f"mutants.sh: {text!r} is not in {path} exactly once")
open(path, "w").write(source.replace(text, weakened))
EOF
  cmake --build build-mutants -j8 --target kernels_test filter_bound_test >/dev/null
  failed=$( (build-mutants/tests/kernels_test --gtest_brief=1 || true
             build-mutants/tests/filter_bound_test --gtest_brief=1 || true) 2>&1 |
    sed -n 's/^\[  FAILED  \] \([^ ,]*\).*/\1/p' | sort -u | tr '\n' ' ')
  if [ -n "$failed" ]; then
    echo "caught    $name: $failed"
  else
    echo "SURVIVED  $name"
    survivors=$((survivors + 1))
  fi
done
cp "$backup" "$source"
[ "$survivors" -eq 0 ]
