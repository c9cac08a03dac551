// The CLAP entry point of the Sorvane plugins: DPF's CLAP wrapper (compiled
// in clap_main.cpp with its entry renamed sorvane_dpf_clap_entry) behind a
// thin layer that makes two host mistakes harmless.
//
// - A parameter event or call with an id the plugin does not have: DPF 1.6
//   writes such an event's value outside its parameter cache. The layer
//   drops those events from the queues given to process() and
//   params.flush(), and refuses those ids in params.get_info(),
//   get_value(), value_to_text() and text_to_value().
// - A host without the latency extension: DPF calls its latency callback
//   all the same when the latency changes. The layer gives DPF a host
//   whose get_extension() answers with a callback that does nothing.
//
// Everything else is DPF's own function, called with DPF's own instance
// data: the wrapped plugin and host keep the originals' plugin_data and
// host_data.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#define clap_entry sorvane_dpf_clap_entry
#include "clap/entry.h"
#include "clap/ext/latency.h"
#include "clap/ext/params.h"
#include "clap/plugin-factory.h"
#undef clap_entry

namespace {

struct Guard {
    clap_plugin_t plugin;  // what the host sees; first member
    clap_host_t host;      // what DPF sees
    const clap_host_t* realHost;
    const clap_plugin_t* inner;
    const clap_plugin_params_t* innerParams;
    clap_plugin_params_t params;
};

Guard* guardOf(const clap_plugin_t* plugin) { return reinterpret_cast<Guard*>(const_cast<clap_plugin_t*>(plugin)); }

Guard* guardOf(const clap_host_t* host)
{
    return reinterpret_cast<Guard*>(reinterpret_cast<char*>(const_cast<clap_host_t*>(host)) - offsetof(Guard, host));
}

const clap_plugin_factory_t* innerFactory()
{
    return static_cast<const clap_plugin_factory_t*>(sorvane_dpf_clap_entry.get_factory(CLAP_PLUGIN_FACTORY_ID));
}

// ---- host side --------------------------------------------------------------

void CLAP_ABI latencyChangedIgnored(const clap_host_t*) {}
const clap_host_latency_t kNoLatencyCallback = {latencyChangedIgnored};

const void* CLAP_ABI hostGetExtension(const clap_host_t* host, const char* id)
{
    const clap_host_t* real = guardOf(host)->realHost;
    const void* extension = real->get_extension ? real->get_extension(real, id) : nullptr;
    if (!extension && id && std::strcmp(id, CLAP_EXT_LATENCY) == 0)
        return &kNoLatencyCallback;
    return extension;
}

// ---- events -----------------------------------------------------------------

// A view of a host's input queue without the parameter events whose id is
// not one of the plugin's. Lives on the stack for one call.
struct FilteredEvents {
    clap_input_events_t events;  // first member
    const clap_input_events_t* source;
    uint32_t paramCount;
};

bool keep(const FilteredEvents* f, const clap_event_header_t* event)
{
    if (!event)
        return false;
    if (event->space_id != CLAP_CORE_EVENT_SPACE_ID)
        return true;
    switch (event->type) {
    case CLAP_EVENT_PARAM_VALUE:
    case CLAP_EVENT_PARAM_MOD:
    case CLAP_EVENT_PARAM_GESTURE_BEGIN:
    case CLAP_EVENT_PARAM_GESTURE_END:
        // The id sits at the same place in all four event records.
        if (event->size < offsetof(clap_event_param_value_t, param_id) + sizeof(clap_id))
            return false;
        return reinterpret_cast<const clap_event_param_value_t*>(event)->param_id < f->paramCount;
    default:
        return true;
    }
}

uint32_t CLAP_ABI filteredSize(const clap_input_events_t* list)
{
    const auto* f = reinterpret_cast<const FilteredEvents*>(list);
    const uint32_t n = f->source->size(f->source);
    uint32_t kept = 0;
    for (uint32_t i = 0; i < n; ++i)
        kept += keep(f, f->source->get(f->source, i)) ? 1u : 0u;
    return kept;
}

const clap_event_header_t* CLAP_ABI filteredGet(const clap_input_events_t* list, uint32_t index)
{
    const auto* f = reinterpret_cast<const FilteredEvents*>(list);
    const uint32_t n = f->source->size(f->source);
    for (uint32_t i = 0; i < n; ++i) {
        const clap_event_header_t* event = f->source->get(f->source, i);
        if (keep(f, event) && index-- == 0)
            return event;
    }
    return nullptr;
}

FilteredEvents filter(const Guard* g, const clap_input_events_t* source)
{
    const uint32_t count = g->innerParams ? g->innerParams->count(g->inner) : 0;
    return FilteredEvents{{nullptr, filteredSize, filteredGet}, source, count};
}

bool knownParam(const Guard* g, clap_id id) { return g->innerParams && id < g->innerParams->count(g->inner); }

// ---- params -----------------------------------------------------------------

uint32_t CLAP_ABI paramsCount(const clap_plugin_t* plugin)
{
    const Guard* g = guardOf(plugin);
    return g->innerParams->count(g->inner);
}

bool CLAP_ABI paramsGetInfo(const clap_plugin_t* plugin, uint32_t index, clap_param_info_t* info)
{
    const Guard* g = guardOf(plugin);
    return knownParam(g, index) && info && g->innerParams->get_info(g->inner, index, info);
}

bool CLAP_ABI paramsGetValue(const clap_plugin_t* plugin, clap_id id, double* value)
{
    const Guard* g = guardOf(plugin);
    return knownParam(g, id) && value && g->innerParams->get_value(g->inner, id, value);
}

bool CLAP_ABI paramsValueToText(const clap_plugin_t* plugin, clap_id id, double value, char* display, uint32_t size)
{
    const Guard* g = guardOf(plugin);
    return knownParam(g, id) && display && size > 0 &&
           g->innerParams->value_to_text(g->inner, id, value, display, size);
}

bool CLAP_ABI paramsTextToValue(const clap_plugin_t* plugin, clap_id id, const char* display, double* value)
{
    const Guard* g = guardOf(plugin);
    return knownParam(g, id) && display && value && g->innerParams->text_to_value(g->inner, id, display, value);
}

void CLAP_ABI paramsFlush(const clap_plugin_t* plugin, const clap_input_events_t* in, const clap_output_events_t* out)
{
    const Guard* g = guardOf(plugin);
    if (!in) {
        g->innerParams->flush(g->inner, in, out);
        return;
    }
    const FilteredEvents filtered = filter(g, in);
    g->innerParams->flush(g->inner, &filtered.events, out);
}

// ---- plugin -----------------------------------------------------------------

void CLAP_ABI pluginDestroy(const clap_plugin_t* plugin)
{
    Guard* g = guardOf(plugin);
    g->inner->destroy(g->inner);
    delete g;
}

clap_process_status CLAP_ABI pluginProcess(const clap_plugin_t* plugin, const clap_process_t* process)
{
    const Guard* g = guardOf(plugin);
    if (!process || !process->in_events)
        return g->inner->process(g->inner, process);
    clap_process_t copy = *process;
    const FilteredEvents filtered = filter(g, process->in_events);
    copy.in_events = &filtered.events;
    return g->inner->process(g->inner, &copy);
}

const void* CLAP_ABI pluginGetExtension(const clap_plugin_t* plugin, const char* id)
{
    Guard* g = guardOf(plugin);
    if (id && std::strcmp(id, CLAP_EXT_PARAMS) == 0)
        return g->innerParams ? &g->params : nullptr;
    return g->inner->get_extension(g->inner, id);
}

// ---- factory and entry ------------------------------------------------------

uint32_t CLAP_ABI factoryCount(const clap_plugin_factory_t*)
{
    return innerFactory()->get_plugin_count(innerFactory());
}

const clap_plugin_descriptor_t* CLAP_ABI factoryDescriptor(const clap_plugin_factory_t*, uint32_t index)
{
    return innerFactory()->get_plugin_descriptor(innerFactory(), index);
}

const clap_plugin_t* CLAP_ABI factoryCreate(const clap_plugin_factory_t*, const clap_host_t* host, const char* id)
{
    if (!host || !id)
        return nullptr;
    auto* g = new (std::nothrow) Guard{};
    if (!g)
        return nullptr;
    g->realHost = host;
    g->host = *host;
    g->host.get_extension = hostGetExtension;
    const clap_plugin_t* inner = innerFactory()->create_plugin(innerFactory(), &g->host, id);
    if (!inner) {
        delete g;
        return nullptr;
    }
    g->inner = inner;
    g->innerParams = static_cast<const clap_plugin_params_t*>(inner->get_extension(inner, CLAP_EXT_PARAMS));
    g->params = {paramsCount, paramsGetInfo, paramsGetValue, paramsValueToText, paramsTextToValue, paramsFlush};
    g->plugin = *inner;
    g->plugin.destroy = pluginDestroy;
    g->plugin.process = pluginProcess;
    g->plugin.get_extension = pluginGetExtension;
    return &g->plugin;
}

const clap_plugin_factory_t kFactory = {factoryCount, factoryDescriptor, factoryCreate};

bool CLAP_ABI entryInit(const char* path) { return sorvane_dpf_clap_entry.init(path); }

void CLAP_ABI entryDeinit() { sorvane_dpf_clap_entry.deinit(); }

const void* CLAP_ABI entryGetFactory(const char* id)
{
    if (id && std::strcmp(id, CLAP_PLUGIN_FACTORY_ID) == 0)
        return &kFactory;
    return sorvane_dpf_clap_entry.get_factory(id);
}

}  // namespace

extern "C" CLAP_EXPORT const clap_plugin_entry_t clap_entry = {CLAP_VERSION_INIT, entryInit, entryDeinit,
                                                               entryGetFactory};
