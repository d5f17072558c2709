// The built-in message texts. Each language's table lives in
// base/messages/<code>.inc, one {key, text} entry a line, in the same key
// order as English, so translators can work on one file at a time.
#include <cstddef>

#include "base/messagecatalogue.h"
#include "base/messagetemplates.h"

namespace kelvaron {

namespace {

using Entry = MessageEntry;

constexpr Entry kArabic[] = {
#include "base/messages/ar.inc"
};
constexpr Entry kGerman[] = {
#include "base/messages/de.inc"
};
constexpr Entry kEnglish[] = {
#include "base/messages/en.inc"
};
constexpr Entry kSpanish[] = {
#include "base/messages/es.inc"
};
constexpr Entry kFrench[] = {
#include "base/messages/fr.inc"
};
constexpr Entry kItalian[] = {
#include "base/messages/it.inc"
};
constexpr Entry kJapanese[] = {
#include "base/messages/ja.inc"
};
constexpr Entry kKorean[] = {
#include "base/messages/ko.inc"
};
constexpr Entry kNorwegianBokmal[] = {
#include "base/messages/nb.inc"
};
constexpr Entry kPolish[] = {
#include "base/messages/pl.inc"
};
constexpr Entry kPortuguese[] = {
#include "base/messages/pt.inc"
};
constexpr Entry kRomanian[] = {
#include "base/messages/ro.inc"
};
constexpr Entry kRussian[] = {
#include "base/messages/ru.inc"
};
constexpr Entry kSwedish[] = {
#include "base/messages/sv.inc"
};
constexpr Entry kTurkish[] = {
#include "base/messages/tr.inc"
};
constexpr Entry kUkrainian[] = {
#include "base/messages/uk.inc"
};
constexpr Entry kChinese[] = {
#include "base/messages/zh.inc"
};

struct Language {
  const char* code;
  const Entry* entries;
  size_t count;
};

template <size_t N>
constexpr Language Table(const char* code, const Entry (&entries)[N]) {
  return Language{code, entries, N};
}

constexpr Language kLanguages[] = {
    Table("ar", kArabic),     Table("de", kGerman),  Table("en", kEnglish),
    Table("es", kSpanish),    Table("fr", kFrench),  Table("it", kItalian),
    Table("ja", kJapanese),   Table("ko", kKorean),  Table("nb", kNorwegianBokmal),
    Table("pl", kPolish),     Table("pt", kPortuguese), Table("ro", kRomanian),
    Table("ru", kRussian),    Table("sv", kSwedish), Table("tr", kTurkish),
    Table("uk", kUkrainian),  Table("zh", kChinese),
};

MessageCatalogue* BuildCatalogue() {
  auto* catalogue = new MessageCatalogue();
  for (const Language& language : kLanguages) {
    for (size_t i = 0; i < language.count; ++i) {
      catalogue->Add(language.code, language.entries[i].key, language.entries[i].text);
    }
  }
  return catalogue;
}

// Filled while the program starts, before its entry runs.
[[maybe_unused]] const MessageCatalogue& g_filled_at_start = BuiltinMessageCatalogue();

}  // namespace

const MessageCatalogue& BuiltinMessageCatalogue() {
  // Lives until the process ends: the lookup keeps a reference to it.
  static const MessageCatalogue* const catalogue = BuildCatalogue();
  return *catalogue;
}

void RegisterBuiltinMessages() {
  registerMessageCatalogue(BuiltinMessageCatalogue());
}

}  // namespace kelvaron
