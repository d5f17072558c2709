/*
 * Keeps the texts in a map of maps, language first and then key; lookups use find and count, so
 * reading never adds an entry.
 */
#include "base/messagecatalogue.h"

namespace kelvaron {

void MessageCatalogue::Add(const std::string& language, const std::string& key,
                           const std::string& text) {
  // The first text creates its language; emplace leaves an existing key alone.
  texts_[language].emplace(key, text);
}

bool MessageCatalogue::HasLanguage(const std::string& language) const {
  return texts_.count(language) != 0;
}

const std::string* MessageCatalogue::Find(const std::string& language,
                                          const std::string& key) const {
  auto lang = texts_.find(language);
  if (lang == texts_.end()) return nullptr;
  auto text = lang->second.find(key);
  return text == lang->second.end() ? nullptr : &text->second;
}

}  // namespace kelvaron
