/*
 * Holds one list of catalogue pointers for the process and one mutex around it. Registration and
 * lookups both go through Catalogues() and take that mutex.
 */
#include "base/messagetemplates.h"

#include <algorithm>
#include <mutex>

namespace kelvaron {

namespace {

struct Registry {
  std::mutex lock;
  std::vector<const MessageCatalogue*> catalogues;
};

Registry& Catalogues() {
  // Never destroyed: lookups may run while the process ends.
  static Registry* const registry = new Registry();
  return *registry;
}

}  // namespace

void registerMessageCatalogue(const MessageCatalogue& catalogue) {
  Registry& registry = Catalogues();
  std::lock_guard<std::mutex> lock(registry.lock);
  // Compares addresses, not contents: two catalogue objects with equal texts are both kept.
  if (std::find(registry.catalogues.begin(), registry.catalogues.end(), &catalogue) ==
      registry.catalogues.end()) {
    registry.catalogues.push_back(&catalogue);
  }
}

bool hasLanguage(const std::string& code) {
  bool found = false;
  // Goes through the locked lookup, so it must not be called from inside another one. The callback
  // returns nothing, hence the captured result.
  WithRegisteredCatalogues([&](const std::vector<const MessageCatalogue*>& catalogues) {
    found = std::any_of(catalogues.begin(), catalogues.end(),
                        [&](const MessageCatalogue* c) { return c->HasLanguage(code); });
  });
  return found;
}

void WithRegisteredCatalogues(
    const std::function<void(const std::vector<const MessageCatalogue*>&)>& lookup) {
  Registry& registry = Catalogues();
  std::lock_guard<std::mutex> lock(registry.lock);
  lookup(registry.catalogues);
}

}  // namespace kelvaron
