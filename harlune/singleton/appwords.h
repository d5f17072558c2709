#ifndef HARLUNE_SINGLETON_APPWORDS_H_
#define HARLUNE_SINGLETON_APPWORDS_H_

#include <functional>
#include <string>

// How the window is to be shown (the activation types).
enum WindowActivationType {
  kActivateAutorun = 0,
  kActivateAccordingToSettings = 1,
  kActivateWindowed = 2,
  kActivateMaximized = 3,
  kActivateKiosk = 4,
};

// Links of the product's URL scheme.
extern const char deepLinkPrefix[];

// The command words, from argument 0 (the program) to the last. Words are
// compared exactly; unknown ones are ignored; a later word overrides an
// earlier one, and "exit" once given stays. The hardware-acceleration
// words take effect at once (and are persisted). Thread: the UI thread.
void ParseAppArguments(int argc, const char* const* argv, bool* exit, int* activation_type, std::string* link);

// True when |text| is a link of the product's scheme, acted on or not. An
// "in-app" link (third part) becomes |link|; a "V2.0" link is handed to the
// service as "handle_url_scheme" right here, whichever instance parses it.
bool HandleDeepLink(const std::string& text, std::string* link);

// Replaces the hand-over of "V2.0" links to the service (null restores it).
// The function gets the styled JSON payload.
void SetUrlSchemeSenderForTesting(std::function<void(const std::string& payload)> sender);

#endif  // HARLUNE_SINGLETON_APPWORDS_H_
