#ifndef SDK_LOCALIZATION_H_
#define SDK_LOCALIZATION_H_

#include <map>
#include <string>

// The client side of localized texts: catalogues of texts by language and
// key, and the lookup of "{{KEY}}" templates in them (current language
// first, English second). The SDK registers its table of place names; the
// programs on top of it may register more.
//
// Any thread: registration, the language and every lookup run under one
// process-wide mutex; catalogues are never changed once registered.
namespace kelvaronsdk {

// Language code -> key (without braces) -> UTF-8 text.
using MessageCatalogue = std::map<std::string, std::map<std::string, std::string>>;

// Appends |catalogue| to the catalogues searched, unless it is there. It
// must outlive the process's lookups.
void registerMessageCatalogue(const MessageCatalogue* catalogue);
void setCurrentLanguage(const std::string& language);

// |text| unchanged unless it is a template ("{{" ... "}}"), else its
// translation.
std::string localizeString(const std::string& text);
// The text of the key between "{{" and the first "}}", its parameters
// filled. Unknown keys: a place ("{{LOCATION.") shows the part after its
// last dot with "_" as spaces; anything else comes back as it was.
std::string translateTemplate(const std::string& templ);

// The table of place names, adapter types and server kinds in every
// language, and its registration (once, however often it is called).
const MessageCatalogue& LocationMessageCatalogue();
void RegisterLocationMessages();

// The localized name of a country or city code; empty for an empty code.
std::string localizedCountryName(const std::string& code);
std::string localizedCityName(const std::string& code);

}  // namespace kelvaronsdk

#endif  // SDK_LOCALIZATION_H_
