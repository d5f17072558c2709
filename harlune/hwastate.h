#ifndef HARLUNE_HWASTATE_H_
#define HARLUNE_HWASTATE_H_

// The web view's hardware-acceleration mode, process-wide: 0 automatic,
// 1 on, 2 off. Loaded from "ui_hwa" at start-up, changed by the command
// words (directly or forwarded by a later instance).
//
// Thread: any; the value is atomic.

// Sets the mode; with |persist| also writes "ui_hwa". Setting the current
// mode does nothing at all.
void setDefaultHWAState(int state, bool persist);
int getDefaultHWAState();

#endif  // HARLUNE_HWASTATE_H_
