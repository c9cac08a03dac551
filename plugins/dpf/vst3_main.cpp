// DPF's VST3 wrapper, exporting only what its module-definition file names.
#include "dpf_exports.h"
#include "DistrhoPluginMain.cpp"
