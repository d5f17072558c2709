// The web window's native prompts: GTK message dialogs owned by the
// window, one open at a time, answered to the page by group id.

#include <gtk/gtk.h>

#include "harlune/window/webkitwindow.h"
#include "rtc/logging.h"

namespace {

constexpr char kProductName[] = "Kelvaron";

}  // namespace

void WebKitWindow::showAlert(const std::string& message, int timeout_ms, const std::string& title,
                             const std::string& group) {
  PromptRequest request;
  request.message = message;
  request.timeoutMs = timeout_ms;
  request.title = title;
  request.group = group;
  // The lone button counts as yes, so pressing it answers "promptsYes"; a time-out answers
  // "promptsMaybe".
  request.yes = "OK";
  showTaskDialog(request);
}

void WebKitWindow::showConfirm(const ConfirmPopup& popup) {
  showTaskDialog(PromptRequest{popup.msg, popup.timeout, popup.title, popup.groupId, popup.yesText, popup.noText,
                               popup.maybeText, popup.isUrgent});
}

void WebKitWindow::clearNativeAlert(const std::string& group) {
  runOnUiThread([this, group] {
    // A late call for a group whose prompt was already replaced or answered leaves the open one
    // alone.
    if (promptDialog_ && promptGroup_ == group) cancelPrompt();
  });
}

void WebKitWindow::showTaskDialog(const PromptRequest& request) {
  runOnUiThread([this, request] {
    // The open one closes first and its group hears "maybe".
    if (promptDialog_) cancelPrompt();
    if (!window_) return;
    const PromptButtons buttons = promptButtons(request);
    // "%s" keeps percent signs in the page's message from being read as a format.
    GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_OTHER,
                                               GTK_BUTTONS_NONE, "%s", request.message.c_str());
    if (!dialog) {
      RTC_LOG(LS_ERROR) << "Failed to create message dialog";
      return;
    }
    gtk_window_set_title(GTK_WINDOW(dialog), request.title.empty() ? kProductName : request.title.c_str());
    for (size_t i = 0; i < buttons.labels.size(); ++i) {
      // The response id is the label's index; GTK's own ids are negative, so finishPrompt can tell
      // the two apart.
      gtk_dialog_add_button(GTK_DIALOG(dialog), buttons.labels[i].c_str(), static_cast<int>(i));
    }
    promptDialog_ = dialog;
    promptGroup_ = request.group;
    promptRequest_ = request;
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* dialog, int response, WebKitWindow* self) {
                       self->finishPrompt(GTK_WIDGET(dialog), response);
                     }),
                     this);
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
    if (request.timeoutMs > 0) {
      promptTimer_ = g_timeout_add(
          static_cast<guint>(request.timeoutMs),
          [](gpointer data) -> gboolean {
            auto* self = static_cast<WebKitWindow*>(data);
            // The source ends with this callback, so its id is forgotten first and finishPrompt
            // doesn't remove it a second time.
            self->promptTimer_ = 0;
            if (self->promptDialog_) self->cancelPrompt();
            return G_SOURCE_REMOVE;
          },
          this);
    }
  });
}

// GTK_RESPONSE_CANCEL is kept apart from Escape: with "Yes" and "No", Escape gives index 1 and
// "promptsNo", while a time-out, a cleared group or a newer prompt gives "promptsMaybe".
void WebKitWindow::cancelPrompt() {
  if (promptDialog_) finishPrompt(promptDialog_, GTK_RESPONSE_CANCEL);
}

void WebKitWindow::finishPrompt(GtkWidget* dialog, int response) {
  if (dialog != promptDialog_) return;
  stopTimer(&promptTimer_);
  // Copied, because the answer is worked out after the open prompt's state is given up.
  const PromptRequest request = promptRequest_;
  const PromptButtons buttons = promptButtons(request);
  // The prompt is marked closed and its handlers are gone before the widget is destroyed, so
  // nothing raised on the way can answer it twice.
  promptDialog_ = nullptr;
  promptGroup_.clear();
  g_signal_handlers_disconnect_by_data(dialog, this);
  gtk_widget_destroy(dialog);

  // Escape (or the window manager's close) chooses the cancel button when
  // there is one; otherwise the prompt counts as cancelled.
  if (response == GTK_RESPONSE_DELETE_EVENT && buttons.cancelIndex >= 0) response = buttons.cancelIndex;
  const std::string* chosen = nullptr;
  // An id outside the labels leaves |chosen| null, which promptAnswer takes as cancelled.
  if (response >= 0 && response < static_cast<int>(buttons.labels.size())) chosen = &buttons.labels[response];
  const std::string answer = promptAnswer(request, chosen);
  RTC_LOG(LS_INFO) << "prompt answered " << answer;
  // Without a group the page can't match an answer to its prompt, so none is sent.
  if (!request.group.empty()) postUiMessage(promptAnswerMessage(answer, request.group));
}
