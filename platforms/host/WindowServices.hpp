// What the dialogs ask of the desktop for their own windows: foreground and topmost (EWMH),
// the named bells of the beep kinds (XKB) and window outlines (X Shape). Windows are named by
// their native X window id as the toolkit reports it; Xlib stays in x11/WindowServices.cpp.
#pragma once

#include <string>
#include <vector>

struct _XDisplay;  // Xlib's connection, as the toolkit holds it

namespace Host {

using NativeWindow = unsigned long;

// Asks the window manager to activate `window` (_NET_ACTIVE_WINDOW, as a user's click would),
// and raises it.
void BringToForeground(NativeWindow window);

// Asks the window manager to leave the keyboard focus where it is when it maps `window`
// (_NET_WM_USER_TIME 0): for a window the program opens by itself while the user may be typing
// elsewhere. Made on `toolkit`, the connection that sent the window's map request, before that
// connection is flushed, so the request reaches the server right behind the map request and
// the manager reads it when it takes the window over. Asking for the property's name is a
// round trip, which would flush the map request ahead: a call without a window does only that,
// before the window is made, and the connection remembers the name for the call that follows.
void LeaveFocusWhenMapped(_XDisplay* toolkit, NativeWindow window);

// Keeps `window` above all other windows or lets it go back to the normal layer
// (_NET_WM_STATE_ABOVE). A window the manager does not manage yet gets the state in its
// property, which the manager reads when it maps the window; a managed one is asked by
// client message, so the change also works while it is shown.
void SetTopmost(NativeWindow window, bool topmost);

// The sounds of the beep kinds, by their Windows values.
enum class Sound : unsigned {
  Ok = 0x00,
  Hand = 0x10,
  Question = 0x20,
  Exclamation = 0x30,
  Asterisk = 0x40,
};

// The bell name of a sound: "vantrell.ok", "vantrell.hand", "vantrell.question",
// "vantrell.exclamation" or "vantrell.asterisk"; any other value is the Ok sound's.
std::string SoundName(unsigned sound);

// Rings the XKB bell named for `sound` (any other value rings the Ok bell), so a desktop
// that maps bell names to sounds can tell the kinds apart.
void PlaySound(unsigned sound);

// One rectangle of a window outline, in window pixels.
struct ShapeRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// A 1-bit mask: `height` rows of (width + 7) / 8 bytes each; bit x of a row is bit x % 8 of
// byte x / 8, least significant bit first; set bits are inside the window.
struct ShapeMask {
  const unsigned char* bits = nullptr;
  int width = 0;
  int height = 0;
};

// How many rectangles the outline is handed to the server in at a time.
constexpr int kShapeChunk = 2000;

// The mask's runs of set bits, one rectangle of height 1 each, row by row, in chunks of at
// most kShapeChunk rectangles (no chunk for a mask without set bits).
std::vector<std::vector<ShapeRect>> MaskRegionChunks(const ShapeMask& mask);

// Sets the window's outline to the union of the mask's runs: the first chunk replaces the
// outline, each further one is joined to it. A mask without set bits gives an empty outline.
void SetWindowShape(NativeWindow window, const ShapeMask& mask);

// Makes the window rectangular again.
void ClearWindowShape(NativeWindow window);

}  // namespace Host
