#pragma once

#include <cstdarg>

namespace aspl
{
/** Traces the kit's operations (the calls the audio server makes into the driver). With
    Mode::Noop nothing is traced; Mode::Stderr writes one line per call. */
class Tracer
{
public:
    enum class Mode
    {
        Noop,
        Stderr
    };

    explicit Tracer (Mode mode = Mode::Noop) : mode_ (mode) {}
    virtual ~Tracer() = default;

    Mode GetMode() const noexcept { return mode_; }

    /** One trace line (printf-style); does nothing in Mode::Noop. */
    virtual void Message (const char* format, ...) __attribute__ ((format (printf, 2, 3)));

private:
    Mode mode_;
};
} // namespace aspl
