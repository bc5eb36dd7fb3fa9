// fitsify: writes an IMA float image as a FITS float cube (BITPIX -32, the
// red, green and blue planes, each from its bottom row up), which every FITS
// viewer and processing program opens.
#pragma once

inline constexpr const char* FitsifyUsage = "fitsify [image_Entree.ima] [sortie.fits]\n\n";

// The whole run; returns the tool's exit status as octify does: 1 for a
// completed run and for a refused command line, -1 after a message.
int RunFitsify(int argumentCount, const char* const* arguments);
