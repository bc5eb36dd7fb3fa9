#!/usr/bin/env bash
# How well lumsum's rejection keeps the damage of generated nights out of the
# stack, and what it costs: each night is made twice by skygen, with its
# damage and without it (the same seed: the same noise everywhere else), and
# stacked by lumsum's plain mean and by each method given. skymeasure then
# compares every stack with the clean twin stacked without rejection but as
# the method's run levels and weighs its frames (--rejection none with the
# method's --normalise, offset unless it says otherwise as a method takes it,
# and its --weights), the plain mean with the clean twin's plain mean, and
# one table gathers the figures.
#
#   bash bench/rejection_quality.sh LUMSUM SKYGEN SKYMEASURE OUTDIR [METHODS...]
#
# A method is a name for --rejection (sigma, winsorized, minmax, ...) or, to
# give more options, a quoted list of lumsum options beginning with "--"
# ("--rejection sigma --kappa 2.5 --weights noise"). By default: sigma
# winsorized. The nights, 20 lights and 8 darks of 480 x 360, seed 1:
#   trail       a satellite trail (light 3) and 12 cosmic-ray hits
#   occluder    3 lights seen past an obstacle before the left fifth of the
#               sensor, letting 10 % of the light through
#   crossing    four trails through the canvas centre, and two lights with
#               two parallel trails each beside it
#   trail-rggb  the trail night as raw RGGB mosaics
#   flip        the trail night with lights 12 to 19 turned by 180 degrees,
#               stacked with --rotation at the true shifts and angles
#   clean       the trail night's clean twin: what rejection refuses of a
#               night with nothing to refuse, and the noise it costs
#   clean-rggb  the same as raw RGGB mosaics
#   clouds      4 lights through thin cloud of transparency 0.5 to 0.8: the
#               stars' flux of each stack against the same night's frames
#               stacked without rejection, levelled and weighed as the
#               method's run; with the methods given, always sigma and
#               winsorized with --normalise scale --weights noise, what
#               cloudy nights are stacked with
# Columns: the largest |stack - clean| over the damaged cells and over those
# of them on the sky, in units of the clean reference's pixel noise; the mean
# signed stack - clean there (ADU, planes 0 1 2), then the same over the
# damaged cells every light covers away from the dead column's cells; the
# stars' flux that the damage reached against the clean reference's (largest
# and mean |ratio - 1|, in percent, and their number; stars the dead column
# reached left out); the noise ratio against the clean reference (the largest
# plane's); the share of the weight refused (percent, all planes); and on
# the cloud night the flux of every star and the noise against its reference.
# The folders stay in OUTDIR; each night is made again on every run.
set -euo pipefail

if [[ $# -lt 4 ]]; then
  echo "usage: bash $0 LUMSUM SKYGEN SKYMEASURE OUTDIR [METHODS...]" >&2
  exit 2
fi
lumsum=$(realpath "$1")
skygen=$(realpath "$2")
skymeasure=$(realpath "$3")
outdir=$4
shift 4
methods=("$@")
if [[ ${#methods[@]} -eq 0 ]]; then methods=(sigma winsorized); fi

readonly frame=(--width 480 --height 360 --lights 20 --darks 8 --seed 1)
readonly damage=(--trail 3 --cosmics 12)
mkdir -p "$outdir"
outdir=$(realpath "$outdir")

# make NAME OPTIONS...: a night in OUTDIR/NAME.
make_night() {
  local name=$1
  shift
  rm -rf "${outdir:?}/$name"
  "$skygen" --out "$outdir/$name" "${frame[@]}" "$@" >/dev/null
}

# The shift list of a night with its flipped lights at 180 degrees.
write_turned_shifts() {
  local night=$1
  awk 'NR == FNR { if ($1 == "light") names[++n] = $2; if ($1 == "odd" && $3 == "flipped") turned[$2] = 1; next }
       { printf "%s %s %s\n", $1, $2, (names[FNR] in turned) ? "180" : "0" }' \
    "$night/truth.txt" "$night/OffSetImage.txt" >"$night/OffSetTurned.txt"
}

# stack NIGHT OUTPUT [OPTIONS...]: lumsum in the night's folder, with -d.
# A written stack ends lumsum with status 1.
stack() {
  local night=$1 output=$2
  shift 2
  local shifts=OffSetImage.txt
  if [[ -f "$night/OffSetTurned.txt" ]]; then shifts=OffSetTurned.txt; fi
  local turned=()
  if [[ $shifts == OffSetTurned.txt ]]; then turned=(--rotation); fi
  rm -f "$night/$output" "$night/rejet.ima"
  (cd "$night" && "$lumsum" "${turned[@]}" "$@" ListeImage.txt "$shifts" ListeDark.txt OffSetDark.txt 40 100 -d \
    "$output" >/dev/null) || true
  if [[ ! -f "$night/$output" ]]; then
    echo "lumsum wrote no stack in $night with: ${turned[*]} $*" >&2
    exit 1
  fi
}

# figure KEY: the first number of the line KEY of the figures read on stdin.
figure() { awk -v key="$1" '$1 == key { print $2 }'; }
figure_planes() { awk -v key="$1" '$1 == key { printf "%s %s %s", $2, $3, $4 }'; }
largest_plane() { awk -v key="$1" '$1 == key { m = $2; if ($3 > m) m = $3; if ($4 > m) m = $4; print m }'; }

method_options() {
  if [[ $1 == --* ]]; then echo "$1"; else echo "--rejection $1"; fi
}

# reference_name OPTIONS...: the stack a method's run is compared with, named
# by how it levels and weighs the frames as lumsum takes its options: the
# --normalise given, or offset with a method and none without one, and the
# --weights.
reference_name() {
  local normalise=none weights=none given=""
  while [[ $# -gt 0 ]]; do
    case $1 in
      --rejection) if [[ ${2-none} != none ]]; then normalise=offset; fi ;;
      --normalise) given=${2-} ;;
      --weights) weights=${2-} ;;
    esac
    shift
  done
  echo "reference-${given:-$normalise}-$weights.ima"
}

# stack_reference NIGHT NAME: the night's frames stacked without rejection as
# the reference NAME says, once; the weights refused that lumsum's -d writes
# of it are left out, so that only a method's run leaves them.
stack_reference() {
  local night=$1 name=$2
  if [[ -f "$night/$name" ]]; then return; fi
  local spec=${name#reference-}
  spec=${spec%.ima}
  stack "$night" "$name" --rejection none --normalise "${spec%-*}" --weights "${spec#*-}"
  rm -f "$night/rejet.ima"
}

# The cloud night is stacked by the methods given, and by what cloudy nights are stacked with.
cloud_methods=("${methods[@]}")
for method in "--rejection sigma --normalise scale --weights noise" \
  "--rejection winsorized --normalise scale --weights noise"; do
  if [[ " ${methods[*]} " != *" $method "* ]]; then cloud_methods+=("$method"); fi
done

method_width=26
for method in mean "${cloud_methods[@]}"; do
  if [[ ${#method} -gt $method_width ]]; then method_width=${#method}; fi
done
row_format="%-11s %-${method_width}s %8s %8s %-24s %-24s %8s %8s %5s %7s %8s %8s %8s\n"
print_header() {
  printf "$row_format" night method "max_sig" "sky_sig" "mean_dev_adu_p0_p1_p2" "covered_dev_adu_p0_p1_p2" \
    "star_max" "star_avg" stars "noise" "refused" "flux_max" "flux_avg"
}

# refused_share NIGHT: the share of the weight the night's last run refused; - when it refused none.
refused_share() {
  if [[ ! -f "$1/rejet.ima" ]]; then echo -; return; fi
  "$skymeasure" refused "$1/nbmoy.ima" "$1/rejet.ima" | figure refused_percent_all
}

# One row: a night's stack against its clean twin's reference.
measure_row() {
  local name=$1 label=$2 night=$3 stack_name=$4 reference=$5
  local out
  out=$("$skymeasure" outliers "$night" "$night/$stack_name" "$reference")
  printf "$row_format" "$name" "$label" "$(figure deviation_max_sigma <<<"$out")" \
    "$(figure deviation_max_sigma_sky <<<"$out")" "$(figure_planes deviation_mean <<<"$out")" \
    "$(figure_planes deviation_mean_covered <<<"$out")" \
    "$(figure star_flux_max_percent <<<"$out")" "$(figure star_flux_mean_percent <<<"$out")" \
    "$(figure star_flux_stars <<<"$out")" "$(largest_plane noise_ratio <<<"$out")" "$(refused_share "$night")" \
    - -
}

# One row of the cloud night: the stars' flux and the sky's noise against its reference.
flux_row() {
  local label=$1 night=$2 stack_name=$3 reference=$4
  local out noise
  out=$("$skymeasure" flux "$night" "$night/$stack_name" "$reference")
  noise=$("$skymeasure" outliers "$night" "$night/$stack_name" "$reference" | largest_plane noise_ratio)
  printf "$row_format" clouds "$label" - - - - - - "$(figure flux_stars <<<"$out")" "$noise" \
    "$(refused_share "$night")" "$(figure flux_max_percent <<<"$out")" "$(figure flux_mean_percent <<<"$out")"
}

make_night clean
make_night trail "${damage[@]}"
make_night occluder --occluder 3 0.1 0.2
make_night crossing --crossing-trails 240 180
make_night clean-rggb --format bayer-rggb
make_night trail-rggb --format bayer-rggb "${damage[@]}"
make_night clean-flip --flip-from 12
make_night flip --flip-from 12 "${damage[@]}"
make_night clouds --clouds 4 0.5 0.8
write_turned_shifts "$outdir/clean-flip"
write_turned_shifts "$outdir/flip"

# Each night with the clean twin whose stacks are its references.
nights=(trail:clean occluder:clean crossing:clean trail-rggb:clean-rggb flip:clean-flip clean:clean
  clean-rggb:clean-rggb)
for twin in clean clean-rggb clean-flip; do stack "$outdir/$twin" mean.ima; done

print_header
for pair in "${nights[@]}"; do
  name=${pair%%:*}
  clean=$outdir/${pair##*:}
  night=$outdir/$name
  if [[ $night != "$clean" ]]; then stack "$night" mean.ima; fi
  measure_row "$name" mean "$night" mean.ima "$clean/mean.ima"
  for method in "${methods[@]}"; do
    read -r -a options <<<"$(method_options "$method")"
    reference=$(reference_name "${options[@]}")
    stack_reference "$clean" "$reference"
    stack "$night" rejection.ima "${options[@]}"
    measure_row "$name" "$method" "$night" rejection.ima "$clean/$reference"
  done
done
for method in "${cloud_methods[@]}"; do
  read -r -a options <<<"$(method_options "$method")"
  reference=$(reference_name "${options[@]}")
  stack_reference "$outdir/clouds" "$reference"
  stack "$outdir/clouds" rejection.ima "${options[@]}"
  flux_row "$method" "$outdir/clouds" rejection.ima "$outdir/clouds/$reference"
done
