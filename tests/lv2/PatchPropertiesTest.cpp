// The meter's LV2 bundle as a host that shows its patch properties sees it, driven through the
// plain LV2 C interface (no toolkit in between): the plug-in tells every property's value in the
// first run, typed as its description's rdfs:range says; it answers patch:Get, for one property
// or all; a value the host sets comes back in the answers; and after a state restore (a session
// reload) the restored values are what it tells. The expected values are those of the parameter
// table (defaults) and of the settings the test makes.
#include <gtest/gtest.h>

#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/atom/util.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/patch/patch.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>

#include <dlfcn.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
const std::string kBundle = HALVEXON_TEST_LV2_BUNDLE;
const std::string kUri = "http://zelvorin.invalid/plugins/halvexon";
constexpr uint32_t kBlock = 512;
constexpr size_t kAtomCapacity = 64 * 1024;

/** The URID map the host offers (one for the whole test program, as a host has one). */
struct UridMap
{
    std::map<std::string, LV2_URID> ids;
    std::vector<std::string> uris { "" };

    LV2_URID map (const char* uri)
    {
        const auto it = ids.find (uri);
        if (it != ids.end())
            return it->second;
        uris.emplace_back (uri);
        return ids[uri] = static_cast<LV2_URID> (uris.size() - 1);
    }
    static LV2_URID mapCallback (LV2_URID_Map_Handle handle, const char* uri) { return static_cast<UridMap*> (handle)->map (uri); }
};

UridMap& urids()
{
    static UridMap m;
    return m;
}

LV2_URID id (const char* uri) { return urids().map (uri); }
LV2_URID property (const char* name) { return id ((kUri + ":" + name).c_str()); }

/** A value as it travelled: its atom type and the number. */
struct Value
{
    LV2_URID type = 0;
    double number = 0.0;
};

/** The stored state (what a host keeps in its session). */
struct StoredState
{
    struct Item
    {
        std::vector<char> data;
        uint32_t type = 0, flags = 0;
    };
    std::map<uint32_t, Item> items;
};

/** One instance of the plug-in, its ports connected to buffers of the test. */
class Instance
{
public:
    Instance()
    {
        library = ::dlopen ((kBundle + "/libHalvexon.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr)
        {
            ADD_FAILURE() << ::dlerror();
            return;
        }
        auto entry = reinterpret_cast<LV2_Descriptor_Function> (::dlsym (library, "lv2_descriptor"));
        for (uint32_t i = 0; entry != nullptr && (descriptor = entry (i)) != nullptr; ++i)
            if (kUri == descriptor->URI)
                break;
        if (descriptor == nullptr)
        {
            ADD_FAILURE() << "no " << kUri << " in the bundle";
            return;
        }

        options[0] = { LV2_OPTIONS_INSTANCE, 0, id (LV2_BUF_SIZE__maxBlockLength), sizeof (int32_t), id (LV2_ATOM__Int), &maxBlock };
        options[1] = { LV2_OPTIONS_INSTANCE, 0, id (LV2_BUF_SIZE__sequenceSize), sizeof (int32_t), id (LV2_ATOM__Int), &sequenceSize };
        options[2] = { LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr };
        mapFeature = { &urids(), &UridMap::mapCallback };
        features[0] = { LV2_URID__map, &mapFeature };
        features[1] = { LV2_OPTIONS__options, options };
        features[2] = { LV2_BUF_SIZE__boundedBlockLength, nullptr };
        const LV2_Feature* list[] = { &features[0], &features[1], &features[2], nullptr };
        handle = descriptor->instantiate (descriptor, 48000.0, kBundle.c_str(), list);
        if (handle == nullptr)
        {
            ADD_FAILURE() << "instantiate failed";
            return;
        }

        // The ports as the bundle describes them (dsp.ttl): audio in 0-1, out 2-3, the control
        // atom input 4 and output 5, latency 6, free-wheeling 7, enabled 8.
        for (auto& channel : audio)
            channel.assign (kBlock, 0.0f);
        for (uint32_t i = 0; i < 4; ++i)
            descriptor->connect_port (handle, i, audio[i].data());
        input.resize (kAtomCapacity / sizeof (uint64_t));
        output.resize (kAtomCapacity / sizeof (uint64_t));
        descriptor->connect_port (handle, 4, input.data());
        descriptor->connect_port (handle, 5, output.data());
        descriptor->connect_port (handle, 6, &latency);
        descriptor->connect_port (handle, 7, &freeWheeling);
        descriptor->connect_port (handle, 8, &enabled);
        if (descriptor->activate != nullptr)
            descriptor->activate (handle);
        lv2_atom_forge_init (&forge, &mapFeature);
    }

    ~Instance()
    {
        if (handle != nullptr)
        {
            if (descriptor->deactivate != nullptr)
                descriptor->deactivate (handle);
            descriptor->cleanup (handle);
        }
        // The library stays loaded: the plug-in's toolkit keeps threads and statics for the
        // process's life, as in a host.
    }

    bool ok() const { return handle != nullptr; }

    /** Runs one block with the messages the writer puts into the control input; returns the
        patch:Set messages of the output, by property. */
    std::map<LV2_URID, Value> run (const std::function<void (LV2_Atom_Forge&)>& write = {})
    {
        lv2_atom_forge_set_buffer (&forge, reinterpret_cast<uint8_t*> (input.data()), kAtomCapacity);
        LV2_Atom_Forge_Frame sequence;
        lv2_atom_forge_sequence_head (&forge, &sequence, 0);
        if (write)
            write (forge);
        lv2_atom_forge_pop (&forge, &sequence);

        auto* out = reinterpret_cast<LV2_Atom_Sequence*> (output.data());
        out->atom.size = kAtomCapacity - sizeof (LV2_Atom);
        out->atom.type = id (LV2_ATOM__Chunk);
        descriptor->run (handle, kBlock);

        std::map<LV2_URID, Value> sets;
        if (out->atom.type != id (LV2_ATOM__Sequence))
            return sets;
        LV2_ATOM_SEQUENCE_FOREACH (out, event)
        {
            if (event->body.type != id (LV2_ATOM__Object))
                continue;
            const auto* object = reinterpret_cast<const LV2_Atom_Object*> (&event->body);
            if (object->body.otype != id (LV2_PATCH__Set))
                continue;
            const LV2_Atom* key = nullptr;
            const LV2_Atom* value = nullptr;
            lv2_atom_object_get (object, id (LV2_PATCH__property), &key, id (LV2_PATCH__value), &value, 0);
            if (key == nullptr || value == nullptr || key->type != id (LV2_ATOM__URID))
            {
                ADD_FAILURE() << "a patch:Set without a property or a value";
                continue;
            }
            Value v { value->type, 0.0 };
            if (value->type == id (LV2_ATOM__Float))
                v.number = reinterpret_cast<const LV2_Atom_Float*> (value)->body;
            else if (value->type == id (LV2_ATOM__Int))
                v.number = reinterpret_cast<const LV2_Atom_Int*> (value)->body;
            else if (value->type == id (LV2_ATOM__Bool))
                v.number = reinterpret_cast<const LV2_Atom_Bool*> (value)->body;
            sets[reinterpret_cast<const LV2_Atom_URID*> (key)->body] = v;
        }
        return sets;
    }

    /** Runs blocks until the output tells the property's value as `expected` (a restore may be
        taken in a little later); the last answers. */
    std::map<LV2_URID, Value> runUntil (LV2_URID key, double expected, const std::function<void (LV2_Atom_Forge&)>& write = {})
    {
        std::map<LV2_URID, Value> all;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (20);
        for (bool first = true; std::chrono::steady_clock::now() < deadline; first = false)
        {
            for (const auto& [k, v] : run (first ? write : std::function<void (LV2_Atom_Forge&)> {}))
                all[k] = v;
            if (all.count (key) != 0 && all[key].number == expected)
                break;
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        }
        return all;
    }

    const LV2_State_Interface* state() const
    {
        return descriptor->extension_data != nullptr
                   ? static_cast<const LV2_State_Interface*> (descriptor->extension_data (LV2_STATE__interface))
                   : nullptr;
    }

    StoredState save()
    {
        StoredState stored;
        auto store = [] (LV2_State_Handle h, uint32_t key, const void* value, size_t size, uint32_t type, uint32_t flags) {
            auto& item = static_cast<StoredState*> (h)->items[key];
            item.data.assign (static_cast<const char*> (value), static_cast<const char*> (value) + size);
            item.type = type;
            item.flags = flags;
            return LV2_STATE_SUCCESS;
        };
        EXPECT_EQ (state()->save (handle, store, &stored, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, nullptr), LV2_STATE_SUCCESS);
        return stored;
    }

    void restore (StoredState& stored)
    {
        auto retrieve = [] (LV2_State_Handle h, uint32_t key, size_t* size, uint32_t* type, uint32_t* flags) -> const void* {
            auto& items = static_cast<StoredState*> (h)->items;
            const auto it = items.find (key);
            if (it == items.end())
                return nullptr;
            *size = it->second.data.size();
            *type = it->second.type;
            *flags = it->second.flags;
            return it->second.data.data();
        };
        EXPECT_EQ (state()->restore (handle, retrieve, &stored, 0, nullptr), LV2_STATE_SUCCESS);
    }

private:
    void* library = nullptr;
    const LV2_Descriptor* descriptor = nullptr;
    LV2_Handle handle = nullptr;
    int32_t maxBlock = kBlock, sequenceSize = kAtomCapacity;
    LV2_Options_Option options[3] {};
    LV2_URID_Map mapFeature {};
    LV2_Feature features[3] {};
    std::vector<float> audio[4];
    std::vector<uint64_t> input, output;   // 8-byte aligned atom buffers
    float latency = 0.0f, freeWheeling = 0.0f, enabled = 1.0f;
    LV2_Atom_Forge forge {};
};

/** The nine properties: name, the atom type their rdfs:range gives, the default. */
struct Expected
{
    const char* name;
    const char* type;
    double defaultValue;
};
const Expected kProperties[] = {
    { "updateRate", LV2_ATOM__Float, 30 },        { "rmsWindow", LV2_ATOM__Int, 1 },
    { "loudnessEnabled", LV2_ATOM__Bool, 1 },     { "latencyCompensation", LV2_ATOM__Float, 0 },
    { "dialogueAnchorEnabled", LV2_ATOM__Bool, 1 }, { "loudnessGatingMode", LV2_ATOM__Int, 0 },
    { "timecodeEnabled", LV2_ATOM__Bool, 0 },     { "leqEnabled", LV2_ATOM__Bool, 0 },
    { "leqMode", LV2_ATOM__Int, 2 },
};

void expectAll (const std::map<LV2_URID, Value>& told, const std::map<std::string, double>& changed = {})
{
    EXPECT_EQ (told.size(), std::size (kProperties));
    for (const auto& p : kProperties)
    {
        SCOPED_TRACE (p.name);
        const auto it = told.find (property (p.name));
        ASSERT_NE (it, told.end());
        EXPECT_EQ (it->second.type, id (p.type));
        const auto c = changed.find (p.name);
        EXPECT_EQ (it->second.number, c != changed.end() ? c->second : p.defaultValue);
    }
}

/** patch:Get of the plug-in, of one property or (nullptr) all. */
void writeGet (LV2_Atom_Forge& forge, const char* name)
{
    LV2_Atom_Forge_Frame frame;
    lv2_atom_forge_frame_time (&forge, 0);
    lv2_atom_forge_object (&forge, &frame, 0, id (LV2_PATCH__Get));
    if (name != nullptr)
    {
        lv2_atom_forge_key (&forge, id (LV2_PATCH__property));
        lv2_atom_forge_urid (&forge, property (name));
    }
    lv2_atom_forge_pop (&forge, &frame);
}

void writeSetBool (LV2_Atom_Forge& forge, const char* name, bool on)
{
    LV2_Atom_Forge_Frame frame;
    lv2_atom_forge_frame_time (&forge, 0);
    lv2_atom_forge_object (&forge, &frame, 0, id (LV2_PATCH__Set));
    lv2_atom_forge_key (&forge, id (LV2_PATCH__property));
    lv2_atom_forge_urid (&forge, property (name));
    lv2_atom_forge_key (&forge, id (LV2_PATCH__value));
    lv2_atom_forge_bool (&forge, on);
    lv2_atom_forge_pop (&forge, &frame);
}
} // namespace

TEST (Lv2PatchProperties, EveryValueToldAtFirstAndOnRequestTypedAsDescribed)
{
    Instance plugin;
    ASSERT_TRUE (plugin.ok());
    expectAll (plugin.run());
    EXPECT_TRUE (plugin.run().empty()) << "nothing changed, nothing told";

    // Asked for one property, that one; asked for none in particular, all of them.
    const auto one = plugin.run ([] (LV2_Atom_Forge& f) { writeGet (f, "updateRate"); });
    ASSERT_EQ (one.size(), 1u);
    EXPECT_EQ (one.begin()->first, property ("updateRate"));
    EXPECT_EQ (one.begin()->second.number, 30.0);
    expectAll (plugin.run ([] (LV2_Atom_Forge& f) { writeGet (f, nullptr); }));

    // A value the host sets is what the next answer tells.
    plugin.run ([] (LV2_Atom_Forge& f) { writeSetBool (f, "timecodeEnabled", true); });
    expectAll (plugin.run ([] (LV2_Atom_Forge& f) { writeGet (f, nullptr); }), { { "timecodeEnabled", 1.0 } });
}

// A session saved with Transmit Timecode on and reloaded: the new instance restores the state
// and tells the host the restored values, so the host shows on (not its own stale off).
TEST (Lv2PatchProperties, ARestoredStateIsWhatTheHostIsTold)
{
    StoredState saved;
    {
        Instance first;
        ASSERT_TRUE (first.ok());
        first.run();
        first.run ([] (LV2_Atom_Forge& f) {
            writeSetBool (f, "timecodeEnabled", true);
            writeSetBool (f, "leqEnabled", true);
        });
        saved = first.save();
    }
    ASSERT_FALSE (saved.items.empty());

    Instance reloaded;
    ASSERT_TRUE (reloaded.ok());
    reloaded.run();   // the defaults, before the host restores the session's state
    reloaded.restore (saved);
    expectAll (reloaded.runUntil (property ("timecodeEnabled"), 1.0), { { "timecodeEnabled", 1.0 }, { "leqEnabled", 1.0 } });
    // And asked afterwards, the same.
    expectAll (reloaded.run ([] (LV2_Atom_Forge& f) { writeGet (f, nullptr); }), { { "timecodeEnabled", 1.0 }, { "leqEnabled", 1.0 } });
}
