/*
 * Uses the GTK initialiser that reports failure instead of ending the program.
 */
#include "harlune/window/windowsystem.h"

#include <gtk/gtk.h>

bool initWindowSystem() { return gtk_init_check(nullptr, nullptr); }
