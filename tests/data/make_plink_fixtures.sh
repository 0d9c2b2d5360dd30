#!/usr/bin/env bash
# Regenerates the PLINK 1 binary trios that the tests and the bundled example read, with
# PLINK 1.9's own simulator, so that the reader is checked against files it did not write:
#   tests/data/plink_sim/sim.{bed,bim,fam}  13 individuals (not a multiple of 4) x 37 markers,
#                                           about 10% of genotypes missing, plus what PLINK
#                                           itself reports about them:
#   tests/data/plink_sim/sim.frq            --freq: A1 (the .bim's fifth field) frequencies
#   tests/data/plink_sim/sim.raw            --recode A: A1 copies per individual, NA if missing
#   examples/sim.{bed,bim,fam}              200 individuals x 1000 markers, 1% missing
# Both runs use fixed seeds, so rerunning the script reproduces the committed files.
# Needs plink1.9 (Debian package plink1.9); set PLINK to use another PLINK 1.9 binary.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
plink="${PLINK:-plink1.9}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# simulate <name> <cases> <controls> <markers> <missing rate> <seed>
# Null markers (odds ratio 1) with allele frequencies drawn from [0.05, 0.95].
simulate() {
  local name="$1" cases="$2" controls="$3" markers="$4" missing="$5" seed="$6"
  printf '%s snp 0.05 0.95 1.00 1.00\n' "$markers" >"$work/$name.sim"
  "$plink" --simulate "$work/$name.sim" acgt \
    --simulate-ncases "$cases" --simulate-ncontrols "$controls" \
    --simulate-missing "$missing" --seed "$seed" \
    --make-bed --out "$work/$name" >/dev/null
}

# The test trio and PLINK's own account of it. --keep-allele-order keeps the .bim's fifth field
# as A1, the allele whose frequency the .frq reports and whose copies the .raw counts.
simulate sim 6 7 37 0.1 20240611
"$plink" --bfile "$work/sim" --keep-allele-order --freq --recode A --out "$work/sim" >/dev/null
mkdir -p "$root/tests/data/plink_sim"
for ext in bed bim fam frq raw; do
  cp "$work/sim.$ext" "$root/tests/data/plink_sim/sim.$ext"
done

# The example panel bundled for users.
simulate example 100 100 1000 0.01 20240612
mkdir -p "$root/examples"
for ext in bed bim fam; do
  cp "$work/example.$ext" "$root/examples/sim.$ext"
done
