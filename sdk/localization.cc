/*
 * Turns "{{KEY}}" templates into text in the current language. Callers register catalogues and may
 * set a language; both are kept in one process-wide registry behind a mutex. A lookup cuts the key
 * out of the template, searches the catalogues under the lock, then fills placeholders from
 * optional JSON after the closing braces with the lock released. A key found nowhere gives a
 * readable place code or the untouched template, so a lookup made before registration yields
 * fallback text, not an error. The country and city helpers build such templates from a code and
 * take the same path.
 */
#include "sdk/localization.h"

#include <json/value.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "sdk/kelvaronsdk.h"
#include "sdk/records/jsonconvert.h"

namespace kelvaronsdk {
namespace {

struct Registry {
  std::mutex mutex;
  // Borrowed pointers in search order: the first catalogue that yields a text wins.
  std::vector<const MessageCatalogue*> catalogues;
  std::string language = "en";
};

// The registry is allocated once and never deleted, so lookups made while static objects are being
// destroyed still find it alive.
Registry& TheRegistry() {
  static Registry* registry = new Registry();
  return *registry;
}

// Returns a pointer into the catalogue, not a copy, so that a missing language or key (nullptr)
// stays distinct from a key whose text is empty.
const std::string* Find(const MessageCatalogue& catalogue, const std::string& language, const std::string& key) {
  const auto texts = catalogue.find(language);
  if (texts == catalogue.end()) return nullptr;
  const auto text = texts->second.find(key);
  return text == texts->second.end() ? nullptr : &text->second;
}

// Fills "{name}" in |text| from the JSON object that may follow the
// template's "}}" after a "|", and "{kelvaronProductName}" always.
std::string ApplyTemplateParameters(const std::string& templ, size_t close, std::string text) {
  // Starts as an empty object, so a missing, malformed or non-object parameter part still leaves
  // the product name to fill in.
  Json::Value parameters(Json::objectValue);
  const size_t after = close + 2;
  if (after < templ.size() && templ[after] == '|') {
    Json::Value parsed;
    std::string errors;
    // The isObject() check matters because the code below assigns and lists members by name, which
    // an array or a number does not allow.
    if (ParseJson(std::string_view(templ).substr(after + 1), &parsed, &errors) && parsed.isObject()) {
      parameters = parsed;
    }
  }
  // Set after the parse, so it replaces a parameter of the same name given in the template.
  parameters["kelvaronProductName"] = productName();
  for (const std::string& name : parameters.getMemberNames()) {
    const std::string placeholder = "{" + name + "}";
    const std::string value = ToText(parameters[name]);
    // The search resumes behind the inserted value; a value that contains its own placeholder
    // would otherwise be replaced without end.
    for (size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size())) {
      text.replace(at, placeholder.size(), value);
    }
  }
  return text;
}

}  // namespace

void registerMessageCatalogue(const MessageCatalogue* catalogue) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // Compares addresses, not contents: two equal catalogues at different addresses are both kept.
  if (std::find(r.catalogues.begin(), r.catalogues.end(), catalogue) == r.catalogues.end()) {
    r.catalogues.push_back(catalogue);
  }
}

void setCurrentLanguage(const std::string& language) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.language = language;
}

std::string localizeString(const std::string& text) {
  if (text.compare(0, 2, "{{") != 0 || text.find("}}") == std::string::npos) return text;
  return translateTemplate(text);
}

std::string translateTemplate(const std::string& templ) {
  const size_t close = templ.find("}}");
  // Must come before the substr below: with "{{" at the front, the first "}}" is at index 2 or
  // later, so close - 2 cannot wrap around.
  if (templ.compare(0, 2, "{{") != 0 || close == std::string::npos) return templ;
  const std::string key = templ.substr(2, close - 2);
  const std::string* found = nullptr;
  {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (const MessageCatalogue* catalogue : r.catalogues) {
      // Both languages are tried in one catalogue before the next one, so an earlier catalogue's
      // English text wins over a later one's text in the current language.
      found = Find(*catalogue, r.language, key);
      if (!found) found = Find(*catalogue, "en", key);
      if (found) break;
    }
  }
  // Catalogue texts are never changed, so |found| stays good unlocked.
  if (found) return ApplyTemplateParameters(templ, close, *found);
  // The nine characters compared include a dot, so rfind always finds one.
  // "LOCATION.CITY.new_york" gives "new_york", then "new york"; letter case is kept and parameters
  // are dropped.
  if (key.compare(0, 9, "LOCATION.") == 0) {
    std::string last = key.substr(key.rfind('.') + 1);
    std::replace(last.begin(), last.end(), '_', ' ');
    return last;
  }
  return templ;
}

std::string localizedCountryName(const std::string& code) {
  // Code "de" becomes "{{LOCATION.COUNTRY.de}}". Without the check, an empty code would still go
  // through a lookup with a key that ends in a dot.
  return code.empty() ? std::string() : localizeString("{{LOCATION.COUNTRY." + code + "}}");
}

std::string localizedCityName(const std::string& code) {
  return code.empty() ? std::string() : localizeString("{{LOCATION.CITY." + code + "}}");
}

}  // namespace kelvaronsdk
