// console.h: what the front ends of both programs (bresk and bresk-pack)
// share with the system around them: the process set up as both need it, a
// line to standard error, and the command line's arguments.
#pragma once

#include <string>
#include <vector>

// One allocation arena for every thread (glibc), and standard output and
// error in binary mode (Windows): called first in main.
void set_up_process();

// `text` and a line break on standard error, at once; on a Windows console
// in its wide form, so that names in any language read right.
void print_line(const std::string& text);

// The arguments, each as UTF-8: on Windows from the wide command line,
// which holds every name, where the narrow one holds only what the ANSI
// code page can spell.
std::vector<std::string> command_line(int argc, char** argv);
