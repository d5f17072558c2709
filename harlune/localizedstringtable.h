#ifndef HARLUNE_LOCALIZEDSTRINGTABLE_H_
#define HARLUNE_LOCALIZEDSTRINGTABLE_H_

#include "base/messagecatalogue.h"

// The desktop UI's own texts (tray menu, notifications, streaming hints,
// sharing invitations) in 17 languages with the same keys each. Code never
// holds a text: it passes a template such as "{{HARLUNE.TRAY.CONNECT}}" to
// localizeString, which finds it here once registered.
//
// Complete before anyone can see it, never changed: any thread.
const kelvaron::MessageCatalogue& LocalizedStringTable();

// Registers the table with the template lookup; a second call changes
// nothing.
void registerLocalizedStringTable();

#endif  // HARLUNE_LOCALIZEDSTRINGTABLE_H_
