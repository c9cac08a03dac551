/*
 * A minimal CLAP host for Sorvane.clap and SorvaneMono.clap, over the CLAP
 * headers DPF ships:
 *
 *   sorvane_clap_host PLUGIN.clap CHANNELS
 *
 * Checks the descriptor and its features, the params, audio-ports and
 * latency extensions, then activates at 44100, 48000 and 96000 Hz and runs
 * the plugin with blocks of 1, 31, 4096 and a varying sequence of frames,
 * with parameter events at block starts and inside blocks. The output must
 * be bit-identical to pc_process given, for each block, the values of the
 * events that arrived with it: the plugin applies a block's events before
 * processing it. Then bypass, bad parameter values and ids, a process()
 * call of 0 frames and one before activation.
 *
 * Ends with "N passed, 0 failed" and exit 0 when every check holds.
 */
#include "clap/entry.h"
#include "clap/ext/audio-ports.h"
#include "clap/ext/latency.h"
#include "clap/ext/params.h"
#include "clap/plugin-factory.h"
#include "host_common.h"

/* ---- allocations ----------------------------------------------------------- */

#if defined(__GLIBC__) && !defined(SORVANE_NO_ALLOCATION_COUNT)
/* Every allocation in the process, the plugin's included, goes through
   these, which count while g_counting is set and forward to glibc. */
#  define HOST_COUNTS_ALLOCATIONS 1
/* glibc's own entry points, declared by hand so the replacements below can forward to them.
   Calling malloc() by its public name from inside a replacement would only re-enter the
   replacement. */
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* pointer);
/* Raised in instance_render just around process(), so the host's own malloc and calloc calls for
   audio, blocks and reference buffers stay out of the count. */
static volatile int g_counting = 0;
static volatile long g_allocations = 0;
static void count_allocation(void)
{
    if (g_counting)
        ++g_allocations;
}
void* malloc(size_t size)
{
    count_allocation();
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size)
{
    count_allocation();
    return __libc_calloc(count, size);
}
/* Counted on each call, even one that would shrink the block or leave it in place. */
void* realloc(void* pointer, size_t size)
{
    count_allocation();
    return __libc_realloc(pointer, size);
}
void* memalign(size_t alignment, size_t size)
{
    count_allocation();
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size)
{
    count_allocation();
    return __libc_memalign(alignment, size);
}
/* Unlike the others, this reports failure through its return value and leaves *result untouched
   when no memory is available. */
int posix_memalign(void** result, size_t alignment, size_t size)
{
    count_allocation();
    void* p = __libc_memalign(alignment, size);
    if (!p)
        return 12; /* ENOMEM */
    *result = p;
    return 0;
}
/* Releases are not counted, but free() still has to be replaced along with the rest, so that
   memory obtained from the __libc_ functions goes back to the same allocator. */
void free(void* pointer) { __libc_free(pointer); }
#endif

/* ---- the host ------------------------------------------------------------ */

static int g_latency_changed = 0;
/* Counted and printed at the end of main; the host never acts on a restart request, and no check
   depends on the number. */
static int g_restart_requests = 0;

static void CLAP_ABI host_latency_changed(const clap_host_t* host)
{
    (void)host;
    /* check_rates_and_blocks compares this counter before and after an activation at a new rate,
       so it only ever grows and is never reset. */
    ++g_latency_changed;
}
static const clap_host_latency_t kHostLatency = {host_latency_changed};

static void CLAP_ABI host_params_rescan(const clap_host_t* host, clap_param_rescan_flags flags)
{
    (void)host;
    (void)flags;
}
static void CLAP_ABI host_params_clear(const clap_host_t* host, clap_id id, clap_param_clear_flags flags)
{
    (void)host;
    (void)id;
    (void)flags;
}
static void CLAP_ABI host_params_request_flush(const clap_host_t* host) { (void)host; }
static const clap_host_params_t kHostParams = {host_params_rescan, host_params_clear, host_params_request_flush};

/* Offers just the two extensions the host implements. Any other id gets NULL, which a CLAP plugin
   has to accept as "not supported". */
static const void* CLAP_ABI host_get_extension(const clap_host_t* host, const char* id)
{
    (void)host;
    if (strcmp(id, CLAP_EXT_LATENCY) == 0)
        return &kHostLatency;
    if (strcmp(id, CLAP_EXT_PARAMS) == 0)
        return &kHostParams;
    return NULL;
}
static void CLAP_ABI host_request_restart(const clap_host_t* host)
{
    (void)host;
    ++g_restart_requests;
}
static void CLAP_ABI host_request_nothing(const clap_host_t* host) { (void)host; }

/* The three request callbacks close the structure in the order restart, process, callback; only
   the first is counted. The structure is static because a plugin keeps the host pointer for as
   long as it lives. */
static const clap_host_t kHost = {CLAP_VERSION_INIT,
                                  NULL,
                                  "sorvane-test-host",
                                  "Sorvane",
                                  "",
                                  "1.0",
                                  host_get_extension,
                                  host_request_restart,
                                  host_request_nothing,
                                  host_request_nothing};

/* A host without any extension, the latency callback included. */
static const void* CLAP_ABI host_no_extension(const clap_host_t* host, const char* id)
{
    (void)host;
    (void)id;
    return NULL;
}
static const clap_host_t kBareHost = {CLAP_VERSION_INIT,
                                      NULL,
                                      "sorvane-bare-host",
                                      "Sorvane",
                                      "",
                                      "1.0",
                                      host_no_extension,
                                      host_request_nothing,
                                      host_request_nothing,
                                      host_request_nothing};

/* ---- event queues -------------------------------------------------------- */

#define MAX_EVENTS 16
/* A fixed-size queue for one block. The owner sets count to 0 before the first events_add, because
   the array itself is left uninitialised. */
typedef struct {
    clap_event_param_value_t events[MAX_EVENTS];
    uint32_t count;
} EventList;

/* The ctx pointer of the CLAP list carries the EventList, so the list handed to the plugin must
   not outlive that EventList. */
static uint32_t CLAP_ABI events_size(const clap_input_events_t* list) { return ((const EventList*)list->ctx)->count; }
/* Hands out a pointer to the header inside the stored event. The header is the first member of
   clap_event_param_value_t, so the plugin can cast it back once it has checked the type. */
static const clap_event_header_t* CLAP_ABI events_get(const clap_input_events_t* list, uint32_t index)
{
    const EventList* e = (const EventList*)list->ctx;
    return index < e->count ? &e->events[index].header : NULL;
}
static bool CLAP_ABI events_push(const clap_output_events_t* list, const clap_event_header_t* event)
{
    (void)list;
    (void)event;
    /* Claims success and drops the event: nothing here examines what the plugin sends back. */
    return true;
}

/* Appends without a bounds check, so callers must stay within MAX_EVENTS; the longest change list
   here has ten entries. CLAP wants events sorted by time, and nothing is sorted here, so changes
   must be added in ascending order. */
static void events_add(EventList* e, uint32_t time, clap_id id, double value)
{
    clap_event_param_value_t* v = &e->events[e->count++];
    /* Zeroing also clears the flags and the cookie. CLAP allows a null cookie; the plugin then
       finds the parameter by its id. */
    memset(v, 0, sizeof *v);
    v->header.size = sizeof *v;
    v->header.time = time;
    v->header.space_id = CLAP_CORE_EVENT_SPACE_ID;
    v->header.type = CLAP_EVENT_PARAM_VALUE;
    v->param_id = id;
    /* In CLAP, -1 is the wildcard for note, port, channel and key, which makes this a change of
       the global parameter value rather than of one voice. */
    v->note_id = -1;
    v->port_index = -1;
    v->channel = -1;
    v->key = -1;
    v->value = value;
}

/* A parameter change the host sends at an absolute frame. */
typedef struct {
    int32_t ms; /* when, in milliseconds from the start */
    clap_id id;
    double value;
} Change;

/* ---- one plugin instance -------------------------------------------------- */

typedef struct {
    /* Whoever creates the instance must call destroy() on it. The two extension tables below
       belong to the plugin and must not be used after that. */
    const clap_plugin_t* plugin;
    const clap_plugin_params_t* params;
    const clap_plugin_latency_t* latency;
    int channels;
} Instance;

/* Set in main before any check runs, and valid only until the entry's deinit(). */
static const clap_plugin_factory_t* g_factory;
/* Filled in by check_descriptor, which therefore has to run before the first instance_create. The
   string belongs to the plugin module and is not copied. */
static const char* g_id;

static int instance_create(Instance* in, int channels, const clap_host_t* host)
{
    /* Clearing first leaves the extension pointers NULL when creation or init fails, which main
       relies on to decide whether the checks can run. */
    memset(in, 0, sizeof *in);
    in->channels = channels;
    in->plugin = g_factory->create_plugin(g_factory, host, g_id);
    /* The order matters: CLAP allows get_extension() only once init() has been called. */
    if (!in->plugin || !in->plugin->init(in->plugin))
        return 0;
    in->params = (const clap_plugin_params_t*)in->plugin->get_extension(in->plugin, CLAP_EXT_PARAMS);
    in->latency = (const clap_plugin_latency_t*)in->plugin->get_extension(in->plugin, CLAP_EXT_LATENCY);
    return in->params && in->latency;
}

/*
 * Runs the whole input through the plugin in blocks of the pattern's
 * lengths, sending each change in the block that holds its frame, and
 * records for every block the values the plugin had while it processed it.
 * Returns the number of blocks.
 */
static int instance_render(Instance* in, const Audio* input, Audio* output, int pattern, const Change* changes,
                           int changeCount, int rate, BlockValues* blocks)
{
    /* The plugin keeps its values from one activation to the next. */
    float values[HOST_PARAMS];
    /* Seeding from the plugin matters because changes carry over between runs. Bypass, set at 820
       ms by check_rates_and_blocks, is still on when the next pattern starts, and a reference
       starting from defaults would not match. */
    for (clap_id id = 0; id < HOST_PARAMS; ++id) {
        double v = 0.0;
        in->params->get_value(in->plugin, id, &v);
        values[id] = (float)v;
    }
    int b = 0;
    /* The block index b both selects the next length in the pattern and counts the recorded
       blocks; start moves on only after a block has succeeded. */
    for (int32_t start = 0; start < input->frames; ++b) {
        int32_t n = block_length(pattern, b);
        /* Shortens the last block to what is left. At 44100 frames with blocks of 4096, ten full
           blocks cover 40960 frames and the eleventh has 3140. */
        if (n > input->frames - start)
            n = input->frames - start;
        EventList events;
        events.count = 0;
        for (int i = 0; i < changeCount; ++i) {
            /* Multiplies in 64 bits, then truncates: 555 ms at 44100 Hz is 24475.5, so the change
               lands on frame 24475. */
            const int32_t at = (int32_t)((int64_t)changes[i].ms * rate / 1000);
            /* The half-open range puts a change in exactly one block, even when it falls on a
               boundary. For 310 ms at 44100 Hz, frame 13671 lies in the 4096-frame block starting
               at 12288, and the event gets time 1383. */
            if (at >= start && at < start + n) {
                events_add(&events, (uint32_t)(at - start), changes[i].id, changes[i].value);
                /* Unknown ids are still sent to the plugin but not recorded, since values has only
                   HOST_PARAMS slots. When two changes hit the same parameter in one block the
                   later entry wins: 3.0 then 11.5 at 700 ms leaves 11.5 for the whole block. */
                if (changes[i].id < HOST_PARAMS)
                    values[changes[i].id] = (float)changes[i].value;
            }
        }
        const clap_input_events_t inEvents = {&events, events_size, events_get};
        const clap_output_events_t outEvents = {NULL, events_push};
        float* inPtr[HOST_MAX_CHANNELS];
        float* outPtr[HOST_MAX_CHANNELS];
        for (int c = 0; c < in->channels; ++c) {
            /* Points straight into the full-length buffers, so the plugin reads and writes each
               block in its final place and no copying is needed. */
            inPtr[c] = input->data[c] + start;
            outPtr[c] = output->data[c] + start;
        }
        /* The NULL is the 64-bit sample pointer: only 32-bit float audio is offered. */
        const clap_audio_buffer_t inBuffer = {inPtr, NULL, (uint32_t)in->channels, 0, 0};
        clap_audio_buffer_t outBuffer = {outPtr, NULL, (uint32_t)in->channels, 0, 0};
        /* The start frame serves as the steady time, and the NULL means there is no transport, as
           for a free-running host. */
        const clap_process_t process = {start, (uint32_t)n, NULL, &inBuffer, &outBuffer, 1, 1, &inEvents, &outEvents};
#ifdef HOST_COUNTS_ALLOCATIONS
        g_counting = 1;
#endif
        const clap_process_status status = in->plugin->process(in->plugin, &process);
#ifdef HOST_COUNTS_ALLOCATIONS
        g_counting = 0;
#endif
        /* Any status other than CONTINUE counts as a failure and ends the render. The failing
           block is not recorded, so the returned count covers completed blocks only. */
        if (status != CLAP_PROCESS_CONTINUE) {
            CHECK(0, "process() returned %d", (int)status);
            return b;
        }
        blocks[b].start = start;
        blocks[b].frames = n;
        /* A snapshot is needed because values goes on changing with later blocks, while
           reference_render replays them all afterwards. */
        memcpy(blocks[b].values, values, sizeof values);
        start += n;
    }
    return b;
}

/* Renders with the plugin and with pc_process, and compares. */
static void compare_with_reference(Instance* in, int rate, int pattern, const Change* changes, int changeCount,
                                   const char* what)
{
    const int32_t frames = rate; /* 1 s */
    Audio input = audio_material(in->channels, frames, rate);
    Audio output = audio_new(in->channels, frames);
    /* One entry per frame is the worst case, reached with blocks of 1 frame; no pattern has a
       shorter block. */
    BlockValues* blocks = (BlockValues*)malloc((size_t)frames * sizeof(BlockValues));

    /* 4096 is the largest block any pattern produces, so it is the maximum promised to the plugin.
       A longer entry in block_length would need this raised too. */
    CHECK(in->plugin->activate(in->plugin, rate, 1, 4096), "activate(%d)", rate);
    CHECK(in->plugin->start_processing(in->plugin), "start_processing");
    const int count = instance_render(in, &input, &output, pattern, changes, changeCount, rate, blocks);
    in->plugin->stop_processing(in->plugin);
    in->plugin->deactivate(in->plugin);

    /* The reference is cut into the same blocks as the plugin's run, so both sides see the same
       parameter values over the same frames. */
    Audio expected = reference_render(&input, rate, blocks, count);
    int channel = 0;
    const int64_t at = audio_first_difference(&output, &expected, &channel);
    CHECK(at < 0,
          "%s at %d Hz, blocks of %s: output differs from pc_process at frame %lld, channel %d (%g, expected %g)", what,
          rate, kPatternNames[pattern], (long long)at, channel, at < 0 ? 0.0 : output.data[channel][at],
          at < 0 ? 0.0 : expected.data[channel][at]);
    /* Guards against two silent outputs agreeing with each other. Measuring starts after the
       latency, where delayed audio can first appear; the 0.4 tone of audio_material has an RMS
       near 0.28, well above the limit at full level. */
    for (int c = 0; c < in->channels; ++c)
        CHECK(audio_rms(&output, c, reference_latency(rate, in->channels)) > 0.05, "%s: channel %d is silent", what, c);
    audio_free(&expected);
    free(blocks);
    audio_free(&output);
    audio_free(&input);
}

/* ---- the checks ------------------------------------------------------------- */

static void check_descriptor(int channels)
{
    CHECK(g_factory->get_plugin_count(g_factory) == 1, "one plugin per file");
    const clap_plugin_descriptor_t* d = g_factory->get_plugin_descriptor(g_factory, 0);
    CHECK(d != NULL, "descriptor 0");
    if (!d)
        return;
    const char* want = channels == 2 ? "org.sorvane.pitch-shifter.stereo" : "org.sorvane.pitch-shifter.mono";
    CHECK(strcmp(d->id, want) == 0, "id is %s, expected %s", d->id, want);
    CHECK(clap_version_is_compatible(d->clap_version), "CLAP version");
    int effect = 0, pitch = 0, layout = 0;
    /* The feature list ends with a NULL entry and may itself be NULL. The flags accumulate, so the
       order of features and any additional ones do not matter. */
    for (const char* const* f = d->features; f && *f; ++f) {
        effect |= strcmp(*f, CLAP_PLUGIN_FEATURE_AUDIO_EFFECT) == 0;
        pitch |= strcmp(*f, CLAP_PLUGIN_FEATURE_PITCH_SHIFTER) == 0;
        layout |= strcmp(*f, channels == 2 ? CLAP_PLUGIN_FEATURE_STEREO : CLAP_PLUGIN_FEATURE_MONO) == 0;
    }
    CHECK(effect && pitch && layout, "features audio-effect, pitch-shifter and %s", channels == 2 ? "stereo" : "mono");
    /* Later instances are created by the id the plugin itself reports, not by the expected one, so
       a wrong id fails its own check without blocking the others. */
    g_id = d->id;
}

static void check_extensions(Instance* in)
{
    static const struct {
        const char* name;
        double minimum, defaultValue, maximum;
        uint32_t flag;
    } expected[HOST_PARAMS] = {
        {"Semitones", -12.0, 0.0, 12.0, CLAP_PARAM_IS_AUTOMATABLE},
        {"Level", 0.0, 1.0, 1.0, CLAP_PARAM_IS_AUTOMATABLE},
        {"Bypass", 0.0, 0.0, 1.0, CLAP_PARAM_IS_BYPASS | CLAP_PARAM_IS_STEPPED},
    };
    CHECK(in->params->count(in->plugin) == HOST_PARAMS, "3 parameters, got %u", in->params->count(in->plugin));
    for (uint32_t i = 0; i < HOST_PARAMS; ++i) {
        clap_param_info_t info;
        memset(&info, 0, sizeof info);
        CHECK(in->params->get_info(in->plugin, i, &info), "get_info(%u)", i);
        /* The id must equal the index because instance_render uses ids directly as positions in
           its values array. */
        CHECK(info.id == i && strcmp(info.name, expected[i].name) == 0, "parameter %u is %s (id %u)", i, info.name,
              info.id);
        CHECK(info.min_value == expected[i].minimum && info.default_value == expected[i].defaultValue &&
                  info.max_value == expected[i].maximum,
              "%s range %g .. %g, default %g", info.name, info.min_value, info.max_value, info.default_value);
        /* Tests only that the required bits are set; further flags are accepted. */
        CHECK((info.flags & expected[i].flag) == expected[i].flag, "%s flags 0x%x", info.name, (unsigned)info.flags);
    }
    /* Unknown ids are refused rather than read out of bounds. */
    double value = 0.0;
    clap_param_info_t info;
    char text[64];
    /* HOST_PARAMS is the first index past the end, the closest possible miss. */
    CHECK(!in->params->get_info(in->plugin, HOST_PARAMS, &info), "get_info of an unknown index fails");
    CHECK(!in->params->get_value(in->plugin, 1000, &value), "get_value of an unknown id fails");
    CHECK(!in->params->value_to_text(in->plugin, 77, 1.0, text, sizeof text), "value_to_text of an unknown id fails");

    const clap_plugin_audio_ports_t* ports =
        (const clap_plugin_audio_ports_t*)in->plugin->get_extension(in->plugin, CLAP_EXT_AUDIO_PORTS);
    CHECK(ports != NULL, "audio-ports extension");
    if (ports) {
        /* The loop variable doubles as CLAP's is_input argument: 1 asks for the input side, 0 for
           the output side. */
        for (int input = 1; input >= 0; --input) {
            clap_audio_port_info_t port;
            CHECK(ports->count(in->plugin, input) == 1, "one %s port", input ? "input" : "output");
            CHECK(ports->get(in->plugin, 0, input, &port) && port.channel_count == (uint32_t)in->channels,
                  "%s port has %d channels", input ? "input" : "output", in->channels);
        }
    }
}

/* Runs three rates with four block patterns each on one instance, so the plugin is also
   reactivated repeatedly with state left from the previous run. */
static void check_rates_and_blocks(Instance* in)
{
    /* Changes at 0 ms fall on a block start for every pattern; the others
       fall inside blocks of 31 and 4096 frames. */
    static const Change changes[] = {
        {0, 0, 7.0}, {0, 1, 0.8}, {310, 0, -5.25}, {555, 1, 0.5}, {700, 0, 3.0}, {700, 0, 11.5}, {820, 2, 1.0},
    };
    static const int rates[] = {44100, 48000, 96000};
    for (int r = 0; r < 3; ++r) {
        const int rate = rates[r];
        for (int pattern = 0; pattern < HOST_PATTERNS; ++pattern) {
            /* Taken before compare_with_reference, because the activation inside it is the one
               that can change the latency. */
            const int changedBefore = g_latency_changed;
            compare_with_reference(in, rate, pattern, changes, (int)(sizeof changes / sizeof changes[0]),
                                   "parameter changes");
            /* Latency as reported while active, then once deactivated. */
            CHECK(in->plugin->activate(in->plugin, rate, 1, 4096), "activate");
            const uint32_t latency = in->latency->get(in->plugin);
            in->plugin->deactivate(in->plugin);
            CHECK(latency == (uint32_t)reference_latency(rate, in->channels), "latency at %d Hz is %u, expected %d",
                  rate, latency, (int)reference_latency(rate, in->channels));
            /* Only the first pattern at a new rate follows an activation at a different rate. The
               first rate is left out, having no earlier rate to differ from. */
            if (pattern == 0 && r > 0)
                CHECK(g_latency_changed > changedBefore, "the host is told when the latency changes with the rate");
        }
    }
}

/* Reads the count left by the renders of check_rates_and_blocks, so it must run after them.
   Without the counting allocator there is nothing to check. */
static void check_no_allocation(void)
{
#ifdef HOST_COUNTS_ALLOCATIONS
    CHECK(g_allocations == 0, "process() allocated %ld times", g_allocations);
#endif
}

static void check_refused_rate(Instance* in)
{
    /* A rate the library refuses: no latency, and silence. */
    CHECK(in->plugin->activate(in->plugin, 4000.0, 1, 4096), "activate(4000)");
    CHECK(in->latency->get(in->plugin) == 0, "latency at 4000 Hz is %u, expected 0", in->latency->get(in->plugin));
    Audio input = audio_material(in->channels, 4000, 4000);
    Audio output = audio_new(in->channels, 4000);
    /* audio_new returns zeroed memory, so an output the plugin never touched would pass as
       silence. The 7.0 in the first frame makes that case fail. */
    for (int c = 0; c < in->channels; ++c)
        output.data[c][0] = 7.0f;
    BlockValues* blocks = (BlockValues*)malloc(4000 * sizeof(BlockValues));
    instance_render(in, &input, &output, 3, NULL, 0, 4000, blocks);
    in->plugin->deactivate(in->plugin);
    double energy = 0.0;
    /* Each RMS is zero or positive, so the sum is exactly 0 only when every channel is silent. */
    for (int c = 0; c < in->channels; ++c)
        energy += audio_rms(&output, c, 0);
    CHECK(energy == 0.0, "output at a refused rate is silent");
    free(blocks);
    audio_free(&output);
    audio_free(&input);
}

static void check_bypass(Instance* in)
{
    const int rate = 48000;
    const int32_t frames = rate;
    const int32_t latency = reference_latency(rate, in->channels);
    /* The level ramps up from 0 over 25 ms on a new instance. */
    const int32_t fade = 2 * (rate / 40);
    /* A shift of 7 semitones is requested together with bypass, so a bypass that still let the
       shift through would not match the input. */
    static const Change changes[] = {{0, 0, 7.0}, {0, 1, 1.0}, {0, 2, 1.0}};
    Audio input = audio_material(in->channels, frames, rate);
    Audio output = audio_new(in->channels, frames);
    BlockValues* blocks = (BlockValues*)malloc((size_t)frames * sizeof(BlockValues));
    in->plugin->activate(in->plugin, rate, 1, 4096);
    instance_render(in, &input, &output, 3, changes, 3, rate, blocks);
    in->plugin->deactivate(in->plugin);
    int32_t bad = -1;
    for (int c = 0; c < in->channels && bad < 0; ++c) {
        /* At 48000 Hz the fade is 2400 frames, or 50 ms, so the comparison begins that long after
           the latency. Starting there also keeps n - latency from going negative. */
        for (int32_t n = latency + fade; n < frames && bad < 0; ++n) {
            if (output.data[c][n] != input.data[c][n - latency])
                bad = n;
        }
    }
    CHECK(bad < 0, "bypassed output is the input delayed by %d frames, but not at frame %d", (int)latency, (int)bad);
    free(blocks);
    audio_free(&output);
    audio_free(&input);
}

static void check_bad_input(Instance* in)
{
    /* NaN gives the default, out-of-range values are clamped, an unknown id
       is ignored: the reference (reference_value) does the same, and ids
       of 3 and more never reach it. */
    const double nan = strtod("nan", NULL);
    /* Not static, because nan is computed at run time. By reference_value, semitones 30 becomes
       12, level -1 becomes 0 and level 5 becomes 1; bypass 7 becomes 1 (on) and -3 becomes 0
       (off). */
    const Change changes[] = {
        {0, 0, 30.0},  {0, 1, -1.0},  {200, 0, nan}, {200, 77, 1.0}, {400, 0, -6.0},
        {400, 1, nan}, {600, 1, 5.0}, {600, 3, 0.0}, {700, 2, 7.0},  {900, 2, -3.0},
    };
    for (int pattern = 2; pattern < HOST_PATTERNS; ++pattern)
        compare_with_reference(in, 44100, pattern, changes, (int)(sizeof changes / sizeof changes[0]),
                               "bad parameter values and ids");

    /* params.flush with an unknown id next to a valid change. */
    EventList events;
    events.count = 0;
    /* The unknown id comes first, so a plugin that gave up on it would miss the valid change
       behind it. The id is also above 2147483647 and would turn negative if handled as a signed
       32-bit number. */
    events_add(&events, 0, 4000000000u, 1.0);
    events_add(&events, 0, 0, 4.5);
    const clap_input_events_t inEvents = {&events, events_size, events_get};
    const clap_output_events_t outEvents = {NULL, events_push};
    in->params->flush(in->plugin, &inEvents, &outEvents);
    double value = 0.0;
    /* 4.5 is exactly representable as a float, so the comparison can be exact even if the plugin
       stores it in single precision. */
    CHECK(in->params->get_value(in->plugin, 0, &value) && value == 4.5, "flush applied semitones 4.5, got %g", value);

    /* process() of 0 frames, while active. */
    float silence[HOST_MAX_CHANNELS][8] = {{0}};
    /* Input and output share these pointers, which describes in-place processing to the plugin. */
    float* ptr[HOST_MAX_CHANNELS] = {silence[0], silence[1]};
    const clap_audio_buffer_t buffer = {ptr, NULL, (uint32_t)in->channels, 0, 0};
    clap_audio_buffer_t outBuffer = {ptr, NULL, (uint32_t)in->channels, 0, 0};
    /* inEvents still points at this list, so emptying it is enough to reuse it for the next call. */
    events.count = 0;
    const clap_process_t empty = {0, 0, NULL, &buffer, &outBuffer, 1, 1, &inEvents, &outEvents};
    in->plugin->activate(in->plugin, 44100, 1, 4096);
    CHECK(in->plugin->process(in->plugin, &empty) != CLAP_PROCESS_ERROR, "process() of 0 frames");
    in->plugin->deactivate(in->plugin);
}

/* Uses an instance of its own, since the main one has been activated many times and could hold
   state from that. */
static void check_process_before_activation(int channels)
{
    /* Not allowed by CLAP; the plugin gives silence instead of crashing. */
    Instance in;
    CHECK(instance_create(&in, channels, &kHost), "second instance");
    float data[HOST_MAX_CHANNELS][64];
    float outData[HOST_MAX_CHANNELS][64];
    for (int c = 0; c < HOST_MAX_CHANNELS; ++c) {
        for (int i = 0; i < 64; ++i) {
            data[c][i] = 0.5f;
            /* A non-zero fill shows that the plugin wrote the silence itself; untouched output
               would stay at 7.0 and fail. */
            outData[c][i] = 7.0f;
        }
    }
    float* inPtr[HOST_MAX_CHANNELS] = {data[0], data[1]};
    float* outPtr[HOST_MAX_CHANNELS] = {outData[0], outData[1]};
    const clap_audio_buffer_t inBuffer = {inPtr, NULL, (uint32_t)channels, 0, 0};
    clap_audio_buffer_t outBuffer = {outPtr, NULL, (uint32_t)channels, 0, 0};
    EventList events;
    events.count = 0;
    const clap_input_events_t inEvents = {&events, events_size, events_get};
    const clap_output_events_t outEvents = {NULL, events_push};
    const clap_process_t process = {0, 64, NULL, &inBuffer, &outBuffer, 1, 1, &inEvents, &outEvents};
    in.plugin->process(in.plugin, &process);
    int silent = 1;
    for (int c = 0; c < channels; ++c) {
        for (int i = 0; i < 64; ++i)
            silent &= outData[c][i] == 0.0f;
    }
    CHECK(silent, "process() before activation gives silence");
    in.plugin->destroy(in.plugin);
}

static void check_host_without_latency_extension(int channels)
{
    /* The latency changes at the first activation; DPF tells the host, which
       here offers no callback for it. */
    Instance in;
    CHECK(instance_create(&in, channels, &kBareHost), "instance for a host without extensions");
    in.plugin->activate(in.plugin, 48000, 1, 512);
    in.plugin->deactivate(in.plugin);
    /* The second activation at another rate forces a latency change after the first one. The call
       to deactivate() in between is required, as CLAP does not allow activating an active plugin. */
    in.plugin->activate(in.plugin, 96000, 1, 512);
    CHECK(in.latency->get(in.plugin) == (uint32_t)reference_latency(96000, channels), "latency without the host's");
    in.plugin->deactivate(in.plugin);
    in.plugin->destroy(in.plugin);
}

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s PLUGIN.clap CHANNELS\n", argv[0]);
        return 2;
    }
    /* Must be 1 or 2 and match the plugin file: it selects the expected id and layout feature, and
       the buffers hold at most HOST_MAX_CHANNELS channels. */
    const int channels = atoi(argv[2]);
    void* module = host_open(argv[1]);
    if (!module) {
        fprintf(stderr, "cannot load %s\n", argv[1]);
        return 1;
    }
    const clap_plugin_entry_t* entry = (const clap_plugin_entry_t*)host_symbol(module, "clap_entry");
    CHECK(entry != NULL, "clap_entry is exported");
    if (!entry)
        return host_summary("clap host");
    /* CLAP requires the entry's init() before get_factory(); the path lets the plugin locate its
       own files. */
    CHECK(entry->init(argv[1]), "entry init");
    g_factory = (const clap_plugin_factory_t*)entry->get_factory(CLAP_PLUGIN_FACTORY_ID);
    CHECK(g_factory != NULL, "plugin factory");
    if (g_factory) {
        check_descriptor(channels);
        Instance in;
        CHECK(instance_create(&in, channels, &kHost), "create and init");
        /* CHECK only counts and yields no value, so the pointers are tested again here. If one is
           missing, the checks that would dereference it are skipped. */
        if (in.plugin && in.params && in.latency) {
            check_extensions(&in);
            check_rates_and_blocks(&in);
            check_no_allocation();
            check_refused_rate(&in);
            check_bypass(&in);
            check_bad_input(&in);
            in.plugin->destroy(in.plugin);
        }
        check_process_before_activation(channels);
        check_host_without_latency_extension(channels);
    }
    /* Every plugin must be destroyed before deinit(), and the module is unloaded last because the
       factory, the descriptor and g_id all live inside it. */
    entry->deinit();
    host_close(module);
    printf("restart requests: %d, latency-changed calls: %d\n", g_restart_requests, g_latency_changed);
    return host_summary("clap host");
}
