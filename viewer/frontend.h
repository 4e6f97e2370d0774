// The program's entry: command line, choice of action, exit status.
#pragma once

int KaruvisMain(int argc, char** argv);
