// The converter's command line: "octify image_Entree.ima bmp_sortie.bmp".
#pragma once

inline constexpr const char* ConverterUsage = "octify [image_Entree.ima] [ bmp_sortie.bmp]\n\n";

// True when there are exactly two arguments and the first names a file that
// can be opened for reading; otherwise prints the usage text and returns
// false. The output name is not looked at.
bool CheckConverterArguments(int argumentCount, const char* const* arguments);

// The whole run; returns the tool's exit status: 1 for a completed run and
// for a refused command line, -1 after a message.
int RunConverter(int argumentCount, const char* const* arguments);
