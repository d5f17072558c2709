#ifndef APP_SETTINGS_MESSAGEKEYTEMPLATES_H_
#define APP_SETTINGS_MESSAGEKEYTEMPLATES_H_

#include <json/json.h>

#include <string>

#include "base/messagetemplates.h"

// User-facing messages travel inside the service as templates: a message
// key between "{{" and "}}", optionally followed at once by "|" and a JSON
// object of parameters. They become text in the current language only when
// they leave the service (localizeString), looked up in the registered
// catalogues (registerMessageCatalogue, hasLanguage) with English as the
// fallback.
//
// Threads: any. The current language and the product name are read and
// written under the catalogue lock, which is held for the whole of a lookup.
namespace kelvaron {

inline constexpr char kFallbackLanguage[] = "en";
inline constexpr char kDefaultProductName[] = "Kelvaron";
// The parameter every lookup fills with the product name.
inline constexpr char kProductNameParameter[] = "kelvaronProductName";

// Makes |code| the current language; callers ask hasLanguage first when the
// code comes from a client.
void setLanguage(const std::string& code);
std::string getLanguage();
void setProductName(const std::string& name);

// The text of a template; any other text unchanged.
std::string localizeString(const std::string& text);
// The lookup: the key's text in the current language, else in English,
// from the first catalogue that has either; an unknown "{{LOCATION.x_y}}"
// gives "x y"; any other unknown key gives the template back unchanged.
std::string translateTemplate(const std::string& templ);
// |text| with the placeholders "{name}" filled from the template's
// parameters and the product name. Values that are arrays or objects are
// written as compact JSON; parameters that are not an object give none.
std::string applyTemplateParameters(const std::string& templ, const std::string& text);

// Deep overlay of |source| onto |target|, in place: objects merge member by
// member, anything else replaces. A source that is not an object changes
// nothing; a null target becomes an object; any other target stays.
void mergeJsonObjects(Json::Value& target, const Json::Value& source);
// Appends each element of |source| not yet in |target| (both arrays).
void JsonArrayUnion(Json::Value& target, const Json::Value& source);
// Removes from |target| every element equal to one of |source| (both
// arrays), keeping the order of the rest.
void JsonArrayRemoveAll(Json::Value& target, const Json::Value& source);
// Whether |value| is an object whose member |name| is a non-empty array.
bool HasNonEmptyArrayMember(const std::string& name, const Json::Value& value);

}  // namespace kelvaron

#endif  // APP_SETTINGS_MESSAGEKEYTEMPLATES_H_
