/*
 * Turns a ListFindings into one-line French hints that explain a listed name not found, or images
 * of unequal size. The text builders return "" when the findings hold nothing to tell, and only
 * the printing function writes anything, after testing for that empty string.
 */
#include "list_warnings.h"

#include "tool_warnings.h"

static std::string SizeText(std::int32_t width, std::int32_t height) {
  return std::to_string(width) + " × " + std::to_string(height);
}

std::string MissingNameWarning(const ListFindings& findings, const char* toolName) {
  // Tested before the folder case, so this hint wins when the findings hold both.
  if (!findings.missingLine.empty()) {
    return findings.missingLine + " existe, mais la liste " + findings.missingList +
           " se lit mot à mot et le nom s'arrête au premier blanc (" + findings.missingName +
           ") : renommez le fichier sans blanc, ou donnez-en un lien sans blanc";
  }
  // Folder and name are joined with nothing between them, so the folder must carry its own final
  // separator: "noirs/" and "a.bmp" give "noirs/a.bmp".
  if (findings.missingFolder.empty()) return "";
  const std::string& folder = findings.missingFolder;
  return findings.missingName + " n'est pas dans le dossier de travail, mais " + folder + findings.missingName +
         " existe à côté de la liste " + findings.missingList +
         " : les noms d'une liste sont pris depuis le dossier de travail (écrivez " + folder + findings.missingName +
         ", ou lancez " + toolName + " depuis " + folder + ")";
}

void PrintMissingNameWarning(const Failure& failure, const ListFindings& findings, const char* toolName) {
  // The findings describe a single name; a NotFound about another file would otherwise get a hint
  // that does not concern it.
  if (failure.error != FileError::NotFound || failure.name != findings.missingName) return;
  const std::string warning = MissingNameWarning(findings, toolName);
  if (!warning.empty()) PrintWarning(warning);
}

std::string OtherSizeWarning(const ListFindings& findings) {
  if (findings.otherImage.empty()) return "";
  return findings.otherImage + " mesure " + SizeText(findings.otherWidth, findings.otherHeight) + " pixels, mais " +
         findings.firstImage + " " + SizeText(findings.firstWidth, findings.firstHeight) +
         " : des images de tailles différentes (une image tournée, une autre caméra ?)";
}
