/*
 * Turns message templates such as {{KEY}}|{"name": "value"} into text from the registered
 * catalogues, and offers helpers that merge and compare JSON values. A translation looks up the
 * key in the current language, then in the fallback language, and fills the placeholders from the
 * template's parameters and the product name. The language and product name are shared by the
 * whole process and are touched only inside WithRegisteredCatalogues, whose lock guards them.
 */
#include "app/settings/messagekeytemplates.h"
#include "rtc/json.h"

#include <exception>
#include <memory>
#include <vector>

namespace kelvaron {

namespace {

constexpr char kOpen[] = "{{";
constexpr char kClose[] = "}}";
constexpr char kLocationPrefix[] = "{{LOCATION.";

// Guarded by the catalogue lock (WithRegisteredCatalogues).
struct LookupState {
  std::string language = kFallbackLanguage;
  std::string product_name = kDefaultProductName;
};
LookupState& State() {
  // Allocated once and never deleted, so it can still be used while static objects are destroyed
  // at exit.
  static LookupState* const state = new LookupState();
  return *state;
}

bool IsTemplate(const std::string& text) {
  // The search starts behind the opening braces; "{{}}" is a template with an empty key.
  return text.rfind(kOpen, 0) == 0 && text.find(kClose, 2) != std::string::npos;
}

// A parameter's value as it appears in a message.
std::string ValueText(const Json::Value& value) {
  // asString throws for arrays and objects, so these are written as compact JSON.
  if (value.isArray() || value.isObject()) return rtc::JsonToCompactString(value);
  return value.asString();
}

// The parameters of |templ|: the object after "|" when the "|" follows the
// first "}}" directly. The reader keeps what it read before a fault.
Json::Value ReadParameters(const std::string& templ) {
  const size_t close = templ.find(kClose, 2);
  // In {{KEY}}|{"n":1} the "}}" is at 5 and the bar at 7, so the parameters start at 8. A bar
  // inside the key is found first and means no parameters.
  if (close == std::string::npos || templ.find('|') != close + 2) return Json::Value(Json::objectValue);
  const std::string text = templ.substr(close + 3);
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value parameters;
  std::string errors;
  try {
    reader->parse(text.data(), text.data() + text.size(), &parameters, &errors);
  } catch (const std::exception&) {
    // The reader throws on nesting deeper than it allows.
    return Json::Value(Json::objectValue);
  }
  return parameters.isObject() ? parameters : Json::Value(Json::objectValue);
}

std::string ApplyParameters(const std::string& templ, const std::string& text, const std::string& product_name) {
  Json::Value parameters = ReadParameters(templ);
  // Set after reading, so a template cannot replace the product name with a parameter of that
  // name.
  parameters[kProductNameParameter] = product_name;
  std::string result = text;
  // Member names come in ascending byte order.
  for (const std::string& name : parameters.getMemberNames()) {
    // Names are replaced one after the other, so a value can bring in the placeholder of a later
    // name: with a = "{b}" and b = "x", the text "{a}" becomes "x".
    const std::string placeholder = "{" + name + "}";
    if (result.find(placeholder) == std::string::npos) continue;
    const std::string value = ValueText(parameters[name]);
    // The search goes on behind the inserted value; otherwise a value containing its own
    // placeholder would be replaced without end.
    for (size_t at = result.find(placeholder); at != std::string::npos;
         at = result.find(placeholder, at + value.size())) {
      result.replace(at, placeholder.size(), value);
    }
  }
  return result;
}

}  // namespace

// The code is not checked; where a catalogue finds nothing for it, translateTemplate tries the
// fallback language.
void setLanguage(const std::string& code) {
  WithRegisteredCatalogues([&](const std::vector<const MessageCatalogue*>&) { State().language = code; });
}

std::string getLanguage() {
  // Copied inside the callback, because another thread may change the state once the lock is
  // released.
  std::string language;
  WithRegisteredCatalogues([&](const std::vector<const MessageCatalogue*>&) { language = State().language; });
  return language;
}

void setProductName(const std::string& name) {
  WithRegisteredCatalogues([&](const std::vector<const MessageCatalogue*>&) { State().product_name = name; });
}

std::string localizeString(const std::string& text) { return IsTemplate(text) ? translateTemplate(text) : text; }

// |templ| must begin with "{{", as localizeString ensures: the key is cut from offset 2 without a
// test.
std::string translateTemplate(const std::string& templ) {
  const size_t close = templ.find(kClose, 2);
  if (close == std::string::npos) return templ;
  const std::string key = templ.substr(2, close - 2);
  std::string result = templ;
  WithRegisteredCatalogues([&](const std::vector<const MessageCatalogue*>& catalogues) {
    const std::string& language = State().language;
    // Each catalogue is tried in both languages before the next, so a fallback text in an earlier
    // one wins over the current language in a later one.
    for (const MessageCatalogue* catalogue : catalogues) {
      const std::string* found = catalogue->Find(language, key);
      if (!found) found = catalogue->Find(kFallbackLanguage, key);
      if (found) {
        result = ApplyParameters(templ, *found, State().product_name);
        return;
      }
    }
    // A location missing from the catalogues is named after the last part of its key:
    // {{LOCATION.DE.BAD_HOMBURG}} becomes "BAD HOMBURG". Other unknown keys return the template
    // unchanged.
    if (templ.rfind(kLocationPrefix, 0) == 0) {
      result = key.substr(key.rfind('.') + 1);
      for (char& c : result) {
        if (c == '_') c = ' ';
      }
    }
  });
  return result;
}

// |templ| supplies only the parameters; its key is not looked up. The replacing runs after the
// lock is released, on a copy of the product name.
std::string applyTemplateParameters(const std::string& templ, const std::string& text) {
  std::string product_name;
  WithRegisteredCatalogues(
      [&](const std::vector<const MessageCatalogue*>&) { product_name = State().product_name; });
  return ApplyParameters(templ, text, product_name);
}

// Objects are merged member by member, while arrays, null and plain values replace what was there:
// {"a":{"x":1}} with {"a":{"y":2},"b":[3]} gives {"a":{"x":1,"y":2},"b":[3]}. A |target| that is
// neither null nor an object is left alone.
void mergeJsonObjects(Json::Value& target, const Json::Value& source) {
  if (!source.isObject()) return;
  if (target.isNull()) target = Json::Value(Json::objectValue);
  if (!target.isObject()) return;
  for (const std::string& name : source.getMemberNames()) {
    const Json::Value& value = source[name];
    if (value.isObject()) {
      Json::Value& member = target[name];
      // Below the top level, a value that is no object gives way to the source's object.
      if (!member.isObject()) member = Json::Value(Json::objectValue);
      mergeJsonObjects(member, value);
    } else {
      target[name] = value;
    }
  }
}

// Compares against the growing target, so repeats in |source| are added once: [1,2] with [2,3,3]
// gives [1,2,3].
void JsonArrayUnion(Json::Value& target, const Json::Value& source) {
  if (!target.isArray() || !source.isArray()) return;
  for (const Json::Value& element : source) {
    bool present = false;
    for (const Json::Value& held : target) {
      if (held == element) {
        present = true;
        break;
      }
    }
    if (!present) target.append(element);
  }
}

// Drops every copy and keeps the order of the rest: [1,2,1,3] without [1] gives [2,3].
void JsonArrayRemoveAll(Json::Value& target, const Json::Value& source) {
  if (!target.isArray() || !source.isArray()) return;
  Json::Value kept(Json::arrayValue);
  for (const Json::Value& element : target) {
    bool removed = false;
    for (const Json::Value& unwanted : source) {
      if (element == unwanted) {
        removed = true;
        break;
      }
    }
    if (!removed) kept.append(element);
  }
  // Assigned only after the loops, so they iterate over an unchanged array.
  target = std::move(kept);
}

bool HasNonEmptyArrayMember(const std::string& name, const Json::Value& value) {
  if (!value.isObject() || !value.isMember(name)) return false;
  const Json::Value& member = value[name];
  return member.isArray() && !member.empty();
}

}  // namespace kelvaron
