// DPF's CLAP wrapper with its entry point renamed: the exported clap_entry
// is clap_guard.cpp's, which hands the host DPF's plugins behind a guard.
#include "dpf_exports.h"
#define clap_entry sorvane_dpf_clap_entry
#include "DistrhoPluginMain.cpp"
