#ifndef BASE_MESSAGECATALOGUE_H_
#define BASE_MESSAGECATALOGUE_H_

#include <map>
#include <string>
#include <vector>

namespace kelvaron {

// User-facing message texts by language code and message key. Texts are
// UTF-8 and may hold placeholders, a parameter name between "{" and "}",
// which the template lookup fills.
//
// Filled once, then read-only: readers on any thread need no lock of its own
// (the template lookup serialises them under the catalogue lock).
class MessageCatalogue {
 public:
  // Adds a text unless the language already holds the key: the first stays.
  void Add(const std::string& language, const std::string& key, const std::string& text);

  bool HasLanguage(const std::string& language) const;
  // The text of `key` in `language`, or null.
  const std::string* Find(const std::string& language, const std::string& key) const;
  // Every language with its texts, by code.
  const std::map<std::string, std::map<std::string, std::string>>& languages() const {
    return texts_;
  }

 private:
  std::map<std::string, std::map<std::string, std::string>> texts_;
};

// One text of a catalogue compiled into a program.
struct MessageEntry {
  const char* key;
  const char* text;
};

// The catalogue compiled into the service: 17 languages with the same 94
// keys each, English being the fallback. Complete before anyone can see it,
// never changed afterwards.
const MessageCatalogue& BuiltinMessageCatalogue();

// Hands the built-in catalogue to the template lookup (registerMessageCatalogue);
// a second call changes nothing.
void RegisterBuiltinMessages();

}  // namespace kelvaron

#endif  // BASE_MESSAGECATALOGUE_H_
