# The demonstration: skygen makes a sample night through vignetting optics
# with a dust ring on the sensor, with flats and their darks; lumalign
# measures the frames' shifts on the calibrated frames, lumsum stacks the
# night at those shifts with and without the flats, octify turns the stacks,
# one raw frame and the defect mask into BMP pictures, and skymeasure prints
# what the registration and the stacks achieved against the generator's
# truth; fitsify writes the stack as FITS. Run by the "demo"
# target with LUMALIGN, LUMSUM, OCTIFY, FITSIFY, SKYGEN, SKYMEASURE and
# DEMO_DIR set; it writes nothing outside DEMO_DIR.
cmake_minimum_required(VERSION 3.25)

foreach(variable LUMALIGN LUMNIGHT LUMSUM OCTIFY FITSIFY SKYGEN SKYMEASURE DEMO_DIR)
  if(NOT DEFINED ${variable} OR "${${variable}}" STREQUAL "")
    message(FATAL_ERROR "demo.cmake needs -D${variable}=...")
  endif()
endforeach()

# Runs a command in DEMO_DIR and stops the demonstration unless it ends with
# the given status. Standard error is left alone, so lumsum's progress line
# shows on a terminal.
function(demo_run expected_status output_variable)
  execute_process(COMMAND ${ARGN}
    WORKING_DIRECTORY "${DEMO_DIR}"
    RESULT_VARIABLE status
    OUTPUT_VARIABLE output)
  if(NOT "${status}" STREQUAL "${expected_status}")
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "demo: \"${command}\" ended with ${status} (expected ${expected_status}):\n${output}")
  endif()
  set(${output_variable} "${output}" PARENT_SCOPE)
endfunction()

# octify asks its two questions on standard input: the answers come from a file.
function(demo_convert input output answers_file)
  execute_process(COMMAND "${OCTIFY}" "${input}" "${output}"
    WORKING_DIRECTORY "${DEMO_DIR}"
    INPUT_FILE "${DEMO_DIR}/${answers_file}"
    RESULT_VARIABLE status
    OUTPUT_VARIABLE dialogue)
  file(STRINGS "${DEMO_DIR}/${answers_file}" answers)
  list(JOIN answers " and " typed)
  string(STRIP "${dialogue}" dialogue)
  string(REPLACE "\n" "\n    " shown "${dialogue}")
  message(NOTICE "  octify ${input} ${output}   (answers ${typed})\n    ${shown}")
  if(NOT status EQUAL 1 OR NOT EXISTS "${DEMO_DIR}/${output}")
    message(FATAL_ERROR "demo: octify ${input} ${output} ended with ${status}")
  endif()
endfunction()

file(REMOVE_RECURSE "${DEMO_DIR}")
file(MAKE_DIRECTORY "${DEMO_DIR}")

message(NOTICE "\n1. A sample night: 24 light frames at known sub-pixel shifts, 8 dark frames, 16 flats and 8 flat darks,")
message(NOTICE "   through optics that lose 35 % of the light at the corners and a dust ring on the sensor;")
message(NOTICE "   a satellite crosses the sixth light")
demo_run(0 generated "${SKYGEN}" --out "${DEMO_DIR}" --vignetting 0.35 --dust 40 0.15 --flats 16 --flat-darks 8
  --trail 5)
string(STRIP "${generated}" generated)
string(REPLACE "\n" "\n  " generated "${generated}")
message(NOTICE "  ${generated}")
set(flat_options --flats ListeFlat.txt --flat-darks ListeDarkFlat.txt)
list(JOIN flat_options " " flats_shown)

file(STRINGS "${DEMO_DIR}/truth.txt" threshold_line REGEX "^thresholds ")
separate_arguments(thresholds UNIX_COMMAND "${threshold_line}")
list(GET thresholds 1 seuil)
list(GET thresholds 2 very_hot)

# The generator's own shift list is the truth; lumalign writes its measured
# shifts beside it, and the stack uses those.
message(NOTICE "2. Registration: lumalign ${flats_shown} ListeImage.txt ListeDark.txt ${seuil} ${very_hot} OffSetMesure.txt ListeRetenue.txt")
demo_run(0 aligned "${LUMALIGN}" ${flat_options} ListeImage.txt ListeDark.txt ${seuil} ${very_hot} OffSetMesure.txt
  ListeRetenue.txt)
string(STRIP "${aligned}" aligned)
string(REPLACE "\n" "\n    " aligned "${aligned}")
message(NOTICE "    ${aligned}")
demo_run(0 registration "${SKYMEASURE}" registration "${DEMO_DIR}" OffSetMesure.txt ListeRetenue.txt)
string(STRIP "${registration}" registration)
message(NOTICE "   against the generator's truth:\n${registration}")

set(lists ListeRetenue.txt OffSetMesure.txt ListeDark.txt OffSetDark.txt)
list(JOIN lists " " shown)
message(NOTICE "3. Stacking at the measured shifts, the trail rejected:")
message(NOTICE "   lumsum --rejection sigma ${flats_shown} ${shown} ${seuil} ${very_hot} -d stack.ima")
demo_run(1 stacked "${LUMSUM}" --rejection sigma ${flat_options} ${lists} ${seuil} ${very_hot} -d stack.ima)
if(NOT "${stacked}" STREQUAL "")
  message(FATAL_ERROR "demo: lumsum printed on a completed run:\n${stacked}")
endif()
message(NOTICE "   the plain mean: lumsum ${flats_shown} ${shown} ${seuil} ${very_hot} stack-moyenne.ima")
demo_run(1 stacked "${LUMSUM}" ${flat_options} ${lists} ${seuil} ${very_hot} stack-moyenne.ima)
message(NOTICE "   and without the flats: lumsum ${shown} ${seuil} ${very_hot} stack-sans-flats.ima")
demo_run(1 stacked "${LUMSUM}" ${lists} ${seuil} ${very_hot} stack-sans-flats.ima)

# The reference light alone, dark-subtracted, at shift 0 on a canvas of its
# own size (skymeasure places it where the night's canvas holds it).
file(STRINGS "${DEMO_DIR}/ListeImage.txt" reference_frame LIMIT_COUNT 1)
file(WRITE "${DEMO_DIR}/ListeReference.txt" "${reference_frame}\n")
file(WRITE "${DEMO_DIR}/OffSetReference.txt" "0 0\n")
set(reference_lists ListeReference.txt OffSetReference.txt ListeDark.txt OffSetDark.txt)
list(JOIN reference_lists " " shown)
message(NOTICE "   and the reference frame alone: lumsum ${flats_shown} ${shown} ${seuil} ${very_hot} reference.ima")
demo_run(1 stacked "${LUMSUM}" ${flat_options} ${reference_lists} ${seuil} ${very_hot} reference.ima)

message(NOTICE "4. Pictures: the same contrast for the stack and the raw frame, taken from the stack's range")
demo_run(0 range "${SKYMEASURE}" stretch stack.ima)
file(WRITE "${DEMO_DIR}/stack-answers.txt" "${range}")
demo_run(0 range "${SKYMEASURE}" stretch "${reference_frame}" stack.ima)
file(WRITE "${DEMO_DIR}/single-answers.txt" "${range}")
file(WRITE "${DEMO_DIR}/mask-answers.txt" "0\n${seuil}\n")
demo_convert(stack.ima stack.bmp stack-answers.txt)
demo_convert(stack-sans-flats.ima stack-sans-flats.bmp stack-answers.txt)
demo_convert(stack-moyenne.ima stack-moyenne.bmp stack-answers.txt)
demo_convert("${reference_frame}" single.bmp single-answers.txt)
demo_convert(mask.ima mask.bmp mask-answers.txt)
message(NOTICE "   and the stack for other astronomy programs: fitsify stack.ima stack.fits")
demo_run(0 fitsified "${FITSIFY}" stack.ima stack.fits)

message(NOTICE "5. What the stack achieved, measured against the generator's truth")
demo_run(0 report "${SKYMEASURE}" report "${DEMO_DIR}")
string(STRIP "${report}" report)
message(NOTICE "${report}")
foreach(stack stack-sans-flats.ima stack-moyenne.ima stack.ima)
  demo_run(0 flatness "${SKYMEASURE}" flatness "${DEMO_DIR}" ${stack})
  string(STRIP "${flatness}" flatness)
  string(REPLACE "\n" "\n    " flatness "${flatness}")
  message(NOTICE "   flatness of the sky in ${stack} (percent):\n    ${flatness}")
endforeach()
message(NOTICE "")

# A second night, laid out as a night folder, through lumnight: the same
# optics and flats, a satellite trail and cosmic rays, and a meridian flip
# halfway (the camera turned by 180 degrees from the thirteenth light on).
message(NOTICE "6. A night in one command: lumnight nuit")
set(night_truth "${DEMO_DIR}/nuit-verite")
demo_run(0 generated "${SKYGEN}" --out "${night_truth}" --vignetting 0.35 --dust 40 0.15 --flats 16 --flat-darks 8
  --trail 5 --cosmics 30 --flip-from 12 --seed 7)
foreach(kind lights darks flats flat-darks)
  file(MAKE_DIRECTORY "${DEMO_DIR}/nuit/${kind}")
endforeach()
# The flat darks first: their names begin as the darks' do.
foreach(pair "darkflat_:flat-darks" "dark_:darks" "flat_:flats" "light_:lights")
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 prefix)
  list(GET pair 1 kind)
  file(GLOB frames "${night_truth}/${prefix}*")
  foreach(frame IN LISTS frames)
    get_filename_component(name "${frame}" NAME)
    file(RENAME "${frame}" "${DEMO_DIR}/nuit/${kind}/${name}")
  endforeach()
endforeach()
demo_run(0 night "${LUMNIGHT}" nuit)
string(STRIP "${night}" night)
string(REPLACE "\n" "\n    " night "${night}")
message(NOTICE "    ${night}")
# skymeasure reads the kept names as the generator wrote them, beside its
# truth, and the transforms as lumnight measured them (its report's; the
# shift list holds the angles it stacked at, 0 or 180 within the noise).
file(READ "${DEMO_DIR}/nuit/resultat/rapport.json" report)
string(JSON frame_count LENGTH "${report}" frames)
set(kept "")
set(measured "")
math(EXPR last "${frame_count} - 1")
foreach(k RANGE ${last})
  string(JSON registered GET "${report}" frames ${k} registered)
  if(NOT registered)
    continue()
  endif()
  string(JSON name GET "${report}" frames ${k} name)
  string(REGEX REPLACE "^lights/" "" name "${name}")
  string(APPEND kept "${name}\n")
  foreach(value dx dy angle)
    string(JSON ${value} GET "${report}" frames ${k} ${value})
  endforeach()
  string(APPEND measured "${dx} ${dy} ${angle}\n")
endforeach()
file(WRITE "${night_truth}/ListeRetenue.txt" "${kept}")
file(WRITE "${night_truth}/OffSetMesure.txt" "${measured}")
demo_run(0 registration "${SKYMEASURE}" registration "${night_truth}" "${night_truth}/OffSetMesure.txt"
  "${night_truth}/ListeRetenue.txt")
string(STRIP "${registration}" registration)
message(NOTICE "   its registration against the generator's truth:\n${registration}")
demo_run(0 flatness "${SKYMEASURE}" flatness "${night_truth}" "${DEMO_DIR}/nuit/resultat/stack.ima")
string(STRIP "${flatness}" flatness)
string(REPLACE "\n" "\n    " flatness "${flatness}")
message(NOTICE "   flatness of its sky (percent):\n    ${flatness}\n")

# A camera's night: the same sample sensor's frames as DNG raw files, read
# through LibRaw with no conversion, and as raw Bayer FITS frames; lumnight
# stacks both to the same picture.
message(NOTICE "7. A DSLR night of DNG raw files: lumnight nuit-dng-rggb, and its raw Bayer FITS twin nuit-bayer-rggb")
foreach(format dng-rggb bayer-rggb)
  set(folder "${DEMO_DIR}/nuit-${format}")
  demo_run(0 generated "${SKYGEN}" --out "${folder}-images" --format ${format} --lights 10 --darks 4 --seed 9)
  foreach(pair "dark_:darks" "light_:lights")
    string(REPLACE ":" ";" pair "${pair}")
    list(GET pair 0 prefix)
    list(GET pair 1 kind)
    file(MAKE_DIRECTORY "${folder}/${kind}")
    file(GLOB frames "${folder}-images/${prefix}*")
    foreach(frame IN LISTS frames)
      get_filename_component(name "${frame}" NAME)
      file(RENAME "${frame}" "${folder}/${kind}/${name}")
    endforeach()
  endforeach()
  demo_run(0 camera_night "${LUMNIGHT}" "nuit-${format}")
endforeach()
file(SHA256 "${DEMO_DIR}/nuit-dng-rggb/resultat/stack.ima" dng_stack)
file(SHA256 "${DEMO_DIR}/nuit-bayer-rggb/resultat/stack.ima" fits_stack)
if(NOT dng_stack STREQUAL fits_stack)
  message(FATAL_ERROR "demo: the DNG night and its raw Bayer FITS twin stacked to different pictures")
endif()
message(NOTICE "   the DNG night and its FITS twin stack to the same bytes\n")

message(NOTICE "Results in ${DEMO_DIR}:
  OffSetMesure.txt  the shifts lumalign measured (OffSetImage.txt holds the true ones)
  stack.bmp    the stack of the 24 lights with the flats and the trail rejected (from stack.ima, 32-bit floats)
  stack-moyenne.bmp     the plain mean with the flats: the trail stays at 1/24 of its light
  stack-sans-flats.bmp  the plain mean without the flats: vignetted corners, the dust ring, the dead column
  rejet.ima    the weight of the samples rejection left out
  stack.fits   the same stack as a FITS float cube, for any FITS viewer
  single.bmp   one raw light frame (${reference_frame}) at the same contrast
  mask.bmp     the defect mask (mask.ima): white where lumsum refuses pixels
  nbmoy.ima    the weight that reached each canvas pixel
  truth.txt    what the generator put in the frames
  nuit/resultat/  lumnight's night: apercu.png (the preview), stack.fits, stack.ima, stack.tif, rapport.txt
  nuit-dng-rggb/resultat/  the DNG night's stack, the same as nuit-bayer-rggb/resultat/'s
")
