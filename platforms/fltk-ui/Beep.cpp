// Beep kinds to the desktop's named bells.
#include "platforms/fltk-ui/Beep.hpp"

#include <FL/fl_ask.H>

#include "platforms/host/WindowServices.hpp"

namespace FLTK {

// Maps a toolkit beep kind to the host's named sound as an unsigned value; any kind not listed
// below, including unknown numbers, gets the plain Ok sound.
unsigned beep_sound(int type) {
  switch (type) {
    case FL_BEEP_MESSAGE: return static_cast<unsigned>(Host::Sound::Asterisk);
    case FL_BEEP_ERROR: return static_cast<unsigned>(Host::Sound::Question);
    case FL_BEEP_QUESTION: return static_cast<unsigned>(Host::Sound::Exclamation);
    case FL_BEEP_PASSWORD: return static_cast<unsigned>(Host::Sound::Hand);
    default: return static_cast<unsigned>(Host::Sound::Ok);
  }
}

// Looks the sound up through beep_sound and hands its number to the host layer to play.
void play_beep(int type) { Host::PlaySound(beep_sound(type)); }

}  // namespace FLTK
