// The meter's LV2 bundle as a host sees it, driven through the plain LV2 C interface (no
// toolkit in between): its parameters are input control ports, described with their defaults,
// ranges, switches and choices; the value the host gives a port is the value the plug-in
// uses (limited to the parameter's range and steps, a switch on above zero), read back from
// the state the plug-in saves; a restored state (a session reload) is kept while the host
// leaves the ports as they were, and a port the host then changes is taken; with the
// plug-in's editor open (on a private virtual display), a value changed inside the plug-in is
// written to the host's port, and a change the host made is not written back. The expected
// values are those of the parameter table and of the settings the test makes.
#include <gtest/gtest.h>

#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/atom/util.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/patch/patch.h>
#include <lv2/state/state.h>
#include <lv2/instance-access/instance-access.h>
#include <lv2/ui/ui.h>
#include <lv2/urid/urid.h>

#include "tests/support/TestMain.h"
#include "tools/virtual-display/VirtualDisplay.h"

#include <X11/Xlib.h>
#include <dlfcn.h>

#include <chrono>
#include <memory>
#include <thread>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace
{
// The editor's test draws on a private display, which must exist before any toolkit opens one.
std::unique_ptr<zv::display::VirtualDisplay>& display()
{
    static std::unique_ptr<zv::display::VirtualDisplay> d;
    return d;
}
const bool displayStarted = zv::test::runBeforeJuceGui ([] {
    display() = std::make_unique<zv::display::VirtualDisplay> (zv::display::VirtualDisplay::Use::alwaysPrivate);
});

const std::string kBundle = HALVEXON_TEST_LV2_BUNDLE;
const std::string kUri = "http://zelvorin.invalid/plugins/halvexon";
constexpr uint32_t kBlock = 512;
constexpr size_t kAtomCapacity = 64 * 1024;

/** The nine parameters as the parameter table gives them: ID (the port's symbol), range,
    default, and whether a switch or a choice (an index). */
struct Parameter
{
    const char* symbol;
    double minimum, maximum, defaultValue;
    enum Kind { number, toggle, choice } kind;
};
const Parameter kParameters[] = {
    { "updateRate", 10, 60, 30, Parameter::number },           { "rmsWindow", 0, 2, 1, Parameter::choice },
    { "loudnessEnabled", 0, 1, 1, Parameter::toggle },         { "latencyCompensation", 0, 100, 0, Parameter::number },
    { "dialogueAnchorEnabled", 0, 1, 1, Parameter::toggle },   { "loudnessGatingMode", 0, 2, 0, Parameter::choice },
    { "timecodeEnabled", 0, 1, 0, Parameter::toggle },         { "leqEnabled", 0, 1, 0, Parameter::toggle },
    { "leqMode", 0, 2, 2, Parameter::choice },
};

/** A port as the bundle's description (dsp.ttl) declares it. */
struct DescribedPort
{
    uint32_t index = 0;
    bool input = false, control = false, toggled = false, enumeration = false, integer = false;
    double defaultValue = NAN, minimum = NAN, maximum = NAN;
};

std::map<std::string, DescribedPort> describedPorts()
{
    std::ifstream file (kBundle + "/dsp.ttl");
    std::stringstream text;
    text << file.rdbuf();
    const auto ttl = text.str();
    std::map<std::string, DescribedPort> ports;
    // The port list: "lv2:port [ ... ] , [ ... ]", a block a port (holding blocks of its own,
    // its scale points), up to the statement's end.
    std::vector<std::string> blocks;
    const auto list = ttl.find ("lv2:port [");
    if (list == std::string::npos)
        return ports;
    int depth = 0;
    bool quoted = false;
    for (auto i = list + std::strlen ("lv2:port "); i < ttl.size(); ++i)
    {
        const auto c = ttl[i];
        if (c == '"')
            quoted = ! quoted;
        else if (! quoted && c == '[' && depth++ == 0)
            blocks.emplace_back();
        else if (! quoted && c == ']')
            --depth;
        else if (! quoted && depth == 0 && c == '.')
            break;
        if (depth > 0)
            blocks.back() += c;
    }
    for (const auto& block : blocks)
    {
        std::smatch m;
        if (! std::regex_search (block, m, std::regex (R"re(lv2:symbol "(\w+)")re")))
            continue;
        DescribedPort port;
        const auto symbol = m[1].str();
        if (std::regex_search (block, m, std::regex (R"re(lv2:index (\d+))re")))
            port.index = static_cast<uint32_t> (std::stoul (m[1]));
        const auto number = [&] (const char* key) {
            std::smatch n;
            return std::regex_search (block, n, std::regex (std::string (key) + R"re( (-?[0-9.]+))re")) ? std::stod (n[1]) : std::nan ("");
        };
        port.defaultValue = number ("lv2:default");
        port.minimum = number ("lv2:minimum");
        port.maximum = number ("lv2:maximum");
        port.input = block.find ("lv2:InputPort") != std::string::npos;
        port.control = block.find ("lv2:ControlPort") != std::string::npos;
        port.toggled = block.find ("lv2:toggled") != std::string::npos;
        port.enumeration = block.find ("lv2:enumeration") != std::string::npos;
        port.integer = block.find ("lv2:integer") != std::string::npos;
        ports[symbol] = port;
    }
    return ports;
}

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

/** The parameters' values inside a stored state: the stored text is "<size>.<characters>",
    base 64 with the alphabet ".A-Za-z0-9+" and 6 bits a character, lowest first, holding the
    parameters' XML ("<PARAM id=... value=.../>"). */
std::map<std::string, double> valuesIn (const StoredState& stored)
{
    std::map<std::string, double> values;
    for (const auto& [key, item] : stored.items)
    {
        const std::string text (item.data.begin(), item.data.end());
        const auto dot = text.find ('.');
        if (item.type != id (LV2_ATOM__String) || dot == std::string::npos)
            continue;
        static const std::string alphabet = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+";
        const auto size = std::stoul (text.substr (0, dot));
        std::string data (size, '\0');
        size_t bit = 0;
        for (size_t i = dot + 1; i < text.size() && text[i] != '\0'; ++i)
        {
            const auto v = alphabet.find (text[i]);
            for (int k = 0; k < 6; ++k, ++bit)
                if (bit < size * 8 && v != std::string::npos && (v & (1u << k)) != 0)
                    data[bit / 8] = static_cast<char> (data[bit / 8] | (1 << (bit % 8)));
        }
        const std::regex param (R"re(<PARAM id="(\w+)" value="([^"]*)")re");
        for (std::sregex_iterator it (data.begin(), data.end(), param), end; it != end; ++it)
            values[(*it)[1]] = std::stod ((*it)[2]);
    }
    return values;
}

/** One instance of the plug-in, its ports connected to buffers of the test; the parameters'
    control ports to `controls`, set to the described defaults as a host sets them. */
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

        const auto ports = describedPorts();
        const auto indexOf = [&] (const char* symbol) { return ports.count (symbol) != 0 ? ports.at (symbol).index : ~0u; };
        for (size_t i = 0; i < 4; ++i)
        {
            audio[i].assign (kBlock, 0.0f);
            const auto symbol = (i < 2 ? "audio_in_" : "audio_out_") + std::to_string (i % 2 + 1);
            descriptor->connect_port (handle, indexOf (symbol.c_str()), audio[i].data());
        }
        input.resize (kAtomCapacity / sizeof (uint64_t));
        output.resize (kAtomCapacity / sizeof (uint64_t));
        descriptor->connect_port (handle, indexOf ("in"), input.data());
        descriptor->connect_port (handle, indexOf ("out"), output.data());
        descriptor->connect_port (handle, indexOf ("latency"), &latency);
        descriptor->connect_port (handle, indexOf ("freeWheeling"), &freeWheeling);
        descriptor->connect_port (handle, indexOf ("enabled"), &enabled);
        for (const auto& p : kParameters)
        {
            if (ports.count (p.symbol) == 0)
            {
                ADD_FAILURE() << "no port " << p.symbol;
                continue;
            }
            controls[p.symbol] = static_cast<float> (ports.at (p.symbol).defaultValue);
            descriptor->connect_port (handle, ports.at (p.symbol).index, &controls[p.symbol]);
        }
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

    /** Runs one block; returns the number of patch:Set messages in the output. */
    int run()
    {
        lv2_atom_forge_set_buffer (&forge, reinterpret_cast<uint8_t*> (input.data()), kAtomCapacity);
        LV2_Atom_Forge_Frame sequence;
        lv2_atom_forge_sequence_head (&forge, &sequence, 0);
        lv2_atom_forge_pop (&forge, &sequence);

        auto* out = reinterpret_cast<LV2_Atom_Sequence*> (output.data());
        out->atom.size = kAtomCapacity - sizeof (LV2_Atom);
        out->atom.type = id (LV2_ATOM__Chunk);
        descriptor->run (handle, kBlock);

        int sets = 0;
        if (out->atom.type != id (LV2_ATOM__Sequence))
            return sets;
        LV2_ATOM_SEQUENCE_FOREACH (out, event)
            if (event->body.type == id (LV2_ATOM__Object)
                && reinterpret_cast<const LV2_Atom_Object*> (&event->body)->body.otype == id (LV2_PATCH__Set))
                ++sets;
        return sets;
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
        const auto* interface = state();
        if (interface == nullptr)
        {
            ADD_FAILURE() << "no state interface";
            return stored;
        }
        EXPECT_EQ (interface->save (handle, store, &stored, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, nullptr), LV2_STATE_SUCCESS);
        return stored;
    }

    /** The values the plug-in uses, as its saved state holds them. */
    std::map<std::string, double> values() { return valuesIn (save()); }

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
        const auto* interface = state();
        ASSERT_NE (interface, nullptr);
        EXPECT_EQ (interface->restore (handle, retrieve, &stored, 0, nullptr), LV2_STATE_SUCCESS);
    }

    std::map<std::string, float> controls;

    void* library = nullptr;
    LV2_Handle handle = nullptr;

private:
    const LV2_Descriptor* descriptor = nullptr;
    int32_t maxBlock = kBlock, sequenceSize = kAtomCapacity;
    LV2_Options_Option options[3] {};
    LV2_URID_Map mapFeature {};
    LV2_Feature features[3] {};
    std::vector<float> audio[4];
    std::vector<uint64_t> input, output;   // 8-byte aligned atom buffers
    float latency = 0.0f, freeWheeling = 0.0f, enabled = 1.0f;
    LV2_Atom_Forge forge {};
};

/** Every parameter's value is its default, or the changed one. */
void expectValues (const std::map<std::string, double>& values, const std::map<std::string, double>& changed = {})
{
    EXPECT_EQ (values.size(), std::size (kParameters));
    for (const auto& p : kParameters)
    {
        SCOPED_TRACE (p.symbol);
        const auto it = values.find (p.symbol);
        ASSERT_NE (it, values.end());
        const auto c = changed.find (p.symbol);
        EXPECT_EQ (it->second, c != changed.end() ? c->second : p.defaultValue);
    }
}
} // namespace

TEST (Lv2ParameterPorts, EachParameterIsAnInputControlPortAsTheTableDescribesIt)
{
    const auto ports = describedPorts();
    std::map<uint32_t, std::string> byIndex;
    for (const auto& [symbol, port] : ports)
        EXPECT_TRUE (byIndex.emplace (port.index, symbol).second) << symbol << " shares index " << port.index;
    for (const auto& p : kParameters)
    {
        SCOPED_TRACE (p.symbol);
        ASSERT_EQ (ports.count (p.symbol), 1u);
        const auto& port = ports.at (p.symbol);
        EXPECT_TRUE (port.input && port.control);
        EXPECT_EQ (port.defaultValue, p.defaultValue);
        EXPECT_EQ (port.minimum, p.minimum);
        EXPECT_EQ (port.maximum, p.maximum);
        EXPECT_EQ (port.toggled, p.kind == Parameter::toggle);
        EXPECT_EQ (port.enumeration && port.integer, p.kind == Parameter::choice);
    }
}

TEST (Lv2ParameterPorts, ThePortsValuesAreThePluginsLimitedToTheParametersRangeAndSteps)
{
    Instance plugin;
    ASSERT_TRUE (plugin.ok());
    EXPECT_EQ (plugin.run(), 0) << "no patch:Set of properties the description does not declare";
    expectValues (plugin.values());

    plugin.controls["timecodeEnabled"] = 1.0f;
    plugin.controls["updateRate"] = 45.0f;
    plugin.controls["rmsWindow"] = 2.0f;
    plugin.controls["leqMode"] = 0.0f;
    EXPECT_EQ (plugin.run(), 0);
    expectValues (plugin.values(), { { "timecodeEnabled", 1 }, { "updateRate", 45 }, { "rmsWindow", 2 }, { "leqMode", 0 } });

    // What a host may put on a port: out of range, between steps, a switch as any number.
    struct Case
    {
        const char* symbol;
        float port;
        double taken;
    };
    const Case cases[] = {
        { "updateRate", 500.0f, 60 },        { "updateRate", -3.0f, 10 },         { "updateRate", 44.6f, 45 },
        { "updateRate", std::numeric_limits<float>::quiet_NaN(), 45 },           { "rmsWindow", 1.6f, 2 },
        { "loudnessGatingMode", 9.0f, 2 },   { "loudnessEnabled", 0.25f, 1 },     { "leqEnabled", 0.001f, 1 },
        { "dialogueAnchorEnabled", -1.0f, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::string (c.symbol) + " = " + std::to_string (c.port));
        plugin.controls[c.symbol] = c.port;
        plugin.run();
        EXPECT_EQ (plugin.values()[c.symbol], c.taken);
    }
}

// A session saved with Transmit Timecode on and reloaded: the host restores the plug-in's
// state, before or after the first run, with its ports as the session keeps them; a port the
// host leaves as it was does not undo the restored value, a port it changes afterwards wins.
TEST (Lv2ParameterPorts, ARestoredStateIsKeptUntilTheHostChangesAPort)
{
    StoredState saved;
    {
        Instance first;
        ASSERT_TRUE (first.ok());
        first.controls["timecodeEnabled"] = 1.0f;
        first.controls["leqEnabled"] = 1.0f;
        first.controls["updateRate"] = 45.0f;
        first.run();
        saved = first.save();
    }
    const std::map<std::string, double> savedValues { { "timecodeEnabled", 1 }, { "leqEnabled", 1 }, { "updateRate", 45 } };
    expectValues (valuesIn (saved), savedValues);

    {
        // Restored before the first run, the ports holding what the session kept.
        Instance reloaded;
        ASSERT_TRUE (reloaded.ok());
        reloaded.controls["timecodeEnabled"] = 1.0f;
        reloaded.controls["leqEnabled"] = 1.0f;
        reloaded.controls["updateRate"] = 45.0f;
        reloaded.restore (saved);
        reloaded.run();
        expectValues (reloaded.values(), savedValues);
    }
    {
        // Restored before the first run by a host that keeps no port values (the ports at
        // their defaults): the first run does not undo the state.
        Instance reloaded;
        ASSERT_TRUE (reloaded.ok());
        reloaded.restore (saved);
        reloaded.run();
        expectValues (reloaded.values(), savedValues);
    }

    // Restored after running, the ports left at their defaults: the state's values stay
    // until the host changes a port.
    Instance reloaded;
    ASSERT_TRUE (reloaded.ok());
    reloaded.run();
    reloaded.restore (saved);
    EXPECT_EQ (reloaded.run(), 0);
    expectValues (reloaded.values(), savedValues);
    reloaded.controls["updateRate"] = 20.0f;
    reloaded.run();
    expectValues (reloaded.values(), { { "timecodeEnabled", 1 }, { "leqEnabled", 1 }, { "updateRate", 20 } });
}

namespace
{
/** The plug-in's editor as a host opens it: the UI of the bundle in an X window of the test,
    given the plug-in instance; what it writes to the host's ports is recorded. */
class Editor
{
public:
    Editor (Instance& plugin)
    {
        x = XOpenDisplay (nullptr);
        if (x == nullptr)
        {
            ADD_FAILURE() << "no display";
            return;
        }
        parent = XCreateSimpleWindow (x, DefaultRootWindow (x), 0, 0, 800, 600, 0, 0, 0);
        XMapWindow (x, parent);
        XFlush (x);

        auto entry = reinterpret_cast<const LV2UI_Descriptor* (*) (uint32_t)> (::dlsym (plugin.library, "lv2ui_descriptor"));
        descriptor = entry != nullptr ? entry (0) : nullptr;
        if (descriptor == nullptr)
        {
            ADD_FAILURE() << "no UI in the bundle";
            return;
        }
        mapFeature = { &urids(), &UridMap::mapCallback };
        features[0] = { LV2_URID__map, &mapFeature };
        features[1] = { LV2_INSTANCE_ACCESS_URI, plugin.handle };
        features[2] = { LV2_UI__parent, reinterpret_cast<void*> (parent) };
        features[3] = { LV2_UI__idleInterface, nullptr };
        const LV2_Feature* list[] = { &features[0], &features[1], &features[2], &features[3], nullptr };
        LV2UI_Widget widget = nullptr;
        handle = descriptor->instantiate (descriptor, kUri.c_str(), kBundle.c_str(), &Editor::write, this, &widget, list);
        if (handle == nullptr)
        {
            ADD_FAILURE() << "the UI was not instantiated";
            return;
        }
        idleInterface = static_cast<const LV2UI_Idle_Interface*> (descriptor->extension_data (LV2_UI__idleInterface));
        if (idleInterface == nullptr)
            ADD_FAILURE() << "no idle interface";
    }

    ~Editor()
    {
        if (handle != nullptr)
            descriptor->cleanup (handle);
        if (x != nullptr)
        {
            XDestroyWindow (x, parent);
            XCloseDisplay (x);
        }
    }

    bool ok() const { return handle != nullptr && idleInterface != nullptr; }

    /** What a host does when a port's value changes (and for every port when it opens the UI). */
    void portEvent (uint32_t index, float value) { descriptor->port_event (handle, index, sizeof (float), 0, &value); }

    /** The host's idle calls, as many as it takes for a write to arrive (a generous deadline
        only catches a write that never comes), or a few when none is expected. */
    std::map<uint32_t, float> idleUntilWritten (bool expectWrite)
    {
        written.clear();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (20);
        for (int calls = 0; std::chrono::steady_clock::now() < deadline; ++calls)
        {
            idleInterface->idle (handle);
            if (expectWrite ? ! written.empty() : calls >= 20)
                break;
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        }
        return written;
    }

private:
    static void write (LV2UI_Controller controller, uint32_t index, uint32_t size, uint32_t protocol, const void* buffer)
    {
        auto* self = static_cast<Editor*> (controller);
        if (protocol == 0 && size == sizeof (float))
            self->written[index] = *static_cast<const float*> (buffer);
        else
            ADD_FAILURE() << "a write to port " << index << " of protocol " << protocol << ", " << size << " bytes";
    }

    Display* x = nullptr;
    Window parent = 0;
    const LV2UI_Descriptor* descriptor = nullptr;
    LV2UI_Handle handle = nullptr;
    const LV2UI_Idle_Interface* idleInterface = nullptr;
    LV2_URID_Map mapFeature {};
    LV2_Feature features[4] {};
    std::map<uint32_t, float> written;
};
} // namespace

// A value changed inside the plug-in (here a state restored into it) reaches the host's port
// through the open editor, so the host's control shows it; the host's own changes are not
// echoed back.
TEST (Lv2ParameterPorts, TheOpenEditorWritesAValueChangedInsideThePluginToTheHostsPort)
{
    ASSERT_TRUE (display() != nullptr && display()->available()) << (display() != nullptr ? display()->error() : "no display");
    StoredState saved;
    {
        Instance first;
        ASSERT_TRUE (first.ok());
        first.controls["timecodeEnabled"] = 1.0f;
        first.controls["leqMode"] = 0.0f;
        first.run();
        saved = first.save();
    }

    Instance plugin;
    ASSERT_TRUE (plugin.ok());
    plugin.run();
    Editor editor (plugin);
    ASSERT_TRUE (editor.ok());
    const auto ports = describedPorts();
    for (const auto& [symbol, value] : plugin.controls)
        editor.portEvent (ports.at (symbol).index, value);
    EXPECT_TRUE (editor.idleUntilWritten (false).empty()) << "nothing changed inside the plug-in";

    plugin.restore (saved);
    auto written = editor.idleUntilWritten (true);
    // Both changes may come in one idle call or in two.
    if (written.size() < 2)
        for (const auto& [index, value] : editor.idleUntilWritten (true))
            written[index] = value;
    EXPECT_EQ (written, (std::map<uint32_t, float> { { ports.at ("timecodeEnabled").index, 1.0f }, { ports.at ("leqMode").index, 0.0f } }));
    // The host takes the writes into its ports.
    plugin.controls["timecodeEnabled"] = 1.0f;
    plugin.controls["leqMode"] = 0.0f;
    plugin.run();
    EXPECT_TRUE (editor.idleUntilWritten (false).empty());

    // The host's own change: told to the editor, taken by the plug-in in its next run, never
    // written back (the old value not before that run, the new one not after it).
    plugin.controls["updateRate"] = 20.0f;
    editor.portEvent (ports.at ("updateRate").index, 20.0f);
    EXPECT_TRUE (editor.idleUntilWritten (false).empty());
    plugin.run();
    EXPECT_TRUE (editor.idleUntilWritten (false).empty());
    expectValues (plugin.values(), { { "timecodeEnabled", 1 }, { "leqMode", 0 }, { "updateRate", 20 } });
}
