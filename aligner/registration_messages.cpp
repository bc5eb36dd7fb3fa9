#include "registration_messages.h"

const char* RefusalReasonText(RegistrationOutcome outcome) {
  switch (outcome) {
    case RegistrationOutcome::Registered:
      return "";
    case RegistrationOutcome::TooFewStars:
      return "moins de 3 étoiles trouvées";
    case RegistrationOutcome::NoCommonStars:
      return "aucune étoile commune avec la référence";
    case RegistrationOutcome::Ambiguous:
      return "décalage ambigu : deux décalages conviennent";
    case RegistrationOutcome::TooFewMatched:
      return "moins de 3 étoiles appariées avec la référence";
    case RegistrationOutcome::NotATranslation:
      return "le champ est tourné ou change d'échelle par rapport à la référence";
    case RegistrationOutcome::EveryPixelRefused:
      return "ValeurSeuil refuse tous les pixels (le noir maître, tronqué, l'atteint partout), aucune étoile ne peut "
             "être vue";
    case RegistrationOutcome::OtherScale:
      return "l'échelle diffère de celle de la référence";
  }
  return "";
}
