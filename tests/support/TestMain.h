#pragma once

// Hooks of the shared test runner (TestMain.cpp).
namespace zv::test
{
/** Registers a step the runner takes before it initialises JUCE's GUI, after the program has
    entered its network namespace: for example starting a virtual display, which must exist
    before JUCE opens one. Call it from a static initialiser; returns true. A step is not taken
    when the program only lists its tests. */
bool runBeforeJuceGui (void (*step)());
} // namespace zv::test
