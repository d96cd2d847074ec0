// The command-line forms, for shortcuts and scripts: a switch at once, the status of the active
// file, the saves, a restore, the version and the help. It stands on every module below the entry
// routine, and none stands on it.
#ifndef VELMORA_COMMAND_LINE_H
#define VELMORA_COMMAND_LINE_H

// What run_form gives where the arguments name no form, and the dialogue is to run.
inline constexpr int NO_FORM = -1;

// Runs the form that the first argument names, and gives its exit status. An argument that looks
// like an option, or a bare word that names nothing here, is refused; anything else (no argument, a
// file dropped on the program, a file of this folder) leaves the dialogue to run: NO_FORM.
int run_form(int argc, char **argv);

#endif
