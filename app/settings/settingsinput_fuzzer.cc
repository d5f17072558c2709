// Everything the settings code reads from outside the process, fed with
// arbitrary bytes: settings files (a less protected folder holds one copy),
// message templates and their parameters, and JSON from the service's
// servers (remote streaming lists, team documents, ranked servers,
// locations).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "app/controller/connectreport.h"
#include "app/settings/location.h"
#include "app/settings/messagekeytemplates.h"
#include "app/settings/settings.h"
#include "app/settings/settingslock.h"
#include "app/settings/streamingdomains.h"
#include "base/messagecatalogue.h"
#include "platform/fake_dataprotection.h"

namespace {

struct Setup {
  Setup() {
    platform::DataProtection::SetDefaultForTesting(&protection);
    kelvaron::RegisterBuiltinMessages();
    // No files: the store only lends its lock and document.
    store = kelvaron::SettingsStore::GetInstance("", "");
    // No main thread: every message the appliers post is destroyed at once.
    lock = std::make_unique<kelvaron::SettingsLock>(store, nullptr, nullptr, nullptr);
    kelvaron::AddBuiltinStreamingServices(builtin_list);
  }
  platform::FakeDataProtection protection;
  kelvaron::SettingsStore* store;
  std::unique_ptr<kelvaron::SettingsLock> lock;
  Json::Value builtin_list;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup* const setup = new Setup();
  const std::string text(reinterpret_cast<const char*>(data), size);

  kelvaron::localizeString(text);
  kelvaron::localizeString("{{SERVERREQ.PASSCHANGE.NOACCT}}|" + text);

  // A JSON object in the clear reads as a settings document as it is; the
  // same value then stands for every other JSON input.
  bool authenticated = false;
  const Json::Value json = kelvaron::SettingsStore::ParseSettingsText(text, "fuzz", &authenticated);
  Json::Value list = setup->builtin_list;
  Json::Value remote = json;
  if (remote.isObject()) remote["url"] = "https://lists.example.com";
  kelvaron::ApplyRemoteStreamingCategories(list, remote);
  kelvaron::ResetStreamingService(list);

  setup->lock->ApplyDefaultKelvaronSettings(json, kelvaron::APPLY_IF_CHANGED, true, json);
  setup->lock->ApplyDefaultKelvaronSettings(json, kelvaron::APPLY_ALWAYS, false, Json::Value());

  kelvaron::ServerSelectionStep selection;
  kelvaron::ApplyServerMetrics(selection, json);
  kelvaron::LocationManager::DistanceKm(json, json);
  kelvaron::LocationManager::GetAccuracyRadius(json);

  Json::Value merged;
  kelvaron::mergeJsonObjects(merged, json);
  Json::Value array(Json::arrayValue);
  kelvaron::JsonArrayUnion(array, json);
  kelvaron::JsonArrayRemoveAll(array, json);
  return 0;
}
