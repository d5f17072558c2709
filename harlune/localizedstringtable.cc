// The table's texts live in harlune/strings/<code>.inc, one {key, text}
// entry a line in the same key order as English, so translators can work
// on one file at a time.
#include "harlune/localizedstringtable.h"

#include "base/messagetemplates.h"

namespace {

using Entry = kelvaron::MessageEntry;

constexpr Entry kAR[] = {
#include "harlune/strings/ar.inc"
};
constexpr Entry kDE[] = {
#include "harlune/strings/de.inc"
};
constexpr Entry kEN[] = {
#include "harlune/strings/en.inc"
};
constexpr Entry kES[] = {
#include "harlune/strings/es.inc"
};
constexpr Entry kFR[] = {
#include "harlune/strings/fr.inc"
};
constexpr Entry kIT[] = {
#include "harlune/strings/it.inc"
};
constexpr Entry kJA[] = {
#include "harlune/strings/ja.inc"
};
constexpr Entry kKO[] = {
#include "harlune/strings/ko.inc"
};
constexpr Entry kNB[] = {
#include "harlune/strings/nb.inc"
};
constexpr Entry kPL[] = {
#include "harlune/strings/pl.inc"
};
constexpr Entry kPT[] = {
#include "harlune/strings/pt.inc"
};
constexpr Entry kRO[] = {
#include "harlune/strings/ro.inc"
};
constexpr Entry kRU[] = {
#include "harlune/strings/ru.inc"
};
constexpr Entry kSV[] = {
#include "harlune/strings/sv.inc"
};
constexpr Entry kTR[] = {
#include "harlune/strings/tr.inc"
};
constexpr Entry kUK[] = {
#include "harlune/strings/uk.inc"
};
constexpr Entry kZH[] = {
#include "harlune/strings/zh.inc"
};

template <size_t N>
void AddLanguage(kelvaron::MessageCatalogue* table, const char* code, const Entry (&entries)[N]) {
  for (const Entry& entry : entries) table->Add(code, entry.key, entry.text);
}

kelvaron::MessageCatalogue* BuildTable() {
  auto* table = new kelvaron::MessageCatalogue;
  AddLanguage(table, "ar", kAR);
  AddLanguage(table, "de", kDE);
  AddLanguage(table, "en", kEN);
  AddLanguage(table, "es", kES);
  AddLanguage(table, "fr", kFR);
  AddLanguage(table, "it", kIT);
  AddLanguage(table, "ja", kJA);
  AddLanguage(table, "ko", kKO);
  AddLanguage(table, "nb", kNB);
  AddLanguage(table, "pl", kPL);
  AddLanguage(table, "pt", kPT);
  AddLanguage(table, "ro", kRO);
  AddLanguage(table, "ru", kRU);
  AddLanguage(table, "sv", kSV);
  AddLanguage(table, "tr", kTR);
  AddLanguage(table, "uk", kUK);
  AddLanguage(table, "zh", kZH);
  return table;
}

}  // namespace

const kelvaron::MessageCatalogue& LocalizedStringTable() {
  // Built on first use and kept to the end: the lookup refers to it for
  // as long as the process runs.
  static const kelvaron::MessageCatalogue* table = BuildTable();
  return *table;
}

void registerLocalizedStringTable() { kelvaron::registerMessageCatalogue(LocalizedStringTable()); }
