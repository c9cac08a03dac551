// A minimal VST3 host for Sorvane.vst3 and SorvaneMono.vst3, over the
// travesty headers DPF ships (C++ here for their v3_cpp_obj helpers):
//
//   sorvane_vst3_host MODULE CHANNELS
//
// MODULE is the binary inside the bundle (Contents/x86_64-linux/Sorvane.so
// or Contents/x86_64-win/Sorvane.vst3). Checks GetPluginFactory, the class
// info (name, category "Fx|Pitch Shift", the fixed class UID), creates the
// component, its audio processor and the edit controller, sets up
// processing at 48 kHz with blocks of at most 4096 frames, reads
// getLatencySamples, and processes with parameter changes through
// IParameterChanges at several sample offsets. The output must be
// bit-identical to pc_process given, for each block, the values the plugin
// had: DPF applies a queue's point at offset 0 before the block and
// otherwise the queue's last point after it, so that it holds from the next
// block on.
//
// Ends with "N passed, 0 failed" and exit 0 when every check holds.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "host_common.h"
#include "travesty/audio_processor.h"
#include "travesty/component.h"
#include "travesty/edit_controller.h"
#include "travesty/factory.h"

namespace {

// The class UIDs hosts save in their sessions: DPF's prefix, the 'clas'
// tag and the plugin's unique id ('SvnS', 'SvnM'), as the bytes a
// v3_tuid holds on this platform.
void expectedClassId(int channels, v3_tuid out)
{
    const uint32_t words[4] = {0x44504620u /* 'DPF ' */, 0x636c6173u /* 'clas' */,
                               channels == 2 ? 0x53766e53u : 0x53766e4du, 0u};
    std::memcpy(out, words, sizeof words);
}

// ---- host objects: IParamValueQueue and IParameterChanges -------------------

struct Point {
    int32_t offset;
    double value;
};

// One parameter's points in a block.
struct Queue {
    v3_param_id id;
    std::vector<Point> points;
};

v3_result V3_API hostQuery(void* self, const v3_tuid iid, void** obj)
{
    (void)iid;
    *obj = self;
    return V3_OK;
}
uint32_t V3_API hostRef(void*) { return 1; }
uint32_t V3_API hostUnref(void*) { return 1; }

// A VST3 object is a pointer to its vtable pointer: each object here starts
// with a pointer to a constant table, followed by its data.
struct QueueObject {
    const void* vtable;  // -> QueueTable
    Queue* data;
};
struct QueueTable {
    v3_funknown unknown;
    v3_param_value_queue queue;
};

Queue* queueOf(void* self) { return static_cast<QueueObject*>(self)->data; }

v3_param_id V3_API queueId(void* self) { return queueOf(self)->id; }
int32_t V3_API queuePointCount(void* self) { return static_cast<int32_t>(queueOf(self)->points.size()); }
v3_result V3_API queueGetPoint(void* self, int32_t index, int32_t* offset, double* value)
{
    Queue* q = queueOf(self);
    if (index < 0 || static_cast<size_t>(index) >= q->points.size())
        return static_cast<v3_result>(V3_INVALID_ARG);
    *offset = q->points[static_cast<size_t>(index)].offset;
    *value = q->points[static_cast<size_t>(index)].value;
    return V3_OK;
}
v3_result V3_API queueAddPoint(void*, int32_t, double, int32_t*) { return static_cast<v3_result>(V3_NOT_IMPLEMENTED); }

const QueueTable kQueueTable = {{hostQuery, hostRef, hostUnref},
                                {queueId, queuePointCount, queueGetPoint, queueAddPoint}};

struct ChangesTable {
    v3_funknown unknown;
    v3_param_changes changes;
};
struct ChangesObject {
    const void* vtable;
    std::vector<QueueObject>* queues;
};

int32_t V3_API changesCount(void* self)
{
    return static_cast<int32_t>(static_cast<ChangesObject*>(self)->queues->size());
}
v3_param_value_queue** V3_API changesGet(void* self, int32_t index)
{
    std::vector<QueueObject>& queues = *static_cast<ChangesObject*>(self)->queues;
    if (index < 0 || static_cast<size_t>(index) >= queues.size())
        return nullptr;
    return reinterpret_cast<v3_param_value_queue**>(&queues[static_cast<size_t>(index)]);
}
v3_param_value_queue** V3_API changesAdd(void*, v3_param_id*, int32_t*) { return nullptr; }

const ChangesTable kChangesTable = {{hostQuery, hostRef, hostUnref}, {changesCount, changesGet, changesAdd}};

// ---- the plugin --------------------------------------------------------------

struct Plugin {
    v3_component** component = nullptr;
    v3_audio_processor** processor = nullptr;
    v3_edit_controller** controller = nullptr;
    v3_param_id ids[HOST_PARAMS] = {0, 0, 0};  // semitones, level, bypass
    int channels = 0;
};

const float kMin[HOST_PARAMS] = {-12.0f, 0.0f, 0.0f};
const float kMax[HOST_PARAMS] = {12.0f, 1.0f, 1.0f};

// The plain value DPF's processor derives from a normalised one.
float plainValue(int index, double normalised)
{
    float value;
    if (normalised <= 0.0)
        value = kMin[index];
    else if (normalised >= 1.0)
        value = kMax[index];
    else
        value = static_cast<float>(normalised * static_cast<double>(kMax[index] - kMin[index]) + kMin[index]);
    if (index == 2)
        value = value > 0.5f ? 1.0f : 0.0f;
    return value;
}

// A change the host sends: parameter index, frame, normalised value.
// kUnknownParameter sends it under an id the plugin does not have.
constexpr int kUnknownParameter = HOST_PARAMS;
constexpr v3_param_id kUnknownId = 1000;
struct Change {
    int index;
    int32_t frame;
    double normalised;
};

bool setup(Plugin& p, double rate)
{
    v3_process_setup s = {V3_REALTIME, V3_SAMPLE_32, 4096, rate};
    return v3_cpp_obj(p.processor)->setup_processing(p.processor, &s) == V3_OK;
}

// Processes the input in blocks of the pattern with the changes, and
// records what the plugin had for each block.
int render(Plugin& p, const Audio& input, Audio& output, int pattern, const std::vector<Change>& changes, float* values,
           BlockValues* blocks)
{
    int b = 0;
    float pending[HOST_PARAMS];
    bool hasPending[HOST_PARAMS] = {false, false, false};
    for (int32_t start = 0; start < input.frames; ++b) {
        int32_t n = block_length(pattern, b);
        if (n > input.frames - start)
            n = input.frames - start;
        std::vector<Queue> queues;
        for (const Change& c : changes) {
            if (c.frame < start || c.frame >= start + n)
                continue;
            const v3_param_id id = c.index == kUnknownParameter ? kUnknownId : p.ids[c.index];
            Queue* q = nullptr;
            for (Queue& existing : queues) {
                if (existing.id == id)
                    q = &existing;
            }
            if (!q) {
                queues.push_back(Queue{});
                q = &queues.back();
                q->id = id;
            }
            q->points.push_back(Point{c.frame - start, c.normalised});
        }
        std::vector<QueueObject> objects;
        for (Queue& q : queues)
            objects.push_back(QueueObject{&kQueueTable, &q});
        ChangesObject changesObject = {&kChangesTable, &objects};
        void* changesPtr = &changesObject;

        // Values the block is processed with: the previous block's late
        // points, then this block's points at offset 0.
        for (int i = 0; i < HOST_PARAMS; ++i) {
            if (hasPending[i])
                values[i] = pending[i];
            hasPending[i] = false;
        }
        for (const Queue& q : queues) {
            int index = 0;
            while (index < HOST_PARAMS && p.ids[index] != q.id)
                ++index;
            if (index == HOST_PARAMS)
                continue;  // an unknown id changes nothing
            if (q.points.front().offset == 0)
                values[index] = plainValue(index, q.points.front().value);
            if (q.points.back().offset != 0) {
                pending[index] = plainValue(index, q.points.back().value);
                hasPending[index] = true;
            }
        }

        float* inPtr[HOST_MAX_CHANNELS];
        float* outPtr[HOST_MAX_CHANNELS];
        for (int c = 0; c < p.channels; ++c) {
            inPtr[c] = input.data[c] + start;
            outPtr[c] = output.data[c] + start;
        }
        v3_audio_bus_buffers in = {};
        in.num_channels = p.channels;
        in.channel_buffers_32 = inPtr;
        v3_audio_bus_buffers out = {};
        out.num_channels = p.channels;
        out.channel_buffers_32 = outPtr;
        v3_process_data data = {};
        data.process_mode = V3_REALTIME;
        data.symbolic_sample_size = V3_SAMPLE_32;
        data.nframes = n;
        data.num_input_buses = 1;
        data.num_output_buses = 1;
        data.inputs = &in;
        data.outputs = &out;
        data.input_params = static_cast<v3_param_changes**>(changesPtr);
        // Output changes (the plugin has no output parameters): an empty
        // list that takes nothing.
        std::vector<QueueObject> none;
        ChangesObject outputChanges = {&kChangesTable, &none};
        void* outputPtr = &outputChanges;
        data.output_params = static_cast<v3_param_changes**>(outputPtr);
        if (v3_cpp_obj(p.processor)->process(p.processor, &data) != V3_OK) {
            CHECK(0, "process() failed");
            return b;
        }
        blocks[b].start = start;
        blocks[b].frames = n;
        std::memcpy(blocks[b].values, values, sizeof(float) * HOST_PARAMS);
        start += n;
    }
    return b;
}

void compare(Plugin& p, int pattern, const std::vector<Change>& changes, float* values, const char* what)
{
    const int rate = 48000;
    const int32_t frames = rate;
    Audio input = audio_material(p.channels, frames, rate);
    Audio output = audio_new(p.channels, frames);
    std::vector<BlockValues> blocks(static_cast<size_t>(frames));
    CHECK(setup(p, rate), "setup_processing");
    CHECK(v3_cpp_obj(p.component)->set_active(p.component, 1) == V3_OK, "set_active(true)");
    CHECK(v3_cpp_obj(p.processor)->set_processing(p.processor, 1) == V3_OK, "set_processing(true)");
    const uint32_t latency = v3_cpp_obj(p.processor)->get_latency_samples(p.processor);
    CHECK(latency == static_cast<uint32_t>(reference_latency(rate, p.channels)), "getLatencySamples is %u", latency);
    const int count = render(p, input, output, pattern, changes, values, blocks.data());
    v3_cpp_obj(p.processor)->set_processing(p.processor, 0);
    v3_cpp_obj(p.component)->set_active(p.component, 0);

    Audio expected = reference_render(&input, rate, blocks.data(), count);
    int channel = 0;
    const int64_t at = audio_first_difference(&output, &expected, &channel);
    CHECK(at < 0, "%s, blocks of %s: output differs from pc_process at frame %lld, channel %d", what,
          kPatternNames[pattern], static_cast<long long>(at), channel);
    for (int c = 0; c < p.channels; ++c)
        CHECK(audio_rms(&output, c, reference_latency(rate, p.channels)) > 0.05, "%s: channel %d is silent", what, c);
    audio_free(&expected);
    audio_free(&output);
    audio_free(&input);
}

std::string utf16(const int16_t* s)
{
    std::string out;
    for (; *s; ++s)
        out += static_cast<char>(*s);
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s MODULE CHANNELS\n", argv[0]);
        return 2;
    }
    const int channels = std::atoi(argv[2]);
    void* module = host_open(argv[1]);
    if (!module) {
        std::fprintf(stderr, "cannot load %s\n", argv[1]);
        return 1;
    }
#ifdef _WIN32
    auto entry = reinterpret_cast<bool (*)()>(host_symbol(module, "InitDll"));
    auto leave = reinterpret_cast<bool (*)()>(host_symbol(module, "ExitDll"));
    CHECK(entry && entry(), "InitDll");
#else
    auto entry = reinterpret_cast<bool (*)(void*)>(host_symbol(module, "ModuleEntry"));
    auto leave = reinterpret_cast<bool (*)()>(host_symbol(module, "ModuleExit"));
    CHECK(entry && entry(module), "ModuleEntry");
#endif
    auto getFactory = reinterpret_cast<v3_plugin_factory** (*)()>(host_symbol(module, "GetPluginFactory"));
    CHECK(getFactory != nullptr, "GetPluginFactory is exported");
    if (!getFactory)
        return host_summary("vst3 host");
    v3_plugin_factory** factory = getFactory();

    // Class info: one audio module class with the fixed UID, and the
    // controller class.
    v3_tuid classId;
    expectedClassId(channels, classId);
    bool found = false;
    for (int32_t i = 0, n = v3_cpp_obj(factory)->num_classes(factory); i < n; ++i) {
        v3_class_info info = {};
        v3_cpp_obj(factory)->get_class_info(factory, i, &info);
        if (std::strcmp(info.category, "Audio Module Class") == 0) {
            found = std::memcmp(info.class_id, classId, sizeof classId) == 0;
            const char* name = channels == 2 ? "Sorvane Pitch Shifter (stereo)" : "Sorvane Pitch Shifter (mono)";
            CHECK(std::strcmp(info.name, name) == 0, "class name %s", info.name);
        }
    }
    CHECK(found, "the audio module class has the fixed class UID");
    v3_plugin_factory_2** factory2 = nullptr;
    if (v3_cpp_obj_query_interface(factory, v3_plugin_factory_2_iid, &factory2) == V3_OK && factory2) {
        for (int32_t i = 0, n = v3_cpp_obj(factory)->num_classes(factory); i < n; ++i) {
            v3_class_info_2 info = {};
            v3_cpp_obj(factory2)->get_class_info_2(factory2, i, &info);
            if (std::strcmp(info.category, "Audio Module Class") == 0)
                CHECK(std::strcmp(info.sub_categories, "Fx|Pitch Shift") == 0, "sub-categories %s",
                      info.sub_categories);
        }
        v3_cpp_obj_unref(factory2);
    }

    Plugin p;
    p.channels = channels;
    CHECK(v3_cpp_obj(factory)->create_instance(factory, classId, v3_component_iid,
                                               reinterpret_cast<void**>(&p.component)) == V3_OK &&
              p.component,
          "create the component");
    if (!p.component)
        return host_summary("vst3 host");
    CHECK(v3_cpp_obj_initialize(p.component, nullptr) == V3_OK, "initialize the component");
    CHECK(v3_cpp_obj_query_interface(p.component, v3_audio_processor_iid, &p.processor) == V3_OK && p.processor,
          "the audio processor");
    v3_tuid controllerId;
    CHECK(v3_cpp_obj(p.component)->get_controller_class_id(p.component, controllerId) == V3_OK, "controller id");
    if (v3_cpp_obj_query_interface(p.component, v3_edit_controller_iid, &p.controller) != V3_OK || !p.controller) {
        p.controller = nullptr;
        v3_cpp_obj(factory)->create_instance(factory, controllerId, v3_edit_controller_iid,
                                             reinterpret_cast<void**>(&p.controller));
        if (p.controller)
            v3_cpp_obj_initialize(p.controller, nullptr);
    }
    CHECK(p.controller != nullptr, "the edit controller");
    if (!p.processor || !p.controller)
        return host_summary("vst3 host");

    // Parameters by title; the bypass must carry kIsBypass.
    const char* titles[HOST_PARAMS] = {"Semitones", "Level", "Bypass"};
    int seen = 0;
    for (int32_t i = 0, n = v3_cpp_obj(p.controller)->get_parameter_count(p.controller); i < n; ++i) {
        v3_param_info info = {};
        v3_cpp_obj(p.controller)->get_parameter_info(p.controller, i, &info);
        const std::string title = utf16(info.title);
        for (int k = 0; k < HOST_PARAMS; ++k) {
            if (title == titles[k]) {
                p.ids[k] = info.param_id;
                ++seen;
                if (k == 2)
                    CHECK((info.flags & V3_PARAM_IS_BYPASS) != 0, "Bypass has kIsBypass (flags 0x%x)", info.flags);
                else
                    CHECK((info.flags & V3_PARAM_CAN_AUTOMATE) != 0, "%s can be automated", titles[k]);
            }
        }
    }
    CHECK(seen == HOST_PARAMS, "Semitones, Level and Bypass found (%d)", seen);

    v3_speaker_arrangement arrangement = channels == 2 ? (V3_SPEAKER_L | V3_SPEAKER_R) : V3_SPEAKER_M;
    CHECK(v3_cpp_obj(p.processor)->set_bus_arrangements(p.processor, &arrangement, 1, &arrangement, 1) == V3_OK,
          "bus arrangement");

    // Semitones 7 and level 0.8 at frame 0; later changes at block starts
    // and inside blocks, and a queue with several points.
    auto norm = [](int index, double plain) { return (plain - kMin[index]) / (kMax[index] - kMin[index]); };
    const std::vector<Change> changes = {
        {0, 0, norm(0, 7.0)},     {1, 0, norm(1, 0.8)},     {0, 14880, norm(0, -5.25)},
        {1, 26640, norm(1, 0.5)}, {0, 33600, norm(0, 3.0)}, {0, 33700, norm(0, 11.5)},
        {2, 39360, 1.0},          {2, 45000, 0.0},
    };
    float values[HOST_PARAMS] = {0.0f, 1.0f, 0.0f};
    for (int pattern = 0; pattern < HOST_PATTERNS; ++pattern)
        compare(p, pattern, changes, values, "parameter changes");

    // Bad values: NaN gives the default (the reference's reference_value),
    // out-of-range normalised values are clamped.
    const double nan = std::strtod("nan", nullptr);
    // An unknown id comes alone in its block: DPF 1.6 stops reading a
    // block's queues at the first one it does not know.
    const std::vector<Change> bad = {
        {0, 0, 3.0}, {1, 0, -2.0}, {0, 9600, nan}, {1, 19200, nan}, {kUnknownParameter, 24000, 0.5}, {2, 28800, 9.0}};
    compare(p, 3, bad, values, "bad parameter values and an unknown id");

    // process() of 0 frames, active.
    setup(p, 48000);
    v3_cpp_obj(p.component)->set_active(p.component, 1);
    v3_process_data empty = {};
    empty.symbolic_sample_size = V3_SAMPLE_32;
    CHECK(v3_cpp_obj(p.processor)->process(p.processor, &empty) == V3_OK, "process() of 0 frames");
    v3_cpp_obj(p.component)->set_active(p.component, 0);

    v3_cpp_obj_unref(p.processor);
    v3_cpp_obj_unref(p.controller);
    v3_cpp_obj_terminate(p.component);
    v3_cpp_obj_unref(p.component);

    // process() on a second component that was never activated: not
    // allowed by VST3; the plugin must not crash or write garbage.
    {
        v3_component** component = nullptr;
        v3_audio_processor** processor = nullptr;
        v3_cpp_obj(factory)->create_instance(factory, classId, v3_component_iid, reinterpret_cast<void**>(&component));
        CHECK(component && v3_cpp_obj_initialize(component, nullptr) == V3_OK, "a second component");
        if (component && v3_cpp_obj_query_interface(component, v3_audio_processor_iid, &processor) == V3_OK) {
            // Set up (DPF 1.6 dereferences a null buffer in a process() call
            // before setupProcessing), but not activated.
            v3_process_setup s = {V3_REALTIME, V3_SAMPLE_32, 4096, 48000.0};
            v3_cpp_obj(processor)->setup_processing(processor, &s);
            std::vector<float> in(64 * HOST_MAX_CHANNELS, 0.5f), out(64 * HOST_MAX_CHANNELS, 7.0f);
            float* inPtr[HOST_MAX_CHANNELS] = {in.data(), in.data() + 64};
            float* outPtr[HOST_MAX_CHANNELS] = {out.data(), out.data() + 64};
            v3_audio_bus_buffers inBus = {};
            inBus.num_channels = channels;
            inBus.channel_buffers_32 = inPtr;
            v3_audio_bus_buffers outBus = {};
            outBus.num_channels = channels;
            outBus.channel_buffers_32 = outPtr;
            v3_process_data data = {};
            data.symbolic_sample_size = V3_SAMPLE_32;
            data.nframes = 64;
            data.num_input_buses = 1;
            data.num_output_buses = 1;
            data.inputs = &inBus;
            data.outputs = &outBus;
            const v3_result rc = v3_cpp_obj(processor)->process(processor, &data);
            bool clean = true;
            for (int c = 0; c < channels; ++c) {
                for (int i = 0; i < 64; ++i)
                    clean = clean && (outPtr[c][i] == 0.0f || (rc != V3_OK && outPtr[c][i] == 7.0f));
            }
            CHECK(clean, "process() before activation gives silence or leaves the output alone (result %d)", rc);
            v3_cpp_obj_unref(processor);
        }
        if (component) {
            v3_cpp_obj_terminate(component);
            v3_cpp_obj_unref(component);
        }
    }
    v3_cpp_obj_unref(factory);
    if (leave)
        leave();
    host_close(module);
    return host_summary("vst3 host");
}
