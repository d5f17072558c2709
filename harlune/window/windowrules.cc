/*
 * Holds the window's decisions on zoom, background colour, origin and theme as functions that keep
 * no state between calls. Colour parsing and origin comparison rest on the two local helpers,
 * which report bad input by -1 and by an empty string.
 */
#include "harlune/window/windowrules.h"

#include <glib.h>

#include <algorithm>

#include "harlune/window/webkitwindow.h"

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "scheme://host:port" of |address|, or empty.
std::string Origin(const std::string& address) {
  GUri* uri = g_uri_parse(address.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return std::string();
  std::string origin;
  const char* scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  if (scheme && host && *host) {
    int port = g_uri_get_port(uri);
    // GLib gives -1 when no port is written. Schemes other than http and https then get 0, so two
    // such addresses can still match each other.
    if (port < 0) port = g_str_equal(scheme, "https") ? 443 : g_str_equal(scheme, "http") ? 80 : 0;
    gchar* lower_scheme = g_ascii_strdown(scheme, -1);
    gchar* lower_host = g_ascii_strdown(host, -1);
    origin = std::string(lower_scheme) + "://" + lower_host + ":" + std::to_string(port);
    g_free(lower_scheme);
    g_free(lower_host);
  }
  g_uri_unref(uri);
  return origin;
}

}  // namespace

double clampZoom(double zoom) { return std::clamp(zoom, WebKitWindow::kMinZoom, WebKitWindow::kMaxZoom); }

bool parseBackgroundColor(const std::string& text, uint8_t rgba[4]) {
  if ((text.size() != 7 && text.size() != 9) || text[0] != '#') return false;
  uint8_t parsed[4] = {0, 0, 0, 255};
  // Seven characters give three rounds and nine give four; "ef" becomes 14 * 16 + 15 = 239.
  // Filling a local copy keeps |rgba| untouched when a later digit is bad.
  for (size_t i = 0; i * 2 + 1 < text.size(); ++i) {
    const int high = HexDigit(text[1 + i * 2]);
    const int low = HexDigit(text[2 + i * 2]);
    if (high < 0 || low < 0) return false;
    parsed[i] = static_cast<uint8_t>(high * 16 + low);
  }
  std::copy(parsed, parsed + 4, rgba);
  return true;
}

bool sameOrigin(const std::string& a, const std::string& b) {
  const std::string origin = Origin(a);
  // Without the empty check two unparsable addresses would compare equal.
  return !origin.empty() && origin == Origin(b);
}

bool themeIsDark(int theme, bool (*system_prefers_dark)()) {
  if (theme == 0) return true;
  if (theme == 1) return false;
  return system_prefers_dark && system_prefers_dark();
}
