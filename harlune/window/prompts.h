#ifndef HARLUNE_WINDOW_PROMPTS_H_
#define HARLUNE_WINDOW_PROMPTS_H_

#include <string>
#include <vector>

// What the page's native message boxes show and answer, apart from the
// toolkit that draws them.
//
// Thread: any; pure functions.

// One prompt the page asked for. An empty button text means no such
// button; a time-out of 0 or less means none.
struct PromptRequest {
  std::string message;
  int timeoutMs = 0;
  std::string title;
  std::string group;
  std::string yes;
  std::string no;
  std::string maybe;
  bool urgent = false;
};

// The buttons, in order, and which one Escape chooses (-1: none).
struct PromptButtons {
  std::vector<std::string> labels;
  int cancelIndex = -1;
};

// Yes, no and maybe texts that are set, in that order; a lone "OK" when
// none is (it then counts as the yes text). With two or three buttons
// Escape chooses the last.
PromptButtons promptButtons(const PromptRequest& request);

// The answer's message type: "promptsYes" when |chosen| (the chosen
// button's label, null when the prompt was cancelled) equals the set yes
// text, else "promptsNo" for the set no text, else "promptsMaybe".
std::string promptAnswer(const PromptRequest& request, const std::string* chosen);

// The page message carrying |answer| for |group|:
// {"data":{"cbGuid":<group>},"type":<answer>} and a line feed.
std::string promptAnswerMessage(const std::string& answer, const std::string& group);

#endif  // HARLUNE_WINDOW_PROMPTS_H_
