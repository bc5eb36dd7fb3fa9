#!/usr/bin/env bash
# Benchmark of lumsum, lumalign and octify on a night of a 6-megapixel camera: 40 light
# frames and 10 dark frames of 3008 x 2000, as 24-bit BMP, as IMA files and,
# when /usr/bin/python3 has astropy, as 16-bit FITS cubes.
#
#   bash bench/run_bench.sh LUMSUM OCTIFY SKYGEN DATA_FOLDER [LUMALIGN [LUMNIGHT]]
#
# The sets are generated once into DATA_FOLDER by the project's generator
# (the FITS set by bench/make_fits_set.py from the IMA set) and reused (a set
# is made again only when it is missing or was cut short).
# Every figure is the median of 5 runs after one warm-up run: the wall time,
# and the peak resident memory that /usr/bin/time reports, of lumsum pinned to
# two cores (taskset -c 0,1) and unpinned, next to the floor of the same run,
# the time cat takes to read every input file to /dev/null. With LUMALIGN,
# the registration tool measures the shifts of the same frames, pinned and
# unpinned, next to the stacker's time of the same run. lumsum also stacks
# each set with --rejection winsorized, pinned and unpinned, next to its
# plain mean, and the BMP set's lights listed 3 and 9 times over (120 and
# 360 frames) with rejection, for the peak memory. Then octify
# converts the BMP set's stack with piped answers, against the floor of
# reading that one file. Last come the sha256 checksums of every output (and,
# from one more run with -d, of mask.ima and nbmoy.ima), so that a run can be
# compared with an earlier one. With LUMNIGHT, the whole-night tool stacks
# the flats set laid out as a night folder (symbolic links in lights/,
# darks/, flats/ and flat-darks/), pinned and unpinned, next to lumsum's plain
# mean of the same lights and darks in the same run.
set -euo pipefail

if [[ $# -lt 4 || $# -gt 6 ]]; then
  echo "usage: bash $0 LUMSUM OCTIFY SKYGEN DATA_FOLDER [LUMALIGN [LUMNIGHT]]" >&2
  exit 2
fi
lumsum=$(realpath "$1")
octify=$(realpath "$2")
skygen=$(realpath "$3")
data=$4
lumalign=""
if [[ $# -ge 5 ]]; then lumalign=$(realpath "$5"); fi
lumnight=""
if [[ $# -eq 6 ]]; then lumnight=$(realpath "$6"); fi

readonly width=3008 height=2000 lights=40 darks=10 shift_range=20 hot=300 seed=1
readonly runs=5 warmups=1
readonly pinned_cpus=0,1

mkdir -p "$data"
data=$(realpath "$data")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

have_time=1
if [[ ! -x /usr/bin/time ]]; then
  have_time=0
  echo "note: /usr/bin/time is missing (Debian package 'time'): wall times come from bash, peak memory is not measured"
fi
have_taskset=1
if ! command -v taskset >/dev/null 2>&1; then
  have_taskset=0
  echo "note: taskset is missing (Debian package 'util-linux'): the pinned figures are left out"
fi

# The flats set: the IMA night through vignetting optics with a dust ring,
# with flats and their darks as many as the darks.
readonly flat_recipe="--vignetting 0.35 --dust 60 0.15 --flat-tint 0.8 1.0 0.6 --flats $darks --flat-darks $darks"

# Makes the set of the given format in data/FORMAT (data/ima-flats: the IMA
# night with flats) unless a complete one is there.
ensure_set() {
  local format=$1
  local folder=$data/$format
  local recipe="--width $width --height $height --lights $lights --darks $darks --shift-range $shift_range --hot $hot --format ${format%-flats} --seed $seed"
  if [[ $format == *-flats ]]; then recipe+=" $flat_recipe"; fi
  if [[ -f $folder/.complete && $(cat "$folder/.complete") == "$recipe" ]]; then
    return
  fi
  echo "generating the $format set in $folder ..."
  rm -rf "$folder"
  mkdir -p "$folder"
  # shellcheck disable=SC2086
  "$skygen" --out "$folder" $recipe >"$scratch/skygen.log" 2>&1 || {
    cat "$scratch/skygen.log"
    echo "skygen failed" >&2
    exit 1
  }
  echo "$recipe" >"$folder/.complete"
}

# The input files of a set: the four lists and every image they name.
input_files() {
  local folder=$1
  local name
  printf '%s\n' ListeImage.txt OffSetImage.txt ListeDark.txt OffSetDark.txt
  for name in $(cat "$folder/ListeImage.txt" "$folder/ListeDark.txt"); do
    printf '%s\n' "$name"
  done
}

# One timed run of "$@" in folder $1, standard input from file $2, standard
# output to file $3; expects exit status $4. Leaves "WALL PEAK_KIB" in
# $scratch/one: the wall time from the shell's microsecond clock around the
# run (the %e of time has 10 ms steps, too coarse for a floor of a few tens of
# milliseconds), the peak resident memory from time's %M.
timed_run() {
  local folder=$1 input=$2 output=$3 expected=$4
  shift 4
  local status=0 start end peak=n/a
  cd "$folder"
  rm -f "${fresh_outputs[@]}"
  start=$EPOCHREALTIME
  if [[ $have_time -eq 1 ]]; then
    /usr/bin/time -f '%e %M' -o "$scratch/time" "$@" <"$input" >"$output" 2>"$scratch/err" || status=$?
  else
    "$@" <"$input" >"$output" 2>"$scratch/err" || status=$?
  fi
  end=$EPOCHREALTIME
  cd "$data"
  # time puts "Command exited with non-zero status N" before its figures.
  if [[ $have_time -eq 1 ]]; then peak=$(tail -n 1 "$scratch/time" | awk '{ print $2 }'); fi
  awk -v s="$start" -v e="$end" -v k="$peak" 'BEGIN { printf "%.3f %s\n", e - s, k }' >"$scratch/one"
  if [[ $status -ne $expected ]]; then
    echo "unexpected exit status $status (expected $expected) from: $*" >&2
    if [[ $output != /dev/null ]]; then cat "$output" >&2; fi
    cat "$scratch/err" >&2
    exit 1
  fi
}

# The median wall time and peak memory of 5 runs after the warm-up, with the
# arguments of timed_run; sets median_wall and median_kib.
measure() {
  local i
  : >"$scratch/all"
  for ((i = 0; i < warmups + runs; i++)); do
    timed_run "$@"
    if [[ $i -ge $warmups ]]; then cat "$scratch/one" >>"$scratch/all"; fi
  done
  median_wall=$(awk '{ print $1 }' "$scratch/all" | sort -g | sed -n "$(((runs + 1) / 2))p")
  median_kib=$(awk '{ print $2 }' "$scratch/all" | sort -g | sed -n "$(((runs + 1) / 2))p")
}

# Canvas width and height from an IMA file's header (little-endian int32 at 3 and 7).
ima_size() {
  od -An -t d4 -j 3 -N 8 --endian=little "$1" | awk '{ print $1, $2 }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
per_pixel() { awk -v k="$1" -v n="$2" 'BEGIN { if (k ~ /^[0-9]+$/ && n > 0) printf "%.1f", k * 1024 / n; else print "n/a" }'; }
mib() { awk -v k="$1" 'BEGIN { if (k ~ /^[0-9]+$/) printf "%.0f", k / 1024; else print "n/a" }'; }
per_second() { awk -v f="$1" -v s="$2" 'BEGIN { if (s > 0) printf "%.0f", f / s; else print "n/a" }'; }

ensure_set bmp
ensure_set ima
ensure_set ima-flats
formats=(bmp ima)
# The IMA night again as 16-bit FITS frames, as capture programs write them.
if /usr/bin/python3 -c 'import astropy.io.fits, numpy' >/dev/null 2>&1; then
  if [[ ! -f $data/fits/.complete || $(cat "$data/fits/.complete") != "$(cat "$data/ima/.complete")" ]]; then
    echo "writing the fits set in $data/fits ..."
    rm -rf "$data/fits"
    /usr/bin/python3 "$(dirname "$0")/make_fits_set.py" "$data/ima" "$data/fits"
    cp "$data/ima/.complete" "$data/fits/.complete"
  fi
  formats+=(fits)
  # The flats set too, for the peer's night.
  if command -v siril-cli >/dev/null 2>&1 &&
    [[ ! -f $data/fits-flats/.complete || $(cat "$data/fits-flats/.complete") != "$(cat "$data/ima-flats/.complete")" ]]; then
    echo "writing the fits-flats set in $data/fits-flats ..."
    rm -rf "$data/fits-flats"
    /usr/bin/python3 "$(dirname "$0")/make_fits_set.py" "$data/ima-flats" "$data/fits-flats"
    cp "$data/ima-flats/.complete" "$data/fits-flats/.complete"
  fi
else
  echo "note: /usr/bin/python3 has no astropy (Debian package python3-astropy): the fits set is left out"
fi
: >"$scratch/empty"
# Files each timed run writes, removed (untimed) before it starts: a run that
# replaces an earlier output also waits, at the rename, for the kernel to
# release the old file's cached pages, which is no work of the tool's.
fresh_outputs=()

pinnings=(unpinned)
if [[ $have_taskset -eq 1 ]]; then pinnings=(pinned unpinned); fi
launcher() {
  if [[ $1 == pinned ]]; then echo "taskset -c $pinned_cpus"; fi
}

# The thresholds the generator designed the night for (ValeurSeuil, ValeurVeryHotPixel).
read -r threshold very_hot < <(awk '$1 == "thresholds" { print $2, $3 }' "$data/bmp/truth.txt")
if [[ -z ${very_hot:-} ]]; then
  threshold=40
  very_hot=100
fi
stack_args=(ListeImage.txt OffSetImage.txt ListeDark.txt OffSetDark.txt "$threshold" "$very_hot")
frames=$((lights + darks))
rows=()
align_rows=()
reject_rows=()
sums=()
for format in "${formats[@]}"; do
  folder=$data/$format
  mapfile -t inputs < <(input_files "$folder")
  for pinning in "${pinnings[@]}"; do
    read -r -a prefix <<<"$(launcher "$pinning")"
    measure "$folder" "$scratch/empty" /dev/null 0 "${prefix[@]}" cat "${inputs[@]}"
    floor_wall=$median_wall
    fresh_outputs=(ImageFinal.ima)
    measure "$folder" "$scratch/empty" "$scratch/out" 1 "${prefix[@]}" "$lumsum" "${stack_args[@]}" ImageFinal.ima
    fresh_outputs=()
    read -r canvas_w canvas_h <<<"$(ima_size "$folder/ImageFinal.ima")"
    canvas_pixels=$((canvas_w * canvas_h))
    rows+=("$(printf '%-4s %-9s %9s %8s %12s %9s %12s %9s' "$format" "$pinning" "$median_wall" "$floor_wall" \
      "$(ratio "$median_wall" "$floor_wall")" "$(mib "$median_kib")" \
      "$(per_pixel "$median_kib" "$canvas_pixels")" "$(per_second "$frames" "$median_wall")")")
    plain_wall=$median_wall
    fresh_outputs=(Rejet.ima)
    measure "$folder" "$scratch/empty" "$scratch/out" 1 "${prefix[@]}" "$lumsum" --rejection winsorized \
      "${stack_args[@]}" Rejet.ima
    fresh_outputs=()
    reject_rows+=("$(printf '%-4s %-9s %11s %9s %14s %9s %12s' "$format" "$pinning" "$median_wall" "$plain_wall" \
      "$(ratio "$median_wall" "$plain_wall")" "$(mib "$median_kib")" "$(per_pixel "$median_kib" "$canvas_pixels")")")
    median_wall=$plain_wall
    if [[ -n $lumalign ]]; then
      stack_wall=$median_wall
      fresh_outputs=(OffSetMesure.txt ListeRetenue.txt)
      measure "$folder" "$scratch/empty" "$scratch/out" 0 "${prefix[@]}" "$lumalign" ListeImage.txt ListeDark.txt \
        "$threshold" "$very_hot" OffSetMesure.txt ListeRetenue.txt
      fresh_outputs=()
      align_rows+=("$(printf '%-4s %-9s %10s %9s %15s %9s' "$format" "$pinning" "$median_wall" "$stack_wall" \
        "$(ratio "$median_wall" "$stack_wall")" "$(mib "$median_kib")")")
    fi
  done
done

# The BMP set's lights listed again and again, with rejection: the peak
# memory must not grow with the number of frames.
memory_rows=()
folder=$data/bmp
for times in 1 3 9; do
  : >"$folder/ListeRepeat.txt"
  : >"$folder/OffSetRepeat.txt"
  for ((i = 0; i < times; i++)); do
    cat "$folder/ListeImage.txt" >>"$folder/ListeRepeat.txt"
    cat "$folder/OffSetImage.txt" >>"$folder/OffSetRepeat.txt"
  done
  fresh_outputs=(Repeat.ima)
  timed_run "$folder" "$scratch/empty" "$scratch/out" 1 "$lumsum" --rejection winsorized ListeRepeat.txt \
    OffSetRepeat.txt ListeDark.txt OffSetDark.txt "$threshold" "$very_hot" Repeat.ima
  fresh_outputs=()
  read -r one_wall one_kib <"$scratch/one"
  memory_rows+=("$(printf '%6s %9s %9s %12s' "$((times * lights))" "$one_wall" "$(mib "$one_kib")" \
    "$(per_pixel "$one_kib" "$canvas_pixels")")")
done
rm -f "$folder/ListeRepeat.txt" "$folder/OffSetRepeat.txt" "$folder/Repeat.ima"

# The flats' cost, pinned: the flats set stacked without its flats, with all
# of them (a master flat of the flats less the flat darks' mean), and with a
# single flat, whose one frame read leaves the light pass's multiply by the
# flat's gain.
folder=$data/ima-flats
head -n 1 "$folder/ListeFlat.txt" >"$folder/ListeUnFlat.txt"
flat_rows=()
flat_pinning=unpinned
if [[ $have_taskset -eq 1 ]]; then flat_pinning=pinned; fi
read -r -a prefix <<<"$(launcher "$flat_pinning")"
fresh_outputs=(ImageFinal.ima)
for flats in none all one; do
  case $flats in
    none) flat_options=() ;;
    all) flat_options=(--flats ListeFlat.txt --flat-darks ListeDarkFlat.txt) ;;
    one) flat_options=(--flats ListeUnFlat.txt) ;;
  esac
  measure "$folder" "$scratch/empty" "$scratch/out" 1 "${prefix[@]}" "$lumsum" "${flat_options[@]}" "${stack_args[@]}" \
    ImageFinal.ima
  if [[ $flats == none ]]; then flatless_wall=$median_wall; fi
  flat_rows+=("$(printf '%-26s %9s %9s %9s' "$flats" "$median_wall" "$(ratio "$median_wall" "$flatless_wall")" \
    "$(mib "$median_kib")")")
  if [[ $flats == all ]]; then sums+=("$(cd "$folder" && sha256sum ImageFinal.ima | sed 's|  |  ima-flats/|')"); fi
done
fresh_outputs=()

# lumnight on the flats set as a night folder: calibrated with its darks,
# flats and flat darks, registered with rotation, stacked with winsorized
# rejection and noise weights, and its eight result files written; next to
# lumsum's plain mean of the same lights and darks (no flats, the shift list
# given), which the whole night is held to 3 times of.
night_rows=()
if [[ -n $lumnight ]]; then
  folder=$data/ima-flats
  night=$scratch/nuit
  for kind in light:lights dark:darks flat:flats darkflat:flat-darks; do
    mkdir -p "$night/${kind#*:}"
    for frame in "$folder/${kind%%:*}"_*.ima; do ln -sf "$frame" "$night/${kind#*:}/"; done
  done
  night_outputs=(stack.fits stack.ima stack.tif apercu.png OffSetImage.txt ListeRetenue.txt rapport.txt rapport.json)
  for pinning in "${pinnings[@]}"; do
    read -r -a prefix <<<"$(launcher "$pinning")"
    fresh_outputs=(ImageFinal.ima)
    measure "$folder" "$scratch/empty" "$scratch/out" 1 "${prefix[@]}" "$lumsum" "${stack_args[@]}" ImageFinal.ima
    mean_wall=$median_wall
    fresh_outputs=("${night_outputs[@]/#/resultat/}")
    measure "$scratch" "$scratch/empty" "$scratch/out" 0 "${prefix[@]}" "$lumnight" nuit --out resultat
    fresh_outputs=()
    night_rows+=("$(printf '%-14s %11s %9s %14s %9s' "$pinning" "$median_wall" "$mean_wall" \
      "$(ratio "$median_wall" "$mean_wall")" "$(mib "$median_kib")")")
  done
  sums+=("$(cd "$scratch/resultat" && sha256sum stack.ima stack.tif apercu.png | sed 's|  |  lumnight/|')")
fi

# A peer, where one is installed: siril-cli with bench/siril_night.ssf (the
# same steps: darks, flat darks and flats stacked, the lights calibrated,
# registered and stacked with winsorized rejection) on the flats set as
# 16-bit FITS frames in a night folder, one run (a peer's run takes a minute
# or more) on the first pinning; lumnight on the same folder beside it.
peer_rows=()
if [[ -n $lumnight && -f $data/fits-flats/.complete ]] && command -v siril-cli >/dev/null 2>&1; then
  peer=$scratch/peer
  for kind in light:lights dark:darks flat:flats darkflat:flat-darks; do
    mkdir -p "$peer/${kind#*:}"
    for frame in "$data/fits-flats/${kind%%:*}"_*.fits; do ln -sf "$frame" "$peer/${kind#*:}/"; done
  done
  cp "$(dirname "$0")/siril_night.ssf" "$peer/"
  pinning=${pinnings[0]}
  read -r -a prefix <<<"$(launcher "$pinning")"
  fresh_outputs=("${night_outputs[@]/#/resultat/}")
  measure "$peer" "$scratch/empty" "$scratch/out" 0 "${prefix[@]}" "$lumnight" . --out resultat
  fresh_outputs=()
  night_wall=$median_wall
  rm -rf "$peer/process" && mkdir "$peer/process"
  cd "$peer"
  start=$EPOCHREALTIME
  peer_status=0
  "${prefix[@]}" siril-cli -s siril_night.ssf -d "$peer" >"$scratch/peer.log" 2>&1 || peer_status=$?
  end=$EPOCHREALTIME
  cd "$data"
  peer_wall=$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", e - s }')
  peer_result="stacked $(grep -a -o '[0-9]* images have been stacked' "$scratch/peer.log" | tail -n 1 | cut -d' ' -f1) lights"
  if [[ $peer_status -ne 0 || ! -f $peer/siril_stack.fit ]]; then
    peer_result="failed (status $peer_status): $(grep -a -v progress "$scratch/peer.log" | grep -a 'log: ' | tail -n 3 | tr '\n' ' ')"
  fi
  peer_rows+=("$(printf '%-14s %9s %11s %14s  %s' "$pinning" "$peer_wall" "$night_wall" \
    "$(ratio "$peer_wall" "$night_wall")" "$peer_result")")
  peer_version=$(siril-cli --version 2>/dev/null | head -n 1)
  rm -rf "$peer/process"
fi

# octify on the BMP set's stack, answering with the range it reports.
folder=$data/bmp
printf '0\n1\n' >"$scratch/probe-answers"
timed_run "$folder" "$scratch/probe-answers" "$scratch/out" 1 "$octify" ImageFinal.ima ImageFinal.bmp
range=$(sed -n 's/.*Valeur min= *\([^,]*\), Valeur max= *\([^ ]*\).*/\1 \2/p' "$scratch/out" | head -n 1)
[[ -n $range ]] || range="0 255"
read -r low high <<<"$range"
printf '%s\n%s\n' "$low" "$high" >"$scratch/answers"
octify_rows=()
for pinning in "${pinnings[@]}"; do
  read -r -a prefix <<<"$(launcher "$pinning")"
  measure "$folder" "$scratch/empty" /dev/null 0 "${prefix[@]}" cat ImageFinal.ima
  floor_wall=$median_wall
  fresh_outputs=(ImageFinal.bmp)
  measure "$folder" "$scratch/answers" "$scratch/out" 1 "${prefix[@]}" "$octify" ImageFinal.ima ImageFinal.bmp
  fresh_outputs=()
  octify_rows+=("$(printf '%-14s %9s %8s %12s %9s' "$pinning" "$median_wall" "$floor_wall" \
    "$(ratio "$median_wall" "$floor_wall")" "$(mib "$median_kib")")")
done

# One run with the diagnostic switch per set, for the checksums of all three outputs.
for format in "${formats[@]}"; do
  folder=$data/$format
  sums+=("$(cd "$folder" && sha256sum ImageFinal.ima | sed "s|  |  $format/|")")
  mkdir -p "$folder/with-d"
  timed_run "$folder" "$scratch/empty" "$scratch/out" 1 "$lumsum" "${stack_args[@]}" -d with-d/ImageFinal.ima
  mv -f "$folder/mask.ima" "$folder/nbmoy.ima" "$folder/with-d/"
  sums+=("$(cd "$folder" && sha256sum with-d/ImageFinal.ima with-d/mask.ima with-d/nbmoy.ima | sed "s|  |  $format/|")")
done
sums+=("$(cd "$data/bmp" && sha256sum ImageFinal.bmp | sed 's|  |  bmp/|')")

echo
echo "lumsum: $lights lights + $darks darks of $width x $height, canvas $canvas_w x $canvas_h ($canvas_pixels pixels)," \
  "thresholds $threshold and $very_hot; median of $runs runs after $warmups warm-up;" \
  "pinned = taskset -c $pinned_cpus; floor = cat of the ${#inputs[@]} input files to /dev/null"
printf '%-4s %-9s %9s %8s %12s %9s %12s %9s\n' set cores "lumsum s" "floor s" "lumsum/floor" "peak MiB" "bytes/pixel" "frames/s"
printf '%s\n' "${rows[@]}"
echo
echo "lumsum --rejection winsorized: the same nights, next to the plain mean's time in the same run"
printf '%-4s %-9s %11s %9s %14s %9s %12s\n' set cores "rejection s" "mean s" "rejection/mean" "peak MiB" "bytes/pixel"
printf '%s\n' "${reject_rows[@]}"
echo
echo "lumsum --rejection winsorized on the bmp set's lights listed 1, 3 and 9 times (all cores, one run each)"
printf '%6s %9s %9s %12s\n' frames "wall s" "peak MiB" "bytes/pixel"
printf '%s\n' "${memory_rows[@]}"
if [[ -n $lumalign ]]; then
  echo
  echo "lumalign: the same $lights lights and $darks darks, shifts measured against the first light; next to lumsum's time in the same run"
  printf '%-4s %-9s %10s %9s %15s %9s\n' set cores "lumalign s" "lumsum s" "lumalign/lumsum" "peak MiB"
  printf '%s\n' "${align_rows[@]}"
fi
echo
echo "flats: the ima-flats set ($lights lights, $darks darks, $darks flats, $darks flat darks), $flat_pinning;" \
  "none = without --flats, all = --flats and --flat-darks, one = --flats of a single flat"
printf '%-26s %9s %9s %9s\n' flats "lumsum s" "/ none" "peak MiB"
printf '%s\n' "${flat_rows[@]}"
if [[ -n $lumnight ]]; then
  echo
  echo "lumnight: the ima-flats set as a night folder ($lights lights, $darks darks, $darks flats, $darks flat darks)," \
    "registered with rotation, winsorized rejection, noise weights, 8 result files; next to lumsum's plain mean" \
    "of its lights and darks in the same run"
  printf '%-14s %11s %9s %14s %9s\n' cores "lumnight s" "lumsum s" "lumnight/lumsum" "peak MiB"
  printf '%s\n' "${night_rows[@]}"
fi
if [[ ${#peer_rows[@]} -gt 0 ]]; then
  echo
  echo "peer: $peer_version with bench/siril_night.ssf on the fits-flats set as a night folder, one run; lumnight on" \
    "the same folder (median of $runs runs after $warmups warm-up)"
  printf '%-14s %9s %11s %14s  %s\n' cores "peer s" "lumnight s" "peer/lumnight" "peer's result"
  printf '%s\n' "${peer_rows[@]}"
fi
echo
echo "octify: the bmp set's ImageFinal.ima ($canvas_w x $canvas_h) to BMP, answers $low and $high; floor = cat of ImageFinal.ima"
printf '%-14s %9s %8s %12s %9s\n' cores "octify s" "floor s" "octify/floor" "peak MiB"
printf '%s\n' "${octify_rows[@]}"
echo
echo "sha256 of the outputs (with-d: the run with -d):"
printf '%s\n' "${sums[@]}"
