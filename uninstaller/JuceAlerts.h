#pragma once

#include "uninstaller/Uninstaller.h"

namespace juce
{
class AlertWindow;
}

namespace zv::uninstaller
{
/** Alerts as JUCE alert windows, each run in a modal loop of its own: the program needs JUCE's
    GUI initialised, not a running event loop. */
class JuceAlertPresenter final : public AlertPresenter
{
public:
    int showAlert (AlertStyle style, const std::string& title, const std::string& message,
                   const std::vector<std::string>& buttons) override;

    /** Called with each alert window once it is modal, before the loop runs (tests answer it). */
    void (*onShown) (juce::AlertWindow&) = nullptr;
};
} // namespace zv::uninstaller
