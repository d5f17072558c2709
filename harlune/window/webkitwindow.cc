/*
 * Runs one GTK window holding a WebKit view, with a placeholder laid over it until the page
 * reports ready. The window is built at once, the view only when show first starts the engine;
 * calls that need the view or a loaded page wait in queues until startEngine or onReady runs them.
 * Strings from the page enter through an injected script and onPageMessage, and messages to it
 * leave through postUiMessage. After a web process failure a timer rebuilds the engine, a limited
 * number of times before the program quits. A recursive lock covers state shared between threads.
 */
#include "harlune/window/webkitwindow.h"

#include <gtk/gtk.h>
#include <json/value.h>
#include <json/writer.h>
#include <webkit2/webkit2.h>

#include <cstdio>

#include "harlune/folders.h"
#include "harlune/hwastate.h"
#include "harlune/window/windowrules.h"
#include "platform/userfolders.h"
#include "rtc/logging.h"
#include "rtc/time_utils.h"

namespace {

constexpr char kTitle[] = "Kelvaron";
constexpr char kPlaceholderText[] = "Initializing Kelvaron...";
constexpr int kDefaultMinWidth = 1280;
constexpr int kDefaultMinHeight = 720;

// Offers the page window.chrome.webview: postMessage hands strings to the
// native side, "message" listeners get what the native side posts.
constexpr char kPageShim[] = R"JS(
(function () {
  if (window.chrome && window.chrome.webview) return;
  const listeners = [];
  const webview = {
    postMessage(message) { window.webkit.messageHandlers.kelvaron.postMessage(message); },
    addEventListener(type, listener) { if (type === 'message') listeners.push(listener); },
    removeEventListener(type, listener) {
      const i = listeners.indexOf(listener);
      if (type === 'message' && i >= 0) listeners.splice(i, 1);
    },
  };
  Object.defineProperty(webview, '__deliver', {
    value(data) {
      const event = new MessageEvent('message', {data});
      for (const listener of listeners.slice()) {
        try { listener.call(webview, event); } catch (e) { console.error(e); }
      }
    },
  });
  window.chrome = window.chrome || {};
  window.chrome.webview = webview;
})();
)JS";

// A timer that calls |fn| on |self| and keeps running while it returns
// true.
// Whether the rectangle touches one of the display's monitors.
bool RectangleOnAMonitor(int x, int y, int width, int height) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return false;
  const GdkRectangle rect = {x, y, width, height};
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkRectangle geometry;
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &geometry);
    // Only a real overlap counts: a window at x 1920 beside a single monitor that spans 0 to 1919
    // is off screen.
    if (gdk_rectangle_intersect(&rect, &geometry, nullptr)) return true;
  }
  return false;
}

// The user's desktop prefers dark applications.
bool SystemPrefersDark() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  // g_settings_new ends the process when the schema is not installed, and so does reading a key it
  // lacks, so both are looked up first; without them the answer is "not dark".
  GSettingsSchema* schema =
      source ? g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE) : nullptr;
  if (!schema) return false;
  bool dark = false;
  if (g_settings_schema_has_key(schema, "color-scheme")) {
    GSettings* settings = g_settings_new("org.gnome.desktop.interface");
    gchar* scheme = g_settings_get_string(settings, "color-scheme");
    dark = scheme && std::string(scheme) == "prefer-dark";
    g_free(scheme);
    g_object_unref(settings);
  }
  g_settings_schema_unref(schema);
  return dark;
}

// GLib takes a plain function pointer, so |F| only carries its type and is built anew in the
// callback; the lambda therefore can't capture and gets the window as its argument. |self| is not
// kept alive, so the timer has to be stopped before the window goes.
template <typename F>
unsigned int AddTimer(int ms, WebKitWindow* self, F) {
  return g_timeout_add(
      ms, [](gpointer data) -> gboolean { return F()(static_cast<WebKitWindow*>(data)) ? TRUE : FALSE; }, self);
}

void OnScriptDone(GObject* view, GAsyncResult* result, gpointer data) {
  // Takes over the copy of the message that postUiMessage allocated, so it is freed on success and
  // on failure.
  std::unique_ptr<std::string> text(static_cast<std::string*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value) g_object_unref(value);
  if (error) {
    RTC_LOG(LS_ERROR) << "posting to the page failed with " << error->message << " " << *text;
    g_error_free(error);
  }
}

}  // namespace

// Builds everything but the web view. A negative size takes the default, while 0 is used as given.
// When no window can be made, |window_| stays null, which later methods test before touching it.
WebKitWindow::WebKitWindow(int width, int height)
    : minWidth_(width < 0 ? kDefaultMinWidth : width),
      minHeight_(height < 0 ? kDefaultMinHeight : height),
      loadStart_(rtc::TimeMillis()) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!window_) {
    RTC_LOG(LS_ERROR) << "failed to create window";
    return;
  }
  // The object holds a reference of its own, so |window_| points to a live object until the
  // destructor drops it.
  g_object_ref_sink(window_);
  gtk_window_set_title(GTK_WINDOW(window_), kTitle);
  gtk_window_set_default_size(GTK_WINDOW(window_), minWidth_, minHeight_);
  const std::string install = getInstallDirectory();
  if (!install.empty()) {
    const std::string icon = install + "/img/icon-enabled.png";
    gtk_window_set_icon_from_file(GTK_WINDOW(window_), icon.c_str(), nullptr);
  }

  overlay_ = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(window_), overlay_);
  placeholder_ = gtk_event_box_new();
  gtk_widget_set_name(placeholder_, "placeholder");
  placeholderLabel_ = gtk_label_new(kPlaceholderText);
  gtk_widget_set_name(placeholderLabel_, "placeholder-text");
  gtk_container_add(GTK_CONTAINER(placeholder_), placeholderLabel_);
  // An overlay child is drawn above the main child, the place startEngine later gives the view, so
  // the placeholder covers the page while it loads.
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), placeholder_);
  gtk_widget_show(overlay_);
  gtk_widget_show(placeholder_);
  // Keeps a gtk_widget_show_all from revealing the text; updatePlaceholder alone decides when it
  // shows.
  gtk_widget_set_no_show_all(placeholderLabel_, TRUE);

  css_ = gtk_css_provider_new();
  // Registered for the whole screen rather than this window, so the destructor has to take it off
  // again.
  gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(window_), GTK_STYLE_PROVIDER(css_),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

  g_signal_connect(window_, "delete-event", G_CALLBACK(&WebKitWindow::OnDelete), this);
  g_signal_connect(window_, "key-press-event", G_CALLBACK(&WebKitWindow::OnKeyPress), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(&WebKitWindow::OnWindowState), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(&WebKitWindow::OnConfigure), this);
  applyTheme();
  setMinimumSize(minWidth_, minHeight_);
}

WebKitWindow::~WebKitWindow() {
  // The timers hold a plain pointer to this object and would otherwise fire after it is freed.
  for (unsigned int* timer : {&redrawTimer_, &stableTimer_, &retryTimer_, &promptTimer_}) stopTimer(timer);
  if (promptDialog_) {
    g_signal_handlers_disconnect_by_data(promptDialog_, this);
    gtk_widget_destroy(promptDialog_);
    promptDialog_ = nullptr;
  }
  if (window_) {
    // Disconnected before being destroyed, so no signal sent on the way down reaches a
    // half-destroyed object; the reference taken in the constructor goes last.
    g_signal_handlers_disconnect_by_data(window_, this);
    if (view_) g_signal_handlers_disconnect_by_data(view_, this);
    gtk_widget_destroy(window_);
    g_object_unref(window_);
  }
  if (css_) {
    gtk_style_context_remove_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css_));
    g_object_unref(css_);
  }
}

// An empty result means there is no place to store data; startEngine then works without files, and
// retry deletes nothing.
std::string WebKitWindow::userDataFolder() {
  const std::string base = platform::UserDataFolder();
  return base.empty() ? std::string() : base + "/harlune";
}

// GLib never gives out id 0, so it stands for no timer, and zeroing the field makes a second stop
// do nothing. Callbacks that end their own timer must zero it too, as g_source_remove complains of
// an unknown id.
void WebKitWindow::stopTimer(unsigned int* id) {
  if (*id) g_source_remove(*id);
  *id = 0;
}

// Runs |fn| at once when there is a view, otherwise keeps it for startEngine, which runs the queue
// in order. The lock stays held during |fn| and is recursive, so |fn| may call methods that take
// it again.
void WebKitWindow::runOnInitialized(std::function<void()> fn) {
  runOnUiThread([this, fn = std::move(fn)] {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (view_) {
      fn();
    } else {
      initializedQueue_.push_back(fn);
    }
  });
}

void WebKitWindow::show(int type) {
  runOnUiThread([this, type] {
    if (type == kActivateAutorun || !window_) return;
    std::lock_guard<std::recursive_mutex> lock(lock_);
    const bool iconified = windowState_ & GDK_WINDOW_STATE_ICONIFIED;
    if (gtk_widget_get_visible(window_) && !iconified) {
      bringToFront();
      return;
    }
    IWebWindow::show(type);
    if (!engineStarted_) {
      // Set first, so that a show arriving while the engine starts doesn't start another.
      engineStarted_ = true;
      startEngine();
    }
  });
}

void WebKitWindow::hide() {
  IWebWindow::hide();
  runOnUiThread([this] {
    if (!window_) return;
    gtk_window_iconify(GTK_WINDOW(window_));
    gtk_widget_hide(window_);
  });
}

void WebKitWindow::close() {
  // Only a window without a parent ends the program; closing a child leaves it running.
  if (!getParent()) postQuit(0);
  IWebWindow::close();
}

void WebKitWindow::setMinimumSize(int width, int height) {
  runOnUiThread([this, width, height] {
    minWidth_ = width;
    minHeight_ = height;
    if (window_) gtk_widget_set_size_request(window_, width, height);
  });
}

void WebKitWindow::navigate(const std::string& address) {
  IWebWindow::navigate(address);
  runOnInitialized([this, address] { webkit_web_view_load_uri(view_, address.c_str()); });
}

void WebKitWindow::postUiMessage(const std::string& json) {
  // Held back until the page has reported ready, since its listeners may not be there before that.
  runOnLoadCompleted([this, json] {
    if (!view_) return;
    // The text travels as a string literal and is parsed in the page, so
    // nothing in it can end the expression early.
    const std::string script =
        "window.chrome.webview.__deliver(JSON.parse(" + Json::valueToQuotedString(json.c_str()) + "));";
    // WebKit finishes the script later, so it gets its own copy of the text, which OnScriptDone
    // frees.
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, &OnScriptDone, new std::string(json));
  });
}

void WebKitWindow::hideOnClose() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  hideOnClose_ = true;
}

void WebKitWindow::enableInspector(bool enabled) {
  runOnUiThread([this, enabled] {
    inspector_ = enabled;
    if (view_) g_object_set(webkit_web_view_get_settings(view_), "enable-developer-extras", enabled, nullptr);
  });
}

void WebKitWindow::setBackgroundColor(const std::string& colour) {
  uint8_t rgba[4];
  if (!parseBackgroundColor(colour, rgba)) {
    RTC_LOG(LS_WARNING) << "background colour refused: " << colour;
    return;
  }
  // The four values are captured by copy because the work may run after |rgba| is gone.
  runOnUiThread([this, r = rgba[0], g = rgba[1], b = rgba[2], a = rgba[3]] {
    background_[0] = r;
    background_[1] = g;
    background_[2] = b;
    background_[3] = a;
    applyPlaceholderStyle();
    if (view_) {
      // GTK colours run from 0 to 1, so a byte of 51 becomes 0.2.
      const GdkRGBA colour = {r / 255.0, g / 255.0, b / 255.0, a / 255.0};
      webkit_web_view_set_background_color(view_, &colour);
    }
  });
}

// Loading ends when the page says so, not when WebKit has fetched it. |loading_| is cleared first,
// because updatePlaceholder hides the placeholder by it and the waiting calls should find isLoaded
// true.
void WebKitWindow::onReady() {
  runOnUiThread([this] {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    RTC_LOG(LS_INFO) << "page reported ready";
    loading_ = false;
    stopTimer(&redrawTimer_);
    updatePlaceholder();
    drainLoadCompleted();
  });
}

void WebKitWindow::applyTheme() {
  runOnUiThread([this] {
    dark_ = themeIsDark(getTheme(), &SystemPrefersDark);
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark_, nullptr);
    applyPlaceholderStyle();
  });
}

void WebKitWindow::applyPlaceholderStyle() {
  if (!css_) return;
  char css[256];
  snprintf(css, sizeof(css),
           "#placeholder { background-color: %s; }\n"
           "#placeholder-text { color: %s; font-size: 18pt; }\n",
           dark_ ? "#000000" : "#efeff4", dark_ ? "#ffffff" : "#000000");
  gtk_css_provider_load_from_data(css_, css, -1, nullptr);
}

void WebKitWindow::wakeUiThread() {
  // The idle call may run after the window is gone; the weak pointer then locks to nothing. GLib
  // calls the last function when it drops the source, run or not, so the pointer is freed either
  // way.
  auto* weak = new std::weak_ptr<IWebWindow>(weak_from_this());
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        if (auto window = static_cast<std::weak_ptr<IWebWindow>*>(data)->lock()) window->processUiQueue();
        return G_SOURCE_REMOVE;
      },
      weak, [](gpointer data) { delete static_cast<std::weak_ptr<IWebWindow>*>(data); });
}

bool WebKitWindow::isLoaded() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return view_ && !loading_;
}

void WebKitWindow::showWindowed() {
  if (!window_) return;
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_decorated(window, TRUE);
  if (windowState_ & GDK_WINDOW_STATE_FULLSCREEN) gtk_window_unfullscreen(window);
  if (windowState_ & GDK_WINDOW_STATE_MAXIMIZED) gtk_window_unmaximize(window);
  gtk_window_deiconify(window);
  gtk_widget_show(window_);
  // Copied, since moving and resizing raise configure events on which trackPlacement overwrites
  // |record_|.
  const WindowRecord stored = record_;
  if (stored.width != 0 && stored.height != 0) {
    // A stored place off every monitor, such as one on a screen since unplugged, is not used, but
    // the size still is.
    if (RectangleOnAMonitor(stored.x, stored.y, stored.width, stored.height)) {
      gtk_window_move(window, stored.x, stored.y);
    }
    gtk_window_resize(window, stored.width, stored.height);
  } else {
    // The minimum size raises it.
    gtk_window_resize(window, 1, 1);
  }
}

void WebKitWindow::showMaximized() {
  if (!window_) return;
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_decorated(window, TRUE);
  if (windowState_ & GDK_WINDOW_STATE_FULLSCREEN) gtk_window_unfullscreen(window);
  gtk_window_deiconify(window);
  gtk_window_maximize(window);
  gtk_widget_show(window_);
}

void WebKitWindow::showKiosk() {
  if (!window_) return;
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (windowState_ & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_ICONIFIED) || !gtk_widget_get_visible(window_)) {
    showWindowed();
  }
  // The frame stays off until showWindowed or showMaximized puts it back.
  gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
  gtk_window_fullscreen(GTK_WINDOW(window_));
}

void WebKitWindow::bringToFront() {
  if (window_) gtk_window_present(GTK_WINDOW(window_));
}

void WebKitWindow::applyZoom() {
  // |record_.zoom| is read when the call runs, so a waiting call applies the latest value.
  runOnInitialized([this] { webkit_web_view_set_zoom_level(view_, record_.zoom); });
}

void WebKitWindow::applyHWAState() {
  runOnUiThread([this] {
    engineStarted_ = false;
    show(kActivateSettings);
  });
}

void WebKitWindow::startEngine() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // A rebuild replaces the view; its handlers go first, so the dying view can't report a failure
  // or a load to this window.
  if (view_) {
    g_signal_handlers_disconnect_by_data(view_, this);
    gtk_widget_destroy(GTK_WIDGET(view_));
    view_ = nullptr;
  }
  const std::string data = userDataFolder();
  // Without a data folder the web data is kept in memory and lost at exit.
  WebKitWebsiteDataManager* manager =
      data.empty() ? webkit_website_data_manager_new_ephemeral()
                   : webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                                     (data + "/cache").c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Injected at document start, so window.chrome.webview exists before the page's own scripts run;
  // frames inside the page don't get it.
  WebKitUserScript* shim =
      webkit_user_script_new(kPageShim, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, shim);
  webkit_user_script_unref(shim);
  webkit_user_content_manager_register_script_message_handler(content, kMessageHandlerName);
  // The signal's detail and the page script both spell "kelvaron", so kMessageHandlerName has to
  // be the same word.
  g_signal_connect(content, "script-message-received::kelvaron",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, WebKitWindow* self) {
                     JSCValue* value = webkit_javascript_result_get_js_value(result);
                     const bool is_string = jsc_value_is_string(value);
                     std::string text;
                     if (is_string) {
                       char* chars = jsc_value_to_string(value);
                       text = chars ? chars : "";
                       g_free(chars);
                     }
                     self->onPageMessage(is_string, text);
                   }),
                   this);

  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(context);
  g_object_unref(content);

  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  g_object_set(settings, "enable-javascript", TRUE, "enable-developer-extras", inspector_, nullptr);
  // 2 turns hardware acceleration off and 1 always on; any other value leaves WebKit's setting as
  // it is.
  const int hwa = getDefaultHWAState();
  if (hwa == 2) {
    RTC_LOG(LS_INFO) << "forcing hardware acceleration off";
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  } else if (hwa == 1) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
  }
  const GdkRGBA colour = {background_[0] / 255.0, background_[1] / 255.0, background_[2] / 255.0,
                          background_[3] / 255.0};
  webkit_web_view_set_background_color(view_, &colour);
  // Set before the zoom signal is connected, so onZoomChanged doesn't hear of it.
  webkit_web_view_set_zoom_level(view_, record_.zoom);

  g_signal_connect(view_, "notify::title", G_CALLBACK(+[](WebKitWebView* view, GParamSpec*, WebKitWindow* self) {
                     const char* title = webkit_web_view_get_title(view);
                     if (title && *title) gtk_window_set_title(GTK_WINDOW(self->window_), title);
                   }),
                   this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, WebKitWindow* self) {
                     // Only the start is used; the end of loading comes through onReady.
                     if (event == WEBKIT_LOAD_STARTED) self->startLoading();
                   }),
                   this);
  g_signal_connect(view_, "notify::zoom-level",
                   G_CALLBACK(+[](WebKitWebView*, GParamSpec*, WebKitWindow* self) { self->onZoomChanged(); }), this);
  g_signal_connect(view_, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, WebKitWindow* self) {
                     const char* name = reason == WEBKIT_WEB_PROCESS_CRASHED ? "WEB_PROCESS_CRASHED"
                                        : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                                            ? "WEB_PROCESS_EXCEEDED_MEMORY_LIMIT"
                                            : "WEB_PROCESS_TERMINATED_BY_API";
                     self->onProcessFailed(name);
                   }),
                   this);
  g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, WebKitWindow* self) { self->close(); }), this);
  g_signal_connect(view_, "permission-request",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* request, WebKitWindow*) -> gboolean {
                     // Reading the clipboard is granted without asking;
                     // every other request keeps WebKit's own handling.
                     if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) {
                       webkit_permission_request_allow(request);
                       return TRUE;
                     }
                     return FALSE;
                   }),
                   this);

  gtk_container_add(GTK_CONTAINER(overlay_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  RTC_LOG(LS_INFO) << "created web view (WebKitGTK " << webkit_get_major_version() << "."
                   << webkit_get_minor_version() << "." << webkit_get_micro_version() << ")";

  // |view_| is set by now, so anything a queued call passes to runOnInitialized on this thread
  // need not join the queue again.
  while (!initializedQueue_.empty()) {
    std::function<void()> fn = initializedQueue_.front();
    fn();
    initializedQueue_.pop_front();
  }
  const std::string page = address();
  if (!page.empty()) {
    stopTimer(&stableTimer_);
    // If the engine lasts this long, the failures before it no longer count; onProcessFailed stops
    // the timer, so a quick failure keeps the count.
    stableTimer_ = AddTimer(kStableTimerMs, this, [](WebKitWindow* self) {
      RTC_LOG(LS_INFO) << "resetting reinitialization count";
      std::lock_guard<std::recursive_mutex> lock(self->lock_);
      self->retryCount_ = 0;
      self->stableTimer_ = 0;
      return false;
    });
    // The rebuild counts as done before the page loads: a failure from here on may get another
    // retry, while one before it quits.
    reinitializing_ = false;
    navigate(page);
  }
  RTC_LOG(LS_INFO) << "finished initializing web view";
}

void WebKitWindow::startLoading() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // A further load start during the same wait keeps |loadStart_|, so it doesn't postpone the
  // placeholder's text.
  if (loading_ && redrawTimer_) return;
  loading_ = true;
  loadStart_ = rtc::TimeMillis();
  stopTimer(&redrawTimer_);
  // Repeats because no event tells when the delay is over; onReady stops it.
  redrawTimer_ = AddTimer(kRedrawTimerMs, this, [](WebKitWindow* self) {
    self->updatePlaceholder();
    return true;
  });
  updatePlaceholder();
}

void WebKitWindow::updatePlaceholder() {
  if (!placeholder_) return;
  if (!loading_) {
    gtk_widget_hide(placeholder_);
    return;
  }
  gtk_widget_show(placeholder_);
  // The text only when loading takes noticeably long.
  gtk_widget_set_visible(placeholderLabel_, rtc::TimeMillis() - loadStart_ > kPlaceholderDelayMs);
}

void WebKitWindow::onZoomChanged() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (!view_) return;
  const double zoom = webkit_web_view_get_zoom_level(view_);
  const double clamped = clampZoom(zoom);
  // The nested call gets a value that clamping no longer changes, so it stores that value and the
  // recursion ends there.
  if (clamped != zoom) {
    // Raises the notice again, with the value to keep.
    webkit_web_view_set_zoom_level(view_, clamped);
    return;
  }
  record_.zoom = zoom;
}

void WebKitWindow::onPageMessage(bool is_string, const std::string& text) {
  if (!is_string) {
    RTC_LOG(LS_WARNING) << "page message that is not a string ignored";
    return;
  }
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  if (!uri || !sameOrigin(uri, address())) {
    // Only the UI's own page may command the program; a page the view
    // was led to elsewhere may not.
    RTC_LOG(LS_WARNING) << "page message from another origin ignored";
    return;
  }
  deliverPageMessage(text);
}

void WebKitWindow::onProcessFailed(const char* reason) {
  RTC_LOG(LS_ERROR) << "web process failed with " << reason;
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // The count is compared before retry raises it: with a limit of 3, counts 0 to 3 each get a
  // rebuild and a failure at 4 quits.
  if (retryCount_ > kMaxRetries) {
    RTC_LOG(LS_ERROR) << "multiple failures in a row, exiting";
    postQuit(1);
    return;
  }
  // The engine failed again before its rebuild finished, so no further try is made.
  if (reinitializing_) {
    RTC_LOG(LS_ERROR) << "exiting for web view failure";
    postQuit(1);
    return;
  }
  RTC_LOG(LS_ERROR) << "reinitializing with retry count at " << retryCount_;
  // Stopped so that the count isn't reset while a retry is pending.
  stopTimer(&stableTimer_);
  stopTimer(&retryTimer_);
  // Rebuilding destroys the view, so it waits for a timer instead of running inside that view's
  // own signal; a second failure before then restarts the wait and still gives one rebuild.
  retryTimer_ = AddTimer(kRetryTimerMs, this, [](WebKitWindow* self) {
    self->retryTimer_ = 0;
    self->retry();
    return false;
  });
}

void WebKitWindow::retry() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  RTC_LOG(LS_INFO) << "retrying initialization";
  reinitializing_ = true;
  ++retryCount_;
  const std::string data = userDataFolder();
  if (!data.empty()) deleteFolder(data.c_str());
  startEngine();
}

void WebKitWindow::trackPlacement() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // In kiosk mode the record keeps the placement from before it, and until a view exists early
  // size events don't replace the recorded one.
  if (record_.kiosk || !view_ || !window_) return;
  if (windowState_ & GDK_WINDOW_STATE_MAXIMIZED) {
    // Only the flag changes: a window of 500 by 700 at 10, 20 keeps those numbers while maximized,
    // and showWindowed goes back to them.
    record_.maximized = true;
    return;
  }
  if (windowState_ & (GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN)) return;
  if (!gtk_widget_get_visible(window_)) return;
  record_.maximized = false;
  gtk_window_get_position(GTK_WINDOW(window_), &record_.x, &record_.y);
  gtk_window_get_size(GTK_WINDOW(window_), &record_.width, &record_.height);
}

int WebKitWindow::OnDelete(GtkWidget*, void*, WebKitWindow* self) {
  // Read in a block of its own, so the lock is released before hide or close runs.
  bool hide;
  {
    std::lock_guard<std::recursive_mutex> lock(self->lock_);
    hide = self->hideOnClose_;
  }
  if (hide) {
    self->hide();
  } else {
    self->close();
  }
  // TRUE stops GTK from destroying the window, whose life this object decides.
  return TRUE;
}

int WebKitWindow::OnKeyPress(GtkWidget*, void* event, WebKitWindow* self) {
  if (static_cast<GdkEventKey*>(event)->keyval != GDK_KEY_F11) return FALSE;
  self->toggleKiosk();
  return TRUE;
}

int WebKitWindow::OnWindowState(GtkWidget*, void* event, WebKitWindow* self) {
  // Stored before trackPlacement, which decides by it.
  self->windowState_ = static_cast<GdkEventWindowState*>(event)->new_window_state;
  self->trackPlacement();
  return FALSE;
}

int WebKitWindow::OnConfigure(GtkWidget*, void*, WebKitWindow* self) {
  self->trackPlacement();
  return FALSE;
}

std::shared_ptr<IWebWindow> createWebWindow(int width, int height) {
  if (!gdk_display_get_default()) return nullptr;
  // Shared from the start, because wakeUiThread takes a weak pointer to the object.
  auto window = std::make_shared<WebKitWindow>(width, height);
  if (!window->valid()) return nullptr;
#ifdef NDEBUG
  window->enableInspector(false);
#else
  window->enableInspector(true);
#endif
  registerWebWindow(window);
  return window;
}
