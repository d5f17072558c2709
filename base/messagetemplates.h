#ifndef BASE_MESSAGETEMPLATES_H_
#define BASE_MESSAGETEMPLATES_H_

#include <functional>
#include <string>
#include <vector>

#include "base/messagecatalogue.h"

// The registry of catalogues that message templates are looked up in: the
// catalogues in registration order, without duplicates, and the one catalogue
// lock. The lock is a plain non-recursive mutex held for the whole of each
// lookup, so lookups from any thread are serialised and none sees a
// half-registered catalogue. A registered catalogue must live until the
// process ends.
namespace kelvaron {

// Adds `catalogue` unless that same object is registered already.
void registerMessageCatalogue(const MessageCatalogue& catalogue);

// Whether any registered catalogue holds `code`.
bool hasLanguage(const std::string& code);

// Runs `lookup` with the registered catalogues under the catalogue lock. The
// whole of a lookup (key search, parameters, substitution) belongs inside it;
// `lookup` must not register catalogues or look up again (the lock is not
// recursive).
void WithRegisteredCatalogues(
    const std::function<void(const std::vector<const MessageCatalogue*>& catalogues)>& lookup);

}  // namespace kelvaron

#endif  // BASE_MESSAGETEMPLATES_H_
