/*
 * Turns a prompt's texts into an ordered button list and maps the chosen label back to the page's
 * answer, with nothing of the toolkit involved.
 */
#include "harlune/window/prompts.h"

#include <json/value.h>

#include "harlune/managers/pagemessagehandler.h"

namespace {

constexpr char kOk[] = "OK";

}  // namespace

PromptButtons promptButtons(const PromptRequest& request) {
  PromptButtons buttons;
  for (const std::string* text : {&request.yes, &request.no, &request.maybe}) {
    if (!text->empty()) buttons.labels.push_back(*text);
  }
  if (buttons.labels.empty()) buttons.labels.push_back(kOk);
  // "Yes" and "Later" give two labels and index 1; a lone button leaves -1.
  if (buttons.labels.size() >= 2) buttons.cancelIndex = static_cast<int>(buttons.labels.size()) - 1;
  return buttons;
}

std::string promptAnswer(const PromptRequest& request, const std::string* chosen) {
  if (!chosen) return "promptsMaybe";
  const bool no_buttons = request.yes.empty() && request.no.empty() && request.maybe.empty();
  const std::string& yes = no_buttons ? std::string(kOk) : request.yes;
  // Yes is compared first, so equal yes and no texts answer "promptsYes".
  if (!yes.empty() && *chosen == yes) return "promptsYes";
  if (!request.no.empty() && *chosen == request.no) return "promptsNo";
  return "promptsMaybe";
}

std::string promptAnswerMessage(const std::string& answer, const std::string& group) {
  Json::Value data(Json::objectValue);
  data["cbGuid"] = group;
  return pageMessage(answer, data);
}
