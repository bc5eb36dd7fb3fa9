// fitsify: writes an IMA float image as a FITS float cube (BITPIX -32, the
// red, green and blue planes, each from its bottom row up), which every FITS
// viewer and processing program opens.
#pragma once

inline constexpr const char* FitsifyUsage = "fitsify [image_Entree.ima] [sortie.fits]\n\n";

// What "fitsify --help" prints: the command line, each argument, the manual page.
inline constexpr const char* FitsifyHelp = R"(fitsify image_Entree.ima sortie.fits

Écrit une image en flottants comme un cube FITS de flottants (BITPIX -32 ; les
plans rouge, vert et bleu), que les logiciels d'astronomie ouvrent.

  image_Entree.ima    l'image à écrire, IMA ou FITS (une pile de lumsum)
  sortie.fits         le fichier FITS écrit (remplace un fichier de ce nom)

Une conversion finie a le statut 0 sans rien afficher sur la sortie standard ;
les avertissements (« attention : ... ») vont sur la sortie d'erreur.
Page de manuel : man fitsify (docs/fitsify.1 dans les sources).
)";

// The whole run; returns the tool's exit status: 0 for a completed run, after
// the help text or the version; 1 for a refused command line; -1 after a
// message.
int RunFitsify(int argumentCount, const char* const* arguments);
