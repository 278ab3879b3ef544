// GDK's X11 side and Xlib without Xlib's macros that clash with our names.
#pragma once

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>

#undef Status
#undef Bool
#undef None
