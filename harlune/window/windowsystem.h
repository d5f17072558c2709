#ifndef HARLUNE_WINDOW_WINDOWSYSTEM_H_
#define HARLUNE_WINDOW_WINDOWSYSTEM_H_

// Opens the display for the windows, the prompts and the tray. False when
// there is none: the program then runs without them.
//
// Thread: the UI thread, once, before its main loop runs.
bool initWindowSystem();

#endif  // HARLUNE_WINDOW_WINDOWSYSTEM_H_
