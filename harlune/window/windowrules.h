#ifndef HARLUNE_WINDOW_WINDOWRULES_H_
#define HARLUNE_WINDOW_WINDOWRULES_H_

#include <cstdint>
#include <string>

// The web window's small decisions, apart from the toolkit.
//
// Thread: any; pure functions.

// The zoom kept within 0.75 to 1.5, the ends included.
double clampZoom(double zoom);

// "#rrggbb" or "#rrggbbaa" (hexadecimal) into red, green, blue, alpha
// (255 when not given). Anything else is refused and |rgba| left alone.
bool parseBackgroundColor(const std::string& text, uint8_t rgba[4]);

// Whether two absolute addresses share scheme, host and port (the
// scheme's default port when none is written). Unparsable ones never do.
bool sameOrigin(const std::string& a, const std::string& b);

// The "theme" setting: 0 dark, 1 light, anything else asks the system.
bool themeIsDark(int theme, bool (*system_prefers_dark)());

#endif  // HARLUNE_WINDOW_WINDOWRULES_H_
