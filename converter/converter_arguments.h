// The converter's command line: "octify image_Entree.ima bmp_sortie.bmp".
#pragma once

inline constexpr const char* ConverterUsage = "octify [image_Entree.ima] [ bmp_sortie.bmp]\n\n";

// 1 when there are exactly two arguments and the first names a file that can be
// opened for reading; otherwise prints the usage text and returns 0. The output
// name is not looked at.
int CheckConverterArguments(int argumentCount, char** arguments);
