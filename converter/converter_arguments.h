// The converter's command line: "octify image_Entree.ima bmp_sortie.bmp".
#pragma once

inline constexpr const char* ConverterUsage = "octify [image_Entree.ima] [ bmp_sortie.bmp]\n\n";

// What "octify --help" prints: the command line, each argument, the dialogue, the manual page.
inline constexpr const char* ConverterHelp = R"(octify image_Entree.ima bmp_sortie.bmp
octify --auto image_Entree.ima bmp_sortie.bmp

Convertit une image en flottants en une image BMP 24 bits pour la regarder :
montre l'étendue des valeurs de l'image, demande la valeur qui devient noire (0)
puis celle qui devient blanche (255), et écrit le BMP.

  image_Entree.ima    l'image à convertir, IMA ou FITS (une pile de lumsum)
  bmp_sortie.bmp      le BMP écrit (remplace un fichier de ce nom)

Sur la sortie d'erreur, le fond (médiane) de chaque plan et un noir et un blanc
suggérés accompagnent l'étendue. Avec --auto, pas de questions : le BMP est
étiré seul, noir juste sous le fond du ciel, blanc aux étoiles les plus
brillantes, tons moyens relevés pour montrer les nébulosités faibles.

Les deux réponses se lisent sur l'entrée standard, sur une ligne ou deux, le
point comme séparateur décimal : printf '0 4095\n' | octify pile.ima pile.bmp
(une première valeur négative : printf '%s\n' '-50 4000' | octify ...).
Une conversion finie a le statut 1 ; les avertissements (« attention : ... »)
vont sur la sortie d'erreur.
Page de manuel : man octify (docs/octify.1 dans les sources).
)";

// True when name opens for reading, without waiting: a FIFO, a device or a
// socket "opens" too, and is refused by the reading with its own message.
bool InputCanBeOpened(const char* name);

// True when there are exactly two arguments and the first names a file that
// can be opened for reading; otherwise prints the usage text and returns
// false. The output name is not looked at.
bool CheckConverterArguments(int argumentCount, const char* const* arguments);

// The whole run; returns the tool's exit status: 1 for a completed run and
// for a refused command line, -1 after a message; 0 after the help text or
// the version.
int RunConverter(int argumentCount, const char* const* arguments);
