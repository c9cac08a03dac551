// Included by the files that compile DPF's wrapper sources. On Windows the
// module-definition file (DPF's utils/symbols/<format>.def) names a
// plugin's exports; DPF's own dllexport marks would add more (DllMain, the
// renamed CLAP entry), so they are turned into plain extern "C"
// declarations.
#ifndef SORVANE_DPF_EXPORTS_H
#define SORVANE_DPF_EXPORTS_H

#include "DistrhoDefines.h"

#ifdef _WIN32
#  undef DISTRHO_PLUGIN_EXPORT
#  define DISTRHO_PLUGIN_EXPORT extern "C"
#  define CLAP_EXPORT
#endif

#endif  // SORVANE_DPF_EXPORTS_H
