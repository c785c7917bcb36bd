// The system sounds of the toolkit's beep kinds, played through the host layer's named bells.
#pragma once

namespace FLTK {

// Plays the system sound of a beep kind; defined by the platform's user interface.
void beep(int type);

// The sound of a beep kind by its Windows value: FL_BEEP_MESSAGE the asterisk, FL_BEEP_ERROR
// the question, FL_BEEP_QUESTION the exclamation, FL_BEEP_PASSWORD the hand, any other kind
// the plain Ok sound.
unsigned beep_sound(int type);

// Plays the sound of `type`; the user interface's FLTK::beep calls this.
void play_beep(int type);

}  // namespace FLTK
