// Writes the bundle's manifest.ttl and sorvane.ttl from the port tables in
// ports.h, the same tables the plugin binary is compiled with, and the
// version from sorvane.h.
//
// Usage: lv2_ttl_gen OUTPUT_DIR BINARY_FILE_NAME
#include <cstdio>
#include <string>

#include "ports.h"

namespace {

using namespace sorvane_lv2;

// A Turtle decimal literal: always with a fractional part, so that it is read
// as a number with a fraction and not as an integer.
std::string decimal(float value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(value));
    std::string s = text;
    if (s.find_first_of(".e") == std::string::npos)
        s += ".0";
    return s;
}

const char* channelDesignation(const Variant& variant, uint8_t channel)
{
    if (variant.channels == 1)
        return "pg:center";
    return channel == 0 ? "pg:left" : "pg:right";
}

void writeRange(FILE* f, const ControlRange& range)
{
    std::fprintf(f, "\t\tlv2:default %s ;\n\t\tlv2:minimum %s ;\n\t\tlv2:maximum %s ;\n",
                 decimal(range.defaultValue).c_str(), decimal(range.minimum).c_str(), decimal(range.maximum).c_str());
}

void writePort(FILE* f, const Variant& variant, uint32_t index)
{
    const Port& port = variant.ports[index];
    const char* types = "";
    switch (port.role) {
    case Role::AudioIn:
        types = "lv2:AudioPort , lv2:InputPort";
        break;
    case Role::AudioOut:
        types = "lv2:AudioPort , lv2:OutputPort";
        break;
    case Role::Semitones:
    case Role::Level:
    case Role::Enabled:
        types = "lv2:ControlPort , lv2:InputPort";
        break;
    case Role::Latency:
        types = "lv2:ControlPort , lv2:OutputPort";
        break;
    }
    std::fprintf(f, "\t[\n\t\ta %s ;\n\t\tlv2:index %u ;\n\t\tlv2:symbol \"%s\" ;\n", types, index, port.symbol);
    switch (port.role) {
    case Role::AudioIn:
    case Role::AudioOut:
        std::fprintf(f, "\t\tpg:group <%s> ;\n\t\tlv2:designation %s ;\n",
                     port.role == Role::AudioIn ? variant.inputGroup : variant.outputGroup,
                     channelDesignation(variant, port.channel));
        break;
    case Role::Semitones:
        writeRange(f, kSemitonesRange);
        std::fprintf(f, "\t\tunits:unit units:semitone12TET ;\n");
        break;
    case Role::Level:
        writeRange(f, kLevelRange);
        std::fprintf(f, "\t\tunits:unit units:coef ;\n");
        break;
    case Role::Enabled:
        writeRange(f, kEnabledRange);
        std::fprintf(f, "\t\tlv2:designation lv2:enabled ;\n\t\tlv2:portProperty lv2:toggled ;\n");
        break;
    case Role::Latency:
        // lv2:reportsLatency is for hosts older than the latency designation.
        std::fprintf(f,
                     "\t\tlv2:designation lv2:latency ;\n"
                     "\t\tlv2:portProperty lv2:reportsLatency , lv2:integer , pprops:notOnGUI ;\n"
                     "\t\tlv2:minimum 0 ;\n\t\tlv2:maximum %d ;\n"
                     "\t\tunits:unit units:frame ;\n",
                     static_cast<int>(kMaxLatencyFrames));
        break;
    }
    std::fprintf(f, "\t\tlv2:name \"%s\"\n\t]", port.name);
}

void writeGroup(FILE* f, const Variant& variant, bool input)
{
    std::fprintf(f, "<%s>\n\ta %s , %s ;\n\tlv2:symbol \"%s\" ;\n", input ? variant.inputGroup : variant.outputGroup,
                 variant.channels == 1 ? "pg:MonoGroup" : "pg:StereoGroup", input ? "pg:InputGroup" : "pg:OutputGroup",
                 input ? "in" : "out");
    if (!input)
        std::fprintf(f, "\tpg:source <%s> ;\n", variant.inputGroup);
    std::fprintf(f, "\trdfs:label \"%s\" .\n\n", input ? "Input" : "Output");
}

void writePlugin(FILE* f, const Variant& variant)
{
    writeGroup(f, variant, true);
    writeGroup(f, variant, false);
    std::fprintf(f,
                 "<%s>\n"
                 "\ta lv2:Plugin , lv2:PitchPlugin ;\n"
                 "\tdoap:name \"%s\" ;\n"
                 "\tdoap:license <http://opensource.org/licenses/MIT> ;\n"
                 "\tlv2:minorVersion %d ;\n"
                 "\tlv2:microVersion %d ;\n"
                 "\trdfs:comment \"Moves the pitch by up to 12 semitones up or down, in "
                 "fractions of a semitone, keeping the duration. The output lags the input by "
                 "160 ms, reported on the latency port.\" ;\n"
                 "\tlv2:optionalFeature lv2:hardRTCapable ;\n"
                 "\tpg:mainInput <%s> ;\n"
                 "\tpg:mainOutput <%s> ;\n"
                 "\tlv2:port\n",
                 variant.uri, variant.name, SORVANE_VERSION_MINOR, SORVANE_VERSION_PATCH, variant.inputGroup,
                 variant.outputGroup);
    for (uint32_t i = 0; i < variant.portCount; ++i) {
        writePort(f, variant, i);
        std::fprintf(f, i + 1 < variant.portCount ? " ,\n" : " .\n");
    }
}

bool writeFile(const std::string& path, const char* binary, bool manifest)
{
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) {
        std::fprintf(stderr, "lv2_ttl_gen: cannot write %s\n", path.c_str());
        return false;
    }
    std::fprintf(f, "# Generated by lv2_ttl_gen from plugins/lv2/ports.h; do not edit.\n\n");
    if (manifest) {
        std::fprintf(f, "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
                        "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n\n");
        for (const Variant& variant : kVariants) {
            std::fprintf(f,
                         "<%s>\n\ta lv2:Plugin ;\n\tlv2:binary <%s> ;\n"
                         "\trdfs:seeAlso <sorvane.ttl> .\n\n",
                         variant.uri, binary);
        }
    } else {
        std::fprintf(f, "@prefix doap: <http://usefulinc.com/ns/doap#> .\n"
                        "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
                        "@prefix pg: <http://lv2plug.in/ns/ext/port-groups#> .\n"
                        "@prefix pprops: <http://lv2plug.in/ns/ext/port-props#> .\n"
                        "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
                        "@prefix units: <http://lv2plug.in/ns/extensions/units#> .\n\n");
        for (const Variant& variant : kVariants) {
            writePlugin(f, variant);
            std::fprintf(f, "\n");
        }
    }
    const bool ok = std::ferror(f) == 0;
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: lv2_ttl_gen OUTPUT_DIR BINARY_FILE_NAME\n");
        return 2;
    }
    const std::string dir = argv[1];
    const bool ok = writeFile(dir + "/manifest.ttl", argv[2], true) && writeFile(dir + "/sorvane.ttl", argv[2], false);
    return ok ? 0 : 1;
}
