// DPF's JACK wrapper with its main() renamed: the program's main() is
// jack_main.cpp's, which reads the command line first.
#include "dpf_exports.h"
#define main sorvane_dpf_jack_main
#include "DistrhoPluginMain.cpp"
