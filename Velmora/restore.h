// Bringing a save back: --restore is a switch whose source is a save instead of a variant. It finds
// the save through the saves module and puts it in place through the switch, with every guarantee of
// a switch; the save itself stays. It stands on both, and neither stands on it.
#ifndef VELMORA_RESTORE_H
#define VELMORA_RESTORE_H

#include "material_switch.h"

// Puts a copy of a save in place of the active file, as a switch puts a variant there: the save
// named `save` ("Orbanex.mtl.2.bak", also with "./" in front), which must be a file of its own in the
// working directory, or with nullptr the newest one that can be brought back, that with the highest
// number. The save stays.
SwitchOutcome restore_save(const char *save);

#endif
